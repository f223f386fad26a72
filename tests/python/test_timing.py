"""iqconv.timing against the command line's --markers table and --timing
report for the same capture: every row and figure equal, for captures whose
marker lines glitch, ring, skip pulses and start inside a run, in both I/Q
polarities and at any thread count; then the UTC of any pair and back, the
pickling, and the refusals."""

import csv
import errno
import os
import pickle
import re
import subprocess
import threading

import numpy as np
import pytest

import iqconv
from conftest import CONVERTER_ENV, IQCONV, PAGE, generate

PERIOD = 24000
PPS_TIME = "2026-12-22T04:39:47.25Z"


@pytest.fixture(scope="module")
def lines(tmp_path_factory):
    """Captures of 20 pulses a period apart: glitches at 0.5 and 0.7 of a
    period, one before the first pulse, a dropped pulse, and ringing 5
    pairs after every pulse, with jitter and a fast clock."""
    folder = tmp_path_factory.mktemp("lines")
    ringing = ",".join("%d:0.0002" % k for k in range(20))
    return {
        "glitches": generate(folder / "glitches.raw", 1920000, "--pulse-period", PERIOD,
                             "--pulse-first", 36000, "--extra", "0:-0.7,5:0.5,9:0.7", "--drop", 12,
                             "--jitter", 2000, "--rate", PERIOD, "--ppm", 40),
        "ringing": generate(folder / "ringing.raw", 1920000, "--pulse-period", PERIOD, "--extra", ringing,
                            "--pulse-width", 3),
        # A run at pair 0, and edges on either word of their pair.
        "start": generate(folder / "start.raw", 200 * PAGE + 100, "--pulse-period", 1500.25,
                          "--pulse-first", 0, "--pulse-width", 4),
    }


def converter_timing(raw, folder, keys, sample_rate=None, pps_time=None):
    """Runs iqconv --timing --markers and returns the table's rows and the report."""
    table = os.path.join(str(folder), "m-%d.csv" % len(os.listdir(str(folder))))
    options = ["--timing", "--markers", table]
    if sample_rate is not None:
        options += ["--sample-rate", str(sample_rate)]
    if pps_time is not None:
        options += ["--pps-time", pps_time]
    for key, value in keys.items():
        options += ["--" + key.replace("_", "-"), str(value)]
    run = subprocess.run([IQCONV, "-i", str(raw), "-o", os.devnull, *options], capture_output=True, text=True,
                         env=CONVERTER_ENV)
    assert run.returncode == 0, run.stderr
    with open(table, newline="") as f:
        rows = list(csv.DictReader(f))
    os.unlink(table)
    return rows, run.stderr


def cell(value, decimals):
    """A float as the table writes it, or "" for NaN."""
    return "" if np.isnan(value) else "%.*f" % (decimals, value)


def utc_cell(value):
    """A datetime64 as the table's UTC text reads, or "" for NaT."""
    if np.isnat(value):
        return ""
    return np.datetime_as_string(value, unit="ns")


def table_utc(text):
    """The table's UTC text, cut to the nanosecond as datetime64[ns] holds it."""
    if not text:
        return ""
    return np.datetime_as_string(np.datetime64(text.rstrip("Z")[:29], "ns"), unit="ns")


@pytest.mark.parametrize("name", ["glitches", "ringing", "start"])
@pytest.mark.parametrize("keys", [{}, {"iq_polarity": 1}], ids=["i_first", "q_first"])
def test_edges_equal_the_command_lines_table_row_for_row(lines, tmp_path, name, keys):
    rows, report = converter_timing(lines[name], tmp_path, keys, sample_rate=PERIOD, pps_time=PPS_TIME)
    for threads in (1, None):
        t = iqconv.timing(lines[name], sample_rate=PERIOD, pps_time=PPS_TIME, threads=threads, **keys)
        assert len(t.edges) == len(rows) > 10
        for got, want in zip(t.edges, rows):
            assert str(got["edge"]) == want["edge"]
            assert (str(got["pair"]), str(got["sample"]), str(got["run_pairs"])) == \
                (want["pair"], want["sample"], want["run_pairs"])
            assert cell(got["interval_pairs"], 1) == want["interval_pairs"]
            assert (str(got["second"]) if got["second"] >= 0 else "") == want["second"]
            assert cell(got["residual_pairs"], 3) == want["residual_pairs"]
            assert cell(got["time_s"], 9) == want["time_s"]
            assert utc_cell(got["utc"]) == table_utc(want["utc"])
            assert got["flag"] == want["flag"]
            assert cell(got["position_pairs"], 2) == want["position_pairs"]

        # The figures of the report.
        counts = re.search(r"^timing: \d+ marker edges?, (\d+) numbered, (\d+) spurious, (\d+) gaps? "
                           r"\((\d+) missing", report, re.MULTILINE)
        assert (t.numbered, t.spurious, t.gaps, t.missing) == tuple(map(int, counts.groups()))
        median = re.search(r"^timing: interval median ([\d.]+) pairs", report, re.MULTILINE)
        assert "%.2f" % t.pulse_pairs == median.group(1)
        fitted = re.search(r"^timing: measured rate ([\d.]+) pairs/s, ([+-][\d.]+) ppm", report, re.MULTILINE)
        assert t.periodic and fitted, report
        assert "%.3f" % t.rate == fitted.group(1)
        assert "%+.3f" % (round(t.ppm, 3) + 0.0) == fitted.group(2)
        first = re.search(r"^timing: first sample at (\S+)Z$", report, re.MULTILINE)
        assert t.first_sample_time == np.datetime64(first.group(1), "ns")


def test_the_glitches_and_the_ringing_take_no_pulses_second(lines):
    # 480,000 pairs hold pulses 0 to 18 from pair 36,000 on, and pulse k
    # is second k; pulse 12 is missing, so pulse 13 is a gap of one.
    t = iqconv.timing(lines["glitches"], sample_rate=PERIOD)
    numbered = t.edges[t.edges["second"] >= 0]
    assert list(numbered["second"]) == [k for k in range(19) if k != 12]
    assert list(t.edges["flag"]).count("spurious") == 3 and t.gaps == 1 and t.missing == 1
    assert abs(t.ppm - 40) < 1
    r = iqconv.timing(lines["ringing"], sample_rate=PERIOD)
    assert (r.numbered, r.spurious, r.pulse_pairs) == (20, 20, PERIOD)
    assert r.rate == pytest.approx(PERIOD, abs=1e-6)


def test_utc_and_pair_at_follow_the_fit_both_ways(lines):
    t = iqconv.timing(lines["glitches"], pps_time=PPS_TIME)
    numbered = t.edges[t.edges["second"] >= 0]
    # A numbered edge's place on the fit lies its residual from its position.
    on_fit = numbered["position_pairs"] - numbered["residual_pairs"]
    assert np.abs((t.utc(on_fit) - numbered["utc"]).astype(np.int64)).max() <= 1
    # utc rounds to the nanosecond, 24,000e-9 pairs here.
    pairs = np.array([0.0, 1234.5, 480000.0, 7.25e6])
    assert np.abs(t.pair_at(t.utc(pairs)) - pairs).max() <= 1e-9 * t.rate
    assert t.pair_at(np.datetime64(PPS_TIME.rstrip("Z"), "ns")) == pytest.approx(t.pair_at(PPS_TIME))
    assert t.pair_at([PPS_TIME, "2026-12-22T04:39:48.25Z"]) == pytest.approx(
        numbered["position_pairs"][:2] - numbered["residual_pairs"][:2], abs=1e-6)
    assert t.utc(0) == t.first_sample_time


def test_without_a_fit_or_a_utc_second_the_time_of_a_pair_is_refused(lines, tmp_path):
    no_pps = iqconv.timing(lines["glitches"])
    for call in (lambda: no_pps.utc(0), lambda: no_pps.pair_at(PPS_TIME)):
        with pytest.raises(ValueError, match="pps_time"):
            call()
    one_pulse = generate(tmp_path / "one.raw", 100 * PAGE, "--pulse-period", 1e6, "--pulse-first", 50000)
    lone = iqconv.timing(one_pulse, sample_rate=1e6, pps_time=PPS_TIME)
    assert (lone.numbered, lone.rate, lone.ppm, lone.pulse_pairs) == (1, None, None, None)
    assert lone.first_sample_time is not None
    with pytest.raises(ValueError, match="fit"):
        lone.utc(0)


def test_a_timing_pickles_with_its_edges_and_its_clock(lines):
    t = iqconv.timing(lines["glitches"], sample_rate=PERIOD, pps_time=PPS_TIME)
    back = pickle.loads(pickle.dumps(t))
    for name in t.edges.dtype.names:
        np.testing.assert_array_equal(back.edges[name], t.edges[name])
    assert (back.rate, back.ppm, back.numbered, back.first_sample_time) == \
        (t.rate, t.ppm, t.numbered, t.first_sample_time)
    assert np.array_equal(back.utc([1.0, 2.0]), t.utc([1.0, 2.0]))
    assert repr(back) == repr(t) and "18 numbered, 3 spurious, 1 gaps" in repr(t)


@pytest.mark.parametrize("arguments, error, text", [
    ({"sample_rate": 0}, ValueError, "sample_rate must be a positive number"),
    ({"sample_rate": -24000.0}, ValueError, "sample_rate must be a positive number"),
    ({"sample_rate": float("nan")}, ValueError, "sample_rate"),
    ({"sample_rate": "24k"}, TypeError, "sample_rate must be a number"),
    ({"sample_rate": True}, TypeError, "sample_rate"),
    ({"pps_time": "2026-13-01T00:00:00Z"}, ValueError, "pps_time must be a UTC time"),
    ({"pps_time": "2026-12-22T04:39:47+01:00"}, ValueError, "pps_time"),
    ({"pps_time": "2026-12-22T04:39:47." + "1" * 43 + "Z"}, ValueError, "at most 42 digits"),
    ({"pps_time": 1797914387}, TypeError, "pps_time must be"),
    ({"iq_polarity": 2}, ValueError, "iq_polarity must be 0 or 1"),
    ({"threads": 0}, ValueError, "threads must be 1 or more"),
])
def test_bad_arguments_are_refused_naming_them(lines, arguments, error, text):
    with pytest.raises(error, match=re.escape(text)):
        iqconv.timing(lines["start"], **arguments)


def test_a_stream_is_refused_at_once_and_a_missing_file_named(tmp_path):
    # A FIFO with no writer: an open that waited for one would never return,
    # so the call runs on a thread the test can give up on.
    fifo = tmp_path / "live"
    os.mkfifo(fifo)
    for call in (iqconv.timing, iqconv.read):
        outcome = []

        def attempt():
            try:
                call(fifo)
            except OSError as error:
                outcome.append(error)

        worker = threading.Thread(target=attempt, daemon=True)
        worker.start()
        worker.join(5)
        assert not worker.is_alive(), "%s waited on the FIFO" % call.__name__
        assert outcome and outcome[0].errno == errno.ESPIPE and "iqconv.blocks" in str(outcome[0])
    with pytest.raises(FileNotFoundError) as missing:
        iqconv.timing(tmp_path / "none.raw")
    assert missing.value.filename == str(tmp_path / "none.raw")
