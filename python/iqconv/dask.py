"""Dask arrays over a raw capture, chunked by page ranges.

Each chunk is read by :func:`iqconv.read` on whichever worker runs it, so a
cluster reads its captures in parallel from storage that all its workers
see. Dask is imported here only; ``import iqconv`` works without it.
"""

import functools
import operator
import os

import numpy as np

import dask.array as da
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import read as _read

__all__ = ["from_capture"]

_PAGE_BYTES = 4096
_PAGE_PAIRS = 1024


def _read_chunk(path, start_page, pages, dtype, keys, flags=True):
    """Read one chunk and return its three arrays, the flags None without
    them."""
    capture = _read(path, start_page=start_page, pages=pages, dtype=dtype, threads=1, flags=flags, **keys)
    # The chunks' shapes were fixed from the file's size when the graph was
    # made; a file cut short since then reads fewer pages, which must not
    # pass as the whole chunk.
    if capture.pages != pages:
        raise OSError(f"the file was cut short after its chunks were planned: {path!r} holds "
                      f"{capture.pages} of the {pages} pages from page {start_page}")
    return capture.iq, capture.invalid, capture.marker


def _count_argument(value, name, low):
    """Return an integer argument of low or more, taken as iqconv.read takes
    its page numbers: any integer type, but neither True nor False."""
    if value is None and name == "start_page":
        raise TypeError("start_page must be an integer, not None (pages=None reads to the end)")
    # A flag passed where a number belongs is more likely a slip than a
    # choice, so bools are refused although Python counts them as integers.
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if number < low:
        raise ValueError(f"{name} must be {low} or more, not {number!r}")
    return number


def _file_pages(path):
    """Return the whole pages the capture at path holds now.

    The file is opened without blocking, as iqconv.read opens it, so that a
    FIFO is refused rather than waited on; seeking to the end measures a
    block device too, whose st_size is 0.
    """
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        return os.lseek(fd, 0, os.SEEK_END) // _PAGE_BYTES
    finally:
        os.close(fd)


def from_capture(path, pages_per_chunk=16384, start_page=0, pages=None, dtype="int16",
                 iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, *, start_pair=None, pairs=None,
                 flags=True):
    """Return dask arrays of a capture's samples and flags, chunked by pages.

    The arguments are checked, and the file opened and measured, when this
    is called; the pages are read when the arrays are computed.

    The three arrays share their reads, so computing any of them together
    reads each chunk once. The chunks are named from the arguments and the
    file as it is now (its inode and modification time): the same call over
    the same file gives the same names, and one over a file rewritten since
    gives new names, not chunks that a cluster still holds.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The raw capture, a regular file or a block device, on storage that
        every worker can read. A relative path is made absolute here, from
        this process's working directory, so workers that run elsewhere
        read the same file.
    pages_per_chunk : int, optional
        Pages of 1,024 pairs in each chunk (the last may be shorter), 1 or
        more. The default, 16,384 pages, makes 64 MiB int16 chunks.
    start_page : int, optional
        The first page to take, 0 or more, as for :func:`iqconv.read`; a
        page past the end gives empty arrays. None is refused.
    pages : int or None, optional
        How many pages to take, 0 or more; ``None``, or more than there are,
        takes every complete page from ``start_page`` to the end of the file
        as it is now.
    dtype : {"int16", "complex64"}, optional
        As for :func:`iqconv.read`.
    iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
        The decoding keys, as for :func:`iqconv.read`.
    start_pair, pairs : int or None, optional
        Any pairs instead of pages, by keyword, as for :func:`iqconv.read`;
        the chunks stay whole pages within, and the arrays are cut to the
        pairs. Given with a ``start_page`` other than 0 or with ``pages``
        they raise TypeError.
    flags : bool, optional
        False gives None for ``invalid`` and ``marker``, and reads no flags.

    Integers of any type that :func:`operator.index` takes, NumPy's among
    them, are taken for ``pages_per_chunk``, ``start_page`` and ``pages``;
    True and False are not.

    Returns
    -------
    iq : dask.array.Array
        int16 of shape (N, 2), or complex64 of shape (N,), N = 1,024 × pages.
    invalid, marker : dask.array.Array or None
        bool of shape (N,), per pair; None with ``flags=False``.

    Raises
    ------
    TypeError
        When ``pages_per_chunk``, ``start_page``, ``pages`` or a key is not
        an integer (``start_page=None`` included); the message names it.
    ValueError
        For a ``pages_per_chunk`` below 1, a negative ``start_page`` or
        ``pages``, a key out of its range or a dtype other than int16 or
        complex64; the message names it and its range.
    OSError
        Here, when the file cannot be opened or read at any offset, as
        :func:`iqconv.read` raises it: FileNotFoundError, IsADirectoryError,
        PermissionError, and OSError (ESPIPE) for a FIFO or other stream,
        with ``filename`` set. At compute, when a chunk cannot be read, or
        when the file was cut short since this call so that a chunk has
        fewer pages than it was planned with ("the file was cut short ...",
        naming the path).

    Examples
    --------
    >>> from distributed import Client
    >>> client = Client()                                   # doctest: +SKIP
    >>> iq, invalid, marker = iqconv.dask.from_capture("capture.raw", dtype="complex64")
    >>> power = (abs(iq) ** 2).mean().compute()             # doctest: +SKIP
    >>> markers = int(marker.sum().compute())               # doctest: +SKIP
    """
    pages_per_chunk = _count_argument(pages_per_chunk, "pages_per_chunk", 1)
    start_page = _count_argument(start_page, "start_page", 0)
    if pages is not None:
        pages = _count_argument(pages, "pages", 0)
    by_pairs = start_pair is not None or pairs is not None
    if by_pairs and (start_page != 0 or pages is not None):
        raise TypeError("give start_page and pages, or start_pair and pairs, not both")
    if by_pairs:
        start_pair = 0 if start_pair is None else _count_argument(start_pair, "start_pair", 0)
        if pairs is not None:
            pairs = _count_argument(pairs, "pairs", 0)
    if not isinstance(flags, (bool, np.bool_)):
        raise TypeError(f"flags must be True or False, not {type(flags).__name__}")
    flags = bool(flags)
    np_dtype = np.dtype(dtype)
    if np_dtype not in (np.dtype(np.int16), np.dtype(np.complex64)):
        raise ValueError(f"dtype must be int16 or complex64, not {dtype!r}")
    keys = dict(iq_polarity=iq_polarity, pps_polarity=pps_polarity, flag_value=flag_value,
                flag_mask=flag_mask)
    # Workers may run in another working directory than this process.
    path = os.path.abspath(os.fspath(path))
    # Reading no pages checks the keys and opens the file as every chunk
    # will, so what a chunk's read would refuse is refused now, not at
    # compute: a FIFO, a directory, a missing file, a key out of range.
    _read(path, start_page=start_page, pages=0, dtype=np_dtype.name, threads=1, flags=flags, **keys)
    file_pages = _file_pages(path)
    cut = None
    if by_pairs:
        # The pages that hold the pairs, and where the pairs lie in them.
        end_pair = file_pages * _PAGE_PAIRS if pairs is None else min(start_pair + pairs, file_pages * _PAGE_PAIRS)
        start_page = min(start_pair // _PAGE_PAIRS, file_pages)
        end_pair = max(end_pair, min(start_pair, file_pages * _PAGE_PAIRS))
        pages = -(-end_pair // _PAGE_PAIRS) - start_page
        offset = min(start_pair, file_pages * _PAGE_PAIRS) - start_page * _PAGE_PAIRS
        cut = slice(offset, end_pair - start_page * _PAGE_PAIRS)
    available = max(file_pages - start_page, 0)
    total = available if pages is None else min(pages, available)

    if total == 0:
        empty_iq = (0, 2) if np_dtype == np.int16 else (0,)
        empty_flag = da.zeros((0,), dtype=bool) if flags else None
        return da.zeros(empty_iq, dtype=np_dtype), empty_flag, empty_flag
    # One task reads each chunk and one takes each of its arrays, in a graph
    # of a layer each: a delayed call per chunk made three layers a chunk,
    # which dask then spent time merging and optimising, and a compute sent.
    # The names depend on what is read and on the file as it is now, so the
    # same call gives the same keys and a rewritten file new ones.
    status = os.stat(path)
    token = tokenize(path, status.st_ino, status.st_mtime_ns, file_pages, start_page, total, pages_per_chunk,
                     np_dtype.name, sorted(keys.items()), flags)
    reader = functools.partial(_read_chunk, path, dtype=np_dtype.name, keys=keys, flags=flags)
    read_name = "iqconv-read-" + token
    firsts = range(start_page, start_page + total, pages_per_chunk)
    counts = tuple(min(pages_per_chunk, start_page + total - first) for first in firsts)
    reads = {(read_name, i): (reader, first, count) for i, (first, count) in enumerate(zip(firsts, counts))}
    rows = tuple(count * _PAGE_PAIRS for count in counts)
    iq_chunks = (rows, (2,)) if np_dtype == np.int16 else (rows,)
    outputs = [("iqconv-iq-", iq_chunks, np_dtype)]
    if flags:
        outputs += [("iqconv-invalid-", (rows,), np.bool_), ("iqconv-marker-", (rows,), np.bool_)]
    arrays = [None, None, None]
    for k, (prefix, chunks, out_dtype) in enumerate(outputs):
        name = prefix + token
        tail = (0,) if len(chunks) == 2 else ()
        items = {(name, i) + tail: (operator.getitem, (read_name, i), k) for i in range(len(counts))}
        graph = HighLevelGraph({read_name: reads, name: items}, {read_name: set(), name: {read_name}})
        arrays[k] = da.Array(graph, name, chunks, dtype=out_dtype)
    if cut is not None:
        arrays = [a[cut] if a is not None else None for a in arrays]
    return tuple(arrays)
