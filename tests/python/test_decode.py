"""iqconv.decode over the buffers Python has: the same result as reading the
file, and the caller's bytes left as they were."""

import mmap

import numpy as np
import pytest

import iqconv
from conftest import PAGE, assert_same_capture


@pytest.fixture(scope="module")
def coded(captures):
    """The mixed capture's bytes, its partial last page included."""
    with open(captures["mixed"], "rb") as capture:
        return capture.read()


BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "uint16": lambda data: np.frombuffer(data, dtype="<u2", count=len(data) // 2).copy(),
    "uint16 2-d": lambda data: np.frombuffer(data, dtype="<u2", count=300 * 2048).reshape(300, 2048).copy(),
    "uint8": lambda data: np.frombuffer(data, dtype=np.uint8).copy(),
    # A view one byte into a buffer: its words lie at odd addresses.
    "odd address": lambda data: memoryview(b"\0" + data)[1:],
}


@pytest.mark.parametrize("kind", BUFFERS)
@pytest.mark.parametrize("dtype", ["int16", "complex64"])
def test_buffers_decode_as_the_file_reads(captures, coded, kind, dtype):
    buffer = BUFFERS[kind](coded)
    before = bytes(memoryview(buffer).cast("B"))
    expected = iqconv.read(captures["mixed"], dtype=dtype)
    assert_same_capture(iqconv.decode(buffer, dtype=dtype), expected)
    assert_same_capture(iqconv.decode(buffer, dtype=dtype, start_page=290, pages=20),
                        iqconv.read(captures["mixed"], dtype=dtype, start_page=290, pages=20))
    assert_same_capture(iqconv.decode(buffer, dtype=dtype, iq_polarity=1, threads=2),
                        iqconv.read(captures["mixed"], dtype=dtype, iq_polarity=1))
    assert bytes(memoryview(buffer).cast("B")) == before


def test_a_memory_map_decodes_as_the_file_reads(captures):
    with open(captures["mixed"], "rb") as capture:
        with mmap.mmap(capture.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
            assert_same_capture(iqconv.decode(mapped), iqconv.read(captures["mixed"]))


def test_a_large_buffer_on_many_threads_is_left_unchanged(captures):
    words = np.fromfile(captures["large"], dtype="<u2")
    before = words.copy()
    for threads in (1, 6, None):
        assert_same_capture(iqconv.decode(words, threads=threads), iqconv.read(captures["large"], threads=1))
    assert np.array_equal(words, before)


@pytest.mark.parametrize("size", [0, 1, PAGE - 1, PAGE + 2])
def test_short_buffers_drop_their_partial_page(size):
    got = iqconv.decode(bytes(size))
    assert got.pages == size // PAGE and got.iq.shape == (1024 * got.pages, 2)
    # Zero words carry FLAG code 0, so every sample is invalid, and none marked.
    assert got.invalid.all() and got.invalid_samples == 2048 * got.pages and got.marker_samples == 0


def test_objects_that_are_not_contiguous_buffers():
    with pytest.raises(TypeError):
        iqconv.decode("not bytes")
    with pytest.raises(TypeError):
        iqconv.decode([0] * 2048)
    strided = np.zeros(4096, dtype=np.uint16)[::2]
    with pytest.raises(BufferError):
        iqconv.decode(strided)
    with pytest.raises(BufferError):
        iqconv.decode(np.zeros((2048, 2), dtype=np.uint16, order="F"))
