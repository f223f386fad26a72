"""The time a capture's on-time-marker line gives: its marker edges, their
seconds and the sample clock measured against them, as the command line's
``--timing``, ``--markers`` and ``--pps-time`` give them."""

import datetime
import numbers
import re
import warnings

import numpy as np

from . import _iqconv

__all__ = ["Timing", "timing"]

# The table's columns, under the same names and in the same order.
EDGE_DTYPE = np.dtype([
    ("edge", "i8"), ("pair", "u8"), ("sample", "u8"), ("run_pairs", "u8"), ("interval_pairs", "f8"),
    ("second", "i8"), ("residual_pairs", "f8"), ("time_s", "f8"), ("utc", "M8[ns]"), ("flag", "U8"),
    ("position_pairs", "f8"),
])


# datetime64[ns] holds the nanoseconds since 1970 in an int64 whose least
# value is NaT: from 1677-09-21T00:12:43.145224193 to 2262-04-11T23:47:16.854775807.
_NS_LOWEST, _NS_HIGHEST = -(2**63 - 1), 2**63 - 1
_SECOND_NS = 10**9

# A UTC time as text: RFC 3339's date and time with Z, or without it, or the
# shorter forms NumPy reads (a date, a date and a minute); any digits of the
# second's fraction. An offset other than Z is not taken.
_TIME_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?[Zz]?")
# Texts that stand for no time, as NumPy reads them: a gap in an array.
_GAP_TEXTS = ("", "nat")
_EPOCH = datetime.datetime(1970, 1, 1)

# The length of each datetime64 unit in nanoseconds; years and months have
# none, being read by the calendar.
_UNIT_NS = {"W": 604800 * _SECOND_NS, "D": 86400 * _SECOND_NS, "h": 3600 * _SECOND_NS, "m": 60 * _SECOND_NS,
           "s": _SECOND_NS, "ms": 10**6, "us": 10**3, "ns": 1, "ps": 1e-3, "fs": 1e-6, "as": 1e-9}


def _no_time(text):
    """The ValueError for a value that names no time, described by text."""
    return ValueError("times must be UTC times, and %s is none" % text)


def _kind_of(value):
    """The type of a value for a message: its own, or its array's."""
    if isinstance(value, np.ndarray) or np.ndim(value) > 0:
        return "an array of %s" % np.asarray(value).dtype
    return type(value).__name__


def _out_of_range(value):
    """The ValueError for a time datetime64[ns] cannot hold."""
    return ValueError("times must lie from 1677-09-21T00:12:43.145224193 to 2262-04-11T23:47:16.854775807, "
                      "which datetime64[ns] holds, and %s does not" % (value,))


def _text_nanoseconds(text):
    """Return a UTC text's nanoseconds since 1970 and the part of one below them,
    or None for a gap; raise ValueError for a text that is no time or lies out of range."""
    if text.strip().lower() in _GAP_TEXTS:
        return None
    found = _TIME_TEXT.fullmatch(text)
    if found is None:
        raise _no_time(repr(text))
    year, month, day, hour, minute, second, fraction = found.groups()
    try:
        moment = datetime.datetime(int(year), int(month), int(day), int(hour or 0), int(minute or 0),
                                   int(second or 0))
    except ValueError:
        raise _no_time(repr(text)) from None
    fraction = fraction or ""
    whole = (moment - _EPOCH) // datetime.timedelta(seconds=1) * _SECOND_NS + int(fraction[:9].ljust(9, "0"))
    if not _NS_LOWEST <= whole <= _NS_HIGHEST:
        raise _out_of_range(repr(text))
    return whole, float("0." + fraction[9:]) if len(fraction) > 9 else 0.0


def _datetime64_nanoseconds(values):
    """Return datetime64 values of any unit as int64 nanoseconds since 1970,
    the part of one below them, and where they are NaT; raise ValueError for
    a value datetime64[ns] cannot hold. NumPy's casts wrap silently on
    overflow, so each value is cast back and compared."""
    unit, count = np.datetime_data(values.dtype)
    gaps = np.isnat(values)
    if unit == "generic":  # a unit NumPy gives NaT alone
        return np.zeros(values.shape, dtype=np.int64), np.zeros(values.shape), gaps
    try:
        nanoseconds = values.astype("M8[ns]")
    except OverflowError:
        nanoseconds = None
    below = np.zeros(values.shape)
    if nanoseconds is not None:
        back = nanoseconds.astype(values.dtype)
        if unit in _UNIT_NS and _UNIT_NS[unit] * count < 1:
            # A unit finer than a nanosecond: the cast drops the rest, kept here.
            rest = np.where(gaps, 0, (values - back).astype(np.int64))
            below = rest * (_UNIT_NS[unit] * count)
            wrong = (below < 0) | (below >= 1)
        else:
            wrong = back != values
        wrong |= np.isnat(nanoseconds)
        wrong &= ~gaps
    if nanoseconds is None or wrong.any():
        first = values.reshape(-1)[0 if nanoseconds is None else np.flatnonzero(wrong.reshape(-1))[0]]
        raise _out_of_range(repr(first))
    return np.where(gaps, 0, nanoseconds.view(np.int64)), below, gaps


def _object_nanoseconds(value):
    """Return one element of an object array as _text_nanoseconds does."""
    if isinstance(value, str):
        return _text_nanoseconds(value)
    if isinstance(value, datetime.datetime):
        if value.tzinfo is not None:
            value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        value = np.datetime64(value, "us")
    elif isinstance(value, datetime.date):
        value = np.datetime64(value, "D")
    if not isinstance(value, np.datetime64):
        raise TypeError("times must be datetime64 values, datetimes or texts, not %s" % type(value).__name__)
    nanoseconds, below, gaps = _datetime64_nanoseconds(np.asarray(value))
    return None if gaps else (int(nanoseconds), float(below))


def _time_values(times):
    """Return times as int64 nanoseconds since 1970, the part of one below
    them, and where the gaps (NaT) are, each of the shape of times."""
    if isinstance(times, (bytes, bytearray)):
        raise TypeError("times must be datetime64 values, datetimes or texts, not %s: decode them"
                        % type(times).__name__)
    if isinstance(times, (datetime.date, str)):
        times = np.array(times, dtype=object)
    values = np.asarray(times)
    kind = values.dtype.kind
    if kind == "M":
        return _datetime64_nanoseconds(values)
    if values.size == 0 and not isinstance(times, np.ndarray):
        kind = "O"  # an empty list has no type to tell
    if kind not in "UO":
        raise TypeError("times must be datetime64 values, datetimes or texts, not %s" % _kind_of(times))
    nanoseconds = np.zeros(values.shape, dtype=np.int64)
    below = np.zeros(values.shape)
    gaps = np.zeros(values.shape, dtype=bool)
    for place, value in np.ndenumerate(values):
        got = _text_nanoseconds(str(value)) if kind == "U" else _object_nanoseconds(value)
        if got is None:
            gaps[place] = True
        else:
            nanoseconds[place], below[place] = got
    return nanoseconds, below, gaps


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
        ``flag`` (``""``, ``"gap"``, ``"spurious"``, ``"start"``, ``"loss"``
        or ``"outlier"``) and ``position_pairs`` (where the line rose,
        ``(sample - 0.5) / 2``). A cell the table leaves empty is NaN, NaT, or -1 for ``second``.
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
    outliers : int
        Numbered edges left out of the fit, far off its line (``flag``
        ``"outlier"``).
    losses : numpy.ndarray
        Where whole pages went missing from the stream, as the marker line
        shows it: one row per loss, ``edge`` the first numbered edge after
        it (from 1, ``flag`` ``"loss"``) and ``pages`` how many 1,024-pair
        pages were lost since the numbered edge before it. ``utc`` and
        ``pair_at`` count them: a pair from that edge's pair on is that many
        pairs later on the clock than its place in the capture.
    line_high : bool
        Whether the marker line is high for most of each pulse period, as
        when ``pps_polarity`` is the wrong way round.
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
        self.outliers = figures["outliers"]
        self.line_high = bool(figures["line_high"])
        self.losses = np.array(figures["losses"], dtype=[("edge", "i8"), ("pages", "i8")]).reshape(-1)

    def _loss_steps(self):
        """Return the capture's pairs from which each loss counts, and the pairs lost up to each."""
        starts = self.edges["pair"][self.losses["edge"] - 1].astype(np.float64)
        return starts, np.cumsum(self.losses["pages"] * 1024).astype(np.float64)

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
        pairs : array_like of int or float
            Positions in pairs from the first sample, fractional or whole; a
            NaN stands for no position.

        Returns
        -------
        numpy.ndarray or numpy.datetime64
            ``datetime64[ns]`` times, of the shape of ``pairs``, rounded to
            the nanosecond; NaT where ``pairs`` holds NaN.

        Raises
        ------
        ValueError
            Without a ``pps_time`` or a clock fit, or for a position whose
            time ``datetime64[ns]`` cannot hold (an infinity among them).
        TypeError
            For positions that are not numbers: bools, texts, datetimes,
            None. A flag where a position belongs is more likely a slip
            than a pair 0 or 1.

        Examples
        --------
        >>> t = iqconv.timing("examples/sample.raw", pps_time="2026-12-22T04:39:47Z")
        >>> t.utc(t.edges["position_pairs"][1:3])
        array(['2026-12-22T04:39:47.000000000', '2026-12-22T04:39:48.000000000'],
              dtype='datetime64[ns]')
        >>> t.utc(0), t.utc(float("nan"))
        (numpy.datetime64('2026-12-22T04:39:46.000833333'), numpy.datetime64('NaT'))
        """
        rate, intercept, zero = self._fit("utc")
        values = np.asarray(pairs)
        if values.dtype.kind == "O" and all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))
                                            for v in values.reshape(-1)):
            values = values.astype(np.float64)  # ints past int64 among them
        if values.dtype.kind not in "iuf":
            raise TypeError("pairs must be numbers, not %s" % _kind_of(pairs))
        # Nanoseconds from second 0, rounded, then checked against what
        # datetime64[ns] holds: the cast to int64 would wrap silently.
        positions = values.astype(np.float64)
        if len(self.losses):
            # Pairs lost before a position put it later on the clock.
            starts, lost = self._loss_steps()
            before = np.searchsorted(starts, positions, side="right")
            positions = positions + np.concatenate(([0.0], lost))[before]
        offset = np.rint((positions - intercept) / rate * 1e9)
        gaps = np.isnan(offset)
        # The float bounds nearest the exact ones, inside them.
        lowest, highest = float(_NS_LOWEST - zero), float(_NS_HIGHEST - zero)
        if int(lowest) < _NS_LOWEST - zero:
            lowest = np.nextafter(lowest, 0)
        if int(highest) > _NS_HIGHEST - zero:
            highest = np.nextafter(highest, 0)
        with np.errstate(invalid="ignore"):
            outside = ~gaps & ~((offset >= lowest) & (offset <= highest))
        if outside.any():
            raise _out_of_range("the time of pair %r" % values.reshape(-1)[np.flatnonzero(outside.reshape(-1))[0]])
        nanoseconds = np.where(gaps, 0, offset).astype(np.int64) + zero
        times = np.where(gaps, np.iinfo(np.int64).min, nanoseconds).view("M8[ns]")
        return times[()] if times.ndim == 0 else times

    def pair_at(self, times):
        """Return the pair positions of UTC times, from the clock fit.

        Parameters
        ----------
        times : array_like
            ``datetime64`` values of any unit, ``datetime.datetime`` or
            ``datetime.date`` values (naive ones taken as UTC), or UTC texts:
            RFC 3339's, such as ``"2026-12-22T04:39:47.5Z"``, with any digits
            of the second's fraction, with or without the ``Z``, or the
            shorter forms NumPy reads, such as ``"2026-12-22"``.

        Returns
        -------
        numpy.ndarray or float
            Positions in pairs from the first sample, fractional, of the
            shape of ``times``. In an array, NaT (and a text NumPy reads as
            NaT: ``"NaT"`` or ``""``) is a gap and gives NaN, so that a
            column with gaps converts whole.

        Raises
        ------
        ValueError
            Without a ``pps_time`` or a clock fit; for a single NaT; for a
            time outside what ``datetime64[ns]`` holds (years 1677 to 2262),
            of whatever unit, anywhere in ``times``; or for a text that is no
            time, or whose offset is not ``Z``.
        TypeError
            For values that are no time: numbers, bools, None, bytes, other
            objects, or arrays of them.

        Examples
        --------
        >>> t = iqconv.timing("examples/sample.raw", pps_time="2026-12-22T04:39:47Z")
        >>> float(t.pair_at("2026-12-22T04:39:47.5Z")) - t.edges["position_pairs"][1]
        150.0
        >>> t.pair_at(numpy.array(["2026-12-22T04:39:48", "NaT"], dtype="datetime64[s]"))
        array([599.75,    nan])
        >>> t.pair_at(numpy.datetime64("NaT"))
        Traceback (most recent call last):
            ...
        ValueError: times must be UTC times, and NaT is none
        """
        rate, intercept, zero = self._fit("pair_at")
        nanoseconds, below, gaps = _time_values(times)
        if gaps.ndim == 0 and gaps:
            raise _no_time(repr(times) if isinstance(times, str) else "NaT")
        # Seconds from second 0, their whole part apart, so that no
        # difference of two int64 nanoseconds overflows.
        seconds, rest = np.divmod(nanoseconds, _SECOND_NS)
        zero_seconds, zero_rest = divmod(zero, _SECOND_NS)
        offset = (seconds - zero_seconds).astype(np.float64) + ((rest - zero_rest) + below) / 1e9
        result = np.where(gaps, np.nan, intercept + offset * rate)
        if len(self.losses):
            # Back from the clock to the capture's pairs: the lost pairs
            # before each time come off; a time inside a loss falls to the
            # pairs before it.
            starts, lost = self._loss_steps()
            before = np.searchsorted(starts + lost, result, side="right")
            result = result - np.concatenate(([0.0], lost))[before]
        return result[()] if result.ndim == 0 else result

    def __repr__(self):
        rate = "no fit" if self.rate is None else "rate %.3f pairs/s" % self.rate
        edges = len(self.edges)
        # Worded as the command line's --timing report words its counts.
        return "<iqconv.Timing: %d edge%s, %d numbered, %d spurious, %d gap%s, %s>" % (
            edges, "" if edges == 1 else "s", self.numbered, self.spurious, self.gaps,
            "" if self.gaps == 1 else "s", rate)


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
        (RFC 3339, such as ``"2026-12-22T04:39:47Z"``, 1970 or later): gives
        the ``utc`` column, ``first_sample_time``, ``utc`` and ``pair_at``.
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

    Warns
    -----
    RuntimeWarning
        When, from some page on, most words are invalid or out of I/Q
        order, as after a byte lost from the stream; the warning names the
        page. With a ``sample_rate`` that no pulse train of the marker line
        is within 1% of, no edge is numbered, and ``numbered`` is 0.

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
    if figures["slip_page"] is not None:
        warnings.warn("from page %d on, most words are invalid or out of I/Q order: the stream may have lost a "
                      "byte there" % figures["slip_page"], RuntimeWarning, stacklevel=2)
    return Timing(figures["edges"], figures, rate, pps_time)
