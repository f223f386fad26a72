"""The numbering of the marker edges against captures made to mislead it:
pulses missing alone, in runs and for half a minute, glitch bursts before
the first pulse, trains of glitches, half-period glitches, markers at twice
the rate, a capture of two pulses, pages and a byte lost from the stream, a
line of the other polarity, a line stuck high, and a second train beside the
pulses. Every edge is checked against the generator's truth, in the command
line's table, report and SigMF metadata and in iqconv.timing's rows. Then
how close the fitted clock puts a recording's times at 2.4 MHz, beside what
each edge's own second would give."""

import csv
import json
import os
import random
import re
import subprocess

import numpy as np
import pytest

import iqconv
from conftest import CONVERTER_ENV, IQCONV, IQGEN, PAGE, assert_edges_are_rows

# A pulse every 240,000 pairs at 240,000 pairs a second keeps 20 s of capture
# to 19 MB, and a period still holds 234 pages, as a real PPS's does.
PERIOD = 240000
PPM = 3.7
PAGE_PAIRS = PAGE // 4
PPS_TIME = "2026-12-22T04:39:47Z"
PPS_SECOND = np.datetime64(PPS_TIME.rstrip("Z"), "ns")
# Every capture's pulses: 40 ns of jitter on a clock 3.7 ppm fast. A case's
# own options come after these, and iqgen takes an option's last value.
PULSES = ["--pulse-period", PERIOD, "--jitter", 40, "--rate", PERIOD, "--ppm", PPM]


def seconds(count):
    """iqgen's --bytes for count seconds of capture."""
    return "--bytes %d" % int(count * PERIOD * 4)


def after_each(pulses, share):
    """--extra's value for an edge a share of a period after each of pulses."""
    return ",".join("%d:%s" % (k, share) for k in pulses)


def dropped(pulses):
    """--drop's value for pulses."""
    return ",".join(map(str, pulses))


# Ten glitches a second at random phases, drawn once, so every run is the same.
_phases = random.Random(3)
TRAIN_OF_TEN = ",".join("%d:%.4f" % (k, _phases.random()) for k in range(30) for _ in range(10))

RATED = {"sample_rate": PERIOD}
NO_RATE = {}

# What the edges must be: every pulse numbered from 0 (second k for pulse
# k) and every other edge spurious or an outlier; no edge with a second;
# or the first of these up to a lost byte, after which the words are noise.
NUMBERED = "numbered"
NO_SECONDS = "no seconds"
UNTIL_THE_SLIP = "numbered until the lost byte"


def loss(pages, before, after):
    """A report line: pages lost between pulse before and pulse after,
    whose edges and pairs the truth gives."""
    return ("loss", pages, before, after)


# The lines a 2 Hz line at a 1 Hz rate gives, with --pps-time.
TWICE_THE_RATE = [
    r"timing: no seconds: the markers come every 12000\d\.\d pairs, and no train of them within 1% of "
    r"--sample-rate 240000",
    r"iqconv: the markers come every 12000\d\.\d pairs, more than 1% from --sample-rate 240000: "
    r"the rate or the pulse period may be wrong",
    r"iqconv: --pps-time could not be placed: no marker edge was numbered",
]
POLARITY = r"iqconv: the marker line is high for most of each pulse period: --pps-polarity may be wrong"
STUCK = [r"timing: 1 outlier beyond [\d.]+ pairs \(\d+ ns\) left out of the fit",
         r"timing: outlier edge \d+ at pair \d+, second 11, -9\d\d\.\d+ pairs \(-\d+ ns\) off the fit, left out of it"]
# Byte 6 of page 4560, so that page is already read across words.
SLIP_BYTE = 4560 * PAGE + 6

CASES = [
    # name, iqgen's options, the converter's keys, what the edges must be, lines of the report
    ("drop_1_3", seconds(16) + " --drop 1,3", RATED, NUMBERED, []),
    ("drop_1_3_no_rate", seconds(16) + " --drop 1,3", NO_RATE, NUMBERED, []),
    ("drop_3_7", seconds(16) + " --drop 3,7", RATED, NUMBERED, []),
    ("drop_3_7_no_rate", seconds(16) + " --drop 3,7", NO_RATE, NUMBERED, []),
    ("drop_5_of_12", seconds(20) + " --drop 1,2,4,7,9", RATED, NUMBERED, []),
    ("drop_5_of_12_no_rate", seconds(24) + " --drop 1,2,4,7,9", NO_RATE, NUMBERED, []),
    ("no_pps_for_30_s", seconds(50) + " --drop " + dropped(range(5, 35)), RATED, NUMBERED, []),
    ("no_pps_for_30_s_no_rate", seconds(50) + " --drop " + dropped(range(12, 42)), NO_RATE, NUMBERED, []),
    ("burst_before_the_first", seconds(16) + " --burst 0:-0.2:8:50", RATED, NUMBERED, []),
    # Without a rate the burst's eight edges, a chain of their own, lock
    # first; the pulses after them must undo that lock.
    ("burst_before_the_first_no_rate", seconds(24) + " --burst 0:-0.2:8:50", NO_RATE, NUMBERED, []),
    ("burst_between_pulses", seconds(16) + " --burst 5:0.3:40:37", RATED, NUMBERED, []),
    ("burst_between_pulses_no_rate", seconds(16) + " --burst 5:0.3:40:37", NO_RATE, NUMBERED, []),
    # 0.5% of a period before the first pulse, inside its window.
    ("glitch_just_before_the_first", seconds(16) + " --extra 0:-0.005", RATED, NUMBERED, []),
    ("glitch_just_before_the_first_no_rate", seconds(16) + " --extra 0:-0.005", NO_RATE, NUMBERED, []),
    # A whole period before the first pulse, 12 pairs early of its place:
    # within a chain's tolerance of 24, far beyond the pulses' own spread.
    ("glitch_a_period_before_the_first", seconds(16) + " --extra 0:-0.99995", RATED, NUMBERED, []),
    ("glitch_a_period_before_the_first_no_rate", seconds(16) + " --extra 0:-0.99995", NO_RATE, NUMBERED, []),
    ("ten_glitches_a_second", seconds(30) + " --extra " + TRAIN_OF_TEN, RATED, NUMBERED, []),
    ("ten_glitches_a_second_no_rate", seconds(30) + " --extra " + TRAIN_OF_TEN, NO_RATE, NUMBERED, []),
    ("half_period_glitches", seconds(16) + " --extra 2:0.5,6:0.5,9:0.5", RATED, NUMBERED, []),
    ("half_period_glitches_no_rate", seconds(16) + " --extra 2:0.5,6:0.5,9:0.5", NO_RATE, NUMBERED, []),
    # Each glitch a half period after each pulse is a 2 Hz line.
    ("half_period_glitch_after_every_pulse", seconds(16) + " --extra " + after_each(range(16), 0.5), RATED,
     NO_SECONDS, TWICE_THE_RATE),
    ("2_hz_at_1_hz", seconds(16) + " --pulse-period 120000", RATED, NO_SECONDS, TWICE_THE_RATE),
    ("two_pulses_and_a_glitch", seconds(1.9) + " --extra 0:0.3", RATED, NUMBERED, []),
    # A glitch 0.3% after a missing pulse's place, inside its window.
    ("glitch_where_a_pulse_is_missing", seconds(16) + " --drop 9 --extra 8:1.003", RATED, NUMBERED,
     [r"timing: outlier edge 10 at pair \d+, second 9, .* left out of it"]),
    ("pages_lost_at_one_place", seconds(20) + " --lose-pages 1500", RATED, NUMBERED, [loss(1, 5, 6)]),
    ("pages_lost_at_one_place_no_rate", seconds(20) + " --lose-pages 1500", NO_RATE, NUMBERED, [loss(1, 5, 6)]),
    ("pages_lost_at_three_places", seconds(20) + " --lose-pages 1500,1501,1502,3000,4000", RATED, NUMBERED,
     [loss(3, 5, 6), loss(1, 12, 13), loss(1, 16, 17)]),
    ("pages_lost_at_three_places_no_rate", seconds(20) + " --lose-pages 1500,1501,1502,3000,4000", NO_RATE, NUMBERED,
     [loss(3, 5, 6), loss(1, 12, 13), loss(1, 16, 17)]),
    # Pulse 6 lost with its page: a gap and a loss at once.
    ("a_pulse_lost_with_its_page", seconds(20) + " --lose-pages 1523", RATED, NUMBERED, [loss(1, 5, 7)]),
    ("a_pulse_lost_with_its_page_no_rate", seconds(20) + " --lose-pages 1523", NO_RATE, NUMBERED, [loss(1, 5, 7)]),
    # Losses before the lock: as a recorder's overrun at its start.
    ("pages_lost_after_the_first_pulse", seconds(20) + " --lose-pages 200", RATED, NUMBERED, [loss(1, 0, 1)]),
    ("pages_lost_after_the_first_pulse_no_rate", seconds(20) + " --lose-pages 200", NO_RATE, NUMBERED,
     [loss(1, 0, 1)]),
    ("pages_lost_after_the_fourth_pulse", seconds(20) + " --lose-pages 940", RATED, NUMBERED, [loss(1, 3, 4)]),
    ("pages_lost_after_the_fourth_pulse_no_rate", seconds(20) + " --lose-pages 940", NO_RATE, NUMBERED,
     [loss(1, 3, 4)]),
    ("a_lost_byte", seconds(20) + " --lose-byte %d" % SLIP_BYTE, RATED, UNTIL_THE_SLIP,
     [r"iqconv: from page 4560 on, most words are invalid or out of I/Q order: the stream may have lost a "
      r"byte there"]),
    # 100 ms pulses read at the wrong level: the edges are the pulses' ends.
    ("inverted_line", seconds(16) + " --pulse-width 24000", dict(RATED, pps_polarity=0), NUMBERED, [POLARITY]),
    ("wide_pulses", seconds(16) + " --pulse-width 24000", RATED, NUMBERED, []),
    # The line sticks high 960 pairs before pulse 11: within its window, far off the clock.
    ("stuck_line", seconds(16) + " --stuck 10:0.996", RATED, NUMBERED, STUCK),
    ("stuck_line_no_rate", seconds(16) + " --stuck 10:0.996", NO_RATE, NUMBERED, STUCK),
    # A second train of the same period, 0.3 of it after the pulses, from
    # pulse 3 on: the pulses came first and are the one on every second.
    ("second_train_at_0.3", seconds(16) + " --extra " + after_each(range(3, 16), 0.3), RATED, NUMBERED, []),
    ("second_train_at_0.3_no_rate", seconds(16) + " --extra " + after_each(range(3, 16), 0.3), NO_RATE,
     NUMBERED, []),
    # And one of 1.3 periods, whose edge 10 falls 2,398 pairs after pulse
    # 6, inside its window: the pulse is nearer its place.
    ("second_train_of_1.3_periods", seconds(16) + " --burst 3:0.41:10:312000", RATED, NUMBERED, []),
    ("second_train_of_1.3_periods_no_rate", seconds(16) + " --burst 3:0.41:10:312000", NO_RATE, NUMBERED, []),
]

# Cases the numbering gets wrong, each with why; strict, so that the mark
# goes when the fault does.
KNOWN_FAULTS = {}


def case_params(cases, faults):
    """The cases as pytest's parameters, those in faults marked to fail."""
    return [pytest.param(*case, id=case[0],
                         marks=[pytest.mark.xfail(strict=True, reason=faults[case[0]])] if case[0] in faults else [])
            for case in cases]


def all_options(options):
    """iqgen's options for a case: the pulses every capture has, then the case's own."""
    return [*map(str, PULSES), *options.split()]


def option_value(options, name, default=None):
    """The last value of iqgen's option name in a case's options."""
    words = options.split()
    places = [k for k, word in enumerate(words) if word == name]
    return words[places[-1] + 1] if places else default


def lost_pages(options):
    """The pages a case's capture loses, in the stream without losses."""
    value = option_value(options, "--lose-pages")
    return sorted(int(page) for page in value.split(",")) if value else []


class Truth:
    """A capture's truth file: the pulses (k, x, first marked sample) and the
    other edges, and where the converter must see each edge begin."""

    def __init__(self, path, options, keys):
        table = np.loadtxt(path, ndmin=2)
        self.pulses = [(int(k), x, int(s)) for k, x, s in table if k >= 0]
        self.extras = [(x, int(s)) for k, x, s in table if k < 0]
        # Read at the other level, an edge is where its pulse ends.
        width = int(option_value(options, "--pulse-width", 1))
        self.shift = 2 * width if keys.get("pps_polarity") == 0 else 0
        self.lost = lost_pages(options)
        self.period = float(option_value(options, "--pulse-period"))
        self.rate = float(option_value(options, "--rate")) * (1 + float(option_value(options, "--ppm", 0)) * 1e-6)
        # Every edge the converter must see, in order: the first marked sample of each.
        self.samples = sorted([s + self.shift for _, _, s in self.pulses] + [s for _, s in self.extras])

    def pulse_sample(self, k):
        return {pulse: s + self.shift for pulse, _, s in self.pulses}[k]

    def edge_number(self, sample, start_run):
        """The table's edge number of the edge at sample: 1 for the first."""
        return 1 + int(start_run) + self.samples.index(sample)

    def lost_before(self, pair):
        """Pairs lost from the stream before the written pair."""
        # Lost page L would have been written at page L - n, n the pages lost before it.
        return PAGE_PAIRS * sum(1 for n, page in enumerate(self.lost) if pair >= (page - n) * PAGE_PAIRS)

    def seconds_at(self, pair):
        """Seconds from the first pulse's second to the written pair on the
        true clock, the lost pairs put back. At 240,000 pairs a second the
        pulse's 40 ns of jitter is a hundredth of a pair."""
        _, x, _ = self.pulses[0]
        return (pair + self.lost_before(pair) - (x + self.shift / 2)) / self.rate


class Converted:
    """One case's capture, its truth and what the command line makes of it:
    the exit status, the report, the table's rows and, with a rate, the
    SigMF metadata (its data file is removed at once)."""

    def __init__(self, folder, capture, truth, case):
        name, _, keys = case[:3]
        stem = os.path.join(folder, name)
        command = [IQCONV, "-i", capture, "--timing", "--markers", stem + ".csv"]
        if "sample_rate" in keys:
            command += ["-o", stem + ".sigmf-data", "--sample-rate", str(keys["sample_rate"]), "--pps-time", PPS_TIME]
        else:
            command += ["-o", os.devnull]
        if "pps_polarity" in keys:
            command += ["--pps-polarity", str(keys["pps_polarity"])]
        run = subprocess.run(command, capture_output=True, text=True, env=CONVERTER_ENV)
        self.command = " ".join(command)
        self.returncode, self.report = run.returncode, run.stderr
        self.meta = None
        if "sample_rate" in keys:
            os.unlink(stem + ".sigmf-data")
            with open(stem + ".sigmf-meta") as f:
                self.meta = json.load(f)
        with open(stem + ".csv", newline="") as f:
            self.rows = list(csv.DictReader(f))
        self.capture, self.truth, self.keys = capture, truth, keys


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    """converted(case): the case's capture made once, and converted once.
    The captures, some 400 MB, go when the module is done."""
    folder = str(tmp_path_factory.mktemp("adversarial"))
    captures, runs = {}, {}

    def get(case):
        name, options, keys = case[:3]
        if name not in runs:
            if options not in captures:
                # Named after the first case that uses it.
                stem = os.path.join(folder, "capture-" + name)
                with open(stem + ".raw", "wb") as out:
                    subprocess.run([IQGEN, *all_options(options), "--truth", stem + ".txt"], stdout=out, check=True)
                captures[options] = stem
            stem = captures[options]
            truth = Truth(stem + ".txt", " ".join(all_options(options)), keys)
            runs[name] = Converted(folder, stem + ".raw", truth, case)
        return runs[name]

    yield get
    for stem in captures.values():
        os.unlink(stem + ".raw")


def report_line(run, pattern):
    """The report's lines that match pattern in full."""
    return [line for line in run.report.splitlines() if re.fullmatch(pattern, line)]


def loss_line(run, pages, before, after):
    """The report's line for pages lost between pulses before and after, as the truth places them."""
    start_run = bool(run.rows) and run.rows[0]["flag"] == "start"
    a, b = run.truth.pulse_sample(before), run.truth.pulse_sample(after)
    return "timing: %d page%s (%d pairs) lost between edges %d and %d (pairs %d and %d)" % (
        pages, "s" if pages > 1 else "", pages * PAGE_PAIRS, run.truth.edge_number(a, start_run),
        run.truth.edge_number(b, start_run), a // 2, b // 2)


@pytest.mark.parametrize("name,options,keys,expect,lines", case_params(CASES, KNOWN_FAULTS))
def test_every_edge_as_the_truth_has_it(converted, name, options, keys, expect, lines):
    run = converted((name, options, keys, expect, lines))
    truth, rows = run.truth, run.rows
    where = "%s\n%s" % (run.command, run.report)
    by_sample = {int(row["sample"]): row for row in rows}
    # Up to a lost byte; after it the line is noise, and its edges anything.
    end = SLIP_BYTE // 2 if expect == UNTIL_THE_SLIP else float("inf")
    start_run = bool(rows) and rows[0]["flag"] == "start"
    # Every edge the table has is one the truth has, the run at the
    # capture's start aside, and the other way round.
    assert [int(row["sample"]) for row in rows[int(start_run):] if int(row["sample"]) < end] == \
        [s for s in truth.samples if s < end], where

    # Exit status 1 only for --pps-time that no edge can place.
    assert run.returncode == (1 if expect == NO_SECONDS and "sample_rate" in keys else 0), where
    if expect == NO_SECONDS:
        assert all(row["second"] == "" and row["utc"] == "" for row in rows), where
        assert "first sample at" not in run.report
        if run.meta is not None:
            assert [c for c in run.meta["captures"] if "core:datetime" in c] == [], where
    else:
        k_first = truth.pulses[0][0]
        got = [(k, by_sample[s + truth.shift]["second"]) for k, _, s in truth.pulses if s + truth.shift < end]
        assert got == [(k, str(k - k_first)) for k, _, s in truth.pulses if s + truth.shift < end], where
        for _, s in truth.extras:
            if s < end:
                row = by_sample[s]
                assert row["second"] == "" or row["flag"] == "outlier", (s, row, where)

    # Every line asked for, once; and no warning that was not.
    losses = [item for item in lines if isinstance(item, tuple)]
    for pattern in lines:
        if isinstance(pattern, tuple):
            pattern = re.escape(loss_line(run, *pattern[1:]))
        assert len(report_line(run, pattern)) == 1, (pattern, where)
    for line in run.report.splitlines():
        if line.startswith("iqconv:"):
            assert any(isinstance(p, str) and re.fullmatch(p, line) for p in lines), (line, where)
    # The losses: each reported, flagged on the edge after it, annotated
    # over the pairs between the two pulses; none other.
    assert len(report_line(run, r"timing: \d+ pages? \(\d+ pairs\) lost between .*")) == len(losses), where
    flagged = [int(row["sample"]) for row in rows if row["flag"] == "loss"]
    assert flagged == [truth.pulse_sample(after) for _, _, _, after in losses], where
    if run.meta is not None:
        annotated = [(a["core:sample_start"], a["core:sample_count"]) for a in run.meta["annotations"]
                     if a.get("core:label") == "loss"]
        assert annotated == [(truth.pulse_sample(b) // 2, truth.pulse_sample(a) // 2 - truth.pulse_sample(b) // 2)
                             for _, _, b, a in losses]

    if expect != NUMBERED:
        return
    # The summary's figures: the gaps and the missing pulses the truth has,
    # an outlier holding the place of the second it was given.
    ks = sorted([k - truth.pulses[0][0] for k, _, _ in truth.pulses] +
                [int(by_sample[s]["second"]) for _, s in truth.extras if by_sample[s]["flag"] == "outlier"])
    summary = re.search(r"^timing: (\d+) marker edges?, (\d+) numbered, (\d+) spurious, (\d+) gaps? "
                        r"\((\d+) missing", run.report, re.MULTILINE)
    numbered = sum(1 for row in rows if row["second"] != "")
    gaps = sum(1 for a, b in zip(ks, ks[1:]) if b - a > 1)
    assert tuple(map(int, summary.groups())) == \
        (len(rows), numbered, len(rows) - numbered - start_run, gaps, ks[-1] - ks[0] + 1 - len(ks)), where
    # The fitted rate within a pair over the seconds it is fitted on.
    rate = float(re.search(r"^timing: measured rate ([\d.]+) pairs/s", run.report, re.MULTILINE).group(1))
    span = (ks[-1] - ks[0]) * truth.period / truth.rate
    assert abs(rate - truth.rate) <= 1 / span, (rate, truth.rate, where)
    if run.meta is None:
        return
    # The recording's times: sample 0's and each numbered edge's, on the
    # true clock within half a pair.
    captures = run.meta["captures"]
    assert [c["core:sample_start"] for c in captures] == \
        [0] + [int(row["pair"]) for row in rows if row["second"] != ""], where
    for c in captures:
        got = (np.datetime64(c["core:datetime"].rstrip("Z")[:29], "ns") - PPS_SECOND) / np.timedelta64(1, "s")
        off = (got - truth.seconds_at(c["core:sample_start"])) * truth.rate
        assert abs(off) < 0.5, (c, off, where)





# The module reads the edges with the command line's own numbering: its
# rows are the table's, right or wrong.
@pytest.mark.parametrize("name,options,keys,expect,lines", case_params(CASES, {}))
def test_the_modules_edges_are_the_tables_rows(converted, name, options, keys, expect, lines):
    run = converted((name, options, keys, expect, lines))
    t = iqconv.timing(run.capture, sample_rate=keys.get("sample_rate"),
                      pps_time=PPS_TIME if "sample_rate" in keys else None,
                      pps_polarity=keys.get("pps_polarity", 1), threads=3)
    assert_edges_are_rows(t.edges, run.rows)
    fitted = re.search(r"^timing: measured rate ([\d.]+) pairs/s", run.report, re.MULTILINE)
    if fitted:
        assert "%.3f" % t.rate == fitted.group(1)
    else:
        assert t.rate is None or np.isnan(t.rate)
    if expect == NO_SECONDS:
        assert t.numbered == 0 and t.first_sample_time is None


def rms(values):
    return float(np.sqrt(np.mean(np.square(values))))


def test_the_fitted_clock_times_a_recording_within_30_ns(tmp_path, capsys):
    # 25 pulses a second at 2.4 MHz with 40 ns of jitter, on a clock 3.7 ppm
    # fast: each edge alone is off by its jitter and by where between two
    # half-pair steps (208 ns apart) the pulse fell, 72 ns RMS together. The
    # SigMF captures' times come from the clock fitted over all the edges
    # and must be far closer. The capture is 240 MB, and so is the recording.
    rate, ppm, pulses = 2400000, 3.7, 25
    raw, truth_file, data = tmp_path / "fit.raw", tmp_path / "fit.txt", tmp_path / "fit.sigmf-data"
    try:
        with open(raw, "wb") as out:
            subprocess.run([IQGEN, "--bytes", str(pulses * rate * 4), "--pulse-period", str(rate), "--jitter", "40",
                            "--rate", str(rate), "--ppm", str(ppm), "--truth", str(truth_file)],
                           stdout=out, check=True)
        run = subprocess.run([IQCONV, "-i", str(raw), "-o", str(data), "--sample-rate", "2.4M", "--pps-time",
                              PPS_TIME, "--timing", "--markers", str(tmp_path / "fit.csv")],
                             capture_output=True, text=True, env=CONVERTER_ENV)
        assert run.returncode == 0, run.stderr
    finally:
        for path in (raw, data):
            if path.exists():
                path.unlink()
    truth = np.loadtxt(truth_file, ndmin=2)
    assert list(truth[:, 0]) == list(range(pulses))
    with open(tmp_path / "fit.sigmf-meta") as f:
        captures = json.load(f)["captures"]
    with open(tmp_path / "fit.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [int(row["second"]) for row in rows] == list(range(pulses))
    assert [c["core:sample_start"] for c in captures] == [0] + [int(row["pair"]) for row in rows]

    clock = rate * (1 + ppm * 1e-6)

    def ns_off(pair, seconds, origin):
        """How far a time, seconds after PPS_TIME, is from the true time
        of pair, pulse 0 being at origin in pairs; in ns."""
        return (seconds - (pair - origin) / clock) * 1e9

    def recorded(c):
        return (np.datetime64(c["core:datetime"].rstrip("Z"), "ns") - PPS_SECOND) / np.timedelta64(1, "s")

    # Against pulse 0's true position, its own jitter and all; and against
    # its place on the clock without jitter, where the fit aims.
    x_0 = truth[0, 1]
    fitted = {origin: rms([ns_off(c["core:sample_start"], recorded(c), origin) for c in captures])
              for origin in (x_0, rate / 2)}
    # Each edge's own time, as before the fit: its second, and the quarter
    # pair from where its pulse most likely fell to its pair's start.
    own = rms([ns_off(int(row["pair"]), int(row["second"]) +
                      (int(row["pair"]) - (int(row["sample"]) - 0.5) / 2) / rate, x_0) for row in rows])
    # Shown even when pytest keeps the output: docs/performance.md quotes it.
    with capsys.disabled():
        print("\nfitted time: %.1f ns RMS from pulse 0's true position, %.1f ns from its place without jitter; "
              "each edge's own second: %.1f ns RMS" % (fitted[x_0], fitted[rate / 2], own))
    assert fitted[x_0] <= 30 and fitted[rate / 2] <= 30, (fitted, own)
    assert own > 2 * max(fitted.values()), (fitted, own)
