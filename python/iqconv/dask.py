"""Dask arrays over a raw capture, chunked by page ranges.

Each chunk is read by :func:`iqconv.read` on whichever worker runs it, so a
cluster reads its captures in parallel from storage that all its workers
see. Dask is imported here only; ``import iqconv`` works without it.
"""

import os

import numpy as np

import dask
import dask.array as da

from . import read as _read

__all__ = ["from_capture"]

_PAGE_BYTES = 4096
_PAGE_PAIRS = 1024


def _read_chunk(path, start_page, pages, dtype, keys):
    """Read one chunk and return its three arrays, which pickle where the
    capture object would not."""
    capture = _read(path, start_page=start_page, pages=pages, dtype=dtype, threads=1, **keys)
    return capture.iq, capture.invalid, capture.marker


def _item(arrays, k):
    """Return the k-th of a chunk's arrays."""
    return arrays[k]


def from_capture(path, pages_per_chunk=16384, start_page=0, pages=None, dtype="int16",
                 iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3):
    """Return dask arrays of a capture's samples and flags, chunked by pages.

    Parameters
    ----------
    path : str or os.PathLike
        The raw capture, on storage that every worker can read.
    pages_per_chunk : int, optional
        Pages of 1,024 pairs in each chunk (the last may be shorter). The
        default, 16,384 pages, makes 64 MiB int16 chunks.
    start_page, pages : int, optional
        The pages to take, as for :func:`iqconv.read`; ``pages=None`` takes
        every complete page from ``start_page`` to the end of the file as it
        is now.
    dtype : {"int16", "complex64"}, optional
        As for :func:`iqconv.read`.
    iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
        The decoding keys, as for :func:`iqconv.read`.

    Returns
    -------
    iq : dask.array.Array
        int16 of shape (N, 2), or complex64 of shape (N,), N = 1,024 × pages.
    invalid, marker : dask.array.Array
        bool of shape (N,), per pair.

    Raises
    ------
    ValueError
        For a ``pages_per_chunk`` below 1, a negative ``start_page`` or
        ``pages``, or a bad key or dtype (checked on the first chunk's read
        only when it is computed).
    OSError
        When the file cannot be found or read (its size is read here).

    Examples
    --------
    >>> from distributed import Client
    >>> client = Client()                                   # doctest: +SKIP
    >>> iq, invalid, marker = iqconv.dask.from_capture("capture.raw", dtype="complex64")
    >>> power = (abs(iq) ** 2).mean().compute()             # doctest: +SKIP
    >>> markers = int(marker.sum().compute())               # doctest: +SKIP
    """
    if isinstance(pages_per_chunk, bool) or not isinstance(pages_per_chunk, int):
        raise TypeError("pages_per_chunk must be an integer")
    if pages_per_chunk < 1:
        raise ValueError("pages_per_chunk must be at least 1")
    for name, value in (("start_page", start_page), ("pages", pages)):
        if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
            raise TypeError(f"{name} must be an integer")
        if value is not None and value < 0:
            raise ValueError(f"{name} must not be negative")
    np_dtype = np.dtype(dtype)
    if np_dtype not in (np.dtype(np.int16), np.dtype(np.complex64)):
        raise ValueError(f"dtype must be int16 or complex64, not {dtype!r}")
    keys = dict(iq_polarity=iq_polarity, pps_polarity=pps_polarity, flag_value=flag_value,
                flag_mask=flag_mask)
    available = max(os.stat(path).st_size // _PAGE_BYTES - start_page, 0)
    total = available if pages is None else min(pages, available)
    path = os.fspath(path)

    parts = ([], [], [])
    for first in range(start_page, start_page + total, pages_per_chunk):
        count = min(pages_per_chunk, start_page + total - first)
        pairs = count * _PAGE_PAIRS
        arrays = dask.delayed(_read_chunk, pure=True)(path, first, count, np_dtype.name, keys)
        iq_shape = (pairs, 2) if np_dtype == np.int16 else (pairs,)
        parts[0].append(da.from_delayed(dask.delayed(_item)(arrays, 0), iq_shape, np_dtype))
        parts[1].append(da.from_delayed(dask.delayed(_item)(arrays, 1), (pairs,), np.bool_))
        parts[2].append(da.from_delayed(dask.delayed(_item)(arrays, 2), (pairs,), np.bool_))
    if total == 0:
        empty_iq = (0, 2) if np_dtype == np.int16 else (0,)
        return (da.zeros(empty_iq, dtype=np_dtype), da.zeros((0,), dtype=bool),
                da.zeros((0,), dtype=bool))
    return tuple(da.concatenate(p, axis=0) for p in parts)
