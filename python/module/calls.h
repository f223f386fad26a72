// The calls the module registers, as its registration sees them: read,
// decode, the timing read, and blocks with its iterator Blocks.
#pragma once

#include "arguments.h"
#include "capture.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace py = pybind11;

namespace iqconv_module {

// read's default start_page, page 0: an object of its own, so that a
// start_page given beside start_pair, 0 included, can be told from it; made
// as the module is loaded.
extern PyObject *start_page_default;

// iqconv.read: the pages, or the pairs, asked for of a capture file.
capture_t read_capture(py::object path, py::object start_page, py::object pages, py::object dtype,
                       py::object iq_polarity, py::object pps_polarity, py::object flag_value,
                       py::object flag_mask, py::object threads, py::object flags, py::object start_pair,
                       py::object pairs);

// iqconv.decode: the pages asked for of a buffer of coded words.
capture_t decode_buffer(py::object buffer, py::object start_page, py::object pages, py::object dtype,
                        py::object iq_polarity, py::object pps_polarity, py::object flag_value,
                        py::object flag_mask, py::object threads, py::object flags);

// iqconv._timing: the marker edges of a capture file, numbered, and the
// clock measured against them, as columns and figures for iqconv.Timing.
py::dict time_capture(py::object path, py::object sample_rate, py::object pps_time, py::object iq_polarity,
                      py::object pps_polarity, py::object flag_value, py::object flag_mask, py::object threads,
                      py::object edge_dtype);

// The iterator iqconv.blocks returns: the Python class Blocks.
struct block_reader_t {
    py::object read_into = py::none();  // the stream's readinto, or None
    py::object read = py::none();       // else its read
    py::object keep = py::none();       // a file object made for a bare descriptor
    call_keys_t keys{};
    size_t block_pages = 0;
    uint64_t next_page = 0;
    bool finished = false;
    bool busy = false;     // a next() is under way, on this thread or another
    py::array raw;         // complex64's coded pages, reused block after block; empty before the first
};

// Blocks.__next__: the next block of the stream, or StopIteration after its last page.
capture_t next_block(block_reader_t &reader);

// iqconv.blocks: an iterator over the blocks of a stream.
block_reader_t stream_blocks(py::object file, py::object pages, py::object dtype, py::object iq_polarity,
                             py::object pps_polarity, py::object flag_value, py::object flag_mask,
                             py::object threads, py::object flags);

} // namespace iqconv_module
