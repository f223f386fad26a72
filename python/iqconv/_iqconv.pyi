# Types of the compiled module's public part, which the package re-exports;
# its private helper for iqconv.timing is left out, being no one's to call.
import os
from typing import Any, Literal, Protocol, Union

import numpy as np
import numpy.typing as npt
from _typeshed import ReadableBuffer

__version__: str

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
# 'int16' gives int16 (N, 2) pairs, 'complex64' complex64 (N,) samples.
_DType = Union[
    Literal["int16", "complex64"],
    np.dtype[np.int16],
    np.dtype[np.complex64],
    type[np.int16],
    type[np.complex64],
]

class _ReadInto(Protocol):
    def readinto(self, buffer: Any, /) -> Union[int, None]: ...

class _Read(Protocol):
    def read(self, size: int, /) -> Union[bytes, bytearray, memoryview, None]: ...

class _FileNo(Protocol):
    def fileno(self) -> int: ...

class Capture:
    """Decoded pages of a capture, with their flags and counts; made by
    read, decode and blocks, not constructed directly."""

    @property
    def iq(self) -> npt.NDArray[Union[np.int16, np.complex64]]: ...
    # None when read with flags=False.
    @property
    def invalid(self) -> Union[npt.NDArray[np.bool_], None]: ...
    @property
    def marker(self) -> Union[npt.NDArray[np.bool_], None]: ...
    @property
    def start_page(self) -> int: ...
    @property
    def pages(self) -> int: ...
    @property
    def start_pair(self) -> int: ...
    @property
    def pairs(self) -> int: ...
    @property
    def marker_samples(self) -> int: ...
    @property
    def invalid_samples(self) -> int: ...
    @property
    def total_samples(self) -> int: ...

class Blocks:
    """Iterator over the blocks of a stream, each a Capture; made by blocks."""

    def __iter__(self) -> Blocks: ...
    def __next__(self) -> Capture: ...

def read(
    path: Union[_Path, _FileNo],
    start_page: int = 0,
    pages: Union[int, None] = None,
    dtype: _DType = "int16",
    iq_polarity: int = 0,
    pps_polarity: int = 1,
    flag_value: int = 3,
    flag_mask: int = 3,
    threads: Union[int, None] = None,
    flags: bool = True,
    *,
    start_pair: Union[int, None] = None,
    pairs: Union[int, None] = None,
) -> Capture: ...
def decode(
    buffer: ReadableBuffer,
    start_page: int = 0,
    pages: Union[int, None] = None,
    dtype: _DType = "int16",
    iq_polarity: int = 0,
    pps_polarity: int = 1,
    flag_value: int = 3,
    flag_mask: int = 3,
    threads: Union[int, None] = None,
    flags: bool = True,
) -> Capture: ...
def blocks(
    file: Union[_ReadInto, _Read, _FileNo],
    pages: int = 1024,
    dtype: _DType = "int16",
    iq_polarity: int = 0,
    pps_polarity: int = 1,
    flag_value: int = 3,
    flag_mask: int = 3,
    threads: Union[int, None] = None,
    flags: bool = True,
) -> Blocks: ...
