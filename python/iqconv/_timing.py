"""The time a capture's on-time-marker line gives: its marker edges, their
seconds and the sample clock measured against them, as the command line's
``--timing``, ``--markers`` and ``--pps-time`` give them."""

import numpy as np

from . import _iqconv

__all__ = ["Timing", "timing"]

# The table's columns, under the same names and in the same order.
EDGE_DTYPE = np.dtype([
    ("edge", "i8"), ("pair", "u8"), ("sample", "u8"), ("run_pairs", "u8"), ("interval_pairs", "f8"),
    ("second", "i8"), ("residual_pairs", "f8"), ("time_s", "f8"), ("utc", "M8[ns]"), ("flag", "U8"),
    ("position_pairs", "f8"),
])


class Timing:
    """The marker edges of a capture and the clock measured against them.

    Made by :func:`iqconv.timing`; pickles as its arrays and figures do.

    Attributes
    ----------
    edges : numpy.ndarray
        One row per marker edge, in stream order, with the columns of the
        command line's ``--markers`` table under the same names: ``edge``
        (from 1), ``pair``, ``sample`` (the first marked word in stream
        order), ``run_pairs``, ``interval_pairs``, ``second``,
        ``residual_pairs``, ``time_s``, ``utc`` (``datetime64[ns]``),
        ``flag`` (``""``, ``"gap"``, ``"spurious"`` or ``"start"``) and
        ``position_pairs`` (where the line rose, ``(sample - 0.5) / 2``).
        A cell the table leaves empty is NaN, NaT, or -1 for ``second``.
    rate : float or None
        The measured pairs a second, the fit's slope; None without a fit.
    ppm : float or None
        The rate's offset from ``sample_rate`` in parts per million; None
        without a fit or a ``sample_rate``.
    pulse_pairs : float or None
        R: the median of the numbered edges' intervals, each over its count
        of pulses; None with fewer than two timed edges.
    periodic : bool
        Whether every numbered edge's interval over its count of pulses lies
        within 1% of R.
    numbered, spurious, gaps, missing : int
        Edges with a second, edges without one (not counting a start edge),
        gap edges, and the pulses missing before them.
    first_sample_time : numpy.datetime64 or None
        The UTC time of the first sample, to the nanosecond, with a
        ``pps_time`` and a rate to place it; else None.
    sample_rate : float or None
        The nominal rate given, pairs a second.
    pps_time : str or None
        The UTC second given for the first numbered edge.
    """

    def __init__(self, columns, figures, sample_rate, pps_time):
        self.edges = columns
        self.rate = figures["rate"]
        self.ppm = figures["ppm"]
        self.pulse_pairs = figures["pulse_pairs"]
        self.periodic = bool(figures["periodic"])
        self.numbered = figures["numbered"]
        self.spurious = figures["spurious"]
        self.gaps = figures["gaps"]
        self.missing = figures["missing"]
        first = figures["first_sample_time"]
        self.first_sample_time = None if first is None else np.datetime64(first.rstrip("Z"), "ns")
        self.sample_rate = sample_rate
        self.pps_time = pps_time
        self._intercept = figures["intercept"]
        self._pps_ns = figures["pps_nanoseconds"]

    def _fit(self, what):
        """Return the fit's slope, intercept and second 0 in ns, or raise ValueError."""
        if self.pps_time is None:
            raise ValueError("%s needs a pps_time: no UTC second was given" % what)
        if self.rate is None or self._pps_ns is None:
            raise ValueError("%s needs a clock fit, and the markers gave none" % what)
        return self.rate, self._intercept, self._pps_ns

    def utc(self, pairs):
        """Return the UTC times of pair positions, from the clock fit.

        Parameters
        ----------
        pairs : array_like
            Positions in pairs from the first sample, fractional or whole.

        Returns
        -------
        numpy.ndarray or numpy.datetime64
            ``datetime64[ns]`` times, of the shape of ``pairs``.

        Raises
        ------
        ValueError
            Without a ``pps_time`` or a clock fit.

        Examples
        --------
        >>> t = iqconv.timing("examples/sample.raw", pps_time="2026-12-22T04:39:47Z")
        >>> t.utc(t.edges["position_pairs"][1:3])
        array(['2026-12-22T04:39:47.000000000', '2026-12-22T04:39:48.000000000'],
              dtype='datetime64[ns]')
        """
        rate, intercept, zero = self._fit("utc")
        offset = (np.asarray(pairs, dtype=np.float64) - intercept) / rate
        return (np.datetime64(zero, "ns") + np.rint(offset * 1e9).astype(np.int64).astype("m8[ns]"))

    def pair_at(self, times):
        """Return the pair positions of UTC times, from the clock fit.

        Parameters
        ----------
        times : array_like
            ``datetime64`` values, or RFC 3339 UTC texts such as
            ``"2026-12-22T04:39:47.5Z"``.

        Returns
        -------
        numpy.ndarray or float
            Positions in pairs from the first sample, fractional.

        Raises
        ------
        ValueError
            Without a ``pps_time`` or a clock fit, or for a text that is no
            time.

        Examples
        --------
        >>> t = iqconv.timing("examples/sample.raw", pps_time="2026-12-22T04:39:47Z")
        >>> float(t.pair_at("2026-12-22T04:39:47.5Z")) - t.edges["position_pairs"][1]
        150.0
        """
        rate, intercept, zero = self._fit("pair_at")
        values = np.asarray(times)
        if values.dtype.kind in "USO":
            values = np.vectorize(lambda text: np.datetime64(str(text).rstrip("Z"), "ns"),
                                  otypes=["M8[ns]"])(values)
        nanoseconds = (values.astype("M8[ns]") - np.datetime64(zero, "ns")).astype(np.int64)
        result = intercept + nanoseconds / 1e9 * rate
        return result[()] if result.ndim == 0 else result

    def __repr__(self):
        rate = "no fit" if self.rate is None else "rate %.3f pairs/s" % self.rate
        return "<iqconv.Timing: %d edges, %d numbered, %d spurious, %d gaps, %s>" % (
            len(self.edges), self.numbered, self.spurious, self.gaps, rate)


def timing(path, sample_rate=None, pps_time=None, *, iq_polarity=0, pps_polarity=1, flag_value=3,
           flag_mask=3, threads=None):
    """Return the marker edges of a capture file, numbered, and its clock.

    Reads the whole capture once, on several threads, and keeps no sample:
    the edges are found and numbered by the converter's own numberer, so
    they equal its ``--markers`` table row for row, glitches, gaps and
    ringing included.

    Parameters
    ----------
    path : str, bytes, os.PathLike or file object
        A capture file that can be read at any offset, by its name or open.
    sample_rate : float, optional
        The nominal rate in pairs a second, as ``--sample-rate``: gives
        ``ppm``, the ``time_s`` column, and a rate to place a capture
        with no fit.
    pps_time : str, optional
        The UTC second of the first numbered edge, as ``--pps-time``
        (RFC 3339, such as ``"2026-12-22T04:39:47Z"``): gives the ``utc``
        column, ``first_sample_time``, ``utc`` and ``pair_at``.
    iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
        The keys, as :func:`iqconv.read` takes them.
    threads : int, optional
        The most threads to read with; by default one per processor.

    Returns
    -------
    Timing

    Raises
    ------
    OSError
        When the file cannot be opened or read, is a stream (ESPIPE), or is
        cut short while it is read.
    TypeError, ValueError
        For a key, a rate or a time that is not what it must be.

    Examples
    --------
    >>> t = iqconv.timing("examples/sample.raw", sample_rate=300, pps_time="2026-12-22T04:39:47Z")
    >>> t
    <iqconv.Timing: 55 edges, 54 numbered, 0 spurious, 0 gaps, rate 300.000 pairs/s>
    >>> t.edges["pair"][:3], t.edges["second"][:3]
    (array([  0, 300, 600], dtype=uint64), array([-1,  0,  1]))
    >>> t.edges["flag"][:2]
    array(['start', ''], dtype='<U8')
    >>> t.first_sample_time
    numpy.datetime64('2026-12-22T04:39:46.000833333')
    """
    figures = _iqconv._timing(path, sample_rate, pps_time, iq_polarity, pps_polarity, flag_value,
                              flag_mask, threads, EDGE_DTYPE)
    rate = None if sample_rate is None else float(sample_rate)
    return Timing(figures["edges"], figures, rate, pps_time)
