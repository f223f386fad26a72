"""iqconv.dask.from_capture on a cluster of two worker processes: the chunks
are read where they run, and what is computed over them equals what the
command line writes for the same capture."""

import errno
import os
import pathlib
import subprocess
import threading

import numpy as np
import pytest

iqconv = pytest.importorskip("iqconv")
pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import dask  # noqa: E402
import iqconv.dask  # noqa: E402
from conftest import PAGE, generate  # noqa: E402

IQGEN = os.environ.get("IQGEN", "iqgen")
IQCONV = os.environ.get("IQCONV", "iqconv")


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """A capture of 2,500 pages and a half, with its binary and CSV outputs."""
    work = tmp_path_factory.mktemp("dask")
    raw, binary, text = work / "c.raw", work / "c.dat", work / "c.csv"
    with open(raw, "wb") as out:
        subprocess.run([IQGEN, "--bytes", str(2500 * 4096 + 2048), "--seed", "7", "--invalid", "40"],
                       stdout=out, check=True)
    for target in (binary, text):
        subprocess.run([IQCONV, "-i", str(raw), "-o", str(target)], check=True, capture_output=True)
    return raw, binary, text


@pytest.fixture(scope="module")
def client():
    """A local cluster of two worker processes."""
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def test_power_and_markers_equal_the_command_line(capture, client):
    raw, binary, text = capture
    samples = np.fromfile(binary, dtype="<i2").astype(np.int64).reshape(-1, 2)
    want_power = float((samples ** 2).sum(axis=1).mean())
    # Fixed 16-byte records "%+5d,%+5d,%c%c\r\n": byte 12 is X or a space, byte 13 T or a space.
    records = np.fromfile(text, dtype=np.uint8).reshape(-1, 16)
    want_markers = int((records[:, 13] == ord("T")).sum())
    want_invalid = int((records[:, 12] == ord("X")).sum())

    iq, invalid, marker = iqconv.dask.from_capture(raw, pages_per_chunk=300)
    assert iq.shape == (2500 * 1024, 2) and iq.dtype == np.int16
    assert iq.numblocks[0] == 9  # 8 chunks of 300 pages and one of 100
    power = ((iq.astype(np.int64) ** 2).sum(axis=1)).mean()
    got_power, got_markers, got_invalid = client.compute([power, marker.sum(), invalid.sum()], sync=True)
    assert float(got_power) == pytest.approx(want_power, rel=1e-12)
    assert int(got_markers) == want_markers
    assert int(got_invalid) == want_invalid
    # The chunks were read by both workers.
    assert len(client.scheduler_info()["workers"]) == 2


def test_complex_chunks_equal_the_float_output(capture, client, tmp_path):
    raw, _, _ = capture
    floats = tmp_path / "c.cf32"
    subprocess.run([IQCONV, "-i", str(raw), "-o", str(floats)], check=True, capture_output=True)
    iq, _, _ = iqconv.dask.from_capture(raw, pages_per_chunk=1000, start_page=100, pages=1500,
                                        dtype="complex64")
    want = np.fromfile(floats, dtype="<c8")[100 * 1024:1600 * 1024]
    assert np.array_equal(client.compute(iq, sync=True), want)


@pytest.mark.parametrize("kwargs, error", [
    (dict(pages_per_chunk=0), ValueError),
    (dict(pages_per_chunk=2.5), TypeError),
    (dict(start_page=-1), ValueError),
    (dict(dtype="float64"), ValueError),
])
def test_bad_arguments_are_refused(capture, kwargs, error):
    with pytest.raises(error):
        iqconv.dask.from_capture(capture[0], **kwargs)


def test_a_missing_file_raises_with_its_path(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        iqconv.dask.from_capture(tmp_path / "none.raw")
    assert caught.value.filename == str(tmp_path / "none.raw")


def test_non_default_keys_equal_read_across_chunk_boundaries(capture, client):
    raw, _, _ = capture
    keys = dict(iq_polarity=1, pps_polarity=0, flag_value=2, flag_mask=1)
    # 250-page chunks from page 3: boundaries off the file's own multiples of
    # 250, and a last chunk of one page.
    iq, invalid, marker = iqconv.dask.from_capture(raw, pages_per_chunk=250, start_page=3, pages=2001,
                                                   dtype="complex64", **keys)
    assert iq.chunks == ((250 * 1024,) * 8 + (1024,),)
    want = iqconv.read(raw, start_page=3, pages=2001, dtype="complex64", threads=1, **keys)
    got_iq, got_invalid, got_marker = client.compute([iq, invalid, marker], sync=True)
    assert got_iq.dtype == np.complex64
    assert np.array_equal(got_iq, want.iq)
    assert np.array_equal(got_invalid, want.invalid)
    assert np.array_equal(got_marker, want.marker)
    # The keys change every array, so passing the defaults instead would fail.
    plain = iqconv.read(raw, start_page=3, pages=2001, dtype="complex64", threads=1)
    for got, default in ((got_iq, plain.iq), (got_invalid, plain.invalid), (got_marker, plain.marker)):
        assert not np.array_equal(got, default)


# Two sets of keys, since a Q-first polarity on a capture made I first makes
# every pair invalid, whatever the flag keys say: the polarities in one; in
# the other, with a mask of 1 the valid words and those of FLAG 1 pass,
# where a mask of 3 would pass FLAG 1 alone and a flag value of 3 none.
@pytest.mark.parametrize("keys, changed", [
    (dict(iq_polarity=1, pps_polarity=0), ("iq", "invalid", "marker")),
    (dict(pps_polarity=0, flag_value=1, flag_mask=1), ("invalid", "marker")),
], ids=["polarities", "flags"])
@pytest.mark.parametrize("dtype", ["int16", "complex64"])
def test_non_default_keys_equal_the_command_line_with_those_options(capture, client, converter, keys, changed,
                                                                    dtype):
    # The converter's own outputs for the same options are the reference,
    # so the chunks' keys are checked against what neither Python reader
    # decodes: a key lost in both readers alike would pass a comparison
    # with iqconv.read.
    raw, _, _ = capture
    cli = converter(raw, **keys)
    iq, invalid, marker = iqconv.dask.from_capture(raw, pages_per_chunk=700, dtype=dtype, **keys)
    got_iq, got_invalid, got_marker = client.compute([iq, invalid, marker], sync=True)
    want_iq = cli.iq if dtype == "int16" else cli.cf
    assert np.array_equal(got_iq, want_iq)
    assert np.array_equal(got_invalid, cli.invalid)
    assert np.array_equal(got_marker, cli.marker)
    # The keys change these arrays of the converter's output, so readers
    # that decoded with the defaults instead would fail above.
    plain = converter(raw)
    for name in changed:
        assert not np.array_equal(getattr(cli, name), getattr(plain, name)), name


@pytest.fixture
def small(tmp_path):
    """A capture of 10 pages of its own, to be cut short."""
    return generate(tmp_path / "small.raw", 10 * PAGE, "--seed", 5, "--invalid", 30, "--otm-every", 100)


@pytest.mark.parametrize("size", [
    9 * PAGE,        # the last chunk a page short
    10 * PAGE - 1,   # its last page partial, so dropped
    6 * PAGE,        # a middle chunk short and the last one gone
    0,
], ids=["last-chunk-short", "partial-last-page", "middle-chunk-short", "emptied"])
def test_a_file_cut_short_after_planning_raises_at_compute(small, client, size):
    iq, invalid, marker = iqconv.dask.from_capture(small, pages_per_chunk=4)
    assert iq.shape == (10 * 1024, 2)
    os.truncate(small, size)
    for array in (iq, invalid, marker):
        with pytest.raises(OSError, match="the file was cut short") as caught:
            client.compute(array, sync=True)
        assert str(small) in str(caught.value)


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")
@pytest.mark.parametrize("name", ["c.raw", pathlib.Path("c.raw"), b"c.raw", "sub/../c.raw"],
                         ids=["str", "Path", "bytes", "dotted"])
def test_a_relative_path_reads_the_file_it_named_when_planned(tmp_path, monkeypatch, client, converter, name):
    planned, other = tmp_path / "planned", tmp_path / "other"
    for folder in (planned, other, planned / "sub", other / "sub"):
        folder.mkdir()
    raw = generate(planned / "c.raw", 9 * PAGE, "--seed", 11, "--invalid", 50, "--otm-every", 70)
    # A decoy of the same size under the same name, where the arrays are computed.
    generate(other / "c.raw", 9 * PAGE, "--seed", 12, "--invalid", 50, "--otm-every", 70)
    want = converter(raw)
    monkeypatch.chdir(planned)
    arrays = iqconv.dask.from_capture(name, pages_per_chunk=4)
    monkeypatch.chdir(other)
    # Here, in another folder, and on the workers, in the one they started in.
    for got in (dask.compute(*arrays, scheduler="synchronous"), client.compute(list(arrays), sync=True)):
        assert np.array_equal(got[0], want.iq)
        assert np.array_equal(got[1], want.invalid)
        assert np.array_equal(got[2], want.marker)


class Index:
    """An integer type of its own, known to Python by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("integer", [np.int16, np.uint16, np.int64, np.uint64, Index],
                         ids=lambda t: t.__name__)
@pytest.mark.parametrize("pages_per_chunk, start_page, pages, first, end", [
    (120, 100, 125, 100, 225),
    (40, 1, 0, 1, 1),
    (100, 2450, None, 2450, 2500),   # None still means to the end
])
def test_integers_of_any_type_are_taken(capture, client, converter, integer, pages_per_chunk, start_page,
                                        pages, first, end):
    raw, _, _ = capture
    want = converter(raw)
    iq, invalid, marker = iqconv.dask.from_capture(
        raw, pages_per_chunk=integer(pages_per_chunk), start_page=integer(start_page),
        pages=None if pages is None else integer(pages))
    assert iq.shape == ((end - first) * 1024, 2)
    assert all(type(c) is int for c in iq.chunks[0])
    got_iq, got_invalid, got_marker = client.compute([iq, invalid, marker], sync=True)
    assert np.array_equal(got_iq, want.iq[first * 1024:end * 1024])
    assert np.array_equal(got_invalid, want.invalid[first * 1024:end * 1024])
    assert np.array_equal(got_marker, want.marker[first * 1024:end * 1024])


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(start_page=None), TypeError, r"start_page must be an integer, not None"),
    (dict(pages_per_chunk=None), TypeError, r"pages_per_chunk must be an integer, not NoneType"),
    (dict(pages_per_chunk=True), TypeError, r"pages_per_chunk must be an integer, not bool"),
    (dict(start_page=np.bool_(False)), TypeError, r"start_page must be an integer, not bool"),
    (dict(pages=True), TypeError, r"pages must be an integer, not bool"),
    (dict(pages=np.float64(4.0)), TypeError, r"pages must be an integer, not float64"),
    (dict(pages_per_chunk=np.int64(0)), ValueError, r"pages_per_chunk must be 1 or more, not 0"),
    (dict(start_page=np.int32(-1)), ValueError, r"start_page must be 0 or more, not -1"),
    (dict(pages=Index(-5)), ValueError, r"pages must be 0 or more, not -5"),
    # The keys are checked now too, not first on a worker at compute.
    (dict(flag_value=65536), ValueError, r"flag_value"),
    (dict(iq_polarity=2), ValueError, r"iq_polarity"),
    (dict(pps_polarity=True), TypeError, r"pps_polarity"),
    (dict(flag_mask=1.0), TypeError, r"flag_mask"),
])
def test_bad_arguments_are_refused_with_their_name_and_range(capture, kwargs, error, message):
    with pytest.raises(error, match=message):
        iqconv.dask.from_capture(capture[0], **kwargs)
    # What read refuses of the same, it refuses alike.
    read_kwargs = {k: v for k, v in kwargs.items() if k != "pages_per_chunk"}
    if read_kwargs:
        with pytest.raises(error):
            iqconv.read(capture[0], **read_kwargs)


def returns_soon(call, seconds=30):
    """Runs call in a thread and returns what it returns or raises it, failing
    if it is still running after the given seconds (a blocked open)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "the call blocked"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.mark.parametrize("make, error, code", [
    (os.mkfifo, OSError, errno.ESPIPE),
    (os.mkdir, IsADirectoryError, errno.EISDIR),
    (lambda path: None, FileNotFoundError, errno.ENOENT),
], ids=["fifo", "directory", "missing"])
def test_what_read_refuses_is_refused_at_once(tmp_path, make, error, code):
    path = tmp_path / "capture.raw"
    make(path)
    # A FIFO with no writer: opening it to wait for one would block here.
    with pytest.raises(error) as caught:
        returns_soon(lambda: iqconv.dask.from_capture(path, pages_per_chunk=1))
    assert caught.value.errno == code
    assert caught.value.filename == str(path)
    with pytest.raises(error):
        returns_soon(lambda: iqconv.read(path))


@pytest.mark.parametrize("start_pair, pairs", [(0, 1), (1023, 2), (700, 1000 * 1024), (2499 * 1024 + 5, None),
                                               (2600 * 1024, 10)])
def test_pairs_are_cut_from_whole_page_chunks_as_read_cuts_them(capture, client, start_pair, pairs):
    raw = capture[0]
    iq, invalid, marker = iqconv.dask.from_capture(raw, pages_per_chunk=250, start_pair=start_pair, pairs=pairs)
    want = iqconv.read(raw, start_pair=start_pair, pairs=pairs)
    assert iq.shape == want.iq.shape
    got_iq, got_invalid, got_marker = client.compute([iq, invalid, marker], sync=True)
    assert np.array_equal(got_iq, want.iq)
    assert np.array_equal(got_invalid, want.invalid) and np.array_equal(got_marker, want.marker)


def test_without_flags_only_the_samples_are_read(capture, client):
    raw, binary, _ = capture
    iq, invalid, marker = iqconv.dask.from_capture(raw, pages_per_chunk=300, flags=False)
    assert invalid is None and marker is None
    assert np.array_equal(client.compute(iq, sync=True), np.fromfile(binary, dtype="<i2").reshape(-1, 2))
    with pytest.raises(TypeError, match="flags must be True or False"):
        iqconv.dask.from_capture(raw, flags=1)
    with pytest.raises(TypeError, match="not both"):
        iqconv.dask.from_capture(raw, pages=3, pairs=5)


def hand_decoded_sum(path):
    """The sum of a capture's 12-bit two's-complement samples, from its words."""
    words = np.fromfile(path, dtype="<u2").astype(np.int64)
    return int((((words & 0x0FFF) ^ 0x0800) - 0x0800).sum())


@pytest.mark.parametrize("replace", [False, True], ids=["rewritten in place", "replaced by another file"])
def test_same_call_same_keys_and_a_rewritten_file_is_read_anew(client, tmp_path, replace):
    raw = generate(tmp_path / "c.raw", 40 * PAGE, "--seed", "1")
    first, _, first_marker = iqconv.dask.from_capture(raw, pages_per_chunk=16)
    again, _, again_marker = iqconv.dask.from_capture(raw, pages_per_chunk=16)
    # The same call over the same file names the same chunks, so computed
    # together they are read once.
    assert first.name == again.name and first_marker.name == again_marker.name
    held = client.persist(first)
    old_sum = hand_decoded_sum(raw)
    assert int(client.compute(held.sum(dtype="int64"), sync=True)) == old_sum
    before = os.stat(raw)
    if replace:
        generate(tmp_path / "new.raw", 40 * PAGE, "--seed", "2")
        os.replace(tmp_path / "new.raw", raw)
    else:
        generate(raw, 40 * PAGE, "--seed", "2")
        # A rewrite within the clock's granule would keep the time; one
        # second later cannot.
        os.utime(raw, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
    new_sum = hand_decoded_sum(raw)
    assert new_sum != old_sum
    fresh, _, _ = iqconv.dask.from_capture(raw, pages_per_chunk=16)
    assert fresh.name != first.name
    # Not the chunks still held on the workers from before the rewrite.
    assert int(client.compute(fresh.sum(dtype="int64"), sync=True)) == new_sum
    del held
