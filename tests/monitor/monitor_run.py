"""A converter run with --monitor, fed by the test through a pipe, for the
monitor's tests: the run's port read from its standard error, requests to
it, and a capture of known truth from iqgen fed a piece at a time.

Every wait has a watchdog, and none asserts how fast anything went: the
tests run in parallel and under AddressSanitizer.
"""

import os
import re
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request

# Pairs a second of the captures, and a PPS a second: a pair is 4 bytes,
# so a second of stream is 960,000 bytes, a page 1,024 pairs.
RATE = 240000
SECOND_BYTES = 4 * RATE
PAGE_BYTES = 4096
WATCHDOG = 120


def make_capture(iqgen, path, seconds, tone=None, drop=None, extra=()):
    """Write seconds of a PPS capture (pulse k at k + 0.5 s) to path; return its bytes."""
    size = int(seconds * SECOND_BYTES) // PAGE_BYTES * PAGE_BYTES
    args = [iqgen, "--bytes", str(size), "--pulse-period", str(RATE), "--rate", str(RATE)]
    if tone is not None:
        args += ["--tone", str(tone)]
    if drop is not None:
        args += ["--drop", str(drop)]
    args += list(extra)
    with open(path, "wb") as out:
        subprocess.run(args, stdout=out, check=True)
    with open(path, "rb") as f:
        return f.read()


class MonitoredRun:
    """A converter started with --monitor and a pipe for its input."""

    def __init__(self, iqconv, args, monitor="127.0.0.1:0", cwd=None, threads=2):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        self.process = subprocess.Popen([iqconv, "-i", "-", "--monitor", monitor] + list(args),
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, cwd=cwd, env=env)
        self.err_lines = []
        self.port = None
        self.host = None
        self._found = threading.Event()
        self._reader = threading.Thread(target=self._read_err, daemon=True)
        self._reader.start()
        if not self._found.wait(WATCHDOG) or self.port is None:
            self.process.kill()
            raise AssertionError("no monitor address on standard error: " + "".join(self.err_lines))

    def _read_err(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace")
            self.err_lines.append(line)
            m = re.match(r"iqconv: monitor at http://(\[[^]]+\]|[0-9.]+):(\d+)/$", line.strip())
            if m:
                self.host = m.group(1).strip("[]")
                self.port = int(m.group(2))
                self._found.set()
        self._found.set()

    def url(self, path="/"):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}{path}"

    def feed(self, data):
        """Write bytes to the run's input."""
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def feed_slowly(self, data, speed=2.0, piece=PAGE_BYTES * 16):
        """Write bytes in pieces, at most speed times as fast as the stream's own rate."""
        start = time.monotonic()
        for at in range(0, len(data), piece):
            self.feed(data[at:at + piece])
            ahead = start + (at + piece) / (SECOND_BYTES * speed) - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)

    def finish(self):
        """Close the input and wait for the run; return (status, standard error)."""
        self.process.stdin.close()
        status = self.process.wait(WATCHDOG)
        self._reader.join(WATCHDOG)
        return status, "".join(self.err_lines)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(WATCHDOG)


def get(url, method="GET", timeout=30):
    """Return (status, headers, body) of a request; an HTTP error's too."""
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def metrics(run):
    """Return the run's /metrics as {sample name with labels: value}, parsed simply."""
    status, _, body = get(run.url("/metrics"))
    assert status == 200, status
    found = {}
    for line in body.decode().split("\n"):
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


def wait_for(predicate, what, watchdog=WATCHDOG, pause=0.05):
    """Poll predicate until it returns a true value, which is returned."""
    until = time.monotonic() + watchdog
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError(f"waited {watchdog} s for {what}")
        time.sleep(pause)


def wait_for_pages(run, pages):
    """Wait until the monitor shows pages written, and return its figures then."""
    return wait_for(lambda: (lambda m: m if m["iqconv_output_pages_total"] >= pages else None)(metrics(run)),
                    f"{pages} pages written")


def summary_counts(err):
    """Return the counts of the summary lines: records in and out, markers, invalid samples."""
    counts = {"records in": 0, "records out": 0, "On-Time-Markers": 0, "Invalid Samples": 0}
    for line in err.split("\n"):
        m = re.match(r"^(\d+) (records in|records out|On-Time-Markers|Invalid Samples)$", line)
        if m:
            counts[m.group(2)] = int(m.group(1))
    return counts


def connect(run, timeout=30):
    """Open a plain socket to the run's monitor."""
    family = socket.AF_INET6 if ":" in run.host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect((run.host, run.port))
    return s
