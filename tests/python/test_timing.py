"""iqconv.timing against the command line's --markers table and --timing
report for the same capture: every row and figure equal, for captures whose
marker lines glitch, ring, skip pulses and start inside a run, in both I/Q
polarities and at any thread count; then the UTC of any pair and back, the
pickling, and the refusals."""

import csv
import datetime
import errno
import os
import pickle
import re
import subprocess
import threading

import numpy as np
import pytest

import iqconv
from conftest import CONVERTER_ENV, IQCONV, PAGE, assert_edges_are_rows, generate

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





@pytest.mark.parametrize("name", ["glitches", "ringing", "start"])
@pytest.mark.parametrize("keys", [{}, {"iq_polarity": 1}], ids=["i_first", "q_first"])
def test_edges_equal_the_command_lines_table_row_for_row(lines, tmp_path, name, keys):
    # Each line at its own rate: a rate the pulses are not near numbers none of them.
    rate = 1500.25 if name == "start" else PERIOD
    rows, report = converter_timing(lines[name], tmp_path, keys, sample_rate=rate, pps_time=PPS_TIME)
    for threads in (1, 2, None):
        t = iqconv.timing(lines[name], sample_rate=rate, pps_time=PPS_TIME, threads=threads, **keys)
        assert len(t.edges) == len(rows) > 10
        assert_edges_are_rows(t.edges, rows)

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


def marker_runs(marker):
    """The first pair and the length of each run of marked pairs."""
    rises = np.flatnonzero(np.diff(np.concatenate(([False], marker, [False])).astype(np.int8)))
    return rises[0::2], rises[1::2] - rises[0::2]


@pytest.mark.parametrize("keys", [{}, {"iq_polarity": 1}, {"flag_value": 0, "flag_mask": 1}],
                         ids=["default", "q_first", "other_flag_keys"])
def test_the_edges_are_the_runs_of_the_decoded_marker_at_either_level(lines, tmp_path, keys):
    # The timing reads the marker from the coded words itself; read decodes
    # them. With bit 15 inverted throughout and pps_polarity=0, the same.
    words = np.fromfile(lines["ringing"], dtype="<u2")
    inverted = tmp_path / "inverted.raw"
    (words ^ 0x8000).astype("<u2").tofile(inverted)
    first, length = marker_runs(iqconv.read(lines["ringing"], **keys).marker)
    assert len(first) == 40
    for raw, level in ((lines["ringing"], 1), (inverted, 0)):
        for threads in (1, 3):
            edges = iqconv.timing(raw, sample_rate=PERIOD, pps_polarity=level, threads=threads, **keys).edges
            assert np.array_equal(edges["pair"], first) and np.array_equal(edges["run_pairs"], length)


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


@pytest.fixture(scope="module")
def timed(lines):
    """The glitches' timing with a rate and a UTC second."""
    return iqconv.timing(lines["glitches"], sample_rate=PERIOD, pps_time=PPS_TIME)


def test_pair_at_reads_every_unit_and_form_of_a_time_exactly(timed):
    # The same instants as datetime64 of several units, texts and datetimes.
    at = timed.pair_at(PPS_TIME)
    second = timed.pair_at("2026-12-22T04:39:48Z")
    same = {
        at: [np.datetime64("2026-12-22T04:39:47.250", "ms"), np.datetime64("2026-12-22T04:39:47.250000", "us"),
             np.datetime64("2026-12-22T04:39:47.250000000", "ns"), np.datetime64("2026-12-22T04:39:47.25", "250ms"),
             datetime.datetime(2026, 12, 22, 4, 39, 47, 250000),
             datetime.datetime(2026, 12, 22, 5, 39, 47, 250000,
                               tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
             "2026-12-22T04:39:47.25", "2026-12-22 04:39:47.250000000000z"],
        second: [np.datetime64("2026-12-22T04:39:48", "s"), np.datetime64("2026-12-22T04:39:48", "2s")],
        timed.pair_at("2026-12-22T00:00:00Z"): [np.datetime64("2026-12-22", "D"), datetime.date(2026, 12, 22),
                                                "2026-12-22", np.datetime64("2026-12-22T00", "h")],
    }
    for want, forms in same.items():
        for form in forms:
            assert timed.pair_at(form) == want, form
    # A second is the rate's pairs, and digits below the nanosecond count.
    assert second - at == pytest.approx(0.75 * timed.rate, rel=1e-12)
    below = timed.pair_at("2026-12-22T04:39:47.250000000500Z") - at
    assert below == pytest.approx(0.5e-9 * timed.rate, rel=1e-3)


def test_pair_at_gives_nan_for_the_gaps_of_an_array_and_refuses_a_single_nat(timed):
    at = timed.pair_at(PPS_TIME)
    column = np.array([PPS_TIME.rstrip("Z"), "NaT", PPS_TIME.rstrip("Z")], dtype="M8[ms]")
    got = timed.pair_at(column)
    assert got[0] == got[2] == at and np.isnan(got[1])
    texts = timed.pair_at([[PPS_TIME, ""], ["NaT", np.datetime64("NaT")]])
    assert texts.shape == (2, 2) and texts[0, 0] == at and np.isnan(texts.reshape(-1)[1:]).all()
    assert timed.pair_at(np.array([], dtype="M8[s]")).shape == (0,) and timed.pair_at([]).shape == (0,)
    for nat in (np.datetime64("NaT"), np.datetime64("NaT", "s"), np.array("NaT", dtype="M8[ns]"), "NaT", ""):
        with pytest.raises(ValueError, match="is none"):
            timed.pair_at(nat)


@pytest.mark.parametrize("times, error, text", [
    # Past what datetime64[ns] holds, whatever the unit; NumPy's cast would wrap.
    (np.datetime64("2262-04-12", "D"), ValueError, "datetime64[ns] holds"),
    (np.datetime64("2262-04-11T23:47:17", "s"), ValueError, "2262-04-11T23:47:17"),
    (np.datetime64("1677-09-21T00:12:43.145224", "us"), ValueError, "holds"),
    (np.datetime64(2**62, "s"), ValueError, "holds"),
    (np.datetime64("3000", "Y"), ValueError, "holds"),
    (np.array(["2026-12-22", "2300-01-01"], dtype="M8[D]"), ValueError, "2300-01-01"),
    ("3000-01-01T00:00:00Z", ValueError, "holds"),
    ("1500-01-01", ValueError, "holds"),
    # Texts that are no time.
    ("04:39:47", ValueError, "'04:39:47' is none"),
    ("2026-13-01T00:00:00Z", ValueError, "is none"),
    ("2026-12-22T04:39:47+01:00", ValueError, "is none"),
    ("now", ValueError, "is none"),
    (["2026-12-22T04:39:47Z", "later"], ValueError, "'later' is none"),
    # Values of the wrong type, alone or in arrays.
    (1797914387, TypeError, "not int"),
    (1797914387.25, TypeError, "not float"),
    (True, TypeError, "not bool"),
    (None, TypeError, "not NoneType"),
    (b"2026-12-22T04:39:47Z", TypeError, "not bytes"),
    (object(), TypeError, "not object"),
    (np.timedelta64(5, "s"), TypeError, "timedelta64"),
    (np.array([1, 2]), TypeError, "an array of int64"),
    (np.array([True]), TypeError, "an array of bool"),
    (np.array([b"2026-12-22"]), TypeError, "an array of |S10"),
    ([PPS_TIME, None], TypeError, "not NoneType"),
])
def test_pair_at_refuses_what_is_no_time_or_out_of_range(timed, times, error, text):
    with pytest.raises(error, match=re.escape(text)):
        timed.pair_at(times)


def test_the_last_times_datetime64_ns_holds_are_taken(timed):
    # Each end a nanosecond inside: far from the capture, but still a place.
    for end in ("2262-04-11T23:47:16.854775807", "1677-09-21T00:12:43.145224193"):
        assert np.isfinite(timed.pair_at(np.datetime64(end, "ns")))
        assert timed.pair_at(np.datetime64(end, "ns")) == pytest.approx(timed.pair_at(end + "Z"))


def test_utc_takes_numbers_gives_nat_for_nan_and_refuses_flags_and_texts(timed):
    first = timed.first_sample_time
    for zero in (0, 0.0, np.int32(0), np.uint64(0), np.float32(0), np.array(0, dtype=np.int8)):
        assert timed.utc(zero) == first, type(zero)
    got = timed.utc(np.array([[0, np.nan], [24000, 0]], dtype=np.float32))
    assert got.dtype == np.dtype("M8[ns]") and got.shape == (2, 2) and np.isnat(got[0, 1])
    assert got[0, 0] == got[1, 1] == first and got[1, 0] == timed.utc(24000)
    assert np.isnat(timed.utc(float("nan")))
    for wrong in (True, np.bool_(False), np.array([True, False]), [False], "0", np.array(["0"]), b"0",
                  [1, None], np.datetime64(0, "ns"), 1 + 2j):
        with pytest.raises(TypeError, match="pairs must be numbers"):
            timed.utc(wrong)
    # A time past what datetime64[ns] holds, which the cast would wrap.
    for far in (float("inf"), -float("inf"), 1e30, [0.0, 2**70]):
        with pytest.raises(ValueError, match="holds"):
            timed.utc(far)


def public(timing):
    """A timing's public attributes, methods aside."""
    return {name: getattr(timing, name) for name in dir(timing)
            if not name.startswith("_") and not callable(getattr(timing, name))}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_timing_keeps_every_attribute_and_its_clock_through_pickle(lines, timed, protocol):
    bare = iqconv.timing(lines["ringing"])
    for t in (timed, bare):
        buffers = []
        text = pickle.dumps(t, protocol=protocol, buffer_callback=buffers.append if protocol >= 5 else None)
        back = pickle.loads(text, buffers=buffers)
        got, want = public(back), public(t)
        assert got.keys() == want.keys() >= {"edges", "rate", "ppm", "pulse_pairs", "periodic", "numbered",
                                             "spurious", "gaps", "missing", "first_sample_time",
                                             "sample_rate", "pps_time"}
        for name, value in want.items():
            if isinstance(value, np.ndarray):
                assert got[name].dtype == value.dtype and got[name].tobytes() == value.tobytes(), name
            else:
                assert type(got[name]) is type(value) and (got[name] == value or value is None), name
        # What the clock's calls need comes along too.
        assert vars(back).keys() == vars(t).keys()
        assert repr(back) == repr(t)
    assert "18 numbered, 3 spurious, 1 gap," in repr(timed)
    back = pickle.loads(pickle.dumps(timed, protocol=protocol))
    pairs = np.array([0.0, 1234.5, 7.25e6, np.nan])
    assert np.array_equal(back.utc(pairs), timed.utc(pairs), equal_nan=True)
    assert back.pair_at(PPS_TIME) == timed.pair_at(PPS_TIME)
    with pytest.raises(ValueError, match="pps_time"):
        pickle.loads(pickle.dumps(bare, protocol=protocol)).utc(0)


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
