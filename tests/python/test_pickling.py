"""Captures through pickle at every protocol, out-of-band buffers included,
and copy: every public attribute the same after as before, and the rows'
place in the stream (start_page, start_pair, pairs) what the call asked for."""

import copy
import io
import pickle

import numpy as np
import pytest

import iqconv
from conftest import PAGE, generate

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


@pytest.fixture(scope="module")
def raw(tmp_path_factory):
    """A capture of 10 pages and a part, with markers and invalid words."""
    return generate(tmp_path_factory.mktemp("pickling") / "c.raw", 10 * PAGE + 100, "--seed", 5,
                    "--invalid", 40, "--otm-every", 97)


def made(raw):
    """Captures of every call and shape, each with the start_page, start_pair
    and pairs it must tell: (name, capture, (start_page, start_pair, pairs))."""
    data = raw.read_bytes()
    stream = list(iqconv.blocks(io.BytesIO(data), pages=4))
    floats = list(iqconv.blocks(io.BytesIO(data), pages=4, dtype="complex64", flags=False))
    return [
        ("read", iqconv.read(raw), (0, 0, 10240)),
        ("read pages", iqconv.read(raw, start_page=3, pages=2, dtype="complex64"), (3, 3072, 2048)),
        ("read pairs", iqconv.read(raw, start_pair=1500, pairs=1000), (1, 1500, 1000)),
        ("read pairs, no flags", iqconv.read(raw, start_pair=7, pairs=3, flags=False), (0, 7, 3)),
        ("read past the end", iqconv.read(raw, start_page=2**70), (2**70, 2**70 * 1024, 0)),
        ("decode", iqconv.decode(data, start_page=5, pages=2), (5, 5120, 2048)),
        ("full block", stream[1], (4, 4096, 4096)),
        ("last block", stream[2], (8, 8192, 2048)),
        ("complex block", floats[0], (0, 0, 4096)),
    ]


def public(capture):
    """The capture's public attributes by name."""
    return {name: getattr(capture, name) for name in dir(capture) if not name.startswith("_")}


def assert_same_attributes(back, capture):
    """Fails unless every public attribute of back equals the capture's, in
    type, dtype, shape and value."""
    got, want = public(back), public(capture)
    assert got.keys() == want.keys()
    for name, value in want.items():
        if isinstance(value, np.ndarray):
            assert isinstance(got[name], np.ndarray) and got[name].dtype == value.dtype, name
            assert np.array_equal(got[name], value), name
        else:
            assert type(got[name]) is type(value) and got[name] == value, name
    assert repr(back) == repr(capture)


def test_every_capture_tells_its_place_in_the_stream(raw):
    for name, capture, (start_page, start_pair, pairs) in made(raw):
        assert (capture.start_page, capture.start_pair, capture.pairs) == (start_page, start_pair, pairs), name
        assert len(capture.iq) == pairs and capture.total_samples == 2 * pairs, name


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_a_capture_keeps_every_attribute_through_pickle(raw, protocol):
    public_names = {"iq", "invalid", "marker", "start_page", "pages", "start_pair", "pairs", "marker_samples",
                    "invalid_samples", "total_samples"}
    for name, capture, _ in made(raw):
        # The test compares what dir() lists: a new attribute is compared too.
        assert public_names <= public(capture).keys(), name
        buffers = []
        text = pickle.dumps(capture, protocol=protocol, buffer_callback=buffers.append if protocol >= 5 else None)
        assert_same_attributes(pickle.loads(text, buffers=buffers), capture)
        if protocol >= 5 and capture.iq.size:
            # The samples went out of band, not through the pickle's bytes.
            assert sum(memoryview(b).nbytes for b in buffers) >= capture.iq.nbytes, name


def test_a_capture_copies_whole_and_its_copy_owns_its_arrays(raw):
    for name, capture, _ in made(raw):
        assert_same_attributes(copy.copy(capture), capture)
        deep = copy.deepcopy(capture)
        assert_same_attributes(deep, capture)
        if capture.iq.size:
            assert not np.shares_memory(deep.iq, capture.iq), name


def test_a_state_that_is_no_captures_is_refused():
    for state in ((), (1, 2, 3)):
        with pytest.raises(ValueError, match="not the state of an iqconv.Capture"):
            iqconv.Capture.__new__(iqconv.Capture).__setstate__(state)
