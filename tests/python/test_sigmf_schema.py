"""The recording metadata iqconv writes, validated against the SigMF 1.2.5
schema kept in tests/data/sigmf: a plain recording, one with every option
that describes the recording, and a timed one, whose measured clock must
also be the line fitted through the pulses the generator lists."""

import json
import math
import os
import subprocess
from fractions import Fraction

import pytest

jsonschema = pytest.importorskip("jsonschema")

IQGEN = os.environ.get("IQGEN", "")
IQCONV = os.environ.get("IQCONV", "")
if not IQGEN or not IQCONV:
    pytest.skip("IQGEN and IQCONV name the programs under test", allow_module_level=True)

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "data", "sigmf",
                      "sigmf-schema-1.2.5.json")

# The converter's output does not depend on its worker count; pinned so
# every run is the same run.
CONVERTER_ENV = dict(os.environ, OMP_NUM_THREADS="3")

EXTENSION = [{"name": "iqconv", "version": "1.0.0", "optional": True}]


@pytest.fixture(scope="module")
def validator():
    """A Draft 2020-12 validator of the schema, which must refuse a broken recording."""
    with open(SCHEMA, encoding="utf-8") as f:
        schema = json.load(f)
    assert schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    kind = jsonschema.Draft202012Validator
    kind.check_schema(schema)
    checked = kind(schema, format_checker=getattr(kind, "FORMAT_CHECKER", None))
    # Without a datatype, or with an unknown top-level key, a recording is not SigMF.
    assert not checked.is_valid({"global": {"core:version": "1.2.0"}, "captures": [], "annotations": []})
    assert not checked.is_valid({"global": {"core:datatype": "ci16_le", "core:version": "1.2.0"},
                                 "captures": [], "annotations": [], "extra": 1})
    return checked


def generate(path, *options):
    """Writes a capture made by iqgen with the options to path."""
    with open(path, "wb") as out:
        subprocess.run([IQGEN, *map(str, options)], stdout=out, check=True)


def convert(raw, data, *options):
    """Converts raw into the SigMF recording data, and returns its metadata and standard error."""
    run = subprocess.run([IQCONV, "-i", str(raw), "-o", str(data), *map(str, options)],
                         capture_output=True, text=True, env=CONVERTER_ENV)
    assert run.returncode == 0, run.stderr
    with open(os.path.splitext(str(data))[0] + ".sigmf-meta", encoding="utf-8") as f:
        return json.load(f), run.stderr


def assert_valid(validator, meta):
    """Fails with every schema error of the metadata."""
    errors = sorted(validator.iter_errors(meta), key=lambda e: list(e.absolute_path))
    assert not errors, "\n".join("%s: %s" % (list(e.absolute_path), e.message) for e in errors)


def is_number(value):
    """Whether a JSON value is a finite number; true and false are not."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def test_a_plain_recording_is_valid(validator, tmp_path):
    # The default capture: markers every 300 pairs and a few invalid words,
    # so both kinds of annotation are there.
    generate(tmp_path / "in.raw", "--bytes", 65536)
    meta, _ = convert(tmp_path / "in.raw", tmp_path / "rec.sigmf-data")
    assert_valid(validator, meta)
    assert {a["core:label"] for a in meta["annotations"]} == {"OTM", "INVALID"}
    # Nothing was timed, so nothing of the clock is written.
    assert "core:extensions" not in meta["global"]
    assert not [key for key in meta["global"] if key.startswith("iqconv:")]


def test_a_described_recording_is_valid(validator, tmp_path):
    generate(tmp_path / "in.raw", "--bytes", 65536)
    # Quotes, a backslash, a tab and letters beyond ASCII, all escaped or kept as JSON wants.
    description = 'a "quoted" C:\\path,\ta tab and caf\u00e9 \u00b5s'
    meta, _ = convert(tmp_path / "in.raw", tmp_path / "rec.sigmf-data", "--sample-rate", "2.4M",
                      "--frequency", "100M", "--datetime", "2026-12-22T04:39:46.25Z",
                      "--description", description)
    assert_valid(validator, meta)
    assert meta["global"]["core:sample_rate"] == 2.4e6
    assert meta["global"]["core:description"] == description
    assert meta["captures"] == [{"core:sample_start": 0, "core:frequency": 100e6,
                                 "core:datetime": "2026-12-22T04:39:46.25Z"}]
    for annotation in meta["annotations"]:
        assert annotation["core:freq_lower_edge"] == 100e6 - 1.2e6
        assert annotation["core:freq_upper_edge"] == 100e6 + 1.2e6


def test_a_timed_recording_is_valid_and_carries_the_measured_clock(validator, tmp_path):
    # Twenty pulses, one a second, on a clock 3.7 ppm fast at a nominal
    # 240,000 pairs a second, jittered by 500 ns.
    truth = tmp_path / "truth.txt"
    generate(tmp_path / "in.raw", "--bytes", 19200000, "--pulse-period", 240000, "--pulse-first", 1000.3,
             "--ppm", 3.7, "--jitter", 500, "--rate", 240000, "--truth", truth)
    meta, _ = convert(tmp_path / "in.raw", tmp_path / "rec.sigmf-data", "--sample-rate", "240k",
                      "--frequency", "433.92M", "--pps-time", "2026-12-22T04:39:47Z")
    assert_valid(validator, meta)

    # The least-squares line through the pulses as the generator lists them,
    # after its heading: second k against where the line rose, the middle of
    # the half pair before the first marked sample s, (s - 1/2) / 2 pairs,
    # exactly.
    pulses = []
    with open(truth, encoding="ascii") as f:
        for line in f:
            if line.startswith("#"):
                continue
            k, _, sample = line.split()
            pulses.append((int(k), Fraction(int(sample)) / 2 - Fraction(1, 4)))
    assert [k for k, _ in pulses] == list(range(20))
    mean_k = Fraction(sum(k for k, _ in pulses), len(pulses))
    mean_x = sum(x for _, x in pulses) / len(pulses)
    slope = sum((k - mean_k) * (x - mean_x) for k, x in pulses) / sum((k - mean_k) ** 2 for k, _ in pulses)

    glob = meta["global"]
    assert glob["core:extensions"] == EXTENSION
    rate, ppm = glob["iqconv:measured_sample_rate"], glob["iqconv:clock_ppm"]
    assert is_number(rate) and is_number(ppm), (rate, ppm)
    assert abs(rate - float(slope)) < 1e-3, (rate, float(slope))
    assert abs(ppm - (rate / 240000 - 1) * 1e6) < 1e-6, (rate, ppm)
    # Half-pair steps and jitter move the slope by some 0.01 pairs a second, 0.04 ppm.
    assert abs(ppm - 3.7) < 0.5, ppm

    # A segment at each pulse's pair after the first sample's, in order.
    captures = meta["captures"]
    assert len(captures) == 21
    starts = [c["core:sample_start"] for c in captures]
    assert starts == sorted(set(starts)) and starts[0] == 0
    assert all(c["core:frequency"] == 433.92e6 and "core:datetime" in c for c in captures)
