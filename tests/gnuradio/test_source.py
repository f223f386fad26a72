"""The GNU Radio source block against the command line's outputs: the same
samples, and tags that say what the table of marker edges and the CSV's
invalid column say, from a file, a FIFO fed in odd pieces and standard
input; its times against the generator's true clock; and a live FIFO whose
pulses stop, which must keep flowing in bounded memory and stop promptly."""

import calendar
import csv
import errno
import json
import os
import random
import select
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
PPS_SECOND = calendar.timegm((2026, 12, 22, 4, 39, 47))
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


def load_truth(path):
    """The generator's timed pulses as {k: (x, sample)}: pulse k's true
    position in pairs and its first marked sample. Comment lines and extra
    pulses (k -1, or "extra" as older generators wrote) are left out."""
    pulses = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#") or fields[0] in ("-1", "extra"):
                continue
            pulses[int(fields[0])] = (float(fields[1]), int(fields[2]))
    return pulses


def true_seconds(pair, first, period, lost=()):
    """Seconds from pulse 0 to pair's first sample on the generator's clock,
    pulse k's place being first + k * period pairs: the jitter is the
    pulses', not the clock's. lost lists (pair, pairs lost before it) of the
    stream: pages cut out before pair put back."""
    behind = sum(n for at, n in lost if pair >= at)
    return (pair + behind - first) / period


def tag_seconds(value):
    """An rx_time value as seconds from PPS_TIME."""
    seconds, fraction = value
    return (seconds - PPS_SECOND) + fraction


def rms(values):
    return float(np.sqrt(np.mean(np.square(values))))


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
                   "--seed", 5, "--truth", folder / "truth.txt")
    out = {"raw": raw, "truth": load_truth(folder / "truth.txt")}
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

    # rx_time on sample 0 and on each numbered edge, placed on the clock
    # fitted so far: on a generator's steady clock with no jitter, within
    # what reading the line once a half pair leaves, a quarter pair and what
    # the fit over a few edges spreads it to.
    measured = timed["meta"]["global"]["iqconv:measured_sample_rate"]
    times = of_key(tags, "rx_time")
    assert [offset for offset, _ in times] == [0] + [int(row["pair"]) for row in numbered]
    period = 24000 * (1 + 3.7e-6)
    errors = [(tag_seconds(value) - true_seconds(offset, 12000, period)) * RATE for offset, value in times]
    assert max(map(abs, errors)) < 0.4, errors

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
    # Pulses exactly 3000 pairs apart, 0.3% off the rate given: every fit
    # gives 3000.0, which the second numbered edge tags and no later one
    # repeats.
    raw = generate(tmp_path / "steady.raw", 64 * PAGE, "--pulse-period", 3000, "--pulse-first", 1000)
    _, tags = run_source(iqconv.source(raw, sample_rate=2991))
    assert of_key(tags, "rx_rate") == [(0, 2991.0), (4000, 3000.0)]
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


def test_rx_time_follows_the_fitted_clock(tmp_path):
    # The jitter of 40 ns at 2.4 MHz is 0.096 pairs, and a clock 3.7 ppm
    # fast there gains 8.88 pairs a pulse, 0.88 past whole pairs. In pairs,
    # all the numbering and the fit see, 24000 pairs a second with 4 us of
    # jitter and 37 ppm is the same capture in a hundredth of the bytes.
    # Reading the line once a half pair adds 0.144 pairs RMS of its own, so
    # an edge's own time is 0.17 pairs off RMS; the fit over the edges so
    # far, each tag placed on it, must do clearly better.
    pulses = 60
    raw = generate(tmp_path / "fit.raw", (pulses * 24000 * 4 // PAGE + 1) * PAGE, "--pulse-period", 24000,
                   "--ppm", 37, "--jitter", 4000, "--rate", 24000, "--invalid", 0, "--truth", tmp_path / "t.txt")
    truth = load_truth(tmp_path / "t.txt")
    assert len(truth) == pulses
    _, tags = run_source(iqconv.source(raw, sample_rate=RATE, pps_time=PPS_TIME))
    period = 24000 * (1 + 37e-6)
    pairs = [sample // 2 for _, sample in truth.values()]
    assert of_key(tags, "pps") == list(zip(pairs, truth))
    times = of_key(tags, "rx_time")
    assert [offset for offset, _ in times] == [0] + pairs
    fitted = [(tag_seconds(value) - true_seconds(offset, 12000, period)) * RATE for offset, value in times[1:]]
    # What an edge's own second and the quarter pair to its pair's start give.
    own = [(k + (sample // 2 - (sample - 0.5) / 2) / RATE - true_seconds(sample // 2, 12000, period)) * RATE
           for k, (_, sample) in truth.items()]
    assert rms(fitted) < 0.7 * rms(own), (rms(fitted), rms(own))
    # 0.12 pairs is 50 ns at 2.4 MHz; the first few edges, a fit of two or
    # three, weigh the most.
    assert rms(fitted) < 0.12 and max(map(abs, fitted)) < 0.5, fitted


# Sample 0's tags, as a UHD source gives them: rx_time, the first sample's
# time on the clock of the pass's first numbered edges, the output held
# until they are decided, and none when no edge is numbered within the
# first four seconds; rx_rate, the rate given; rx_freq, at 0 as at any other
# frequency. 500 ppm puts one edge at the nominal rate six pairs off sample
# 0, half a second before it, where the fit is within a fraction of a pair.
# Captures of 12 s at 24000 pairs a second, pulses every second.
START_CASES = [
    # name, iqgen's pulse options, pulse 0's place, whether sample 0 is timed
    ("a clock 500 ppm fast", ["--ppm", 500, "--jitter", 4000], 12000, True),
    ("pulses that stop after two", ["--ppm", 500, "--drop", ",".join(map(str, range(2, 12)))], 12000, True),
    ("a first pulse after four seconds", ["--pulse-first", 4.5 * 24000], 4.5 * 24000, False),
]


@pytest.mark.parametrize("name,options,first,timed", START_CASES, ids=[c[0] for c in START_CASES])
def test_sample_0_has_the_first_samples_time(tmp_path, name, options, first, timed):
    raw = generate(tmp_path / "start.raw", 282 * PAGE, "--pulse-period", 24000, *options, "--invalid", 0,
                   "--truth", tmp_path / "t.txt")
    truth = load_truth(tmp_path / "t.txt")
    data, tags = run_source(iqconv.source(raw, sample_rate=RATE, pps_time=PPS_TIME))
    assert len(data) == 282 * 1024
    period = 24000 * (1 + (500e-6 if "--ppm" in options else 0))
    at_0 = {key: value for offset, key, value in tags if offset == 0}
    assert at_0.pop("rx_rate") == RATE and at_0.pop("rx_freq") == 0.0
    times = of_key(tags, "rx_time")
    assert [offset for offset, _ in times] == [0] * timed + [sample // 2 for _, sample in truth.values()]
    errors = [(tag_seconds(value) - true_seconds(offset, first, period)) * RATE for offset, value in times]
    assert max(map(abs, errors)) < 0.6, errors
    assert set(at_0) == ({"rx_time"} if timed else set())


@pytest.mark.parametrize("name,options", [
    ("markers at half the period", ["--pulse-period", 12000]),
    ("markers at 1.5% over it", ["--pulse-period", 24360]),
    ("no markers", ["--otm-every", 0]),
])
def test_no_time_from_a_line_that_is_no_pps_of_the_rate(tmp_path, name, options):
    # Only periods within 1% of sample_rate are numbered: no edge here has a
    # second, so nothing has a time, the rate is the one given, and the
    # output, held four seconds for sample 0's time, goes out all the same.
    raw = generate(tmp_path / "other.raw", 282 * PAGE, *options)
    data, tags = run_source(iqconv.source(raw, sample_rate=RATE, pps_time=PPS_TIME))
    assert len(data) == 282 * 1024
    assert of_key(tags, "rx_time") == [] and of_key(tags, "rx_rate") == [(0, RATE)]
    assert {value for _, value in of_key(tags, "pps")} <= {-1}
    assert len(of_key(tags, "pps")) >= (0 if "--otm-every" in options else 10)


def test_lost_pages_are_put_back_into_the_times(tmp_path, capfd):
    # Pages left out of the stream, as a recorder that fell behind loses
    # them: two between pulses 3 and 4, one between 8 and 9. The edge after
    # each loss comes early by whole pages and is still numbered; the times
    # from it on must count every pair lost since the start, and the loss
    # is logged. The truth's samples count the words written.
    rate, first = 240000, 120000
    raw = generate(tmp_path / "lost.raw", 12 * rate * 4 // PAGE * PAGE, "--pulse-period", rate, "--ppm", 3.7,
                   "--jitter", 400, "--rate", rate, "--invalid", 0, "--lose-pages", "1000,1001,2000",
                   "--truth", tmp_path / "t.txt")
    truth = load_truth(tmp_path / "t.txt")
    # (first pair written after a loss, pairs lost there)
    lost = [(1000 * 1024, 2048), (1998 * 1024, 1024)]
    _, tags = run_source(iqconv.source(raw, sample_rate=rate, pps_time=PPS_TIME))
    pps = of_key(tags, "pps")
    assert pps == [(sample // 2, k) for k, (_, sample) in truth.items()]
    times = of_key(tags, "rx_time")
    assert [offset for offset, _ in times] == [0] + [offset for offset, _ in pps]
    errors = [(tag_seconds(value) - true_seconds(offset, first, rate * (1 + 3.7e-6), lost)) * rate
              for offset, value in times]
    assert max(map(abs, errors)) < 0.5, errors
    # The fit goes on across the losses, to the clock's rate.
    rates = of_key(tags, "rx_rate")
    assert rates[-1][0] == pps[-1][0] and rates[-1][1] == pytest.approx(rate * (1 + 3.7e-6), abs=0.1)
    # GNU Radio's console log goes to standard output.
    log = "".join(capfd.readouterr())
    for (k, pages) in ((4, 2), (9, 1)):
        words = "%d page%s (%d pairs) lost between items %d and %d" % (
            pages, "s" if pages > 1 else "", pages * 1024, pps[k - 1][0], pps[k][0])
        assert log.count(words) == 1, log
    assert log.count(" lost between items ") == 2, log


def test_a_lost_byte_is_told_once_with_its_page(tmp_path, capfd):
    # Byte 1,000,001 lies in page 244: from there every word is read across
    # two, most are invalid, and the block says so once, naming the page.
    raw = generate(tmp_path / "byte.raw", 1000 * PAGE, "--pulse-period", 240000, "--lose-byte", 1000001)
    run_source(iqconv.source(raw, sample_rate=240000))
    log = "".join(capfd.readouterr())
    assert log.count("from page 244 on, most words are invalid or out of I/Q order") == 1, log
    assert log.count("may have lost a byte") == 1, log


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


def rss_bytes():
    """The process's resident memory."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/self/status")


def write_on(fd, head, tail, stop, pace, written):
    """Writes head, then tail over and over, into the FIFO's non-blocking
    descriptor fd until stop is set, pace seconds between writes of 16 KiB
    when not 0, as fast as the reader takes it otherwise; counts the bytes in
    written[0]."""
    data, at = head, 0
    while not stop.is_set():
        if at == len(data):
            data, at = tail, 0
        try:
            n = os.write(fd, data[at:at + (16384 if pace else 1 << 20)])
        except BlockingIOError:
            select.select([], [fd], [], 0.05)
            continue
        except BrokenPipeError:
            return
        at += n
        written[0] += n
        if pace:
            time.sleep(pace)


# A live FIFO that never ends, at 240000 pairs a second. Its pulses stop
# after two, before the numbering could lock on eight, or it has none: the
# samples must keep coming out, the memory stay flat while 60 s of them
# pass, and a stop return at once. Written slowly, with no pulse, it keeps
# the output waiting four seconds of the stream for sample 0's time, with
# data at every read: a stop must not wait for that either.
LIVE_CASES = [
    # name, head's options, pace, whether samples flow
    ("pulses that stop after two", ["--pulse-period", 240000], 0, True),
    ("no pulses", ["--otm-every", 0], 0, True),
    ("sample 0 waiting for its time", ["--otm-every", 0], 0.02, False),
]


@pytest.mark.parametrize("name,options,pace,flows", LIVE_CASES, ids=[c[0] for c in LIVE_CASES])
def test_a_live_fifo_flows_in_bounded_memory_and_stops_promptly(tmp_path, name, options, pace, flows):
    rate = 240000
    # Two seconds with pulses at pairs 120000 and 360000, then no marker.
    head = open(generate(tmp_path / "head.raw", 480 * PAGE, *options), "rb").read()
    tail = open(generate(tmp_path / "tail.raw", 256 * PAGE, "--otm-every", 0, "--seed", 2), "rb").read()
    fifo = str(tmp_path / "live.fifo")
    os.mkfifo(fifo)
    source = iqconv.source(fifo, sample_rate=rate, pps_time=PPS_TIME)
    # The block holds the FIFO open for reading from here on.
    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    stop, written = threading.Event(), [0]
    writer = threading.Thread(target=write_on, args=(fd, memoryview(head), memoryview(tail), stop, pace, written))
    tb = gr.top_block()
    tb.connect(source, blocks.null_sink(gr.sizeof_gr_complex))
    writer.start()
    try:
        # Before the block runs: its hold, once grown, stays mapped and resident.
        before = rss_bytes()
        tb.start()
        if flows:
            deadline = time.monotonic() + 60
            while source.nitems_written(0) < 60 * rate and time.monotonic() < deadline:
                time.sleep(0.01)
            assert source.nitems_written(0) >= 60 * rate
            # Holding the stream would take 4 bytes a pair, 58 MB; the
            # block holds what sample 0 and the numbering wait for, seven
            # seconds at most, 6.7 MB, and has its output buffer.
            assert rss_bytes() - before < 24e6
        else:
            time.sleep(0.5)
            assert source.nitems_written(0) == 0 and 0 < written[0] < 4 * rate * 4
        began = time.monotonic()
        tb.stop()
        tb.wait()
        assert time.monotonic() - began < 0.5
        assert writer.is_alive()
    finally:
        stop.set()
        writer.join()
        os.close(fd)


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


# A flowgraph run, ended, then run again: GNU Radio gives the block new
# buffers and counts its items from 0 again, and the block goes on from the
# pair where it stood, as File Source goes on in its file. Each run is cut
# by a head, so that where it stood is what the block wrote, whatever the
# scheduler did; the items a run wrote past the head are lost with its
# buffers, as File Source's are. Three runs of each output type, the first
# items of each against a fresh block's from that pair on.
RESTART_CASES = [
    # output type, item size, vector sink
    ("fc32", gr.sizeof_gr_complex),
    ("sc16", gr.sizeof_int),
]


@pytest.mark.parametrize("output_type,item", RESTART_CASES, ids=[c[0] for c in RESTART_CASES])
def test_a_restart_goes_on_where_the_block_stood(tmp_path, capfd, output_type, item):
    raw = generate(tmp_path / "restart.raw", 1024 * PAGE, "--pulse-period", 24000, "--ppm", 3.7, "--invalid", 400,
                   "--seed", 4, "--truth", tmp_path / "t.txt")
    truth = load_truth(tmp_path / "t.txt")
    period = 24000 * (1 + 3.7e-6)
    fresh, fresh_tags = run_source(iqconv.source(raw, output_type, sample_rate=RATE, pps_time=PPS_TIME), item=item)
    assert len(fresh) == 1024 * 1024
    source = iqconv.source(raw, output_type, sample_rate=RATE, pps_time=PPS_TIME)
    head = blocks.head(item, 150000)
    sink = blocks.vector_sink_c() if item == gr.sizeof_gr_complex else blocks.vector_sink_i()
    tb = gr.top_block()
    tb.connect(source, head, sink)
    begin = 0
    for run in range(3):
        head.reset()
        sink.reset()
        tb.run()
        if item == gr.sizeof_gr_complex:
            data = np.array(sink.data(), dtype=np.complex64)
        else:
            data = np.array(sink.data(), dtype=np.int32).view("<i2").reshape(-1, 2)
        tags = [plain_tag(t) for t in sink.tags()]
        assert len(data) == 150000 and np.array_equal(data, fresh[begin:begin + 150000]), run
        expected = [(offset - begin, key, value) for offset, key, value in fresh_tags
                    if begin <= offset < begin + 150000]
        if run > 0:
            # The new run's first item carries what a UHD source gives the
            # first sample of a stream: its time, near the truth; the rate
            # last tagged and the frequency. And a run of invalid pairs it
            # starts in is told again.
            at_begin = {key for offset, key, _ in fresh_tags if offset == begin}
            times = [value for offset, key, value in tags if offset == 0 and key == "rx_time"]
            assert len(times) == 1 + ("rx_time" in at_begin), tags[:5]
            error = (tag_seconds(times[0]) - true_seconds(begin, truth[0][0], period)) * RATE
            assert abs(error) < 0.5, error
            expected = [t for t in expected if not (t[0] == 0 and t[1] == "rx_time")]
            tags = [t for t in tags if not (t[0] == 0 and t[1] == "rx_time")]
            rate = [value for offset, key, value in fresh_tags if key == "rx_rate" and offset < begin][-1]
            expected += [(0, "rx_rate", rate), (0, "rx_freq", 0.0)]
            invalid = [value for offset, key, value in fresh_tags if key == "invalid" and offset <= begin]
            if invalid and invalid[-1] and "invalid" not in at_begin:
                expected.append((0, "invalid", True))
        assert sorted(tags) == sorted(expected), run
        # Where the block stands: the pairs this run wrote, lost or not.
        begin += source.nitems_written(0)
    assert any(value for offset, key, value in fresh_tags if key == "invalid")
    # GNU Radio makes the buffer of a restart as it made the first one's,
    # and says nothing of it. Its console log goes to standard output.
    log = "".join(capfd.readouterr())
    assert "output buffer" not in log, log


class cut_file(gr.sync_block):
    """Passes complex items on, truncating a file to size at its first call:
    the source has read its first chunk by then, and a few at most."""

    def __init__(self, path, size):
        gr.sync_block.__init__(self, "cut_file", in_sig=[np.complex64], out_sig=[np.complex64])
        self.path, self.size = path, size

    def work(self, input_items, output_items):
        if self.size is not None:
            os.truncate(self.path, self.size)
            self.size = None
        output_items[0][:] = input_items[0]
        return len(output_items[0])


# A 40 MiB capture cut while the block reads it, by another program: behind
# where the block has read, so that its next read finds no more, or ahead,
# where it reads to the new end, 100 bytes into a page. Both end the stream
# with a warning that names the file; a file left whole, with none.
CUT_CASES = [
    # name, size cut to, items given (None: those read before the cut)
    ("behind the block", 8 * PAGE, None),
    ("ahead of the block", 6000 * PAGE + 100, 6000 * 1024),
    ("not cut", None, 10240 * 1024),
]


@pytest.mark.parametrize("name,size,items", CUT_CASES, ids=[c[0] for c in CUT_CASES])
def test_a_file_cut_short_while_it_is_read(tmp_path, capfd, name, size, items):
    raw = generate(tmp_path / "cut.raw", 10240 * PAGE, "--otm-every", 0, "--invalid", 0)
    whole = np.fromfile(convert(raw, tmp_path / "cut.cf32"), dtype=np.complex64)
    capfd.readouterr()
    tb = gr.top_block()
    sink = blocks.vector_sink_c()
    # A Python block must outlive the run: the flowgraph holds no reference.
    cutter = cut_file(raw, size)
    tb.connect(iqconv.source(raw, sample_rate=RATE), cutter, sink)
    tb.run()
    data = np.array(sink.data(), dtype=np.complex64)
    if items is None:
        assert 256 * 1024 <= len(data) < 2048 * 1024
    else:
        assert len(data) == items
    assert np.array_equal(data, whole[:len(data)])
    log = "".join(capfd.readouterr())
    assert log.count("the file was cut short while it was read: '%s'" % raw) == (size is not None), log
    # The page the cut split is no partial last page of the capture.
    assert "partial last page" not in log, log


def meta_segments(path):
    """The segments of a file File Meta Sink wrote, read back by GNU Radio's
    parse_file_metadata: (first item, items, rx_time as a (seconds,
    fraction) pair) of each."""
    from gnuradio.blocks import parse_file_metadata
    segments, at = [], 0
    with open(path, "rb") as f:
        while True:
            header = f.read(parse_file_metadata.HEADER_LENGTH)
            if len(header) < parse_file_metadata.HEADER_LENGTH:
                return segments
            info = parse_file_metadata.parse_header(pmt.deserialize_str(header), False)
            f.seek(info["extra_len"] + info["nbytes"], 1)
            segments.append((at, int(info["nitems"]), (info["rx_time_secs"], info["rx_time_fracs"])))
            at += int(info["nitems"])


# File Meta Sink starts a segment at every tag it sees, whatever its key,
# and gives a segment started by any other than rx_time the last time it
# had, that of the pulse before: "all" splits segments at invalid runs and
# spurious edges, up to a second wrong; "time" gives a segment at each
# numbered edge, and sample 0, with its time.
META_CASES = ["all", "time"]


@pytest.mark.parametrize("choice", META_CASES)
def test_file_meta_sink_segments_start_at_their_times(tmp_path, choice):
    raw = generate(tmp_path / "meta.raw", 400 * PAGE, "--pulse-period", 24000, "--ppm", 3.7, "--invalid", 12,
                   "--extra", "6:0.5", "--seed", 3, "--truth", tmp_path / "t.txt")
    truth = load_truth(tmp_path / "t.txt")
    period = 24000 * (1 + 3.7e-6)
    pulses = [sample // 2 for _, sample in truth.values()]
    source = iqconv.source(raw, sample_rate=RATE, pps_time=PPS_TIME, tags=choice)
    meta = str(tmp_path / "meta.dat")
    sink = blocks.file_meta_sink(gr.sizeof_gr_complex, meta, RATE, 1, blocks.GR_FILE_FLOAT, True, 10 ** 9,
                                 pmt.make_dict(), False)
    tags = blocks.vector_sink_c()
    tb = gr.top_block()
    tb.connect(source, sink)
    tb.connect(source, tags)
    tb.run()
    sink.close()
    keys = {pmt.symbol_to_string(t.key) for t in tags.tags()}
    segments = meta_segments(meta)
    assert sum(n for _, n, _ in segments) == 400 * 1024
    errors = [(tag_seconds(time) - true_seconds(first, truth[0][0], period)) * RATE for first, _, time in segments]
    if choice == "time":
        assert keys == {"rx_time", "rx_rate", "rx_freq"}
        assert [first for first, _, _ in segments] == [0] + pulses
        assert max(map(abs, errors)) < 0.5, errors
    else:
        assert keys == {"rx_time", "rx_rate", "rx_freq", "pps", "invalid"}
        assert len(segments) > 1 + len(pulses) + 10
        assert max(map(abs, errors)) > 0.4 * RATE, errors


def test_tags_is_all_or_time(tmp_path):
    raw = generate(tmp_path / "ok.raw", PAGE)
    with pytest.raises(ValueError, match="tags must be 'all' or 'time', not 'pps'"):
        iqconv.source(raw, sample_rate=RATE, tags="pps")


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


# The block's own refusals of a frequency, as the converter's --frequency
# refuses it: no sign, nothing past 1e18 Hz.
FREQUENCY_REFUSALS = [
    ({"frequency": -5}, "frequency must be a number of hertz from 0 to 1e18, not -5.0"),
    ({"frequency": -1e-300}, "frequency must be a number of hertz from 0 to 1e18, not -1e-300"),
    ({"frequency": 2e18}, "frequency must be a number of hertz from 0 to 1e18, not 2e+18"),
    ({"frequency": float("nan")}, "frequency must be a number of hertz from 0 to 1e18, not nan"),
    ({"frequency": float("inf")}, "frequency must be a number of hertz from 0 to 1e18, not inf"),
]


def test_options_are_refused_in_the_words_of_the_module(tmp_path):
    # The cases, and their whole messages, are the Python module's tests'.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
    from test_option_refusals import ACCEPTED, REFUSALS
    raw = generate(tmp_path / "ok.raw", PAGE)
    for arguments, message in REFUSALS + FREQUENCY_REFUSALS:
        with pytest.raises(ValueError) as caught:
            iqconv.source(raw, **{"sample_rate": RATE, **arguments})
        assert str(caught.value) == message, arguments
    for arguments in ACCEPTED + [{"frequency": 0}, {"frequency": 1e18}, {"frequency": 2.4e9}]:
        iqconv.source(raw, **{"sample_rate": RATE, **arguments})


def test_keys_that_are_no_integers_are_refused_as_the_module_refuses_them(tmp_path):
    # True where a number belongs is more likely a slip than a 1, and a
    # float is no key; an integer no int holds is out of range, not cut short.
    import numpy as np
    raw = generate(tmp_path / "ok.raw", PAGE)
    for key in ("iq_polarity", "pps_polarity", "flag_value", "flag_mask"):
        for value, error, message in [
                (True, TypeError, "%s must be an integer, not bool" % key),
                (np.bool_(False), TypeError, "%s must be an integer, not numpy.bool_" % key),
                (1.0, TypeError, "%s must be an integer, not float" % key),
                (2 ** 70, ValueError, "%s must be %s, not %d" % (
                    key, "0 or 1" if key.endswith("polarity") else "from 0 to 65535", 2 ** 70))]:
            with pytest.raises(error) as caught:
                iqconv.source(raw, sample_rate=RATE, **{key: value})
            assert str(caught.value) == message, (key, value)
            # The module gives the same words.
            with pytest.raises(error) as module:
                import iqconv as module_iqconv
                module_iqconv.read(raw, **{key: value})
            assert str(module.value) == message, (key, value)
        iqconv.source(raw, sample_rate=RATE, **{key: np.int64(1)})
