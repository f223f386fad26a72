"""iqconv.blocks over streams: pipes fed in odd pieces, subprocess output,
objects with only read, and the end of a stream."""

import io
import os
import subprocess
import threading

import numpy as np
import pytest

import iqconv
from conftest import PAGE, assert_same_capture

# Piece sizes that end inside words, pairs and pages.
PIECES = [1, 4095, 7000, 3, 8192, 12289, 2, 20000]


def feed_pipe(data):
    """Returns the read end of a pipe that a thread writes data into piece by piece."""
    read_end, write_end = os.pipe()

    def writer():
        with open(write_end, "wb", buffering=0) as out:
            offset, k = 0, 0
            while offset < len(data):
                piece = PIECES[k % len(PIECES)]
                out.write(data[offset:offset + piece])
                offset += piece
                k += 1

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    return open(read_end, "rb", buffering=0), thread


def joined(blocks):
    """The arrays of a list of blocks, end to end, and their counts summed."""
    return (np.concatenate([b.iq for b in blocks]), np.concatenate([b.invalid for b in blocks]),
            np.concatenate([b.marker for b in blocks]), sum(b.marker_samples for b in blocks),
            sum(b.invalid_samples for b in blocks), sum(b.total_samples for b in blocks))


def assert_blocks_make_the_whole(blocks, whole, block_pages):
    assert [b.start_page for b in blocks] == list(range(0, whole.pages, block_pages))
    assert [b.pages for b in blocks[:-1]] == [block_pages] * (len(blocks) - 1)
    assert 0 < blocks[-1].pages <= block_pages
    iq, invalid, marker, marker_samples, invalid_samples, total = joined(blocks)
    assert np.array_equal(iq, whole.iq) and iq.dtype == whole.iq.dtype
    assert np.array_equal(invalid, whole.invalid) and np.array_equal(marker, whole.marker)
    assert (marker_samples, invalid_samples, total) == \
        (whole.marker_samples, whole.invalid_samples, whole.total_samples)


@pytest.mark.parametrize("block_pages", [1, 7, 300, 1024])
@pytest.mark.parametrize("dtype", ["int16", "complex64"])
def test_a_pipe_fed_in_odd_pieces(captures, block_pages, dtype):
    data = captures["mixed"].read_bytes()
    stream, thread = feed_pipe(data)
    with stream:
        blocks = list(iqconv.blocks(stream, pages=block_pages, dtype=dtype, pps_polarity=0))
    thread.join()
    whole = iqconv.read(captures["mixed"], dtype=dtype, pps_polarity=0)
    assert_blocks_make_the_whole(blocks, whole, block_pages)


def test_the_output_of_cat(captures):
    with subprocess.Popen(["cat", str(captures["large"])], stdout=subprocess.PIPE) as cat:
        blocks = list(iqconv.blocks(cat.stdout, pages=333, threads=4))
    assert cat.returncode == 0
    assert_blocks_make_the_whole(blocks, iqconv.read(captures["large"]), 333)


class ReadOnly:
    """A stream with read alone, that hands over at most a few bytes at a time."""

    def __init__(self, data, most):
        self.data, self.offset, self.most = data, 0, most

    def read(self, size):
        piece = self.data[self.offset:self.offset + min(size, self.most)]
        self.offset += len(piece)
        return piece


def test_a_stream_with_read_alone(captures):
    data = captures["mixed"].read_bytes()
    for dtype in ("int16", "complex64"):
        blocks = list(iqconv.blocks(ReadOnly(data, 5000), pages=64, dtype=dtype, flag_mask=1, flag_value=1))
        assert_blocks_make_the_whole(blocks, iqconv.read(captures["mixed"], dtype=dtype, flag_mask=1,
                                                         flag_value=1), 64)


@pytest.mark.parametrize("size,pages", [(0, []), (PAGE - 1, []), (PAGE, [1]), (3 * PAGE, [3]),
                                        (6 * PAGE + 17, [3, 3]), (7 * PAGE + 4095, [3, 3, 1])])
def test_the_end_of_a_stream(size, pages):
    blocks = list(iqconv.blocks(io.BytesIO(bytes(size)), pages=3))
    assert [b.pages for b in blocks] == pages
    assert all(b.iq.shape == (1024 * b.pages, 2) and b.invalid.all() for b in blocks)
    # An ended iterator stays ended.
    finished = iqconv.blocks(io.BytesIO(bytes(PAGE)), pages=3)
    assert next(finished).pages == 1
    assert next(finished, None) is None and next(finished, None) is None


def test_streams_that_cannot_be_read():
    with pytest.raises(TypeError, match="file"):
        iqconv.blocks(b"bytes are no stream")
    with pytest.raises(TypeError, match="binary mode"):
        next(iqconv.blocks(io.StringIO("text")))
    with pytest.raises(ValueError, match="pages"):
        iqconv.blocks(io.BytesIO(), pages=0)
    with pytest.raises(TypeError, match="pages"):
        iqconv.blocks(io.BytesIO(), pages=1.5)
    with pytest.raises(ValueError, match="iq_polarity"):
        iqconv.blocks(io.BytesIO(), iq_polarity=3)

    class Failing(io.RawIOBase):
        def readinto(self, buffer):
            raise OSError(5, "Input/output error")

    with pytest.raises(OSError, match="Input/output"):
        next(iqconv.blocks(Failing()))

    class Lying(io.RawIOBase):
        def readinto(self, buffer):
            return len(buffer) + 1

    with pytest.raises(ValueError, match="readinto"):
        next(iqconv.blocks(Lying()))
