"""The table of marker edges as pandas users read it: read_csv with nothing
beyond parse_dates gives numbers, empty cells as NaN, UTC times as datetimes
and the flags as text, for a generated capture with a gap and a spurious edge."""

import os
import subprocess
import sys
import tempfile

SKIP = 77

try:
    import pandas as pd
except ImportError:
    print("pandas is not installed")
    sys.exit(SKIP)

iqgen, iqconv = sys.argv[1], sys.argv[2]

with tempfile.TemporaryDirectory() as work:
    raw = os.path.join(work, "pps.raw")
    table = os.path.join(work, "pps.csv")
    with open(raw, "wb") as out:
        subprocess.run([iqgen, "--bytes", "4800000", "--pulse-period", "100000", "--drop", "4",
                        "--extra", "6:0.25"], stdout=out, check=True)
    run = subprocess.run([iqconv, "-i", raw, "-o", os.devnull, "--sample-rate", "100k",
                          "--markers", table, "--pps-time", "2026-12-22T04:39:47.5Z"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr

    edges = pd.read_csv(table, parse_dates=["utc"])
    assert list(edges.columns) == ["edge", "pair", "sample", "run_pairs", "interval_pairs", "second",
                                   "residual_pairs", "time_s", "utc", "flag", "position_pairs"], \
        list(edges.columns)
    assert len(edges) == 12, edges
    assert str(edges.pair.dtype) == "int64" and str(edges["sample"].dtype) == "int64"
    assert pd.api.types.is_datetime64_any_dtype(edges.utc), edges.utc.dtype
    assert edges.flag.isna().sum() == 10
    assert list(edges.flag.dropna()) == ["gap", "spurious"], edges.flag

    gap = edges[edges.flag == "gap"].iloc[0]
    assert gap.second == 5 and gap.utc == pd.Timestamp("2026-12-22T04:39:52.5Z"), gap
    spurious = edges[edges.flag == "spurious"].iloc[0]
    assert pd.isna(spurious.second) and pd.isna(spurious.utc) and pd.isna(spurious.residual_pairs)
    timed = edges[edges.second.notna()]
    assert (timed.utc - timed.utc.iloc[0]).dt.total_seconds().tolist() == timed.second.tolist()
    # Pulse 0 at pair 50,000 marks its I word, so the line rose a quarter
    # pair before it; the extra pulse, 6.25 periods on, likewise.
    assert edges.position_pairs.iloc[0] == 49999.75, edges.position_pairs.iloc[0]
    assert spurious.position_pairs == 674999.75, spurious
    assert abs(edges.time_s.iloc[0] - 0.4999975) < 1e-9, edges.time_s.iloc[0]
print("ok")
