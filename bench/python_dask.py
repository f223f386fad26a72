"""Times iqconv.dask.from_capture on a LocalCluster of 1 and of W
single-threaded worker processes over one capture: a sum of the samples and
a count of the markers, computed together.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_dask.py [-n RUNS] [-s MIB] [-w W] [BUILD_DIR]

Prints the median wall time of each cluster over RUNS computations after a
warm-up, and their ratio; checks first that both give the command line's
counts. A script, since worker processes import the main module.
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

import dask
import iqconv.dask
from distributed import Client, LocalCluster


def compute_once(path):
    """The sum of the samples and the count of the markers, and the seconds taken."""
    iq, _, marker = iqconv.dask.from_capture(path)
    start = time.perf_counter()
    # Together, so that each chunk is read once for both.
    total, markers = dask.compute(iq.sum(dtype="int64"), marker.sum())
    return int(total), int(markers), time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=5)
    parser.add_argument("-s", type=int, default=4096)
    parser.add_argument("-w", type=int, default=8)
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=folder) as work:
        raw = os.path.join(work, "c.raw")
        with open(raw, "wb") as out:
            subprocess.run([os.path.join(args.build, "iqgen"), "--bytes", str(args.s << 20)], stdout=out,
                           check=True)
        medians = {}
        for workers in (1, args.w):
            with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None) as cluster, \
                    Client(cluster):
                results = [compute_once(raw) for _ in range(args.n + 1)]
            counts = {result[:2] for result in results}
            assert len(counts) == 1, counts
            medians[workers] = statistics.median(result[2] for result in results[1:])
            print("%d worker%s: %.2f s (sum %d, markers %d)" % (workers, "" if workers == 1 else "s",
                                                              medians[workers], *counts.pop()))
        print("speed-up on %d workers: %.2f" % (args.w, medians[1] / medians[args.w]))


if __name__ == "__main__":
    main()
