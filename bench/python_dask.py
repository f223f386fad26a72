"""Times iqconv.dask.from_capture against a plain numpy pass over the same
chunks, on a LocalCluster of W single-threaded worker processes: a sum of
the samples and a count of the markers of one capture.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_dask.py [-n ROUNDS] [-s MIB] [-w W[,W...]] [-c PAGES] [BUILD_DIR]

The numpy pass is what a user without iqconv would write: for each chunk,
``np.fromfile`` of its words (uint16, with offset and count), one count of
the marker bit and one sum of the 12-bit samples, each chunk a task on the
same cluster. iqconv's is ``dask.compute(iq.sum(dtype="int64"),
marker.sum())`` over ``from_capture(path, pages_per_chunk=PAGES)``. Each
round runs both, in turn, the order swapped from one round to the next,
after a warm-up of each; the graph is built inside the time. Prints for
each cluster the median wall time of each, the median and range of the
per-round ratios (iqconv over numpy) and the median CPU seconds of each
(the workers', the scheduler's and this process's). Checks first that both
give the same sum and count (iqgen marks I words only, so a count of words
with the marker bit is a count of marked pairs). A script, since worker
processes import the main module.
"""

import argparse
import os
import resource
import statistics
import subprocess
import tempfile
import time

import dask
import numpy as np
import iqconv.dask
from distributed import Client, LocalCluster

PAGE_BYTES = 4096
PAGE_WORDS = 2048


def cpu_seconds():
    """The CPU seconds, user and system, this process has used so far."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def cluster_cpu(client):
    """The CPU seconds used so far by the workers, the scheduler and this process."""
    return sum(client.run(cpu_seconds).values()) + client.run_on_scheduler(cpu_seconds) + cpu_seconds()


def numpy_chunk(path, first, count):
    """The sum of the samples and the count of the marker bit of one chunk's words."""
    words = np.fromfile(path, dtype="<u2", offset=first * PAGE_BYTES, count=count * PAGE_WORDS)
    markers = np.count_nonzero(words >> 15)
    samples = ((words & 0x0FFF) ^ 0x0800).astype(np.int16) - np.int16(0x0800)
    return int(samples.sum(dtype=np.int64)), markers


def numpy_totals(parts):
    """The sums of the chunks' sums and counts."""
    return sum(p[0] for p in parts), sum(p[1] for p in parts)


def run_numpy(path, chunk):
    """The sum and the count by the numpy pass."""
    pages = os.path.getsize(path) // PAGE_BYTES
    parts = [dask.delayed(numpy_chunk, pure=True)(path, first, min(chunk, pages - first))
             for first in range(0, pages, chunk)]
    return dask.compute(dask.delayed(numpy_totals)(parts))[0]


def run_iqconv(path, chunk):
    """The sum and the count through iqconv.dask.from_capture."""
    iq, _, marker = iqconv.dask.from_capture(path, pages_per_chunk=chunk)
    # Together, so that each chunk is read once for both.
    total, markers = dask.compute(iq.sum(dtype="int64"), marker.sum())
    return int(total), int(markers)


def timed(client, run, path, chunk):
    """The result of one run, its wall seconds and its CPU seconds."""
    cpu = cluster_cpu(client)
    start = time.perf_counter()
    result = run(path, chunk)
    wall = time.perf_counter() - start
    return result, wall, cluster_cpu(client) - cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=9, help="rounds, after a warm-up")
    parser.add_argument("-s", type=int, default=4096, help="MiB of capture")
    parser.add_argument("-w", default="8", help="worker processes, a comma-separated list")
    parser.add_argument("-c", type=int, default=16384, help="pages per chunk")
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    runs = {"iqconv": run_iqconv, "numpy": run_numpy}
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=folder) as work:
        raw = os.path.join(work, "c.raw")
        with open(raw, "wb") as out:
            subprocess.run([os.path.join(args.build, "iqgen"), "--bytes", str(args.s << 20)], stdout=out,
                           check=True)
        for workers in (int(w) for w in args.w.split(",")):
            with LocalCluster(n_workers=workers, threads_per_worker=1, dashboard_address=None) as cluster, \
                    Client(cluster) as client:
                results = {name: [] for name in runs}
                for round_ in range(args.n + 1):
                    order = list(runs) if round_ % 2 == 0 else list(runs)[::-1]
                    for name in order:
                        results[name].append(timed(client, runs[name], raw, args.c))
            counts = {r[0] for rs in results.values() for r in rs}
            assert len(counts) == 1, counts
            total, markers = counts.pop()
            walls = {name: [r[1] for r in rs[1:]] for name, rs in results.items()}
            cpus = {name: statistics.median(r[2] for r in rs[1:]) for name, rs in results.items()}
            ratios = [a / b for a, b in zip(walls["iqconv"], walls["numpy"])]
            print("%d worker%s, %d rounds, %d pages a chunk (sum %d, markers %d):"
                  % (workers, "" if workers == 1 else "s", args.n, args.c, total, markers))
            for name in runs:
                print("  %-6s %.3f s, %.2f CPU s" % (name, statistics.median(walls[name]), cpus[name]))
            print("  ratio iqconv / numpy: %.2f (%.2f to %.2f)"
                  % (statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
