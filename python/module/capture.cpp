// Captures made empty for a call to fill, and the text they show.
#include "capture.h"

#include "format/coded_word.h"

#include <vector>

namespace iqconv_module {

// Returns a capture of the given pages with its arrays allocated, not yet filled.
capture_t empty_capture(py::int_ start_page, size_t pages, bool complex_output, bool flags)
{
    capture_t capture;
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
    PyObject *first_pair = PyNumber_Multiply(start_page.ptr(), py::int_(page_pairs).ptr());
    if (first_pair == nullptr)
        throw py::error_already_set();
    capture.start_pair = py::reinterpret_steal<py::int_>(first_pair);
    return capture;
}

// Returns the text Capture shows for itself.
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

} // namespace iqconv_module
