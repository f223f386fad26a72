"""The GNU Radio source block on the adversarial captures of the Python
module's tests (tests/python/test_adversarial_timing.py, whose table this
takes its cases from): every marker edge's pps tag, offset and second,
against the generator's truth; and no rx_time at all where the line has no
train at the rate. Only the pps tags are checked edge by edge: where rx_time
goes, and whether item 0 carries one, is the live clock's business."""

import os
import subprocess
import sys

import pytest

from gnuradio import blocks, gr, iqconv
import pmt

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
from test_adversarial_timing import (CASES, KNOWN_FAULTS, NO_SECONDS, NUMBERED, PPS_TIME, Truth,  # noqa: E402
                                     all_options, case_params)

IQGEN = os.environ["IQGEN"]

# The cases with a rate, which the block always has, and a line the block
# reads as the converter does (the lost byte's words are noise after it).
BLOCK_CASES = [
    "drop_1_3", "drop_5_of_12", "no_pps_for_30_s", "burst_before_the_first", "burst_between_pulses",
    "glitch_just_before_the_first", "ten_glitches_a_second", "half_period_glitches",
    "half_period_glitch_after_every_pulse", "2_hz_at_1_hz", "two_pulses_and_a_glitch",
    "glitch_where_a_pulse_is_missing", "pages_lost_at_one_place", "pages_lost_at_three_places",
    "a_pulse_lost_with_its_page", "pages_lost_after_the_first_pulse", "pages_lost_after_the_fourth_pulse",
    "stuck_line", "second_train_at_0.3", "second_train_of_1.3_periods",
]
SELECTED = [case for case in CASES if case[0] in BLOCK_CASES]
assert len(SELECTED) == len(BLOCK_CASES)


def tags_of(raw, sample_rate):
    """Runs the block on raw into a vector sink; returns its pps tags as
    (offset, second) and the offsets of its rx_time tags."""
    tb = gr.top_block()
    sink = blocks.vector_sink_c()
    tb.connect(iqconv.source(raw, "fc32", sample_rate=sample_rate, pps_time=PPS_TIME), sink)
    tb.run()
    pps, rx_time = [], []
    for tag in sink.tags():
        key = pmt.symbol_to_string(tag.key)
        if key == "pps":
            pps.append((tag.offset, pmt.to_long(tag.value)))
        elif key == "rx_time":
            rx_time.append(tag.offset)
    return pps, rx_time


@pytest.mark.parametrize("name,options,keys,expect,lines", case_params(SELECTED, KNOWN_FAULTS))
def test_every_pps_tag_as_the_truth_has_it(tmp_path, name, options, keys, expect, lines):
    raw, truth_file = str(tmp_path / "capture.raw"), str(tmp_path / "truth.txt")
    with open(raw, "wb") as out:
        subprocess.run([IQGEN, *all_options(options), "--truth", truth_file], stdout=out, check=True)
    truth = Truth(truth_file, " ".join(all_options(options)), keys)
    try:
        pps, rx_time = tags_of(raw, float(keys["sample_rate"]))
    finally:
        os.unlink(raw)
    command = "iqgen %s | block at %s" % (" ".join(all_options(options)), keys["sample_rate"])

    # One tag on every edge the truth has, at the pair its first marked
    # sample is in, and on no other.
    edges = {s // 2: None for _, s in truth.extras}
    if expect == NUMBERED:
        k_first = truth.pulses[0][0]
        edges.update({s // 2: k - k_first for k, _, s in truth.pulses})
    else:
        edges.update({s // 2: None for _, _, s in truth.pulses})
    assert [offset for offset, _ in pps] == sorted(edges), command
    # Every pulse its second from the first; an edge that is no pulse may
    # take a second only where the converter's fit calls it an outlier,
    # which a live block cannot tell, and never one a pulse has.
    pulse_seconds = {second for second in edges.values() if second is not None}
    got = dict(pps)
    assert {offset: got[offset] for offset, second in edges.items() if second is not None} == \
        {offset: second for offset, second in edges.items() if second is not None}, command
    for offset, second in edges.items():
        if second is None:
            assert got[offset] == -1 or (expect == NUMBERED and got[offset] not in pulse_seconds), \
                (offset, got[offset], command)
    if expect == NO_SECONDS:
        assert {second for _, second in pps} == {-1}, command
        assert rx_time == [], command
