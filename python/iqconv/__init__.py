"""Read the recorder's raw capture stream into NumPy arrays.

A capture is a sequence of 4,096-byte pages of little-endian 16-bit coded
words, I and Q alternating: bits 0-11 a two's-complement sample, bit 12 the
I/Q select bit, bits 13-14 the FLAG code and bit 15 the on-time marker
(PPS) line. Each page gives 1,024 I/Q pairs. The arrays hold what the
``iqconv`` command line writes for the same bytes and keys: the int16
samples of its binary output or the complex64 samples of its .cf32 output,
the CSV's X (invalid) and T (marker) columns per pair, and the counts of
``-v``.

Functions
---------
read
    Pages of a capture file, read where they lie (random access).
decode
    Pages of a capture in memory (bytes, bytearray, memoryview, arrays).
blocks
    A stream (pipe, standard input, socket) block by block.
timing
    The marker edges of a capture file, their seconds, the measured clock
    and UTC, as the command line's ``--markers`` table and ``--timing``.

Classes
-------
Capture
    The decoded pages: ``iq``, ``invalid``, ``marker``, ``start_page``,
    ``pages`` and the counts ``marker_samples``, ``invalid_samples``,
    ``total_samples``.
Blocks
    The iterator that ``blocks`` returns.
Timing
    What ``timing`` returns: ``edges``, the clock's figures, ``utc`` and
    ``pair_at``.

Keys
----
``iq_polarity`` (0 or 1), ``pps_polarity`` (0 or 1), ``flag_value`` and
``flag_mask`` (0 to 65535) mean what the command line's ``--iq-polarity``,
``--pps-polarity``, ``--flag-value`` and ``--flag-mask`` mean. A value out
of range raises ValueError, a value that is not an integer TypeError, both
naming the key; True and False count as not integers.

Examples
--------
>>> import iqconv
>>> capture = iqconv.read("examples/sample.raw", pages=4)
>>> capture.iq.shape, capture.iq.dtype
((4096, 2), dtype('int16'))
>>> int(capture.marker.sum()), capture.marker_samples
(14, 14)
"""

# The compiled module imports NumPy as it loads, and its failure would not
# say that NumPy is what is missing.
try:
    import numpy as _numpy  # noqa: F401
except ImportError as error:
    raise ImportError("iqconv needs NumPy: install it (apt-get install python3-numpy, "
                      "or pip install numpy)") from error

import functools as _functools
import importlib.util as _importlib_util

# Run from the source tree, the package has no compiled module beside it,
# and Python's own error would name neither the build nor the path it lays
# out. A compiled module that is there but fails to load keeps its own error.
try:
    from . import _iqconv
except ImportError as error:
    if _importlib_util.find_spec(__name__ + "._iqconv") is not None:
        raise
    raise ImportError(
        f"iqconv's compiled module _iqconv is not in {__path__[0]}: this is the package's "
        "source, not a build of it. Build it from the top of the clone with "
        "`cmake -S . -B build -DIQCONV_TESTS=ON && cmake --build build`, then put the package "
        "the build lays out first on the path: PYTHONPATH=build/python") from error
from ._iqconv import Blocks, Capture, __version__
from ._timing import Timing, timing


def _public(function):
    """Return a Python function that calls a compiled one, with its name,
    help and signature: help() on the compiled one would call it a method
    of a PyCapsule."""

    @_functools.wraps(function)
    def call(*args, **kwargs):
        return function(*args, **kwargs)

    call.__module__ = __name__
    return call


read = _public(_iqconv.read)
decode = _public(_iqconv.decode)
blocks = _public(_iqconv.blocks)
# The package is what users import, so the time's class and call show its name.
Timing.__module__ = timing.__module__ = __name__

__all__ = ["Blocks", "Capture", "Timing", "blocks", "decode", "read", "timing", "__version__"]
