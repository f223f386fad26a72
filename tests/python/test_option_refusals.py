"""The values of the decode keys, the sample rate and the pps time that the
module refuses, each with its whole message. The GNU Radio block's tests
take REFUSALS from here and expect the very same words from the block, so
that a user who moves from one to the other reads one text."""

import math

import pytest

import iqconv

# (arguments, the whole message): refused alike by the module and the block.
# The messages are written out by hand, Python's repr of each value included.
REFUSALS = [
    ({"iq_polarity": 2}, "iq_polarity must be 0 or 1, not 2"),
    ({"iq_polarity": -1}, "iq_polarity must be 0 or 1, not -1"),
    ({"pps_polarity": 7}, "pps_polarity must be 0 or 1, not 7"),
    ({"flag_value": 65536}, "flag_value must be from 0 to 65535, not 65536"),
    ({"flag_value": -1}, "flag_value must be from 0 to 65535, not -1"),
    ({"flag_value": -2**31}, "flag_value must be from 0 to 65535, not -2147483648"),
    ({"flag_mask": 2**31 - 1}, "flag_mask must be from 0 to 65535, not 2147483647"),
    ({"flag_mask": -3}, "flag_mask must be from 0 to 65535, not -3"),
    ({"sample_rate": 0}, "sample_rate must be a positive number of hertz, not 0.0"),
    ({"sample_rate": -0.0}, "sample_rate must be a positive number of hertz, not -0.0"),
    ({"sample_rate": -2.5}, "sample_rate must be a positive number of hertz, not -2.5"),
    ({"sample_rate": math.nan}, "sample_rate must be a positive number of hertz, not nan"),
    ({"sample_rate": math.inf}, "sample_rate must be a positive number of hertz, not inf"),
    ({"sample_rate": -math.inf}, "sample_rate must be a positive number of hertz, not -inf"),
    ({"sample_rate": -1e-05}, "sample_rate must be a positive number of hertz, not -1e-05"),
    ({"sample_rate": -0.0001}, "sample_rate must be a positive number of hertz, not -0.0001"),
    ({"sample_rate": -1234567890123456.0},
     "sample_rate must be a positive number of hertz, not -1234567890123456.0"),
    ({"sample_rate": -1e16}, "sample_rate must be a positive number of hertz, not -1e+16"),
    ({"sample_rate": -2.5e300}, "sample_rate must be a positive number of hertz, not -2.5e+300"),
    ({"sample_rate": -5e-324}, "sample_rate must be a positive number of hertz, not -5e-324"),
    ({"pps_time": "yesterday"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not 'yesterday'"),
    ({"pps_time": "2026-12-22T04:39:47+01:00"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not '2026-12-22T04:39:47+01:00'"),
    ({"pps_time": "2026-02-29T00:00:00Z"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not '2026-02-29T00:00:00Z'"),
    ({"pps_time": "it's now"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not \"it's now\""),
    ({"pps_time": "a\tb\\c\x01"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not 'a\\tb\\\\c\\x01'"),
    ({"pps_time": "2026-12-22T04:39:47Zé"},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not '2026-12-22T04:39:47Zé'"),
    # A long value is cut after 127 characters of its repr, or before a
    # character of two bytes that would run past them.
    ({"pps_time": "x" * 300},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not '" + "x" * 127 + "...'"),
    ({"pps_time": "é" * 100},
     "pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not '" + "é" * 63 + "...'"),
    ({"pps_time": "2026-12-22T04:39:47." + "1" * 43 + "Z"},
     "pps_time may have a fraction of at most 42 digits"),
    ({"pps_time": "1969-12-31T23:59:59.999Z"},
     "pps_time must be 1970-01-01T00:00:00Z or later (a time tag counts seconds from then), "
     "not '1969-12-31T23:59:59.999Z'"),
    ({"pps_time": "0001-01-01T00:00:00Z"},
     "pps_time must be 1970-01-01T00:00:00Z or later (a time tag counts seconds from then), "
     "not '0001-01-01T00:00:00Z'"),
    # Of two refused values, the keys are named first.
    ({"pps_time": "yesterday", "flag_mask": 70000}, "flag_mask must be from 0 to 65535, not 70000"),
    ({"sample_rate": 0, "iq_polarity": 3}, "iq_polarity must be 0 or 1, not 3"),
]

# Taken by both: the edges of each range.
ACCEPTED = [
    {"iq_polarity": 1, "pps_polarity": 0, "flag_value": 0, "flag_mask": 65535},
    {"flag_value": 65535, "flag_mask": 0},
    {"sample_rate": 5e-324},
    {"pps_time": "1970-01-01T00:00:00Z"},
    {"pps_time": "9999-12-31T23:59:59." + "9" * 42 + "Z"},
]

# The module's alone: integers the block's int arguments cannot hold.
MODULE_REFUSALS = [
    ({"flag_mask": 2**64}, "flag_mask must be from 0 to 65535, not 18446744073709551616"),
    ({"iq_polarity": -2**70}, "iq_polarity must be 0 or 1, not -1180591620717411303424"),
    ({"pps_polarity": 2**63}, "pps_polarity must be 0 or 1, not 9223372036854775808"),
]


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    path = tmp_path_factory.mktemp("refusals") / "zero.raw"
    path.write_bytes(b"\0" * 4096)
    return str(path)


@pytest.mark.parametrize("arguments, message", REFUSALS + MODULE_REFUSALS)
def test_timing_refuses_with_the_shared_message(capture, arguments, message):
    with pytest.raises(ValueError) as caught:
        iqconv.timing(capture, **arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("arguments, message",
                         [case for case in REFUSALS + MODULE_REFUSALS
                          if not {"sample_rate", "pps_time"} & case[0].keys()])
def test_every_call_refuses_the_keys_alike(capture, arguments, message):
    for call in (lambda: iqconv.read(capture, **arguments),
                 lambda: iqconv.decode(bytes(4096), **arguments),
                 lambda: next(iter(iqconv.blocks(file, **arguments)))):
        with open(capture, "rb") as file, pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message


@pytest.mark.parametrize("arguments", ACCEPTED)
def test_the_edges_of_each_range_are_taken(capture, arguments):
    # Zero words are markers at pps_polarity 0: one run over the whole capture.
    assert len(iqconv.timing(capture, **arguments).edges) == (arguments.get("pps_polarity", 1) == 0)
