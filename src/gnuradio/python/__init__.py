"""
iqconv's GNU Radio blocks: ``source`` reads a QWELTOstreamer capture, from
a file or a live stream, into complex samples tagged with the time of its
marker line.

This is ``from gnuradio import iqconv``; the NumPy module that reads
captures into arrays is the top-level ``import iqconv``, a separate name.
"""

from gnuradio import gr  # noqa: F401  the base classes the block's bindings name

from .iqconv_python import source

__all__ = ["source"]
