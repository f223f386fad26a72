"""Times iqconv.timing against iqconv.read of the same capture, in turn, in
one process, and the peak memory of each in a fresh process.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_timing.py [-n RUNS] [-s MIB] [BUILD_DIR]

Two captures of MIB MiB from the generator: a PPS, one pulse every 2,400,000
pairs, and its default, a marker every 300 pairs. Prints, per capture, the
medians of each call's wall time and of its CPU time (every thread's, user
and system), the median of the per-round ratios timing/read of wall time
with their range, then each call's peak resident memory beyond the
interpreter's with numpy and iqconv loaded.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import iqconv

# The high-water mark of the process's own memory: ru_maxrss would carry
# over the parent's from before the exec.
PEAK = """
import sys
import numpy, iqconv
def high_water():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
base = high_water()
result = iqconv.%s(sys.argv[1]%s)
print(high_water() - base)
"""


def timed(fn):
    """Return the wall seconds and the CPU seconds of every thread that fn
    takes, and drop what it made."""
    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    start, start_cpu = time.perf_counter(), cpu()
    result = fn()
    seconds, cpu_seconds = time.perf_counter() - start, cpu() - start_cpu
    del result
    return seconds, cpu_seconds


def peak_kib(call, path, extra=""):
    """The peak resident memory one call adds, in KiB, in a fresh process."""
    run = subprocess.run([sys.executable, "-c", PEAK % (call, extra), path], capture_output=True, text=True,
                         check=True, env=dict(os.environ))
    return int(run.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", type=int, default=7)
    parser.add_argument("-s", type=int, default=512)
    parser.add_argument("build", nargs="?", default="build")
    args = parser.parse_args()
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=folder) as work:
        # The dense line at 2.4 MHz, where no train of it is near the rate
        # and nothing is numbered, and at its own rate, where every edge is.
        captures = {"pps": (["--pulse-period", "2400000"], 2.4e6), "dense": ([], 2.4e6),
                    "dense@300": ([], 300.0)}
        print("%-8s %9s %9s %9s %9s %12s %10s %s" % (
            "capture", "timing s", "read s", "timing c", "read c", "timing/read", "range",
            "peak KiB timing, read(flags=False), read"))
        for name, (options, rate) in captures.items():
            raw = os.path.join(work, name + ".raw")
            with open(raw, "wb") as out:
                subprocess.run([os.path.join(args.build, "iqgen"), "--bytes", str(args.s << 20), *options],
                               stdout=out, check=True)
            timed(lambda: iqconv.timing(raw, sample_rate=rate))
            ratios, a, b, ca, cb = [], [], [], [], []
            for _ in range(args.n):
                ta, cpu_a = timed(lambda: iqconv.timing(raw, sample_rate=rate))
                tb, cpu_b = timed(lambda: iqconv.read(raw))
                ratios.append(ta / tb)
                a.append(ta)
                b.append(tb)
                ca.append(cpu_a)
                cb.append(cpu_b)
            peaks = (peak_kib("timing", raw), peak_kib("read", raw, ", flags=False"), peak_kib("read", raw))
            print("%-8s %9.4f %9.4f %9.4f %9.4f %12.3f %10s %s" % (
                name, statistics.median(a), statistics.median(b), statistics.median(ca), statistics.median(cb),
                statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios)), ", ".join(map(str, peaks))))
            os.unlink(raw)


if __name__ == "__main__":
    main()
