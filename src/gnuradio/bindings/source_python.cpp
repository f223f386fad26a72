// Python bindings of the source block, as GNU Radio's own modules make
// theirs: the block's class, made by calling it, on GNU Radio's base classes.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gnuradio/iqconv/source.h>

#include <climits>
#include <optional>
#include <system_error>

namespace py = pybind11;

namespace {

const char *const source_doc = R"(Decode a QWELTOstreamer capture into a stream of complex samples.

Parameters
----------
filename : str
    A capture file, "-" for standard input, or a FIFO or /dev/fd/N.
output_type : {"fc32", "sc16"}
    "fc32": complex float32 items, each sample over 2048, as the
    converter's .cf32 output. "sc16": complex int16 items, I then Q, as
    its binary output.
sample_rate : float
    I/Q pairs a second; required.
frequency : float, optional
    Centre frequency in Hz, tagged as rx_freq on sample 0 (0 by default).
pps_time : str, optional
    The UTC second of the first numbered marker edge, an RFC 3339 time
    such as "2026-12-22T04:39:47Z"; sample 0 and each numbered edge's
    pair are then tagged rx_time, from the clock fitted so far.
full_scale : bool, optional
    With "sc16", samples times 16, as UHD's sc16 fills the 16 bits.
repeat : bool, optional
    Loop a regular file, each pass timed on its own.
iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
    As the converter's options of the same names.
tags : {"all", "time"}, optional
    "all" (the default): every tag below. "time": only rx_time, rx_rate
    and rx_freq, for a sink that starts a segment at every tag, such as
    blocks.file_meta_sink, whose segments then each start at a time.

Tags
----
rx_rate (double) and rx_freq (double) on sample 0; rx_rate again, the
measured rate, at each numbered edge where the fit so far gives a new one;
pps (long),
the edge's second or -1 for a spurious edge, on the first pair of every
timed edge; rx_time (uint64 seconds, double fraction) with pps_time on
sample 0, when an edge is numbered within the first 4 s, and on the pair
of each numbered edge; invalid, #t where a run of invalid pairs
starts and #f on the first valid pair after it.

Raises
------
OSError
    The file cannot be opened.
ValueError
    An argument is out of its range, or repeat is asked of a stream.
)";

// Returns a key given as a Python integer: True and False, which Python
// takes for 1 and 0, are refused as the module refuses them, a flag where a
// number belongs being more likely a slip; so is an integer no int holds,
// in the words the block's own check gives a value out of range.
int key_argument(py::handle value, const char *name, const char *range)
{
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()) ||
        std::string(Py_TYPE(value.ptr())->tp_name) == "numpy.bool_")
        throw py::type_error(std::string(name) + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
    const py::int_ index = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || number < INT_MIN || number > INT_MAX)
        throw py::value_error(std::string(name) + " must be " + range + ", not " + static_cast<std::string>(py::str(py::handle(index))));
    return static_cast<int>(number);
}

// Makes the block, raising OSError with the file's name for an open that failed.
gr::iqconv::source::sptr make_source(const std::string &filename, const std::string &output_type,
                                     std::optional<double> sample_rate, double frequency,
                                     const std::string &pps_time, bool full_scale, bool repeat, py::object iq_polarity,
                                     py::object pps_polarity, py::object flag_value, py::object flag_mask,
                                     const std::string &tags)
{
    if (!sample_rate)
        throw py::type_error("source() missing required argument 'sample_rate'");
    const int iq = key_argument(iq_polarity, "iq_polarity", "0 or 1");
    const int pps = key_argument(pps_polarity, "pps_polarity", "0 or 1");
    const int value = key_argument(flag_value, "flag_value", "from 0 to 65535");
    const int mask = key_argument(flag_mask, "flag_mask", "from 0 to 65535");
    try {
        return gr::iqconv::source::make(filename, output_type, *sample_rate, frequency, pps_time, full_scale,
                                        repeat, iq, pps, value, mask, tags);
    } catch (const std::system_error &e) {
        const int error = e.code().value();
        py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
            error, std::generic_category().message(error), filename);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
        throw py::error_already_set();
    }
}

} // namespace

PYBIND11_MODULE(iqconv_python, m)
{
    // The block's base classes are GNU Radio's, registered by its runtime.
    py::module_::import("gnuradio.gr");

    using source = gr::iqconv::source;
    py::class_<source, gr::sync_block, gr::block, gr::basic_block, std::shared_ptr<source>>(m, "source",
                                                                                              source_doc)
        .def(py::init(&make_source), py::arg("filename"), py::arg("output_type") = "fc32",
             py::arg("sample_rate") = py::none(), py::arg("frequency") = 0.0, py::arg("pps_time") = "",
             py::arg("full_scale") = false, py::arg("repeat") = false, py::arg("iq_polarity") = 0,
             py::arg("pps_polarity") = 1, py::arg("flag_value") = 3, py::arg("flag_mask") = 3,
             py::arg("tags") = "all");
}
