"""iqconv.read against the command line's outputs for the same capture and
keys, page ranges, worker counts, and the refusals of bad arguments."""

import doctest
import os
import pydoc
import stat

import numpy as np
import pytest

import iqconv
from conftest import PAGE, assert_same_capture, generate, run_converter

# Keys the command line takes too, chosen so that each changes what is valid
# or marked: Q first, active-low markers, one FLAG bit compared, none
# compared, and values that no masked code can equal.
KEY_CASES = [
    {},
    {"iq_polarity": 1},
    {"pps_polarity": 0},
    {"flag_value": 1, "flag_mask": 1},
    {"flag_value": 2, "flag_mask": 2},
    {"flag_value": 0, "flag_mask": 0},
    {"flag_value": 3, "flag_mask": 0},
    {"flag_value": 2, "flag_mask": 1},
    {"flag_value": 0x10, "flag_mask": 3},
    {"flag_value": 3, "flag_mask": 0xFFFF},
    {"iq_polarity": 1, "pps_polarity": 0, "flag_value": 1, "flag_mask": 3},
]


@pytest.mark.parametrize("keys", KEY_CASES, ids=lambda keys: ",".join("%s=%s" % k for k in keys.items()) or "default")
def test_whole_capture_matches_the_command_line(captures, converter, keys):
    expected = converter(captures["mixed"], **keys)
    got = iqconv.read(captures["mixed"], **keys)
    assert got.pages == 300 and got.start_page == 0
    assert got.iq.dtype == np.int16 and got.iq.shape == (300 * 1024, 2)
    assert np.array_equal(got.iq, expected.iq)
    assert got.invalid.dtype == np.bool_ and np.array_equal(got.invalid, expected.invalid)
    assert got.marker.dtype == np.bool_ and np.array_equal(got.marker, expected.marker)
    assert (got.marker_samples, got.invalid_samples, got.total_samples) == \
        (expected.counts["marker_samples"], expected.counts["invalid_samples"], expected.counts["total_samples"])

    floats = iqconv.read(captures["mixed"], dtype="complex64", **keys)
    assert floats.iq.dtype == np.complex64 and floats.iq.shape == (300 * 1024,)
    assert np.array_equal(floats.iq.view(np.uint32), expected.cf.view(np.uint32))
    assert np.array_equal(floats.invalid, expected.invalid) and np.array_equal(floats.marker, expected.marker)
    assert floats.marker_samples == got.marker_samples and floats.invalid_samples == got.invalid_samples


def test_the_capture_exercises_both_flag_rules(captures, converter):
    # The capture has pairs marked on Q alone and pairs with one invalid
    # sample, so a rule that looked at one sample of a pair would fail above.
    got = iqconv.read(captures["mixed"])
    words = np.fromfile(captures["mixed"], dtype="<u2", count=300 * 2048).reshape(-1, 2)
    q_only = ((words[:, 1] >> 15) == 1) & ((words[:, 0] >> 15) == 0)
    assert q_only.any() and got.marker[q_only].all()
    assert got.marker_samples > got.marker.sum() > 0
    assert 0 < got.invalid.sum() <= got.invalid_samples


def word(sample, q, flag=3, pps=0):
    """One coded word made by hand."""
    return (sample & 0xFFF) | (q << 12) | (flag << 13) | (pps << 15)


def test_a_hand_made_page():
    # Pairs: plain; Q marked; I invalid (FLAG 1); I and Q swapped; both marked.
    pairs = [(word(-2048, 0), word(2047, 1)),
             (word(5, 0), word(-5, 1, pps=1)),
             (word(100, 0, flag=1), word(-1, 1)),
             (word(7, 1), word(8, 0)),
             (word(0, 0, pps=1), word(1, 1, pps=1))]
    words = np.zeros(2048, dtype="<u2")
    words[:10] = np.array(pairs, dtype="<u2").ravel()
    words[10:] = np.tile([word(0, 0), word(0, 1)], 1019)
    got = iqconv.decode(words)
    assert got.iq[:5].tolist() == [[-2048, 2047], [5, -5], [100, -1], [7, 8], [0, 1]]
    assert got.marker[:5].tolist() == [False, True, False, False, True]
    assert got.invalid[:5].tolist() == [False, False, True, True, False]
    assert not got.marker[5:].any() and not got.invalid[5:].any()
    assert (got.marker_samples, got.invalid_samples, got.total_samples) == (3, 3, 2048)
    floats = iqconv.decode(words, dtype="complex64")
    assert floats.iq[:2].tolist() == [-1 + 2047 / 2048 * 1j, 5 / 2048 - 5 / 2048 * 1j]

    # With the Q word first the swapped pair is the valid one and comes out I, Q.
    swapped = iqconv.decode(words, iq_polarity=1)
    assert swapped.iq[3].tolist() == [8, 7] and not swapped.invalid[3]
    assert swapped.invalid[[0, 1, 2, 4]].all()
    # Active-low markers: every pair but the two marked on both words.
    low = iqconv.decode(words, pps_polarity=0)
    assert low.marker_samples == 2048 - 3 and not low.marker[4] and low.marker[1]


RANGES = [(0, 1), (5, 7), (299, 1), (0, 0), (17, None), (290, 20), (299, None), (300, None),
          (300, 4), (10**6, 3), (2**70, None), (0, 2**70)]


@pytest.mark.parametrize("start_page,pages", RANGES)
def test_page_ranges_are_slices_of_the_whole(captures, start_page, pages):
    whole = iqconv.read(captures["mixed"])
    part = iqconv.read(captures["mixed"], start_page=start_page, pages=pages)
    first = min(start_page, 300)
    last = 300 if pages is None else min(300, first + pages)
    assert part.start_page == start_page and part.pages == last - first
    assert part.total_samples == 2048 * part.pages
    span = slice(first * 1024, last * 1024)
    assert np.array_equal(part.iq, whole.iq[span]) and part.iq.shape == (part.pages * 1024, 2)
    assert np.array_equal(part.invalid, whole.invalid[span])
    assert np.array_equal(part.marker, whole.marker[span])
    floats = iqconv.read(captures["mixed"], start_page=start_page, pages=pages, dtype="complex64")
    assert floats.iq.shape == (part.pages * 1024,)
    assert np.array_equal(floats.iq, whole.iq[span, 0] / 2048 + 1j * (whole.iq[span, 1] / 2048))


@pytest.mark.parametrize("start_page,pages", [(5, 7), (120, 1), (280, 100)])
def test_range_counts_match_the_command_line_on_those_pages(captures, tmp_path, start_page, pages):
    with open(captures["mixed"], "rb") as capture:
        capture.seek(start_page * PAGE)
        piece = capture.read(pages * PAGE)
    (tmp_path / "piece.raw").write_bytes(piece)
    expected = run_converter(tmp_path / "piece.raw", tmp_path / "piece.out", {})
    part = iqconv.read(captures["mixed"], start_page=start_page, pages=pages)
    assert expected["marker_samples"] > 0 or start_page == 120
    assert (part.marker_samples, part.invalid_samples, part.total_samples) == \
        (expected["marker_samples"], expected["invalid_samples"], expected["total_samples"])


@pytest.mark.parametrize("size", [0, 1, PAGE - 1, PAGE, 3 * PAGE + 4095])
def test_partial_last_pages_are_dropped(tmp_path, converter, size):
    raw = generate(tmp_path / "short.raw", size, "--otm-every", 5)
    got = iqconv.read(raw)
    assert got.pages == size // PAGE and got.iq.shape == (1024 * got.pages, 2)
    assert got.marker.shape == got.invalid.shape == (1024 * got.pages,)
    expected = converter(raw)
    assert np.array_equal(got.iq, expected.iq) and np.array_equal(got.marker, expected.marker)
    assert got.total_samples == expected.counts["total_samples"]


def test_worker_counts_give_the_same_result(captures, converter):
    expected = converter(captures["large"])
    one = iqconv.read(captures["large"], threads=1)
    assert np.array_equal(one.iq, expected.iq) and np.array_equal(one.invalid, expected.invalid)
    assert one.marker_samples == expected.counts["marker_samples"] > 0
    for threads in (2, 3, 7, 64, None):
        assert_same_capture(iqconv.read(captures["large"], threads=threads), one)
        assert_same_capture(iqconv.read(captures["large"], start_page=333, pages=1111, threads=threads),
                            iqconv.read(captures["large"], start_page=333, pages=1111, threads=1))
    floats = [iqconv.read(captures["large"], dtype="complex64", threads=t) for t in (1, 5, None)]
    assert all(np.array_equal(f.iq, floats[0].iq) for f in floats)
    assert np.array_equal(floats[0].iq.view(np.uint32), expected.cf.view(np.uint32))


def test_paths_as_str_bytes_and_path_objects(captures):
    whole = iqconv.read(captures["mixed"], pages=3)
    for path in (str(captures["mixed"]), os.fsencode(captures["mixed"]), captures["mixed"]):
        assert_same_capture(iqconv.read(path, pages=3), whole)


BAD_ARGUMENTS = [
    ({"iq_polarity": 2}, ValueError, "iq_polarity"),
    ({"iq_polarity": -1}, ValueError, "iq_polarity"),
    ({"pps_polarity": 2}, ValueError, "pps_polarity"),
    ({"flag_value": 65536}, ValueError, "flag_value"),
    ({"flag_value": -1}, ValueError, "flag_value"),
    ({"flag_mask": 2**64}, ValueError, "flag_mask"),
    ({"flag_mask": -3}, ValueError, "flag_mask"),
    ({"start_page": -1}, ValueError, "start_page"),
    ({"pages": -1}, ValueError, "pages"),
    ({"threads": 0}, ValueError, "threads"),
    ({"threads": -2}, ValueError, "threads"),
    ({"iq_polarity": 1.0}, TypeError, "iq_polarity"),
    ({"pps_polarity": "1"}, TypeError, "pps_polarity"),
    ({"pps_polarity": True}, TypeError, "pps_polarity"),
    ({"flag_value": np.True_}, TypeError, "flag_value"),
    ({"flag_mask": None}, TypeError, "flag_mask"),
    ({"start_page": 0.5}, TypeError, "start_page"),
    ({"pages": "all"}, TypeError, "pages"),
    ({"threads": 2.0}, TypeError, "threads"),
    ({"dtype": "float32"}, ValueError, "dtype"),
    ({"dtype": "i2"}, ValueError, "dtype"),
    ({"dtype": np.float32}, ValueError, "dtype"),
    ({"dtype": np.dtype(">i2")}, ValueError, "dtype"),
    ({"dtype": None}, ValueError, "dtype"),
    ({"dtype": int}, ValueError, "dtype"),
]


@pytest.mark.parametrize("arguments,error,name", BAD_ARGUMENTS, ids=lambda v: repr(v) if isinstance(v, dict) else "")
def test_bad_arguments_are_refused_by_name(captures, arguments, error, name):
    for call in (lambda: iqconv.read(captures["mixed"], **arguments),
                 lambda: iqconv.decode(b"\0" * PAGE, **arguments)):
        with pytest.raises(error, match=name):
            call()
    # A bad key is found before anything is read, whatever the path.
    with pytest.raises(error, match=name):
        iqconv.read("/nonexistent/capture.raw", **arguments)


def test_integers_of_other_types_and_dtype_objects_are_taken(captures):
    plain = iqconv.read(captures["mixed"], pages=2, iq_polarity=1, flag_value=1)
    assert_same_capture(iqconv.read(captures["mixed"], pages=np.int64(2), iq_polarity=np.uint8(1),
                                    flag_value=np.int32(1), threads=np.int16(2)), plain)
    for dtype in (np.int16, np.dtype("int16"), np.dtype("<i2")):
        assert iqconv.read(captures["mixed"], pages=1, dtype=dtype).iq.dtype == np.int16
    for dtype in (np.complex64, np.dtype("complex64")):
        assert iqconv.read(captures["mixed"], pages=1, dtype=dtype).iq.dtype == np.complex64


def test_files_that_cannot_be_read(tmp_path):
    missing = str(tmp_path / "missing.raw")
    with pytest.raises(FileNotFoundError) as raised:
        iqconv.read(missing)
    assert raised.value.filename == missing
    with pytest.raises(IsADirectoryError) as raised:
        iqconv.read(tmp_path)
    assert raised.value.filename == str(tmp_path)
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # Opening a FIFO for reading waits for a writer; one that keeps it open
    # lets the open return, and the read is refused, not waited on.
    writer = os.open(fifo, os.O_RDWR)
    try:
        with pytest.raises(OSError, match="iqconv.blocks") as raised:
            iqconv.read(fifo)
        assert raised.value.filename == fifo
    finally:
        os.close(writer)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files whatever their mode")
def test_a_file_without_read_permission(tmp_path):
    locked = tmp_path / "locked.raw"
    locked.write_bytes(b"\0" * PAGE)
    locked.chmod(0)
    with pytest.raises(PermissionError) as raised:
        iqconv.read(locked)
    assert raised.value.filename == str(locked)
    locked.chmod(stat.S_IRUSR | stat.S_IWUSR)


def test_help_reads_like_numpy():
    for function in (iqconv.read, iqconv.decode, iqconv.blocks):
        text = pydoc.render_doc(function, renderer=pydoc.plaintext)
        for section in ("Parameters\n    ----------", "Returns\n    -------", "Raises\n    ------",
                        "Examples\n    --------"):
            assert section in text, (function.__name__, section)
        assert function.__name__ + "(" in text
        assert "PyCapsule" not in text and "function %s in module iqconv" % function.__name__ in text
    assert "iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None" in pydoc.render_doc(iqconv.read)
    for name in ("iq", "invalid", "marker", "start_page", "pages", "marker_samples", "invalid_samples",
                 "total_samples"):
        assert getattr(iqconv.Capture, name).__doc__, name
    assert "Attributes\n----------" in iqconv.Capture.__doc__
    assert "Parameters\n----------" not in iqconv.__doc__ and "Examples\n--------" in iqconv.__doc__


def test_the_examples_in_the_help_run_as_shown(monkeypatch):
    # The examples read the bundled sample by its path from the source folder.
    monkeypatch.chdir(os.path.join(os.path.dirname(__file__), "..", ".."))
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    parser = doctest.DocTestParser()
    for name, item in (("iqconv", iqconv), ("read", iqconv.read), ("decode", iqconv.decode),
                       ("blocks", iqconv.blocks), ("Capture", iqconv.Capture), ("Blocks", iqconv.Blocks),
                       ("timing", iqconv.timing), ("Timing.utc", iqconv.Timing.utc),
                       ("Timing.pair_at", iqconv.Timing.pair_at)):
        test = parser.get_doctest(item.__doc__, {"iqconv": iqconv, "numpy": np}, name, None, 0)
        assert test.examples, name
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
