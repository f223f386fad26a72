// The module's argument checks: the integers, pages, dtype, keys, sample
// rate and UTC time its calls take, each refused with the message and the
// exception type its users see.
#pragma once

#include "format/coded_word.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace iqconv_module {

// What a call decodes with, checked once from its arguments.
struct call_keys_t {
    decode_keys_t keys;
    bool complex_output;  // complex64 samples, else int16 pairs
    bool flags = true;    // the per-pair invalid and marker arrays are made
    size_t threads;       // the most threads the call may use
};

// The type numpy.bool_, refused where an integer is wanted as bool is; set
// as the module is loaded.
extern PyObject *numpy_bool_type;

// Returns the Python type name of an object, for messages.
std::string type_name(py::handle value);

// Returns an integer argument as a Python int; bools and non-integers raise TypeError naming it.
py::int_ integer_argument(py::handle value, const char *name);

// Returns an integer argument from low to high; outside it raises ValueError naming it.
long long bounded_argument(py::handle value, const char *name, long long low, long long high,
                           const char *range);

// Returns a page number or count: 0 or more, those past 2^64 - 1 taken as
// 2^64 - 1, which is past the end of any file or buffer all the same.
uint64_t page_argument(py::handle value, const char *name);

// Returns the count of pages asked for: all there are when it is None.
uint64_t pages_argument(py::handle pages);

// Checks the decoding arguments that every call takes and works out the keys.
call_keys_t call_keys(py::handle dtype, py::handle iq_polarity, py::handle pps_polarity,
                      py::handle flag_value, py::handle flag_mask, py::handle threads,
                      py::handle flags = py::handle(Py_True));

// Returns a positive finite sample rate, or 0 for None.
double rate_argument(py::handle value);

// Returns the UTC second of the first numbered edge as text, or empty for None.
std::string pps_argument(py::handle value);

} // namespace iqconv_module
