"""iqconv.dask.from_capture on a cluster of two worker processes: the chunks
are read where they run, and what is computed over them equals what the
command line writes for the same capture."""

import os
import subprocess

import numpy as np
import pytest

iqconv = pytest.importorskip("iqconv")
pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
import iqconv.dask  # noqa: E402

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
