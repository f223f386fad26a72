// Capture files opened to be read where their pages lie: by name or by an
// open file object, checked to be readable at any offset, read in full at
// an offset, and their errors raised as Python's OSError.
#pragma once

#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace py = pybind11;

namespace iqconv_module {

// Raises the OSError subclass that errno picks, naming the file.
[[noreturn]] void raise_os_error(int error, py::handle filename, const char *text = nullptr);

// Closes a file descriptor when the call ends, however it ends.
struct fd_closer_t {
    int fd;
    ~fd_closer_t()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A capture file opened to be read where its pages lie.
struct capture_file_t {
    py::object filename;  // as Python names it, for errors
    int fd = -1;
    uint64_t pages = 0;   // its whole pages; a partial last page is dropped
};

// Opens a capture file that can be read at any offset, raising OSError
// for anything else; the caller closes fd.
capture_file_t open_capture(py::object path);

// Reads count bytes at offset; returns 0, an errno, or -1 when the file ends first.
int read_fully(int fd, uint8_t *out, size_t count, uint64_t offset);

} // namespace iqconv_module
