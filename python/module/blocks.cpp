// iqconv.blocks: a stream read block by block, short reads put together
// until a block is full, each block decoded by a page job.
#include "calls.h"

#include "buffer_view.h"
#include "format/coded_word.h"
#include "page_jobs.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace iqconv_module {

namespace {

// Marks a Blocks iterator busy for one next(), as Python marks a running
// generator: a second thread's next() meanwhile raises ValueError rather
// than sharing the scratch and the page count. A next() that fails leaves
// the iterator finished, since its stream's place is no longer a page's.
struct block_turn_t {
    block_reader_t &reader;
    bool done = false;
    explicit block_turn_t(block_reader_t &r) : reader(r)
    {
        if (reader.busy)
            throw py::value_error("Blocks iterator already executing: one iterator cannot be used by two threads at once");
        reader.busy = true;
    }
    ~block_turn_t()
    {
        reader.busy = false;
        if (!done)
            reader.finished = true;
    }
};

// Raises the error of a stream that gave no data without being at its end.
[[noreturn]] void raise_would_block()
{
    PyErr_SetString(PyExc_BlockingIOError,
                    "the stream has no data to read now; iqconv.blocks needs a blocking stream");
    throw py::error_already_set();
}

// Fills the bytes of a C-contiguous array from the stream, read after read,
// until they are full or the stream ends; returns the bytes read.
size_t fill_from_stream(block_reader_t &reader, py::array &target)
{
    const auto bytes = static_cast<size_t>(target.nbytes());
    auto *data = static_cast<uint8_t *>(target.mutable_data());
    py::object whole;
    if (!reader.read_into.is_none()) {
        PyObject *view = PyMemoryView_FromObject(target.ptr());
        if (view == nullptr)
            throw py::error_already_set();
        whole = py::reinterpret_steal<py::object>(view).attr("cast")("B");
    }
    size_t filled = 0;
    while (filled < bytes) {
        const size_t wanted = bytes - filled;
        size_t got;
        if (!reader.read_into.is_none()) {
            const py::object part = whole[py::slice(static_cast<py::ssize_t>(filled),
                                                    static_cast<py::ssize_t>(bytes), 1)];
            const py::object answer = reader.read_into(part);
            if (answer.is_none())
                raise_would_block();
            if (PyBool_Check(answer.ptr()) || !PyIndex_Check(answer.ptr()))
                throw py::type_error("file.readinto returned " + type_name(answer) + ", not an integer");
            const auto n = py::int_(answer).cast<long long>();
            if (n < 0 || static_cast<unsigned long long>(n) > wanted)
                throw py::value_error("file.readinto returned " + std::to_string(n) + " for a buffer of " +
                                      std::to_string(wanted) + " bytes");
            got = static_cast<size_t>(n);
        } else {
            const py::object answer = reader.read(wanted);
            if (answer.is_none())
                raise_would_block();
            buffer_view_t held;
            if (PyObject_GetBuffer(answer.ptr(), &held.view, PyBUF_C_CONTIGUOUS) != 0) {
                PyErr_Clear();
                throw py::type_error("file.read returned " + type_name(answer) +
                                     ", not bytes: open the stream in binary mode");
            }
            held.held = true;
            got = static_cast<size_t>(held.view.len);
            if (got > wanted)
                throw py::value_error("file.read returned " + std::to_string(got) + " bytes when " +
                                      std::to_string(wanted) + " were asked for");
            memcpy(data + filled, held.view.buf, got);
        }
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

} // namespace

// Blocks.__next__: the next block of the stream, or StopIteration after its last page.
capture_t next_block(block_reader_t &reader)
{
    if (reader.finished)
        throw py::stop_iteration();
    block_turn_t turn(reader);
    const size_t pairs = reader.block_pages * page_pairs;
    // int16 pages are read straight into the array they are decoded in;
    // complex64 pages into a coded buffer kept for the next block.
    py::array coded;
    if (reader.keys.complex_output) {
        if (reader.raw.nbytes() == 0)
            reader.raw = py::array_t<uint8_t>(static_cast<py::ssize_t>(reader.block_pages * page_bytes));
        coded = reader.raw;
    } else {
        coded = py::array_t<int16_t>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(pairs), 2});
    }
    const size_t filled = fill_from_stream(reader, coded);
    const size_t pages = filled / page_bytes;
    // A short block is the stream's last, and its partial page is dropped.
    if (pages < reader.block_pages)
        reader.finished = true;
    if (pages == 0)
        throw py::stop_iteration();

    page_job_t job;
    job.keys = reader.keys;
    job.source = static_cast<const uint8_t *>(coded.data());
    // A full int16 block is decoded in the array it was read into; the
    // last, shorter one moves its whole pages to an array of their size.
    job.in_place = !reader.keys.complex_output && pages == reader.block_pages;
    capture_t capture = empty_capture(py::int_(reader.next_page), job.in_place ? 0 : pages, reader.keys.complex_output, reader.keys.flags);
    if (job.in_place) {
        capture.iq = coded;
        capture.pages = pages;
        capture.pairs = pages * page_pairs;
        capture.total_samples = pages * page_words;
        if (reader.keys.flags) {
            capture.invalid = py::array_t<bool>(static_cast<py::ssize_t>(pairs));
            capture.marker = py::array_t<bool>(static_cast<py::ssize_t>(pairs));
        } else {
            capture.invalid = py::none();
            capture.marker = py::none();
        }
    }
    aim_job(job, capture);
    finish_job(job, capture, py::none());
    reader.next_page += pages;
    turn.done = true;
    return capture;
}

// iqconv.blocks: an iterator over the blocks of a stream.
block_reader_t stream_blocks(py::object file, py::object pages, py::object dtype, py::object iq_polarity,
                             py::object pps_polarity, py::object flag_value, py::object flag_mask,
                             py::object threads, py::object flags)
{
    block_reader_t reader;
    reader.keys = call_keys(dtype, iq_polarity, pps_polarity, flag_value, flag_mask, threads, flags);
    constexpr long long most_pages = std::numeric_limits<py::ssize_t>::max() / static_cast<py::ssize_t>(page_bytes);
    reader.block_pages = static_cast<size_t>(bounded_argument(
        pages, "pages", 1, most_pages, ("from 1 to " + std::to_string(most_pages)).c_str()));
    if (py::hasattr(file, "readinto")) {
        reader.read_into = file.attr("readinto");
    } else if (py::hasattr(file, "read")) {
        reader.read = file.attr("read");
    } else if (py::hasattr(file, "fileno")) {
        // Only a descriptor, as a socket has: read it through a file object
        // of its own that leaves it open.
        const py::object raw = py::module_::import("io").attr("FileIO")(file.attr("fileno")(), "rb",
                                                                         py::arg("closefd") = false);
        reader.read_into = raw.attr("readinto");
        reader.keep = raw;
    } else {
        throw py::type_error("file must have a readinto, read or fileno method, not be a " + type_name(file));
    }
    return reader;
}

} // namespace iqconv_module
