// A Python buffer held for as long as a call reads it.
#pragma once

#include <pybind11/pybind11.h>

namespace iqconv_module {

// Holds a buffer of any exporter while a call works on it.
struct buffer_view_t {
    Py_buffer view{};
    bool held = false;
    ~buffer_view_t()
    {
        if (held)
            PyBuffer_Release(&view);
    }
};

} // namespace iqconv_module
