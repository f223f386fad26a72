// Opening, checking and reading the capture files the module reads by pages.
#include "capture_file.h"

#include "arguments.h"
#include "format/coded_word.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace iqconv_module {

// Raises the OSError subclass that errno picks, naming the file.
[[noreturn]] void raise_os_error(int error, py::handle filename, const char *text)
{
    const py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error, text != nullptr ? text : strerror(error), filename);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

int read_fully(int fd, uint8_t *out, size_t count, uint64_t offset)
{
    while (count > 0) {
        const ssize_t got = pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return -1;
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return 0;
}

namespace {

// Checks that the open fd is a capture file that can be read at any
// offset, raising OSError for anything else, and counts its pages. A
// descriptor opened here leaves O_NONBLOCK; a caller's keeps its flags,
// which its copy shares.
capture_file_t checked_capture(capture_file_t &file, int fd, bool opened_here)
{
    const py::object &filename = file.filename;
    fd_closer_t closer{fd};
    struct stat info;
    if (fstat(fd, &info) != 0)
        raise_os_error(errno, filename);
    if (S_ISDIR(info.st_mode))
        raise_os_error(EISDIR, filename);
    // Pages are read where they lie, so only a file that can be read at any
    // offset will do; a pipe or terminal is a stream for iqconv.blocks.
    if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode))
        raise_os_error(ESPIPE, filename, "not a file that can be read at any offset (iqconv.blocks reads streams)");
    const int flags = opened_here ? fcntl(fd, F_GETFL) : 0;
    if (opened_here && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
        raise_os_error(errno, filename);
    const off_t size = S_ISREG(info.st_mode) ? info.st_size : lseek(fd, 0, SEEK_END);
    if (size < 0)
        raise_os_error(errno, filename);
    // Files of /proc and /sys say they are empty and still have content:
    // their size cannot place a page, so they are read as the streams they are.
    uint8_t probe;
    if (size == 0 && pread(fd, &probe, 1, 0) == 1)
        raise_os_error(ESPIPE, filename,
                       "a file that reports a size of 0 but has content (iqconv.blocks reads such files)");
    // A partial last page is dropped, as the converter drops it.
    file.pages = static_cast<uint64_t>(size) / page_bytes;
    file.fd = fd;
    closer.fd = -1;
    return file;
}

} // namespace

capture_file_t open_capture(py::object path)
{
    capture_file_t file;
    int fd;
    // An open file object is read through a copy of its descriptor, which
    // this call closes, leaving the object's own open and where it was.
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !py::hasattr(path, "__fspath__") &&
        py::hasattr(path, "fileno")) {
        const int given = bounded_argument(path.attr("fileno")(), "fileno()", 0, std::numeric_limits<int>::max(),
                                           "a file descriptor");
        file.filename = py::hasattr(path, "name") ? py::object(path.attr("name")) : py::object(py::none());
        fd = fcntl(given, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            raise_os_error(errno, file.filename);
        return checked_capture(file, fd, false);
    }
    // Whatever names a file to Python does here: str, bytes and path objects.
    PyObject *name_bytes = nullptr;
    if (PyUnicode_FSConverter(path.ptr(), &name_bytes) == 0)
        throw py::error_already_set();
    const py::bytes name = py::reinterpret_steal<py::bytes>(name_bytes);
    file.filename = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!file.filename)
        throw py::error_already_set();
    const py::object &filename = file.filename;

    const char *name_text = PyBytes_AS_STRING(name.ptr());
    {
        // A file on a slow or network file system may take a while to open.
        // Without O_NONBLOCK a FIFO's open would wait for a writer before
        // the check below could refuse it.
        py::gil_scoped_release unlocked;
        fd = open(name_text, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0)
        raise_os_error(errno, filename);
    return checked_capture(file, fd, true);
}

} // namespace iqconv_module
