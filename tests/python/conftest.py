"""Shared pieces of the Python module's tests: captures made by iqgen, and
what the iqconv command line makes of them, to compare the module with."""

import os
import re
import subprocess

import numpy as np
import pytest

# A script of its own, run by CTest with arguments; not a pytest file.
collect_ignore = ["test_marker_table.py"]

IQGEN = os.environ.get("IQGEN", "")
IQCONV = os.environ.get("IQCONV", "")
PAGE = 4096

# The converter's output does not depend on its worker count; pinned so
# every run is the same run.
CONVERTER_ENV = dict(os.environ, OMP_NUM_THREADS="3")


def generate(path, size, *options):
    """Writes a capture of size bytes made by iqgen with the given options."""
    with open(path, "wb") as out:
        subprocess.run([IQGEN, "--bytes", str(size), *map(str, options)], stdout=out, check=True)
    return path


def key_options(keys):
    """The command line's options for a dict of the module's keys."""
    names = {"iq_polarity": "--iq-polarity", "pps_polarity": "--pps-polarity",
             "flag_value": "--flag-value", "flag_mask": "--flag-mask"}
    options = []
    for key, value in keys.items():
        options += [names[key], str(value)]
    return options


def run_converter(raw, output, keys):
    """Runs iqconv -v on raw into output and returns its three counts."""
    run = subprocess.run([IQCONV, "-v", "-i", str(raw), "-o", str(output), *key_options(keys)],
                         capture_output=True, text=True, env=CONVERTER_ENV)
    assert run.returncode == 0, run.stderr
    # A count of 0 markers or invalid samples is not printed at all.
    counts = {}
    for name, label in (("marker_samples", "On-Time-Markers"), ("invalid_samples", "Invalid Samples"),
                        ("total_samples", "Total Samples")):
        found = re.search(r"^(\d+) " + label + "$", run.stderr, re.MULTILINE)
        counts[name] = int(found.group(1)) if found else 0
    return counts


class ConverterOutput:
    """The binary, .cf32 and CSV outputs of the command line for one capture and keys."""

    def __init__(self, raw, keys, folder):
        stem = os.path.join(folder, "cli-%d" % len(os.listdir(folder)))
        self.counts = run_converter(raw, stem + ".raw", keys)
        run_converter(raw, stem + ".cf32", keys)
        run_converter(raw, stem + ".csv", keys)
        self.iq = np.fromfile(stem + ".raw", dtype="<i2").reshape(-1, 2)
        self.cf = np.fromfile(stem + ".cf32", dtype="<f4").view(np.complex64)
        # Fixed-width 16-byte records "%+5d,%+5d,%c%c\r\n": X, then T.
        lines = np.fromfile(stem + ".csv", dtype="S1").reshape(-1, 16)
        assert set(lines[:, 12].tolist()) <= {b"X", b" "}
        assert set(lines[:, 13].tolist()) <= {b"T", b" "}
        self.invalid = lines[:, 12] == b"X"
        self.marker = lines[:, 13] == b"T"
        assert np.array_equal(np.ascontiguousarray(lines[:, :5]).view("S5").ravel().astype(int), self.iq[:, 0])
        for path in (".raw", ".cf32", ".csv"):
            os.unlink(stem + path)


@pytest.fixture(scope="session")
def converter(tmp_path_factory):
    """Returns converter(raw, **keys): the command line's outputs, made once per capture and keys."""
    folder = str(tmp_path_factory.mktemp("converter"))
    made = {}

    def outputs(raw, **keys):
        key = (str(raw), tuple(sorted(keys.items())))
        if key not in made:
            made[key] = ConverterOutput(raw, keys, folder)
        return made[key]

    return outputs


@pytest.fixture(scope="session")
def captures(tmp_path_factory):
    """Generated captures: 'mixed' has 300 pages, a partial last page,
    markers on I and Q words and invalid words; 'large' has 2,000 pages."""
    folder = tmp_path_factory.mktemp("captures")
    return {
        "mixed": generate(folder / "mixed.raw", 300 * PAGE + 1000, "--seed", 7, "--sweep",
                          "--invalid", 60, "--pulse-period", 1500.5, "--pulse-width", 3),
        "large": generate(folder / "large.raw", 2000 * PAGE, "--seed", 3, "--invalid", 500,
                          "--otm-every", 997),
    }


def assert_same_capture(a, b):
    """Fails unless two captures hold the same arrays and numbers."""
    assert a.iq.dtype == b.iq.dtype and a.iq.shape == b.iq.shape
    assert np.array_equal(a.iq, b.iq)
    assert np.array_equal(a.invalid, b.invalid)
    assert np.array_equal(a.marker, b.marker)
    assert (a.start_page, a.pages, a.marker_samples, a.invalid_samples, a.total_samples) == \
        (b.start_page, b.pages, b.marker_samples, b.invalid_samples, b.total_samples)


def cell(value, decimals):
    """A float as the marker table writes it, or "" for NaN."""
    return "" if np.isnan(value) else "%.*f" % (decimals, value)


def utc_cell(value):
    """A datetime64 as the table's UTC text reads, or "" for NaT."""
    return "" if np.isnat(value) else np.datetime_as_string(value, unit="ns")


def table_utc(text):
    """The table's UTC text, cut to the nanosecond as datetime64[ns] holds it."""
    if not text:
        return ""
    return np.datetime_as_string(np.datetime64(text.rstrip("Z")[:29], "ns"), unit="ns")


def assert_edges_are_rows(edges, rows):
    """Asserts that iqconv.timing's edges are the --markers table's rows, cell for cell."""
    assert len(edges) == len(rows) > 0
    for got, want in zip(edges, rows):
        assert (str(got["edge"]), str(got["pair"]), str(got["sample"]), str(got["run_pairs"])) == \
            (want["edge"], want["pair"], want["sample"], want["run_pairs"])
        assert cell(got["interval_pairs"], 1) == want["interval_pairs"]
        assert (str(got["second"]) if got["second"] >= 0 else "") == want["second"]
        assert cell(got["residual_pairs"], 3) == want["residual_pairs"]
        assert cell(got["time_s"], 9) == want["time_s"]
        assert utc_cell(got["utc"]) == table_utc(want["utc"])
        assert got["flag"] == want["flag"]
        assert cell(got["position_pairs"], 2) == want["position_pairs"]
