// The help texts of the module's calls and classes, in NumPy's layout.
#pragma once

namespace iqconv_module {

// Holds the Python help for the module, its calls and its classes as string constants, which the
// module's init function hands to pybind11 as it registers them. The texts for read, decode and
// blocks open with a signature and a line of two dashes; CPython cuts that head off __doc__ and
// serves it as __text_signature__, so it must stay first and keep its shape. Those signatures are
// typed by hand, so a new default or argument order in the registration must be repeated here. The
// class texts start with prose and carry no signature. The raw strings end only at )doc", so
// quotes and parentheses inside need no escapes.
constexpr const char *module_doc = R"doc(Decoder of the recorder's raw capture stream into NumPy arrays.

The compiled part of the package iqconv; use the names the package exports.)doc";

// The signature shows start_page=0, but the registration's default is a marker object, so an
// omitted start_page can be told from a given 0. With flag_mask=1 and flag_value=3 the masked code
// is at most 1 and cannot equal 3, which is how a value outside the mask makes the samples
// invalid. In the examples, pages 2 and 3 give 2 * 1024 = 2048 rows, and 0.7270508 is 1489 over
// 2048. The OSError subclasses come from raise_os_error, which calls OSError with an errno and
// lets Python choose: ENOENT arrives as FileNotFoundError.
constexpr const char *read_doc = R"doc(read(path, start_page=0, pages=None, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True, *, start_pair=None, pairs=None)
--

Read and decode pages of a capture file.

Only the pages asked for are read, each where it lies in the file, so any
part of a file of any size can be had without reading the rest. A partial
last page is dropped, as the command line drops it.

Parameters
----------
path : str, bytes, os.PathLike or file object
    The capture file: a regular file or a block device, by its name or as
    an open file object, whose descriptor is read through a copy, leaving
    the object's position as it was.
start_page : int, optional
    The first page to read, from 0. A page past the end gives 0 pages.
pages : int or None, optional
    How many pages to read; None, or more than there are, reads to the end.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    'int16' gives ``iq`` as int16 pairs, the samples of the binary output;
    'complex64' gives complex samples, each over 2048, those of the .cf32
    output.
iq_polarity : {0, 1}, optional
    0 when the I word comes first in each pair, 1 when the Q word does
    (``--iq-polarity``).
pps_polarity : {0, 1}, optional
    The level of bit 15 that marks an on-time marker: 1 active high, 0
    active low (``--pps-polarity``).
flag_value : int, optional
    The FLAG code of valid samples, 0 to 65535 (``--flag-value``). It is
    compared whole with the masked code, so a value with bits outside the
    mask marks every sample invalid.
flag_mask : int, optional
    The FLAG bits compared, 0 to 65535, of which bits 0 and 1 count
    (``--flag-mask``).
threads : int or None, optional
    The most threads that decode; None uses one per processor. Small reads
    use fewer.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.
start_pair, pairs : int or None, optional
    The pairs to read instead of pages, any first pair and any count, by
    keyword; ``pairs=None`` reads to the end. Giving them with
    ``start_page`` or ``pages`` raises TypeError. The counts are those of
    the pairs read.

Returns
-------
Capture
    The samples, their flags and counts; ``iq`` has 1024 pairs a page, or
    the pairs asked for.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or start_page or pages is negative; the message names the key.
TypeError
    When a key is not an integer; True and False are refused too.
OSError
    When the file cannot be opened or read: FileNotFoundError,
    PermissionError, IsADirectoryError and the like, with ``filename`` set.
    A pipe or terminal also raises OSError (ESPIPE); iqconv.blocks reads
    those.

See Also
--------
decode : the same for bytes in memory.
blocks : the same for a stream, block by block.

Examples
--------
The bundled sample, examples/sample.raw, has 16 pages:

>>> capture = iqconv.read("examples/sample.raw", start_page=2, pages=2)
>>> capture.iq.shape
(2048, 2)
>>> capture.marker.nonzero()[0]          # pairs with an on-time marker
array([  52,  352,  652,  952, 1252, 1552, 1852])
>>> iqconv.read("examples/sample.raw", dtype="complex64").iq[:2]
array([0.7270508 +0.00341797j, 0.73095703+0.05517578j], dtype=complex64)
)doc";

// decode_buffer checks the keys and page arguments before it asks for the buffer, so a bad key is
// reported even when the buffer is bad too. An object without the buffer protocol keeps Python's
// TypeError; other export failures are turned into the one BufferError. Of 16 pages, start_page=14
// with pages=5 decodes min(5, 16 - 14) = 2, and a start_page of 16 or more decodes 0 without an
// error. The thread count is a ceiling: run_job wants 256 pages a thread, so 600 pages with
// threads=8 run as 600 / 256 = 2 ranges.
constexpr const char *decode_doc = R"doc(decode(buffer, start_page=0, pages=None, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True)
--

Decode pages of a capture held in memory.

The buffer is read, never written: its pages are copied into the result as
they are decoded. Its length in bytes decides the pages; a partial last
page is dropped.

Parameters
----------
buffer : bytes-like
    Any C-contiguous object with the buffer protocol: bytes, bytearray,
    memoryview, mmap, a numpy array of uint16 coded words.
start_page : int, optional
    The first page to decode, from 0. A page past the end gives 0 pages.
pages : int or None, optional
    How many pages to decode; None, or more than there are, decodes to the end.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    As for read.
iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
    The keys, as for read.
threads : int or None, optional
    The most threads that decode; None uses one per processor.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.

Returns
-------
Capture
    The samples, their flags and counts.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or start_page or pages is negative; the message names the key.
TypeError
    When a key is not an integer, or buffer has no buffer protocol.
BufferError
    When the buffer is not C-contiguous.

See Also
--------
read : the same for a file, read where the pages lie.

Examples
--------
>>> words = numpy.fromfile("examples/sample.raw", dtype=numpy.uint16)
>>> capture = iqconv.decode(words, pages=1)
>>> capture.pages, capture.total_samples, capture.marker_samples
(1, 2048, 4)
)doc";

// Unlike read and decode, pages here is the size of a block and not a limit on the whole, so it
// has a number as its default and None is not offered. A stream of 20 whole pages with pages=8
// comes as blocks of 8, 8 and 4, whose start_page values are 0, 8 and 16. The example's marker
// counts, 28 and 27, add up to the 55 that the Capture text shows for the same sample, so a change
// of the sample must be carried through these texts together.
constexpr const char *blocks_doc = R"doc(blocks(file, pages=1024, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True)
--

Decode a stream block by block.

Each block holds ``pages`` pages of the stream, however its reads return:
short reads are put together until the block is full, so the blocks of a
stream do not depend on how a pipe or socket hands it over. The last block
holds the whole pages left at the end of the stream, and a partial last
page is dropped.

Parameters
----------
file : binary stream
    Any object with ``readinto`` (used first), ``read`` or, like a socket,
    only ``fileno``, in blocking mode:
    an open file, ``sys.stdin.buffer``, a pipe, ``socket.makefile('rb')``.
pages : int, optional
    Pages a block, 1 or more.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    As for read.
iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
    The keys, as for read.
threads : int or None, optional
    The most threads that decode each block; None uses one per processor.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.

Returns
-------
Blocks
    An iterator of Capture objects, their ``start_page`` counting on from 0.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or pages is below 1; the message names the key.
TypeError
    When a key is not an integer, or file has neither readinto, read nor
    fileno.

Examples
--------
>>> with open("examples/sample.raw", "rb") as stream:
...     for block in iqconv.blocks(stream, pages=8):
...         print(block.start_page, block.marker_samples)
0 28
8 27

``iqconv.blocks(sys.stdin.buffer)`` reads standard input the same way.
)doc";

// The two flag arrays are by pair but the counts are by sample, so they need not agree: a pair
// with both samples flagged is one True row and adds 2 to the count. The 55 marker samples of the
// example therefore stand for between 28 and 55 True rows. With flags=False the counts still come
// out, because the decoder fills them even when its flag outputs are null. The example's total is
// 16 pages * 2048 = 32768 samples.
constexpr const char *capture_doc = R"doc(Decoded pages of a capture, with their flags and counts.

Made by read, decode and blocks; not constructed directly. Each page gives
1024 I/Q pairs.

Attributes
----------
iq : numpy.ndarray
    int16 of shape (N, 2), I then Q, as the binary output holds them; or
    complex64 of shape (N,), each sample over 2048, as the .cf32 output.
invalid : numpy.ndarray or None
    bool of shape (N,): the pair has an invalid sample (the CSV's X);
    None when read with ``flags=False``.
marker : numpy.ndarray or None
    bool of shape (N,): the pair has an on-time marker (the CSV's T);
    None when read with ``flags=False``.
start_page : int
    The stream's page the first pair comes from.
pages : int
    The pages decoded; N is 1024 times this, unless read by pairs.
start_pair : int
    The stream's pair of the first row.
pairs : int
    The rows, N: the pairs asked for of a read by pairs.
marker_samples : int
    Samples with an on-time marker, as ``-v`` counts them.
invalid_samples : int
    Invalid samples, as ``-v`` counts them.
total_samples : int
    Samples decoded, 2048 a page, as ``-v`` counts them.

Examples
--------
>>> capture = iqconv.read("examples/sample.raw")
>>> capture
<iqconv.Capture start_page=0 pages=16 dtype=int16 marker_samples=55 invalid_samples=6 total_samples=32768>
>>> capture.iq[capture.invalid][:2]      # the pairs the CSV marks X
array([[ 1083, -1039],
       [ 1482,   148]], dtype=int16)
)doc";

// The example leaves pages at its default of 1024, so the sample's 16 pages come as a single short
// block and the sum has one term. The attributes of what the iterator yields are described in the
// Capture text.
constexpr const char *blocks_class_doc = R"doc(Iterator over the blocks of a stream, each a Capture.

Made by blocks; not constructed directly.

Examples
--------
>>> with open("examples/sample.raw", "rb") as stream:
...     sum(block.pages for block in iqconv.blocks(stream))
16
)doc";

} // namespace iqconv_module
