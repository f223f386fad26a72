// The result of the module's calls, the Python class Capture: the decoded
// pages' arrays and their counts.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace iqconv_module {

// The result of a call: the Python class Capture.
struct capture_t {
    py::array iq;
    py::object invalid;   // a bool array, or None when the flags were not asked for
    py::object marker;
    py::int_ start_page;  // as given, however far past the end
    uint64_t pages = 0;
    py::int_ start_pair;      // the stream's pair of the first row, as given
    uint64_t pairs = 0;       // the rows
    uint64_t marker_samples = 0;
    uint64_t invalid_samples = 0;
    uint64_t total_samples = 0;
};

// Returns a capture of the given pages with its arrays allocated, not yet filled.
capture_t empty_capture(py::int_ start_page, size_t pages, bool complex_output, bool flags);

// Returns the text Capture shows for itself.
std::string capture_repr(const capture_t &capture);

// Returns what a pickle keeps of a capture: every field, in one tuple.
py::tuple capture_state(const capture_t &capture);

// Returns the capture a pickle kept, or raises ValueError for another tuple.
capture_t capture_from_state(py::tuple state);

// Returns how pickle remakes a capture at any protocol: Capture.__new__ by
// copyreg.__newobj__, then the state, which protocols 2 and on write as
// NEWOBJ and BUILD. Without it, protocols 0 and 1 would make the object
// through the pybind11 base class, which aborts the interpreter.
py::tuple capture_reduce(py::handle self);

} // namespace iqconv_module
