"""The monitor's server from outside, as Prometheus and browsers meet it.

Each test runs the converter with --monitor on a port the system picks, fed
through a pipe by the test, or from a file; the captures come from iqgen,
whose pulses and pages are known. /metrics is read with Debian's
prometheus_client parser. Run by pytest, with IQCONV and IQGEN in the
environment.
"""

import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

import monitor_run
from monitor_run import MonitoredRun, PAGE_BYTES, SECOND_BYTES, WATCHDOG, get, wait_for

IQCONV = os.environ["IQCONV"]
IQGEN = os.environ["IQGEN"]


def families(run):
    """Return /metrics parsed by prometheus_client: {family name: family}."""
    status, headers, body = get(run.url("/metrics"))
    assert status == 200
    assert headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return {f.name: f for f in text_string_to_metric_families(body.decode("utf-8"))}


def sample(found, family, labels=None):
    """Return the value of a family's one sample, or the one with the labels given."""
    values = [s.value for s in found[family].samples if labels is None or s.labels == labels]
    assert len(values) == 1, (family, found[family].samples)
    return values[0]


class EventReader:
    """A client of /events on its own thread, keeping every update it reads."""

    def __init__(self, run):
        self.socket = monitor_run.connect(run, timeout=WATCHDOG)
        # HTTP/1.0, so that the body comes as it is, not in chunks.
        self.socket.sendall(b"GET /events HTTP/1.0\r\n\r\n")
        self.head = b""
        self.events = []
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        buffered = b""
        try:
            while True:
                piece = self.socket.recv(65536)
                if not piece:
                    break
                buffered += piece
                if not self.head and b"\r\n\r\n" in buffered:
                    self.head, buffered = buffered.split(b"\r\n\r\n", 1)
                while self.head and b"\n\n" in buffered:
                    event, buffered = buffered.split(b"\n\n", 1)
                    # The updates; the first text and the recent rows come before them.
                    if event.startswith(b"data: "):
                        self.events.append(json.loads(event[len(b"data: "):]))
        except OSError:
            pass
        finally:
            self.ended.set()

    def close(self):
        self.socket.close()
        self.thread.join(WATCHDOG)


def test_metrics_follow_the_stream_and_end_at_the_run_totals(tmp_path):
    # Six seconds of PPS at 240 kHz: pulse 2 left out, a spurious edge a
    # quarter of a second after pulse 3.
    data = monitor_run.make_capture(IQGEN, tmp_path / "pps.raw", 6, drop=2, extra=["--extra", "3:0.25"])
    pages = len(data) // PAGE_BYTES
    started = time.time()
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16"), "-v", "--sample-rate", "240k"])
    try:
        reader = EventReader(run)
        run.feed_slowly(data, speed=4.0)
        monitor_run.wait_for_pages(run, pages)
        found = families(run)
        for name, family in found.items():
            assert name.startswith("iqconv_") and family.documentation, name
            if family.type == "counter":
                assert all(s.name.endswith("_total") for s in family.samples), family.samples
        assert started - 1 <= sample(found, "iqconv_start_time_seconds") <= time.time()
        assert sample(found, "iqconv_input_pages") == pages
        assert sample(found, "iqconv_input_bytes") == pages * PAGE_BYTES
        assert sample(found, "iqconv_output_pages") == pages
        assert sample(found, "iqconv_output_bytes") == pages * PAGE_BYTES
        # Pulses 0, 1, 3, 4 and 5 at k + 0.5 s, the last one 0.49 s before
        # the end; the spurious edge has no second.
        assert sample(found, "iqconv_marker_edges", {"kind": "numbered"}) == 5
        assert sample(found, "iqconv_marker_edges", {"kind": "spurious"}) == 1
        assert sample(found, "iqconv_marker_edges", {"kind": "outlier"}) == 0
        assert sample(found, "iqconv_missing_pulses") == 1
        assert sample(found, "iqconv_lost_pages") == 0
        assert sample(found, "iqconv_pps_locked") == 1
        last_pulse = 120000 + 5 * 240000
        assert sample(found, "iqconv_seconds_since_numbered_edge") == pytest.approx(
            (pages * 1024 - last_pulse) / 240000, abs=1e-6)
        assert sample(found, "iqconv_measured_sample_rate_hertz") == pytest.approx(240000, abs=0.01)
        assert abs(sample(found, "iqconv_sample_rate_offset_ratio")) < 1e-7
        assert sample(found, "iqconv_run_ended") == 0
        assert "iqconv_recording_index" not in found
        paused = {name: sample(found, name) for name in ("iqconv_marker_samples", "iqconv_invalid_samples")}

        status, err = run.finish()
        assert status == 0, err
        counts = monitor_run.summary_counts(err)
        assert counts["records in"] == counts["records out"] == pages
        assert paused["iqconv_marker_samples"] == counts["On-Time-Markers"]
        assert paused["iqconv_invalid_samples"] == counts["Invalid Samples"]
        # The last update a client read is the run's totals.
        assert reader.ended.wait(WATCHDOG)
        last = reader.events[-1]["figures"]
        assert last["iqconv_run_ended"] == 1
        assert last["iqconv_input_pages_total"] == counts["records in"]
        assert last["iqconv_output_pages_total"] == counts["records out"]
        assert last["iqconv_output_bytes_total"] == os.path.getsize(tmp_path / "out.cs16")
        assert last["iqconv_marker_samples_total"] == counts["On-Time-Markers"]
        assert last["iqconv_invalid_samples_total"] == counts["Invalid Samples"]
        assert last['iqconv_marker_edges_total{kind="numbered"}'] == 5
        assert [e["seq"] for e in reader.events] == sorted(e["seq"] for e in reader.events)
        reader.close()
    finally:
        run.kill()


def test_a_timed_run_counts_the_outliers_of_its_fit_at_the_end(tmp_path):
    # Pulse 3 a hundredth of a period late: numbered, and off the fitted line.
    data = monitor_run.make_capture(IQGEN, tmp_path / "late.raw", 8, drop=3,
                                    extra=["--extra", "3:0.00002"])
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16"), "--sample-rate", "240k", "--timing"])
    try:
        reader = EventReader(run)
        run.feed(data)
        monitor_run.wait_for_pages(run, len(data) // PAGE_BYTES)
        assert sample(families(run), "iqconv_marker_edges", {"kind": "outlier"}) == 0
        status, err = run.finish()
        assert status == 0, err
        assert reader.ended.wait(WATCHDOG)
        assert "timing: 1 outlier beyond" in err, err
        assert reader.events[-1]["figures"]['iqconv_marker_edges_total{kind="outlier"}'] == 1
        reader.close()
    finally:
        run.kill()


def test_a_file_conversion_is_served_and_its_output_is_the_same(tmp_path):
    capture = tmp_path / "file.raw"
    monitor_run.make_capture(IQGEN, capture, 3, tone=30000)
    plain = subprocess.run([IQCONV, "-i", str(capture), "-o", str(tmp_path / "plain.sigmf-data"),
                            "--sample-rate", "240k", "--timing"],
                           capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"))
    served = subprocess.run([IQCONV, "-i", str(capture), "-o", str(tmp_path / "served.sigmf-data"),
                             "--sample-rate", "240k", "--timing", "--monitor", "0"],
                            capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"),
                            timeout=WATCHDOG)
    assert plain.returncode == served.returncode == 0, served.stderr
    assert re.match(r"^iqconv: monitor at http://127\.0\.0\.1:\d+/\n", served.stderr), served.stderr
    assert served.stderr.split("\n", 1)[1] == plain.stderr
    assert (tmp_path / "served.sigmf-data").read_bytes() == (tmp_path / "plain.sigmf-data").read_bytes()


def test_a_run_cut_into_recordings_shows_the_one_being_written(tmp_path):
    data = monitor_run.make_capture(IQGEN, tmp_path / "rec.raw", 7)
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "rec-%n.cs16"), "-v", "--sample-rate", "240k",
                                "--segment", "2", "--pps-time", "2026-12-22T04:39:47Z"])
    try:
        reader = EventReader(run)
        run.feed_slowly(data, speed=4.0)
        found = families(run)
        monitor_run.wait_for_pages(run, len(data) // PAGE_BYTES)
        found = families(run)
        index = sample(found, "iqconv_recording_index")
        assert sample(found, "iqconv_recording_bytes") <= sample(found, "iqconv_output_bytes")
        status, err = run.finish()
        assert status == 0, err
        recorded = re.findall(r"^iqconv: recorded (\S+):", err, re.M)
        assert index == len(recorded) - 1, err
        assert reader.ended.wait(WATCHDOG)
        last = reader.events[-1]
        assert last["recording_count"] == len(recorded)
        assert last["recordings"] == [os.path.basename(name) for name in recorded][-8:]
        assert last["figures"]["iqconv_recording_bytes"] == os.path.getsize(recorded[-1])
        reader.close()
    finally:
        run.kill()


def raw_request(run, text):
    """Send a request as written and return the response's status line and head."""
    with monitor_run.connect(run) as s:
        s.sendall(text)
        response = b""
        while b"\r\n\r\n" not in response:
            piece = s.recv(65536)
            if not piece:
                break
            response += piece
    return response.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def test_only_get_of_its_own_paths_is_answered(tmp_path):
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16")])
    try:
        status, headers, body = get(run.url("/"))
        assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
        assert b"<canvas id=\"waterfall\"" in body
        # Self-contained: nothing is fetched from anywhere else.
        assert not re.search(rb"(src|href)=\"(https?:)?//", body)
        assert "default-src 'none'" in headers["Content-Security-Policy"]
        for path in ("/nothing", "/index.html", "/metrics/", "/events.txt", "/etc/passwd"):
            assert get(run.url(path))[0] == 404, path
        # A path that climbs out is no file either.
        head = raw_request(run, b"GET /../../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head.startswith("HTTP/1.1 404"), head
        for method in ("POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"):
            status, headers, _ = get(run.url("/metrics"), method=method)
            assert status == 405 and headers["Allow"] == "GET", (method, status, headers)
        # A request larger than its room is refused, and the server goes on.
        head = raw_request(run, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 200000 + b"\r\n\r\n")
        assert re.match(r"HTTP/1\.[01] (413|414|431)", head) or head == "", head[:80]
        assert get(run.url("/metrics"))[0] == 200
        status, _ = run.finish()
        assert status == 0
    finally:
        run.kill()


def test_clients_past_sixteen_get_503_and_the_places_come_back(tmp_path):
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16")])
    held = []
    try:
        for _ in range(16):
            s = monitor_run.connect(run)
            s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            assert s.recv(12) == b"HTTP/1.1 200"
            held.append(s)
        head = raw_request(run, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        assert head.startswith("HTTP/1.1 503"), head
        for s in held:
            s.close()
        held = []
        # Once they have gone, clients are served again.
        wait_for(lambda: get(run.url("/metrics"))[0] == 200, "a place for a client")
        status, _ = run.finish()
        assert status == 0
    finally:
        for s in held:
            s.close()
        run.kill()


def test_eight_clients_read_every_update_at_once(tmp_path):
    data = monitor_run.make_capture(IQGEN, tmp_path / "pps.raw", 4)
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16"), "-v", "--sample-rate", "240k"])
    try:
        readers = [EventReader(run) for _ in range(8)]
        wait_for(lambda: sample(families(run), "iqconv_monitor_clients") >= 9, "eight clients and this one")
        run.feed_slowly(data, speed=2.0)
        status, err = run.finish()
        assert status == 0, err
        pages = monitor_run.summary_counts(err)["records out"]
        for reader in readers:
            assert reader.ended.wait(WATCHDOG)
            seqs = [e["seq"] for e in reader.events]
            # Every update from the first one read on, none missed.
            assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), seqs
            assert reader.events[-1]["figures"]["iqconv_output_pages_total"] == pages
            assert sum(1 for e in reader.events if "row" in e) >= 2
            reader.close()
    finally:
        run.kill()


def test_a_client_that_never_reads_is_dropped_and_does_not_hold_up_the_run(tmp_path):
    data = monitor_run.make_capture(IQGEN, tmp_path / "pps.raw", 2)
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16"), "-v", "--sample-rate", "240k"])
    stuck = []
    try:
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((run.host, run.port))
            s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
            stuck.append(s)
        run.feed(data)
        # Updates keep coming while the stream is idle; the clients' buffers
        # fill, and the server gives up on them.
        wait_for(lambda: sample(families(run), "iqconv_monitor_dropped_clients") >= 2, "the stuck clients dropped")
        # Only the connection that asks is left, once the last one that asked is seen gone.
        wait_for(lambda: sample(families(run), "iqconv_monitor_clients") == 1, "the stuck clients' places back")
        # One more that never reads is still connected as the run ends.
        late = monitor_run.connect(run)
        late.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
        stuck.append(late)
        status, err = run.finish()
        assert status == 0, err
        assert monitor_run.summary_counts(err)["records out"] == len(data) // PAGE_BYTES
    finally:
        for s in stuck:
            s.close()
        run.kill()


def test_clients_that_came_and_went_leave_the_memory_as_it_was(tmp_path):
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16")])

    def resident_kib():
        status = open(f"/proc/{run.process.pid}/status").read()
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    # AddressSanitizer keeps what is freed aside for a while, so there the
    # memory only tells of its quarantine.
    sanitized = "libasan" in open(f"/proc/{run.process.pid}/maps").read()
    try:
        def visit(batches):
            for _ in range(batches):
                clients = [monitor_run.connect(run) for _ in range(8)]
                for s in clients:
                    s.sendall(b"GET /events HTTP/1.1\r\nHost: x\r\n\r\n")
                    assert s.recv(12) == b"HTTP/1.1 200"
                    s.close()
                # Each one's place is given back before the next batch comes.
                wait_for(lambda: sample(families(run), "iqconv_monitor_clients") == 1, "the clients gone")
        visit(5)
        before = resident_kib()
        visit(40)
        if not sanitized:
            assert resident_kib() - before < 8192
        status, _ = run.finish()
        assert status == 0
    finally:
        run.kill()


def test_only_the_loopback_address_listens_by_default(tmp_path):
    run = MonitoredRun(IQCONV, ["-o", str(tmp_path / "out.cs16")], monitor="0")
    try:
        assert run.host == "127.0.0.1"
        # The kernel's own table of listening sockets: local address 127.0.0.1.
        listening = []
        for line in open("/proc/net/tcp").read().split("\n")[1:]:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and int(fields[1].split(":")[1], 16) == run.port:
                listening.append(fields[1].split(":")[0])
        assert listening == ["0100007F"], listening
        assert not any(int(line.split()[1].split(":")[1], 16) == run.port
                       for line in open("/proc/net/tcp6").read().split("\n")[1:] if len(line.split()) > 3)
        status, _ = run.finish()
        assert status == 0
    finally:
        run.kill()


@pytest.mark.parametrize("address, message", [
    ("127.0.0.1:{busy}", "cannot serve the monitor at 127.0.0.1:{busy}: Address already in use"),
    ("{busy}", "cannot serve the monitor at 127.0.0.1:{busy}: Address already in use"),
    ("192.0.2.1:8080", "cannot serve the monitor at 192.0.2.1:8080: Cannot assign requested address"),
    ("localhost:8080", "invalid monitor address: localhost:8080"),
    ("127.0.0.1:", "invalid monitor address: 127.0.0.1:"),
    ("65536", "invalid monitor address: 65536"),
    ("::1:8080", "invalid monitor address: ::1:8080"),
    ("[127.0.0.1]:8080", "invalid monitor address: [127.0.0.1]:8080"),
    ("1.2.3:80", "invalid monitor address: 1.2.3:80"),
])
def test_a_port_in_use_or_a_bad_address_is_refused_before_anything_is_opened(tmp_path, address, message):
    busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    try:
        capture = tmp_path / "in.raw"
        monitor_run.make_capture(IQGEN, capture, 1)
        kept = tmp_path / "out.sigmf-data"
        kept.write_bytes(b"an older recording")
        done = subprocess.run([IQCONV, "-i", str(capture), "-o", str(kept), "--markers", str(tmp_path / "m.csv"),
                               "--monitor", address.format(busy=port)],
                              capture_output=True, text=True, timeout=WATCHDOG,
                              env=dict(os.environ, OMP_NUM_THREADS="2"))
        assert done.returncode == 1
        assert done.stderr.startswith(message.format(busy=port)), done.stderr
        assert kept.read_bytes() == b"an older recording"
        assert sorted(os.listdir(tmp_path)) == ["in.raw", "out.sigmf-data"]
    finally:
        busy.close()
