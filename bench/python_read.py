"""Times iqconv.read against np.fromfile of the converted outputs and against
the plain-numpy decode of the same words, in turn, in one process, and the
peak memory of read in a fresh process against the arrays it returns.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_read.py [-n RUNS] [-s MIB] [BUILD_DIR]

Prints, per row, the median of the per-round ratios A/B of wall time, their
range and the medians themselves; checks first that the arrays are equal.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from numpy_peer import numpy_decode  # noqa: E402

import iqconv  # noqa: E402


def timed(fn):
    """Return the wall seconds fn takes, and drop what it made."""
    start = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - start
    del result
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=7)
    parser.add_argument("-s", type=int, default=512)
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=folder) as work:
        raw, binary, floats = (os.path.join(work, n) for n in ("c.raw", "c.dat", "c.cf32"))
        with open(raw, "wb") as out:
            subprocess.run([os.path.join(args.build, "iqgen"), "--bytes", str(args.s << 20)], stdout=out,
                           check=True)
        for target in (binary, floats):
            subprocess.run([os.path.join(args.build, "iqconv"), "-i", raw, "-o", target], check=True,
                           stderr=subprocess.DEVNULL)

        # The same arrays first.
        capture = iqconv.read(raw)
        assert np.array_equal(capture.iq.reshape(-1), np.fromfile(binary, dtype="<i2"))
        peer = numpy_decode(raw)
        assert all(np.array_equal(a, b) for a, b in zip((capture.iq, capture.invalid, capture.marker), peer))
        complex_capture = iqconv.read(raw, dtype="complex64")
        assert np.array_equal(complex_capture.iq, np.fromfile(floats, dtype="<c8"))
        del capture, peer, complex_capture

        rows = {
            "read int16 / np.fromfile of the binary output": (
                lambda: iqconv.read(raw), lambda: np.fromfile(binary, dtype="<i2")),
            "read complex64 / np.fromfile of the .cf32 output": (
                lambda: iqconv.read(raw, dtype="complex64"), lambda: np.fromfile(floats, dtype="<c8")),
            "read int16 / the plain-numpy decode": (lambda: iqconv.read(raw), lambda: numpy_decode(raw)),
        }
        figures = {name: ([], []) for name in rows}
        for round_ in range(args.n + 1):
            for name, (a, b) in rows.items():
                ta, tb = timed(a), timed(b)
                if round_ > 0:  # the first round warms up
                    figures[name][0].append(ta)
                    figures[name][1].append(tb)
        print(f"{args.s} MiB capture, {args.n} rounds, {os.cpu_count()} processors")
        for name, (a, b) in figures.items():
            ratios = [x / y for x, y in zip(a, b)]
            print(f"{name:52s} {statistics.median(ratios):6.3f} ({min(ratios):.3f}-{max(ratios):.3f})"
                  f"  A {statistics.median(a):.3f} s  B {statistics.median(b):.3f} s")

        # Peak memory of a read in a fresh process, less that of the same
        # process before it, against the arrays returned.
        # VmHWM, the address space's own high-water mark: ru_maxrss would
        # carry this process's larger peak across the child's exec.
        probe = ("import sys, iqconv\n"
                 "def hwm():\n"
                 "    for line in open('/proc/self/status'):\n"
                 "        if line.startswith('VmHWM:'):\n"
                 "            return int(line.split()[1])\n"
                 "base = hwm()\n"
                 "c = iqconv.read(sys.argv[1])\n"
                 "size = c.iq.nbytes + c.invalid.nbytes + c.marker.nbytes\n"
                 "print((hwm() - base) / 1024, size / 2**20)\n")
        out = subprocess.run([sys.executable, "-c", probe, raw], capture_output=True, text=True, check=True,
                             env=dict(os.environ))
        grew, arrays = (float(v) for v in out.stdout.split())
        print(f"peak memory of read: {grew:.1f} MiB over the interpreter, arrays {arrays:.1f} MiB,"
              f" so {grew - arrays:.1f} MiB beyond them (target <= 64)")


if __name__ == "__main__":
    main()
