"""The GNU Radio source block against the command line's outputs: the same
samples, and tags that say what the table of marker edges and the CSV's
invalid column say, from a file, a FIFO fed in odd pieces and standard
input."""

import calendar
import csv
import errno
import json
import os
import random
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from gnuradio import blocks, gr, iqconv
import pmt

IQGEN = os.environ["IQGEN"]
IQCONV = os.environ["IQCONV"]
PAGE = 4096
RATE = 24000.0
PPS_TIME = "2026-12-22T04:39:47Z"
CONVERTER_ENV = dict(os.environ, OMP_NUM_THREADS="3")


def generate(path, size, *options):
    """Writes a capture of size bytes made by iqgen with the given options."""
    with open(path, "wb") as out:
        subprocess.run([IQGEN, "--bytes", str(size), *map(str, options)], stdout=out, check=True)
    return str(path)


def convert(raw, output, *options):
    """Runs the command line on raw into output."""
    run = subprocess.run([IQCONV, "-i", str(raw), "-o", str(output), *map(str, options)],
                         capture_output=True, text=True, env=CONVERTER_ENV)
    assert run.returncode == 0, run.stderr
    return str(output)


def run_source(source, items=None, item=gr.sizeof_gr_complex):
    """Runs source into a vector sink, at most items items; returns the
    items as an array and the tags as (offset, key, value) tuples."""
    tb = gr.top_block()
    sink = blocks.vector_sink_c() if item == gr.sizeof_gr_complex else blocks.vector_sink_i()
    if items is None:
        tb.connect(source, sink)
    else:
        head = blocks.head(item, items)
        tb.connect(source, head, sink)
    tb.run()
    if item == gr.sizeof_gr_complex:
        data = np.array(sink.data(), dtype=np.complex64)
    else:
        # Complex int16 items, I then Q, read back through int32 items.
        data = np.array(sink.data(), dtype=np.int32).view("<i2").reshape(-1, 2)
    return data, [plain_tag(t) for t in sink.tags()]


def plain_tag(tag):
    """A tag as (offset, key, value) with the value in Python's terms."""
    key = pmt.symbol_to_string(tag.key)
    value = tag.value
    if pmt.is_tuple(value):
        value = (pmt.to_uint64(pmt.tuple_ref(value, 0)), pmt.to_double(pmt.tuple_ref(value, 1)))
    elif pmt.is_bool(value):
        value = pmt.to_bool(value)
    elif pmt.is_integer(value):
        value = pmt.to_long(value)
    elif pmt.is_real(value):
        value = pmt.to_double(value)
    return (tag.offset, key, value)


def of_key(tags, key):
    return [(offset, value) for offset, k, value in tags if k == key]


@pytest.fixture(scope="module")
def timed(tmp_path_factory):
    """A 4 MiB capture with timed pulses every second, 24000 pairs, and every
    kind of edge the numbering tells apart: a gap (pulse 7 missing), a
    glitch half a second after pulse 11, ringing a few pairs after pulses 3
    and 4, a line wide enough to span groups, a fast clock; and invalid
    words. With the command line's table, CSV and SigMF metadata of it."""
    folder = tmp_path_factory.mktemp("timed")
    raw = generate(folder / "timed.raw", 1024 * PAGE + 1000, "--pulse-period", 24000, "--pulse-width", 20,
                   "--ppm", 3.7, "--drop", 7, "--extra", "11:0.5,3:0.0002,4:0.00025", "--invalid", 60,
                   "--seed", 5)
    out = {"raw": raw}
    out["table"] = convert(raw, folder / "timed.cf32", "--markers", folder / "timed.csv", "--sample-rate",
                           RATE, "--pps-time", PPS_TIME) and str(folder / "timed.csv")
    out["cf32"] = str(folder / "timed.cf32")
    out["csv"] = convert(raw, folder / "lines.csv")
    out["binary"] = convert(raw, folder / "timed.cs16")
    out["full"] = convert(raw, folder / "full.cs16", "--full-scale")
    convert(raw, folder / "timed.sigmf-data", "--sample-rate", RATE, "--pps-time", PPS_TIME)
    with open(folder / "timed.sigmf-meta") as f:
        out["meta"] = json.load(f)
    with open(out["table"]) as f:
        out["rows"] = list(csv.DictReader(f))
    return out


def test_samples_equal_the_converters_outputs(timed):
    cf32 = np.fromfile(timed["cf32"], dtype=np.complex64)
    data, _ = run_source(iqconv.source(timed["raw"], "fc32", sample_rate=RATE))
    assert len(cf32) == 1024 * 1024 and np.array_equal(data, cf32)
    for name, full in (("binary", False), ("full", True)):
        expected = np.fromfile(timed[name], dtype="<i2").reshape(-1, 2)
        data, _ = run_source(iqconv.source(timed["raw"], "sc16", sample_rate=RATE, full_scale=full),
                             item=gr.sizeof_int)
        assert np.array_equal(data, expected), name


@pytest.mark.parametrize("keys,options", [
    (dict(iq_polarity=1), ["--iq-polarity", 1]),
    (dict(pps_polarity=0), ["--pps-polarity", 0]),
    (dict(flag_value=1, flag_mask=1), ["--flag-value", 1, "--flag-mask", 1]),
])
def test_decoding_keys_as_the_converters(timed, tmp_path, keys, options):
    expected = np.fromfile(convert(timed["raw"], tmp_path / "k.cf32", *options), dtype=np.complex64)
    data, tags = run_source(iqconv.source(timed["raw"], sample_rate=RATE, **keys))
    assert np.array_equal(data, expected)
    invalid = np.fromfile(convert(timed["raw"], tmp_path / "k.csv", *options), dtype="S1").reshape(-1, 16)[:, 12]
    assert of_key(tags, "invalid") == invalid_changes(invalid == b"X")


def invalid_changes(invalid):
    """The invalid tags a per-pair invalid column gives."""
    changes = np.flatnonzero(np.diff(np.concatenate(([False], invalid)).astype(np.int8)))
    return [(int(k), bool(invalid[k])) for k in changes]


def expected_pair_time(row, rate):
    """UTC of an edge's pair, as (seconds, fraction), from the table's row."""
    second = calendar.timegm(time.strptime(row["utc"], "%Y-%m-%dT%H:%M:%SZ"))
    # The table's position is where the line rose; the pair starts a quarter pair away.
    offset = (int(row["pair"]) - float(row["position_pairs"])) / rate
    whole = second + (0 if offset >= 0 else -1)
    return whole, offset % 1.0


def test_tags_say_what_the_table_says(timed):
    data, tags = run_source(iqconv.source(timed["raw"], "fc32", sample_rate=RATE, frequency=433.92e6,
                                          pps_time=PPS_TIME))
    rows = timed["rows"]
    kinds = {row["flag"] for row in rows}
    assert {"", "gap", "spurious"} <= kinds, kinds
    timed_rows = [row for row in rows if row["flag"] != "start"]
    numbered = [row for row in timed_rows if row["second"] != ""]

    assert of_key(tags, "pps") == [(int(row["pair"]), int(row["second"]) if row["second"] else -1)
                                   for row in timed_rows]

    measured = timed["meta"]["global"]["iqconv:measured_sample_rate"]
    times = of_key(tags, "rx_time")
    assert [offset for offset, _ in times] == [int(row["pair"]) for row in numbered]
    for (offset, (seconds, fraction)), row in zip(times, numbered):
        whole, part = expected_pair_time(row, measured)
        assert seconds == whole and fraction == pytest.approx(part, abs=1e-9), row

    rates = of_key(tags, "rx_rate")
    assert rates[0] == (0, RATE)
    assert of_key(tags, "rx_freq") == [(0, 433.92e6)]
    # After sample 0, a rate at the numbered edges from the second on where
    # the fit moves, which a clock read in whole samples does at nearly
    # every edge; the last is the rate the whole capture's fit gives.
    edge_pairs = [int(row["pair"]) for row in numbered[1:]]
    assert {offset for offset, _ in rates[1:]} <= set(edge_pairs)
    assert len(rates) - 1 >= len(edge_pairs) // 2
    assert all(a[1] != b[1] for a, b in zip(rates[1:], rates[2:]))
    assert rates[-1][1] == pytest.approx(measured, rel=1e-12)

    lines = np.fromfile(timed["csv"], dtype="S1").reshape(-1, 16)
    changes = invalid_changes(lines[:, 12] == b"X")
    assert len(changes) >= 20 and of_key(tags, "invalid") == changes


def test_a_steady_clock_tags_its_rate_once(tmp_path):
    # Pulses exactly 3000 pairs apart: every fit gives 3000.0, which the
    # second numbered edge tags and no later one repeats.
    raw = generate(tmp_path / "steady.raw", 64 * PAGE, "--pulse-period", 3000, "--pulse-first", 1000)
    _, tags = run_source(iqconv.source(raw, sample_rate=2900))
    assert of_key(tags, "rx_rate") == [(0, 2900.0), (4000, 3000.0)]
    assert [offset for offset, _ in of_key(tags, "pps")] == list(range(1000, 64 * 1024, 3000))


def test_a_capture_that_starts_inside_a_pulse(tmp_path):
    # The line is high at pair 0: that run began before the capture and is
    # no time, so it has no tag, as the table calls it a start.
    raw = generate(tmp_path / "start.raw", 64 * PAGE, "--pulse-period", 6000, "--pulse-first", 0,
                   "--pulse-width", 4, "--invalid", 0)
    table = tmp_path / "start.csv"
    convert(raw, tmp_path / "start.cf32", "--markers", table)
    with open(table) as f:
        rows = list(csv.DictReader(f))
    assert rows[0]["flag"] == "start"
    _, tags = run_source(iqconv.source(raw, sample_rate=6000))
    assert of_key(tags, "pps") == [(int(r["pair"]), int(r["second"]) if r["second"] else -1) for r in rows[1:]]
    assert of_key(tags, "rx_time") == [] and of_key(tags, "invalid") == []


def feed_fifo(path, data, pieces, pause):
    """Writes data into the FIFO at path in pieces of random sizes."""
    rng = random.Random(11)
    with open(path, "wb", buffering=0) as fifo:
        at = 0
        while at < len(data):
            n = rng.randint(1, pieces)
            fifo.write(data[at:at + n])
            at += n
            if pause and rng.random() < 0.05:
                time.sleep(pause)


def test_a_fifo_in_odd_pieces_gives_what_the_file_gives(timed, tmp_path):
    expected = run_source(iqconv.source(timed["raw"], sample_rate=RATE, pps_time=PPS_TIME))
    with open(timed["raw"], "rb") as f:
        data = f.read()
    fifo = str(tmp_path / "capture.fifo")
    os.mkfifo(fifo)
    source = iqconv.source(fifo, sample_rate=RATE, pps_time=PPS_TIME)
    writer = threading.Thread(target=feed_fifo, args=(fifo, data, 9000, 0.002))
    writer.start()
    got = run_source(source)
    writer.join()
    assert np.array_equal(got[0], expected[0])
    assert got[1] == expected[1]


def test_standard_input(timed, tmp_path):
    # Another process, since the block reads the process's own fd 0: from a
    # pipe, and from a file read from where the shell left it.
    out = str(tmp_path / "out.cf32")
    script = ("import sys, numpy as np\n"
              "from gnuradio import gr, blocks, iqconv\n"
              "if sys.argv[1] == 'skip': sys.stdin.buffer.raw.read(%d)\n"
              "tb = gr.top_block(); s = blocks.vector_sink_c()\n"
              "tb.connect(iqconv.source('-', sample_rate=24000.0), s); tb.run()\n"
              "np.array(s.data(), dtype=np.complex64).tofile(sys.argv[2])\n" % (3 * PAGE))
    expected = np.fromfile(timed["cf32"], dtype=np.complex64)
    with open(timed["raw"], "rb") as f:
        feeder = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
        run = subprocess.run([sys.executable, "-c", script, "pipe", out], stdin=feeder.stdout, capture_output=True)
        feeder.stdout.close()
        feeder.wait()
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.fromfile(out, dtype=np.complex64), expected)
    with open(timed["raw"], "rb") as f:
        run = subprocess.run([sys.executable, "-c", script, "skip", out], stdin=f, capture_output=True)
    assert run.returncode == 0, run.stderr
    assert np.array_equal(np.fromfile(out, dtype=np.complex64), expected[3 * 1024:])


def test_a_pipe_named_by_dev_fd(timed):
    # /dev/fd/N opens the pipe the descriptor holds, as a shell's <(...) gives one.
    expected = np.fromfile(timed["cf32"], dtype=np.complex64)
    read_end, write_end = os.pipe()
    data = open(timed["raw"], "rb").read()

    def feed():
        with os.fdopen(write_end, "wb") as pipe:
            pipe.write(data)

    try:
        source = iqconv.source("/dev/fd/%d" % read_end, sample_rate=RATE)
        writer = threading.Thread(target=feed)
        writer.start()
        got, _ = run_source(source)
        writer.join()
    finally:
        os.close(read_end)
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("writer", ["silent writer", "no writer"])
def test_stop_returns_promptly_on_a_silent_fifo(tmp_path, writer):
    fifo = str(tmp_path / "silent.fifo")
    os.mkfifo(fifo)
    # A writer that holds the FIFO open and writes nothing, or none at all.
    held = os.open(fifo, os.O_RDWR) if writer == "silent writer" else None
    try:
        tb = gr.top_block()
        tb.connect(iqconv.source(fifo, sample_rate=RATE), blocks.null_sink(gr.sizeof_gr_complex))
        tb.start()
        time.sleep(0.3)
        began = time.monotonic()
        tb.stop()
        tb.wait()
        assert time.monotonic() - began < 0.5
    finally:
        if held is not None:
            os.close(held)


def test_the_end_of_a_fifo_ends_the_stream(tmp_path):
    fifo = str(tmp_path / "short.fifo")
    os.mkfifo(fifo)
    data = open(generate(tmp_path / "short.raw", 3 * PAGE + 5), "rb").read()
    writer = threading.Thread(target=feed_fifo, args=(fifo, data, 700, 0))
    writer.start()
    got, _ = run_source(iqconv.source(fifo, sample_rate=RATE))
    writer.join()
    # The 5 bytes of a partial page are dropped, as the converter drops them.
    assert len(got) == 3 * 1024


def test_repeat_loops_the_file_with_each_pass_timed_alone(tmp_path):
    raw = generate(tmp_path / "loop.raw", 40 * PAGE + 77, "--pulse-period", 3000, "--invalid", 9)
    once, once_tags = run_source(iqconv.source(raw, sample_rate=3000, pps_time=PPS_TIME))
    n = len(once)
    assert n == 40 * 1024
    looped, tags = run_source(iqconv.source(raw, sample_rate=3000, pps_time=PPS_TIME, repeat=True),
                              items=2 * n + 500)
    assert np.array_equal(looped, np.concatenate([once, once, once[:500]]))
    second_pass = [(offset - n, key, value) for offset, key, value in tags if n <= offset < 2 * n]
    # The first pass's last invalid run may end at the second's first pair.
    assert [t for t in second_pass if t[1] != "invalid" or t[0] > 0] == \
        [t for t in once_tags if t[1] != "invalid" or t[0] > 0]


def test_a_file_too_short_for_a_page_gives_nothing(tmp_path):
    short = tmp_path / "short.raw"
    short.write_bytes(b"\0" * 1000)
    for repeat in (False, True):
        got, tags = run_source(iqconv.source(str(short), sample_rate=RATE, repeat=repeat))
        assert len(got) == 0 and tags == []


def test_refusals(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        iqconv.source(str(tmp_path / "none.raw"), sample_rate=RATE)
    assert caught.value.errno == errno.ENOENT and caught.value.filename == str(tmp_path / "none.raw")
    with pytest.raises(IsADirectoryError):
        iqconv.source(str(tmp_path), sample_rate=RATE)
    fifo = str(tmp_path / "f.fifo")
    os.mkfifo(fifo)
    raw = generate(tmp_path / "ok.raw", PAGE)
    cases = [
        (dict(sample_rate=0), ValueError, "sample_rate must be a positive number of hertz, not 0.0"),
        (dict(sample_rate=-2.5), ValueError, "not -2.5"),
        (dict(sample_rate=float("nan")), ValueError, "not nan"),
        (dict(), TypeError, "sample_rate"),
        (dict(sample_rate=RATE, output_type="cs16"), ValueError, "output_type must be 'fc32' or 'sc16', not 'cs16'"),
        (dict(sample_rate=RATE, iq_polarity=2), ValueError, "iq_polarity must be 0 or 1, not 2"),
        (dict(sample_rate=RATE, pps_polarity=-1), ValueError, "pps_polarity must be 0 or 1, not -1"),
        (dict(sample_rate=RATE, flag_mask=65536), ValueError, "flag_mask must be from 0 to 65535, not 65536"),
        (dict(sample_rate=RATE, pps_time="yesterday"), ValueError, "pps_time must be a UTC time"),
        (dict(sample_rate=RATE, pps_time="2026-12-22T04:39:47." + "1" * 43 + "Z"), ValueError, "at most 42"),
    ]
    for keys, error, text in cases:
        with pytest.raises(error, match=text.replace(".", r"\.").replace("(", r"\(")):
            iqconv.source(raw, **keys)
    with pytest.raises(ValueError, match="repeat"):
        iqconv.source(fifo, sample_rate=RATE, repeat=True)
