"""What the module does with what goes wrong around it: one Blocks iterator
shared by threads, a stream whose read fails midway, files whose size says
nothing, open file objects, pickled captures, and the limits its messages
name."""

import errno
import io
import os
import pickle
import threading

import numpy as np
import pytest

import iqconv
from conftest import PAGE, assert_same_capture, generate


@pytest.fixture(scope="module")
def coded(tmp_path_factory):
    """The bytes of a 300-page capture with markers and invalid words."""
    path = generate(tmp_path_factory.mktemp("faults") / "c.raw", 300 * PAGE, "--seed", 11, "--invalid", 90)
    with open(path, "rb") as f:
        return path, f.read()


def test_one_blocks_iterator_shared_by_threads_never_gives_wrong_pages(coded):
    _, data = coded
    whole = iqconv.decode(data, dtype="complex64")
    blocks = iqconv.blocks(io.BytesIO(data), pages=2, dtype="complex64")
    got, refused, lock = [], [], threading.Lock()

    def take():
        while True:
            try:
                block = next(blocks)
            except StopIteration:
                return
            except ValueError as error:
                with lock:
                    refused.append(str(error))
                continue
            with lock:
                got.append((block.start_page, block.iq.copy(), block.marker.copy()))

    threads = [threading.Thread(target=take) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    starts = sorted(start for start, _, _ in got)
    # Every page once, each block the pages its start_page names.
    assert starts == list(range(0, 300, 2))
    for start, iq, marker in got:
        pairs = slice(start * 1024, (start + 2) * 1024)
        assert np.array_equal(iq, whole.iq[pairs]) and np.array_equal(marker, whole.marker[pairs]), start
    assert all("already executing" in text for text in refused)


class FailingOnce(io.RawIOBase):
    """A stream whose readinto fails once after fail_at bytes."""

    def __init__(self, data, fail_at):
        self.data, self.at, self.fail_at, self.failed = data, 0, fail_at, False

    def readable(self):
        return True

    def readinto(self, buffer):
        if not self.failed and self.at + len(buffer) > self.fail_at:
            # The part up to the failure arrives first, as a short read.
            if self.at < self.fail_at:
                n = self.fail_at - self.at
                buffer[:n] = self.data[self.at:self.fail_at]
                self.at = self.fail_at
                return n
            self.failed = True
            raise OSError(errno.EIO, "the device went away")
        n = min(len(buffer), len(self.data) - self.at)
        buffer[:n] = self.data[self.at:self.at + n]
        self.at += n
        return n


def test_a_stream_that_fails_midway_ends_its_iterator(coded):
    _, data = coded
    blocks = iqconv.blocks(FailingOnce(data, 13288), pages=2)
    first = next(blocks)
    assert first.start_page == 0
    with pytest.raises(OSError, match="went away"):
        next(blocks)
    # The stream's place is no longer a page's: nothing more comes of it.
    with pytest.raises(StopIteration):
        next(blocks)


def test_a_file_that_reports_no_size_but_has_content_is_refused():
    with pytest.raises(OSError) as refused:
        iqconv.read("/proc/self/status")
    assert refused.value.errno == errno.ESPIPE and "iqconv.blocks" in str(refused.value)
    assert refused.value.filename == "/proc/self/status"


def test_an_open_file_is_read_through_its_descriptor_and_left_as_it_was(coded):
    path, _ = coded
    with open(path, "rb") as f:
        f.seek(1234)
        capture = iqconv.read(f, start_page=3, pages=5)
        assert f.tell() == 1234 and not f.closed
        assert os.get_blocking(f.fileno())
    assert_same_capture(capture, iqconv.read(path, start_page=3, pages=5))
    with open(path, "rb") as f:
        assert iqconv.timing(f).numbered == iqconv.timing(path).numbered > 0


def test_a_capture_pickles_with_its_arrays_and_counts(coded):
    path, _ = coded
    for dtype in ("int16", "complex64"):
        capture = iqconv.read(path, start_page=7, pages=9, dtype=dtype)
        assert_same_capture(pickle.loads(pickle.dumps(capture)), capture)


def test_messages_name_the_limit_they_hold():
    with pytest.raises(ValueError, match=r"pages must be from 1 to 2251799813685247, not 2251799813685248"):
        iqconv.blocks(io.BytesIO(b""), pages=2 ** 51)


@pytest.mark.parametrize("dtype", ["int16", "complex64"])
def test_without_flags_the_samples_and_counts_stay_and_no_flag_array_is_made(coded, dtype):
    path, data = coded
    made = {
        "read": lambda flags: iqconv.read(path, start_page=5, pages=40, dtype=dtype, flags=flags),
        "decode": lambda flags: iqconv.decode(data, start_page=5, pages=40, dtype=dtype, flags=flags),
        # 40 pages from page 5: blocks of 8 are whole, of 7 leave a short last one.
        "blocks": lambda flags: list(iqconv.blocks(io.BytesIO(data[5 * PAGE:45 * PAGE]), pages=8, dtype=dtype,
                                                   flags=flags)),
        "short blocks": lambda flags: list(iqconv.blocks(io.BytesIO(data[5 * PAGE:45 * PAGE]), pages=7,
                                                         dtype=dtype, flags=flags)),
    }
    for name, make in made.items():
        with_flags, without = make(True), make(False)
        for a, b in zip(with_flags if isinstance(with_flags, list) else [with_flags],
                        without if isinstance(without, list) else [without]):
            assert b.invalid is None and b.marker is None, name
            assert np.array_equal(a.iq, b.iq), name
            assert (a.start_page, a.pages, a.marker_samples, a.invalid_samples) == \
                (b.start_page, b.pages, b.marker_samples, b.invalid_samples), name
            assert a.marker_samples > 0 and a.invalid_samples > 0
            assert pickle.loads(pickle.dumps(b)).marker is None
    with pytest.raises(TypeError, match="flags must be True or False"):
        iqconv.read(path, flags=1)


def interrupted_call(call, path, after):
    """Runs call(path) with a SIGINT sent after `after` seconds; returns
    whether it raised KeyboardInterrupt, and how long it took. A signal
    that comes after the call has returned is swallowed."""
    import signal
    import time

    timer = threading.Timer(after, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        call(path)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    took = time.monotonic() - start
    try:
        timer.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        pass
    return interrupted, took


@pytest.mark.parametrize("call", [lambda path: iqconv.read(path, threads=1, flags=False),
                                  lambda path: iqconv.timing(path, threads=1)], ids=["read", "timing"])
def test_ctrl_c_stops_a_long_call_between_chunks(tmp_path, call):
    import time

    # A sparse file reads fast and decodes as long as any other.
    path = tmp_path / "long.raw"
    with open(path, "wb") as f:
        f.truncate(512 << 20)
    # The quicker of two whole calls, so that one slowed by a loaded machine
    # does not set the signal too late.
    whole = float("inf")
    for _ in range(2):
        start = time.monotonic()
        call(path)
        whole = min(whole, time.monotonic() - start)
    interrupted, took = interrupted_call(call, path, whole / 10)
    # A call that ended well before a whole one's time ran faster than
    # measured, and ended before the signal came: nothing to judge.
    if not interrupted and took < whole / 2:
        pytest.skip("the machine sped up: the call ended before the signal (%.3f s of %.3f)" % (took, whole))
    assert interrupted, (whole, took)
    assert took < whole * 0.9, (whole, took)


def expected_counts(data, first_pair, end_pair, keys):
    """The -v counts of pairs first_pair to end_pair, from the coded words
    with numpy: a marker is bit 15 at pps_polarity, an invalid word one with
    the wrong select bit or FLAG code."""
    words = np.frombuffer(data, dtype="<u2")[:len(data) // PAGE * 2048].reshape(-1, 2)[first_pair:end_pair]
    q_first = keys.get("iq_polarity", 0)
    i_words, q_words = (words[:, 1], words[:, 0]) if q_first else (words[:, 0], words[:, 1])
    pps = keys.get("pps_polarity", 1)
    markers = int(((i_words >> 15) == pps).sum() + ((q_words >> 15) == pps).sum())
    flag = lambda w: ((w >> 13) & 3 & keys.get("flag_mask", 3)) != keys.get("flag_value", 3)
    invalid = int((((i_words >> 12) & 1) == 1).__or__(flag(i_words)).sum() +
                  (((q_words >> 12) & 1) == 0).__or__(flag(q_words)).sum())
    return markers, invalid


@pytest.mark.parametrize("start_pair, pairs", [(0, 1), (1023, 2), (5000, 100000), (2047, None), (306000, 5),
                                               (300 * 1024, 3), (10 ** 30, 1)])
@pytest.mark.parametrize("keys", [{}, {"iq_polarity": 1, "dtype": "complex64"}, {"flags": False}],
                         ids=["int16", "q_first_complex64", "no_flags"])
def test_a_read_by_pairs_gives_those_pairs_and_their_counts(coded, start_pair, pairs, keys):
    path, data = coded
    whole = iqconv.read(path, **keys)
    end = len(whole.iq) if pairs is None else min(len(whole.iq), start_pair + pairs)
    first = min(start_pair, len(whole.iq))
    end = max(first, end)
    got = iqconv.read(path, start_pair=start_pair, pairs=pairs, **keys)
    assert np.array_equal(got.iq, whole.iq[first:end])
    if keys.get("flags", True):
        assert np.array_equal(got.marker, whole.marker[first:end])
        assert np.array_equal(got.invalid, whole.invalid[first:end])
    else:
        assert got.marker is None and got.invalid is None
    decode_keys = {k: v for k, v in keys.items() if k in ("iq_polarity", "pps_polarity", "flag_value", "flag_mask")}
    assert (got.marker_samples, got.invalid_samples) == expected_counts(data, first, end, decode_keys)
    assert (got.start_pair, got.pairs, got.total_samples) == (start_pair, end - first, 2 * (end - first))
    assert_same_capture(pickle.loads(pickle.dumps(got)), got)


def test_pages_and_pairs_together_are_refused(coded):
    path, _ = coded
    for arguments in ({"start_page": 0, "pairs": 5}, {"pages": 1, "start_pair": 5}):
        with pytest.raises(TypeError, match="not both"):
            iqconv.read(path, **arguments)
    with pytest.raises(ValueError, match="start_pair must be 0 or more"):
        iqconv.read(path, start_pair=-1)
    with pytest.raises(TypeError, match="pairs must be an integer"):
        iqconv.read(path, pairs=2.5)


def test_blocks_reads_an_object_that_has_only_a_descriptor(coded):
    import socket

    path, data = coded
    left, right = socket.socketpair()
    writer = threading.Thread(target=lambda: (right.sendall(data[:40 * PAGE]), right.close()))
    writer.start()
    got = list(iqconv.blocks(left, pages=16))
    writer.join()
    assert [b.start_page for b in got] == [0, 16, 32] and [b.pages for b in got] == [16, 16, 8]
    whole = iqconv.read(path, pages=40)
    assert np.array_equal(np.concatenate([b.iq for b in got]), whole.iq)
    assert left.fileno() >= 0
    left.close()
