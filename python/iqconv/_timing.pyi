import datetime
import os
from typing import Any, Mapping, Protocol, Union, overload

import numpy as np
import numpy.typing as npt

__all__ = ["Timing", "timing"]

EDGE_DTYPE: np.dtype[np.void]

class Timing:
    edges: npt.NDArray[np.void]
    rate: Union[float, None]
    ppm: Union[float, None]
    pulse_pairs: Union[float, None]
    periodic: bool
    numbered: int
    spurious: int
    gaps: int
    missing: int
    first_sample_time: Union[np.datetime64, None]
    sample_rate: Union[float, None]
    pps_time: Union[str, None]
    outliers: int
    losses: npt.NDArray[np.void]
    line_high: bool
    def __init__(
        self,
        columns: npt.NDArray[np.void],
        figures: Mapping[str, Any],
        sample_rate: Union[float, None],
        pps_time: Union[str, None],
    ) -> None: ...
    # A single position gives a single time, an array an array of them.
    @overload
    def utc(self, pairs: float) -> np.datetime64: ...
    @overload
    def utc(self, pairs: npt.ArrayLike) -> npt.NDArray[np.datetime64]: ...
    @overload
    def pair_at(self, times: Union[str, np.datetime64, datetime.date]) -> float: ...
    @overload
    def pair_at(self, times: npt.ArrayLike) -> npt.NDArray[np.float64]: ...

class _FileNo(Protocol):
    def fileno(self) -> int: ...

def timing(
    path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes], _FileNo],
    sample_rate: Union[float, None] = None,
    pps_time: Union[str, None] = None,
    *,
    iq_polarity: int = 0,
    pps_polarity: int = 1,
    flag_value: int = 3,
    flag_mask: int = 3,
    threads: Union[int, None] = None,
) -> Timing: ...
