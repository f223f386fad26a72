// The Python module iqconv._iqconv: captures read from files, buffers and
// streams into NumPy arrays, decoded by the core the converter uses.
// This file registers the calls and classes; the folder's other files
// hold what they do.
#include "calls.h"
#include "capture.h"
#include "docstrings.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace py = pybind11;

// Builds the extension module when Python first imports it: sets how help texts are made, stores
// two shared Python objects, then registers the two classes and the four calls. Control later
// enters through the registered functions, which return Capture objects or, for blocks, an
// iterator that makes them. Order matters for the stored marker object, which must exist before
// read is registered with it as a default. An exception on the way, such as numpy failing to
// import, makes the import fail with ImportError.
PYBIND11_MODULE(_iqconv, m)
{
    using namespace iqconv_module;
    // The help texts carry their own signature lines, which Python also
    // turns into inspect.signature's answer.
    py::options options;
    // pybind11 would otherwise put its own generated signature ahead of the text, and CPython
    // finds a text signature only at the very start. The setting lasts as long as the options
    // object, so that must outlive the last registration below.
    options.disable_function_signatures();
    m.doc() = module_doc;
    m.attr("__version__") = IQCONV_VERSION;
    // release() keeps the reference for the life of the process, so the raw pointer stays valid
    // after this function returns and no static destructor touches Python once the interpreter has
    // shut down.
    numpy_bool_type = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();

    // With no py::init, calling Capture from Python raises TypeError. def_readonly stops an
    // attribute from being rebound but does not make the arrays' contents read-only. pickle asks
    // __reduce_ex__ first, so capture_reduce answers whatever the protocol number, which the
    // lambda ignores.
    py::class_<capture_t> capture_class(m, "Capture", capture_doc);
    capture_class
        .def_readonly("iq", &capture_t::iq,
                      "numpy.ndarray: int16 (N, 2) I, Q pairs, or complex64 (N,) samples over 2048.")
        .def_readonly("invalid", &capture_t::invalid,
                      "numpy.ndarray or None: bool (N,), the pair has an invalid sample (the CSV's X).")
        .def_readonly("marker", &capture_t::marker,
                      "numpy.ndarray or None: bool (N,), the pair has an on-time marker (the CSV's T).")
        .def_readonly("start_page", &capture_t::start_page, "int: the stream's page the first pair comes from.")
        .def_readonly("pages", &capture_t::pages, "int: the pages decoded, 1024 pairs each.")
        .def_readonly("start_pair", &capture_t::start_pair, "int: the stream's pair of the first row.")
        .def_readonly("pairs", &capture_t::pairs, "int: the rows, 1024 a page unless read by pairs.")
        .def_readonly("marker_samples", &capture_t::marker_samples,
                      "int: samples with an on-time marker, as -v counts them.")
        .def_readonly("invalid_samples", &capture_t::invalid_samples,
                      "int: invalid samples, as -v counts them.")
        .def_readonly("total_samples", &capture_t::total_samples,
                      "int: samples decoded, 2048 a page, as -v counts them.")
        .def("__repr__", &capture_repr, "__repr__()\n--\n\nReturn the pages, the dtype and the counts as text.")
        .def(py::pickle(&capture_state, &capture_from_state))
        .def("__reduce_ex__", [](py::handle self, py::handle) { return capture_reduce(self); },
             "__reduce_ex__(protocol)\n--\n\nReturn how pickle remakes the capture, at any protocol.");

    // __iter__ hands back the same Python object, so a second loop goes on where the first stopped
    // instead of starting the stream again.
    py::class_<block_reader_t> blocks_class(m, "Blocks", blocks_class_doc);
    blocks_class
        .def("__iter__", [](py::object self) { return self; },
             "__iter__()\n--\n\nReturn the iterator itself.")
        .def("__next__", &next_block,
             "__next__()\n--\n\nRead and decode the next block.\n\nReturns\n-------\nCapture\n"
             "    The block.\n\nRaises\n------\nStopIteration\n    After the stream's last whole page.\n"
             "OSError\n    When the stream's read fails.\n");

    // The package is what users import, so the classes show its name.
    capture_class.attr("__module__") = "iqconv";
    blocks_class.attr("__module__") = "iqconv";

    // A bare object() is identical to nothing a caller would normally pass, so an identity test
    // can tell an omitted start_page from an explicit 0.
    start_page_default = py::module_::import("builtins").attr("object")().release().ptr();
    m.def("read", &read_capture, read_doc, py::arg("path"),
          py::arg("start_page") = py::reinterpret_borrow<py::object>(start_page_default),
          py::arg("pages") = py::none(), py::arg("dtype") = "int16", py::arg("iq_polarity") = 0,
          py::arg("pps_polarity") = 1, py::arg("flag_value") = 3, py::arg("flag_mask") = 3,
          py::arg("threads") = py::none(), py::arg("flags") = true, py::kw_only(),
          py::arg("start_pair") = py::none(), py::arg("pairs") = py::none());
    // decode_buffer takes its arguments as plain py::object, so pybind11 does no conversion and
    // the checks inside can raise errors that name the key. A plain 0 serves as the default here,
    // since decode has no start_pair to conflict with.
    m.def("decode", &decode_buffer, decode_doc, py::arg("buffer"), py::arg("start_page") = 0,
          py::arg("pages") = py::none(), py::arg("dtype") = "int16", py::arg("iq_polarity") = 0,
          py::arg("pps_polarity") = 1, py::arg("flag_value") = 3, py::arg("flag_mask") = 3,
          py::arg("threads") = py::none(), py::arg("flags") = true);
    // None of the nine arguments has a default, so the caller must supply them all.
    m.def("_timing", &time_capture, "_timing(path, sample_rate, pps_time, iq_polarity, pps_polarity, "
          "flag_value, flag_mask, threads, edge_dtype)\n--\n\nThe columns and figures of iqconv.timing, which see.",
          py::arg("path"), py::arg("sample_rate"), py::arg("pps_time"), py::arg("iq_polarity"),
          py::arg("pps_polarity"), py::arg("flag_value"), py::arg("flag_mask"), py::arg("threads"),
          py::arg("edge_dtype"));
    // The default of 1024 pages makes 1024 * 1024 pairs a block: 4 MiB of int16 iq or 8 MiB of
    // complex64, plus 1 MiB for each flag array.
    m.def("blocks", &stream_blocks, blocks_doc, py::arg("file"), py::arg("pages") = 1024,
          py::arg("dtype") = "int16", py::arg("iq_polarity") = 0, py::arg("pps_polarity") = 1,
          py::arg("flag_value") = 3, py::arg("flag_mask") = 3, py::arg("threads") = py::none(),
          py::arg("flags") = true);
    // _timing is left out, so it keeps the extension module's own name.
    for (const char *name : {"read", "decode", "blocks"})
        m.attr(name).attr("__module__") = "iqconv";
}
