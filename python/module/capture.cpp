// Captures made empty for a call to fill, and the text they show.
#include "capture.h"

#include "format/coded_word.h"

#include <vector>

namespace iqconv_module {

// Allocates captures for a call to fill, and turns filled ones into text or a pickle's tuple and
// back. In blocks.cpp, next_block gets its capture here, aims a job at the arrays and lets the job
// finish it. For pickling, capture_reduce passes on the tuple of capture_state, which
// capture_from_state reads back by position, so the order and number of fields must change in both
// together.
capture_t empty_capture(py::int_ start_page, size_t pages, bool complex_output, bool flags)
{
    capture_t capture;
    // An in-place block asks for 0 pages: the arrays get no rows, and next_block then puts its own
    // in their place.
    const auto pairs = static_cast<py::ssize_t>(pages * page_pairs);
    if (complex_output)
        capture.iq = py::array(py::dtype("complex64"), std::vector<py::ssize_t>{pairs});
    else
        capture.iq = py::array_t<int16_t>(std::vector<py::ssize_t>{pairs, 2});
    capture.invalid = flags ? py::object(py::array_t<bool>(std::vector<py::ssize_t>{pairs})) : py::none();
    capture.marker = flags ? py::object(py::array_t<bool>(std::vector<py::ssize_t>{pairs})) : py::none();
    capture.start_page = start_page;
    capture.pages = pages;
    capture.total_samples = pages * page_words;
    capture.pairs = pages * page_pairs;
    // Multiplied as Python ints, because start_page is kept as given and may be too large for 64
    // bits.
    PyObject *first_pair = PyNumber_Multiply(start_page.ptr(), py::int_(page_pairs).ptr());
    if (first_pair == nullptr)
        throw py::error_already_set();
    // PyNumber_Multiply returns a new reference, which is taken over here without adding another.
    capture.start_pair = py::reinterpret_steal<py::int_>(first_pair);
    return capture;
}

std::string capture_repr(const capture_t &capture)
{
    // A read by pairs says which; one by pages reads as it always has.
    const bool by_pairs = capture.pairs != capture.pages * page_pairs;
    const std::string pairs = by_pairs ? " start_pair=" + py::repr(capture.start_pair).cast<std::string>() +
                                             " pairs=" + std::to_string(capture.pairs)
                                       : std::string();
    return "<iqconv.Capture start_page=" + py::repr(capture.start_page).cast<std::string>() +
           " pages=" + std::to_string(capture.pages) + pairs +
           " dtype=" + py::str(capture.iq.dtype()).cast<std::string>() +
           " marker_samples=" + std::to_string(capture.marker_samples) +
           " invalid_samples=" + std::to_string(capture.invalid_samples) +
           " total_samples=" + std::to_string(capture.total_samples) + ">";
}

py::tuple capture_state(const capture_t &c)
{
    return py::make_tuple(c.iq, c.invalid, c.marker, c.start_page, c.pages, c.marker_samples, c.invalid_samples,
                          c.total_samples, c.start_pair, c.pairs);
}

capture_t capture_from_state(py::tuple state)
{
    // Checked before any place is read, as the casts below index up to 9.
    if (state.size() != 10)
        throw py::value_error("not the state of an iqconv.Capture");
    capture_t c;
    c.iq = state[0].cast<py::array>();
    // Kept as plain objects, since both are None when the flags were not asked for.
    c.invalid = state[1];
    c.marker = state[2];
    c.start_page = state[3].cast<py::int_>();
    c.pages = state[4].cast<uint64_t>();
    c.marker_samples = state[5].cast<uint64_t>();
    c.invalid_samples = state[6].cast<uint64_t>();
    c.total_samples = state[7].cast<uint64_t>();
    c.start_pair = state[8].cast<py::int_>();
    c.pairs = state[9].cast<uint64_t>();
    return c;
}

py::tuple capture_reduce(py::handle self)
{
    const py::object new_object = py::module_::import("copyreg").attr("__newobj__");
    // The type is taken from self, so an instance of a subclass is remade as that subclass.
    return py::make_tuple(new_object, py::make_tuple(py::type::of(self)),
                          capture_state(self.cast<const capture_t &>()));
}

} // namespace iqconv_module
