// The Python module iqconv._iqconv: captures read from files, buffers and
// streams into NumPy arrays, decoded by the core the converter uses.
#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "format/pair_flags.h"
#include "timing/edge_timeline.h"
#include "timing/run_timing.h"
#include "timing/utc_time.h"
#include "system/threads.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// A piece of work for a thread the module starts: the body it runs.
struct thread_task_t {
    std::function<void()> body;
};

// Runs a thread's task.
void *run_task(void *task)
{
    static_cast<thread_task_t *>(task)->body();
    return nullptr;
}

} // namespace

namespace {

// Pages a thread reads and decodes at a time: small enough to stay in its
// cache between the read and the decode.
constexpr size_t chunk_pages = 64;
// Fewer pages than this a thread are not worth a thread's start.
constexpr size_t min_pages_per_thread = 256;
// The scratch of all threads together stays under this.
constexpr size_t scratch_limit = size_t{64} << 20;

// What a call decodes with, checked once from its arguments.
struct call_keys_t {
    decode_keys_t keys;
    bool complex_output;  // complex64 samples, else int16 pairs
    bool flags = true;    // the per-pair invalid and marker arrays are made
    size_t threads;       // the most threads the call may use
};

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

// Where a call's pages come from and where they go.
struct page_job_t {
    int fd = -1;                      // pread from here when source is null
    uint64_t first_byte = 0;          // file offset of the first page
    const uint8_t *source = nullptr;  // else copied from here, unless in_place
    bool in_place = false;            // the int16 output already holds the coded pages
    size_t pages = 0;
    call_keys_t keys{};
    int16_t *iq = nullptr;            // int16 output, when not complex_output
    float *floats = nullptr;          // complex64 output as I, Q floats
    uint8_t *invalid = nullptr;
    uint8_t *marker = nullptr;
};

// What one thread's range of pages ended with.
struct range_result_t {
    flag_counts_t counts{0, 0};
    int error = 0;           // errno of a failed read
    bool ended = false;      // the file ended before the range did
    bool interrupted = false;  // a signal's handler raised, and the job stopped
};

// Chunks between two looks at the signals: about a tenth of a second's
// decoding at the slowest.
constexpr size_t signal_chunks = 16;

// The type numpy.bool_, refused where an integer is wanted as bool is.
PyObject *numpy_bool_type = nullptr;

// read's default start_page, page 0: an object of its own, so that a
// start_page given beside start_pair, 0 included, can be told from it.
PyObject *start_page_default = nullptr;


// Returns the Python type name of an object, for messages.
std::string type_name(py::handle value)
{
    return Py_TYPE(value.ptr())->tp_name;
}

// Returns an integer argument as a Python int; bools and non-integers raise TypeError naming it.
py::int_ integer_argument(py::handle value, const char *name)
{
    // True and False are ints to Python, but a flag passed where a number
    // belongs is more likely a slip than a choice, so they are refused.
    const bool is_bool = PyBool_Check(value.ptr()) ||
                         (numpy_bool_type != nullptr &&
                          PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(numpy_bool_type)));
    if (is_bool || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(name) + " must be an integer, not " + type_name(value));
    PyObject *index = PyNumber_Index(value.ptr());
    if (index == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(index);
}

// Returns an integer argument from low to high; outside it raises ValueError naming it.
long long bounded_argument(py::handle value, const char *name, long long low, long long high,
                           const char *range)
{
    const py::int_ number = integer_argument(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow != 0 || v < low || v > high)
        throw py::value_error(std::string(name) + " must be " + range + ", not " +
                              py::repr(number).cast<std::string>());
    return v;
}

// Returns a page number or count: 0 or more, those past 2^64 - 1 taken as
// 2^64 - 1, which is past the end of any file or buffer all the same.
uint64_t page_argument(py::handle value, const char *name)
{
    const py::int_ number = integer_argument(value, name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred())
        throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < 0))
        throw py::value_error(std::string(name) + " must be 0 or more, not " +
                              py::repr(number).cast<std::string>());
    // More pages than any file holds mean the same as the most there are.
    if (overflow > 0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Returns the count of pages asked for: all there are when it is None.
uint64_t pages_argument(py::handle pages)
{
    return pages.is_none() ? std::numeric_limits<uint64_t>::max() : page_argument(pages, "pages");
}

// Returns whether dtype asks for complex64 samples; anything but int16 or complex64 raises ValueError.
bool complex_dtype(py::handle dtype)
{
    const char *refusal = "dtype must be 'int16' or 'complex64', not ";
    if (PyUnicode_Check(dtype.ptr())) {
        const std::string name = dtype.cast<std::string>();
        if (name == "int16")
            return false;
        if (name == "complex64")
            return true;
        throw py::value_error(refusal + py::repr(dtype).cast<std::string>());
    }
    // NumPy's own dtype objects and scalar types, such as numpy.int16, are
    // taken for what they are; byte orders other than the host's are not.
    py::module_ numpy = py::module_::import("numpy");
    const py::object dtype_type = numpy.attr("dtype");
    const bool numpy_type = PyType_Check(dtype.ptr()) &&
                            PyObject_IsSubclass(dtype.ptr(), numpy.attr("generic").ptr()) == 1;
    if (py::isinstance(dtype, dtype_type) || numpy_type) {
        const py::object d = dtype_type(dtype);
        if (d.equal(dtype_type("int16")))
            return false;
        if (d.equal(dtype_type("complex64")))
            return true;
    }
    throw py::value_error(refusal + py::repr(dtype).cast<std::string>());
}

// Checks the decoding arguments that every call takes and works out the keys.
call_keys_t call_keys(py::handle dtype, py::handle iq_polarity, py::handle pps_polarity,
                      py::handle flag_value, py::handle flag_mask, py::handle threads,
                      py::handle flags = py::handle(Py_True))
{
    call_keys_t keys;
    // A flag, and only a flag: a number here is more likely a slip.
    if (!PyBool_Check(flags.ptr()))
        throw py::type_error("flags must be True or False, not " + type_name(flags));
    keys.flags = flags.ptr() == Py_True;
    const auto iq = bounded_argument(iq_polarity, "iq_polarity", 0, 1, "0 or 1");
    const auto pps = bounded_argument(pps_polarity, "pps_polarity", 0, 1, "0 or 1");
    const auto value = bounded_argument(flag_value, "flag_value", 0, 65535, "from 0 to 65535");
    const auto mask = bounded_argument(flag_mask, "flag_mask", 0, 65535, "from 0 to 65535");
    keys.complex_output = complex_dtype(dtype);
    keys.threads = static_cast<size_t>(processor_count());
    if (!threads.is_none())
        keys.threads = static_cast<size_t>(bounded_argument(
            threads, "threads", 1, std::numeric_limits<int>::max(), "1 or more"));
    keys.keys = make_decode_keys(static_cast<uint16_t>(pps), static_cast<uint16_t>(iq),
                                 static_cast<uint16_t>(mask), static_cast<uint16_t>(value));
    return keys;
}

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

// Points a job's outputs at a capture's arrays.
void aim_job(page_job_t &job, capture_t &capture)
{
    job.pages = capture.pages;
    if (job.keys.complex_output)
        job.floats = static_cast<float *>(capture.iq.mutable_data());
    else
        job.iq = static_cast<int16_t *>(capture.iq.mutable_data());
    job.invalid = capture.invalid.is_none() ? nullptr
                                            : static_cast<uint8_t *>(capture.invalid.cast<py::array>().mutable_data());
    job.marker = capture.marker.is_none() ? nullptr
                                          : static_cast<uint8_t *>(capture.marker.cast<py::array>().mutable_data());
}

// Reads count bytes at offset; returns 0, an errno, or -1 when the file ends first.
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

// Scratch bytes one thread needs: its flag pages, and for complex64 a chunk of coded pages.
size_t scratch_bytes(const call_keys_t &keys)
{
    return 2 * page_words + (keys.complex_output ? chunk_pages * page_bytes : 0);
}

// Decodes pages first to end of a job, chunk by chunk, with one thread's scratch.
// The calling thread, the watcher, runs the handlers of signals that came
// (Ctrl-C) every few chunks, and a handler that raises stops every range.
range_result_t decode_range(const page_job_t &job, size_t first, size_t end, uint8_t *scratch,
                            bool watcher, std::atomic<bool> &stop)
{
    range_result_t result;
    uint8_t *otm = scratch, *xcc = scratch + page_words;
    auto *coded = reinterpret_cast<uint16_t *>(scratch + 2 * page_words);
    size_t chunks = 0;
    for (size_t page = first; page < end; page += chunk_pages) {
        if (stop.load(std::memory_order_relaxed))
            return result;
        if (watcher && ++chunks % signal_chunks == 0) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) {
                result.interrupted = true;
                stop.store(true, std::memory_order_relaxed);
                return result;
            }
        }
        const size_t count = std::min(chunk_pages, end - page);
        // int16 pages are decoded where they end up; complex64 pages in the
        // scratch, since their output is twice the coded size.
        uint16_t *words = job.keys.complex_output
                              ? coded
                              : reinterpret_cast<uint16_t *>(job.iq) + page * page_words;
        if (job.source != nullptr) {
            if (!job.in_place)
                memcpy(words, job.source + page * page_bytes, count * page_bytes);
        } else {
            const int status = read_fully(job.fd, reinterpret_cast<uint8_t *>(words),
                                          count * page_bytes, job.first_byte + page * page_bytes);
            if (status != 0) {
                result.ended = status < 0;
                result.error = status > 0 ? status : 0;
                return result;
            }
        }
        uint8_t *marker = job.marker != nullptr ? job.marker + page * page_pairs : nullptr;
        uint8_t *invalid = job.invalid != nullptr ? job.invalid + page * page_pairs : nullptr;
        if (job.keys.complex_output)
            decode_pages_to_floats(words, count, job.keys.keys, job.floats + page * page_words,
                                   marker, invalid, otm, xcc, result.counts);
        else
            decode_pages(words, count, job.keys.keys, marker, invalid, otm, xcc, result.counts);
    }
    return result;
}

// Runs a job on up to keys.threads threads, each a contiguous range of pages,
// and returns each range's result. Called without the GIL.
std::vector<range_result_t> run_job(const page_job_t &job)
{
    const size_t per_thread = scratch_bytes(job.keys);
    size_t workers = std::min(job.keys.threads, std::max<size_t>(1, job.pages / min_pages_per_thread));
    workers = std::max<size_t>(1, std::min(workers, scratch_limit / per_thread));
    // All scratch is had before any thread starts, so a failed allocation
    // leaves nothing running.
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(workers * per_thread);
    std::vector<range_result_t> results(workers);
    std::atomic<bool> stop{false};
    auto range_of = [&](size_t w) { return std::pair{job.pages * w / workers, job.pages * (w + 1) / workers}; };
    auto run = [&](size_t w) {
        const auto [first, end] = range_of(w);
        results[w] = decode_range(job, first, end, scratch.get() + w * per_thread, w == 0, stop);
    };
    std::vector<thread_task_t> tasks(workers);
    std::vector<pthread_t> threads;
    std::vector<size_t> inline_ranges{0};
    threads.reserve(workers);
    for (size_t w = 1; w < workers; ++w) {
        tasks[w].body = [&run, w] { run(w); };
        pthread_t thread;
        if (start_thread(&thread, run_task, &tasks[w], 0, true))
            threads.push_back(thread);
        else
            inline_ranges.push_back(w);  // no more threads to be had: this thread does the range itself
    }
    for (const size_t w : inline_ranges)
        run(w);
    for (const pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return results;
}

// Raises the OSError subclass that errno picks, naming the file.
[[noreturn]] void raise_os_error(int error, py::handle filename, const char *text = nullptr)
{
    const py::object exception = py::reinterpret_borrow<py::object>(PyExc_OSError)(
        error, text != nullptr ? text : strerror(error), filename);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

// Runs a job without the GIL and adds its counts to the capture, raising any read error.
void finish_job(const page_job_t &job, capture_t &capture, py::handle filename)
{
    std::vector<range_result_t> results;
    {
        py::gil_scoped_release unlocked;
        results = run_job(job);
    }
    for (const auto &result : results)
        if (result.interrupted)
            throw py::error_already_set();
    for (const auto &result : results) {
        if (result.error != 0)
            raise_os_error(result.error, filename);
        if (result.ended) {
            // The size was taken at the start: a file cut short since would
            // leave pages unread, which must not pass as decoded.
            const std::string text = "the file was cut short while it was read: " +
                                     py::repr(filename).cast<std::string>();
            PyErr_SetString(PyExc_OSError, text.c_str());
            throw py::error_already_set();
        }
        capture.marker_samples += result.counts.marker_samples;
        capture.invalid_samples += result.counts.invalid_samples;
    }
}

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

capture_file_t checked_capture(capture_file_t &file, int fd, bool opened_here);

// Opens a capture file that can be read at any offset, raising OSError
// for anything else; the caller closes fd.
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

// iqconv.read: the pages asked for of a capture file.
// Adds the flags of count samples to counts.
void count_flags_range(const uint8_t *otm, const uint8_t *xcc, size_t count, flag_counts_t &counts)
{
    for (size_t k = 0; k < count; ++k) {
        counts.marker_samples += otm[k];
        counts.invalid_samples += xcc[k];
    }
}

// The flags of the pairs of one page from first to end, counted as -v
// counts them, from its coded words read again: what a read by pairs takes
// off the counts of the whole pages it decoded.
flag_counts_t count_pairs(int fd, uint64_t page, size_t first, size_t end, const decode_keys_t &keys,
                          py::handle filename)
{
    flag_counts_t counts{0, 0};
    if (first >= end)
        return counts;
    uint16_t words[page_words];
    uint8_t otm[page_words], xcc[page_words];
    const int status = read_fully(fd, reinterpret_cast<uint8_t *>(words), page_bytes, page * page_bytes);
    if (status > 0)
        raise_os_error(status, filename);
    if (status < 0) {
        PyErr_SetString(PyExc_OSError, ("the file was cut short while it was read: " +
                                        py::repr(filename).cast<std::string>()).c_str());
        throw py::error_already_set();
    }
    decode_words(words, otm, xcc, keys);
    count_flags_range(otm + 2 * first, xcc + 2 * first, 2 * (end - first), counts);
    return counts;
}

capture_t read_pages(py::object path, py::object start_page, py::object pages, const call_keys_t &keys);

// iqconv.read by pairs: the pages that hold them are read and decoded, the
// rows cut to the pairs asked for, and the counts to their samples.
capture_t read_pairs(py::object path, py::object start_pair, py::object pairs, const call_keys_t &keys)
{
    const uint64_t first_pair = page_argument(start_pair, "start_pair");
    const uint64_t wanted = pairs.is_none() ? std::numeric_limits<uint64_t>::max() : page_argument(pairs, "pairs");
    const uint64_t first_page = first_pair / page_pairs;
    // The pages to the last wanted pair, without overflowing past the end.
    const uint64_t last_pair = wanted > std::numeric_limits<uint64_t>::max() - first_pair ? std::numeric_limits<uint64_t>::max()
                                                                                           : first_pair + wanted;
    const uint64_t page_count = last_pair / page_pairs - first_page + (last_pair % page_pairs != 0 ? 1 : 0);
    capture_t whole = read_pages(path, py::int_(first_page), py::int_(page_count), keys);
    const uint64_t held_first = first_page * page_pairs, held_end = held_first + whole.pages * page_pairs;
    const uint64_t from = std::min(std::max(first_pair, held_first), held_end);
    const uint64_t to = std::max(from, std::min(last_pair, held_end));
    capture_t capture = whole;
    const auto offset = static_cast<py::ssize_t>(from - held_first), end = static_cast<py::ssize_t>(to - held_first);
    const py::slice rows(offset, end, 1);
    capture.iq = whole.iq[rows].cast<py::array>();
    if (!whole.invalid.is_none()) {
        capture.invalid = whole.invalid[rows];
        capture.marker = whole.marker[rows];
    }
    capture.start_pair = integer_argument(start_pair, "start_pair");
    capture.pairs = to - from;
    capture.total_samples = 2 * capture.pairs;
    if (capture.pairs < whole.pages * page_pairs && whole.pages > 0) {
        // The counts of the pairs cut off, before the first and after the last.
        const capture_file_t file = open_capture(path);
        const fd_closer_t closer{file.fd};
        const uint64_t last_page = first_page + whole.pages - 1;
        flag_counts_t cut = count_pairs(file.fd, first_page, 0, static_cast<size_t>(from - held_first), keys.keys,
                                        file.filename);
        const flag_counts_t tail = count_pairs(file.fd, last_page, static_cast<size_t>(to - last_page * page_pairs),
                                               page_pairs, keys.keys, file.filename);
        cut.marker_samples += tail.marker_samples;
        cut.invalid_samples += tail.invalid_samples;
        capture.marker_samples -= cut.marker_samples;
        capture.invalid_samples -= cut.invalid_samples;
    }
    return capture;
}

// iqconv.read: the pages, or the pairs, asked for of a capture file.
capture_t read_capture(py::object path, py::object start_page, py::object pages, py::object dtype,
                       py::object iq_polarity, py::object pps_polarity, py::object flag_value,
                       py::object flag_mask, py::object threads, py::object flags, py::object start_pair,
                       py::object pairs)
{
    const call_keys_t keys = call_keys(dtype, iq_polarity, pps_polarity, flag_value, flag_mask, threads, flags);
    const bool page_given = start_page.ptr() != start_page_default;
    const bool by_pairs = !start_pair.is_none() || !pairs.is_none();
    if (by_pairs && (page_given || !pages.is_none()))
        throw py::type_error("give start_page and pages, or start_pair and pairs, not both");
    if (by_pairs)
        return read_pairs(path, start_pair.is_none() ? py::int_(0) : start_pair, pairs, keys);
    return read_pages(path, page_given ? start_page : py::int_(0), pages, keys);
}

// iqconv.read by pages.
capture_t read_pages(py::object path, py::object start_page, py::object pages, const call_keys_t &keys)
{
    const uint64_t first = page_argument(start_page, "start_page");
    const uint64_t wanted = pages_argument(pages);
    const capture_file_t file = open_capture(path);
    const fd_closer_t closer{file.fd};
    const int fd = file.fd;
    const py::object &filename = file.filename;
    const uint64_t file_pages = file.pages;
    const uint64_t available = first < file_pages ? file_pages - first : 0;
    const auto count = static_cast<size_t>(std::min(wanted, available));
    capture_t capture = empty_capture(integer_argument(start_page, "start_page"), count, keys.complex_output, keys.flags);
    page_job_t job;
    job.keys = keys;
    job.fd = fd;
    job.first_byte = std::min(first, file_pages) * page_bytes;
    aim_job(job, capture);
    finish_job(job, capture, filename);
    return capture;
}

// Pages a thread decodes for the timing in one round, whose flag groups
// then go to the timeline in order.
constexpr size_t timing_round_pages = 256;

// What one thread finds in its pages of a round: their groups that hold a
// flag, listed from its first page, or the read's failure.
struct timing_range_t {
    std::vector<flag_group_t> groups;
    int error = 0;
    bool ended = false;
};

// Reads and decodes pages first to end, listing their flagged groups.
void find_flags(int fd, const decode_keys_t &keys, uint64_t first, uint64_t end, uint8_t *scratch,
                timing_range_t &out)
{
    auto *words = reinterpret_cast<uint16_t *>(scratch);
    uint8_t *otm = scratch + timing_round_pages * page_bytes, *xcc = otm + page_words;
    out.groups.clear();
    const int failed = read_fully(fd, scratch, static_cast<size_t>(end - first) * page_bytes, first * page_bytes);
    if (failed != 0) {
        out.error = failed > 0 ? failed : 0;
        out.ended = failed < 0;
        return;
    }
    flag_group_t listed[page_pairs / flag_group_pairs];
    for (uint64_t page = first; page < end; ++page) {
        decode_words(words + (page - first) * page_words, otm, xcc, keys);
        flag_group_t *stop = list_flag_groups(otm, xcc, static_cast<uint32_t>((page - first) * (page_pairs / flag_group_pairs)),
                                                    keys.q_first, listed);
        out.groups.insert(out.groups.end(), listed, stop);
    }
}

// The rounds of a timing read: each worker decodes its share of round r
// into slot r % 2 while the calling thread numbers round r - 1, so that the
// numbering, which must go in stream order, overlaps the decoding.
struct timing_crew_t {
    const capture_file_t *file;
    decode_keys_t keys;
    size_t workers;
    uint64_t rounds;
    uint8_t *scratch;             // per_thread bytes a worker
    size_t per_thread;
    std::vector<timing_range_t> slots;  // 2 a worker: slot 2w + r % 2
    std::vector<uint64_t> made;   // rounds a worker has made
    uint64_t numbered = 0;        // rounds the calling thread has numbered
    bool quit = false;
    std::mutex lock;
    std::condition_variable changed;
};

// The pages of worker w in round r.
std::pair<uint64_t, uint64_t> round_pages(const timing_crew_t &crew, uint64_t r, size_t w)
{
    const uint64_t round_first = r * crew.workers * timing_round_pages;
    const uint64_t first = std::min(crew.file->pages, round_first + w * timing_round_pages);
    return {first, std::min(crew.file->pages, first + timing_round_pages)};
}

// A worker: decodes its share of every round, two rounds ahead at most.
void make_rounds(timing_crew_t &crew, size_t w)
{
    for (uint64_t r = 0; r < crew.rounds; ++r) {
        {
            std::unique_lock<std::mutex> held(crew.lock);
            // Slot r % 2 is free once round r - 2 has been numbered.
            crew.changed.wait(held, [&] { return crew.quit || crew.numbered + 2 > r; });
            if (crew.quit)
                return;
        }
        const auto [first, end] = round_pages(crew, r, w);
        timing_range_t &slot = crew.slots[2 * w + r % 2];
        slot.error = 0;
        slot.ended = false;
        if (first < end)
            find_flags(crew.file->fd, crew.keys, first, end, crew.scratch + w * crew.per_thread, slot);
        else
            slot.groups.clear();
        std::lock_guard<std::mutex> held(crew.lock);
        crew.made[w] = r + 1;
        crew.changed.notify_all();
    }
}

// Finds and numbers the marker edges of a whole capture file: the workers
// decode the pages in rounds and this thread gives their groups to the
// timeline in stream order. No sample is kept. Returns 0, an errno, or -1
// when the file was cut short.
int number_file(const capture_file_t &file, const call_keys_t &keys, edge_timeline_t &timeline)
{
    timing_crew_t crew;
    crew.file = &file;
    crew.keys = keys.keys;
    crew.per_thread = timing_round_pages * page_bytes + 2 * page_words;
    crew.workers = std::max<size_t>(1, std::min(keys.threads, scratch_limit / crew.per_thread));
    crew.workers = std::max<uint64_t>(1, std::min<uint64_t>(crew.workers, (file.pages + timing_round_pages - 1) / timing_round_pages));
    const uint64_t per_round = crew.workers * timing_round_pages;
    crew.rounds = (file.pages + per_round - 1) / per_round;
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(crew.workers * crew.per_thread);
    crew.scratch = scratch.get();
    crew.slots.resize(2 * crew.workers);
    crew.made.assign(crew.workers, 0);
    std::vector<thread_task_t> tasks(crew.workers);
    std::vector<pthread_t> threads;
    threads.reserve(crew.workers);
    for (size_t w = 0; w < crew.workers; ++w) {
        tasks[w].body = [&crew, w] { make_rounds(crew, w); };
        pthread_t thread;
        // Fewer threads than planned: the rounds keep their layout, and the
        // calling thread makes the shares of the workers that did not
        // start, all of them when none did.
        if (!start_thread(&thread, run_task, &tasks[w], 0, true))
            break;
        threads.push_back(thread);
    }
    int failed = 0;
    bool interrupted = false;
    const size_t started = threads.size();
    for (uint64_t r = 0; r < crew.rounds && failed == 0 && !interrupted; ++r) {
        for (size_t w = 0; w < crew.workers && failed == 0; ++w) {
            const auto [first, end] = round_pages(crew, r, w);
            timing_range_t *slot = &crew.slots[2 * w + r % 2];
            if (w < started) {
                std::unique_lock<std::mutex> held(crew.lock);
                crew.changed.wait(held, [&] { return crew.made[w] > r; });
            } else {
                slot->error = 0;
                slot->ended = false;
                find_flags(file.fd, crew.keys, first, end, crew.scratch + w * crew.per_thread, *slot);
            }
            failed = slot->error != 0 ? slot->error : slot->ended ? -1 : 0;
            if (failed == 0 && !timeline_take_groups(timeline, slot->groups.data(), slot->groups.size(),
                                                     static_cast<size_t>(end - first), first))
                failed = ENOMEM;
        }
        {
            std::lock_guard<std::mutex> held(crew.lock);
            crew.numbered = r + 1;
            crew.changed.notify_all();
        }
        // Ctrl-C between rounds rather than at the end of a long file.
        py::gil_scoped_acquire locked;
        interrupted = PyErr_CheckSignals() != 0;
    }
    {
        std::lock_guard<std::mutex> held(crew.lock);
        crew.quit = true;
        crew.changed.notify_all();
    }
    for (const pthread_t thread : threads)
        pthread_join(thread, nullptr);
    if (interrupted) {
        // The exception is the calling thread's, taken with the GIL held.
        py::gil_scoped_acquire locked;
        throw py::error_already_set();
    }
    return failed;
}

// Returns a positive finite sample rate, or 0 for None.
double rate_argument(py::handle value)
{
    if (value.is_none())
        return 0;
    if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                       py::hasattr(value, "__float__")))
        throw py::type_error("sample_rate must be a number of hertz, not " + type_name(value));
    const double rate = PyFloat_AsDouble(value.ptr());
    if (rate == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    if (!std::isfinite(rate) || rate <= 0)
        throw py::value_error("sample_rate must be a positive number of hertz, not " +
                              py::repr(value).cast<std::string>());
    return rate;
}

// Returns the UTC second of the first numbered edge as text, or empty for None.
std::string pps_argument(py::handle value)
{
    if (value.is_none())
        return std::string();
    if (!PyUnicode_Check(value.ptr()))
        throw py::type_error("pps_time must be an RFC 3339 UTC time as str, not " + type_name(value));
    const std::string text = value.cast<std::string>();
    utc_time_t time;
    if (!parse_utc_time(text.c_str(), &time))
        throw py::value_error("pps_time must be a UTC time such as 2026-12-22T04:39:47Z, not " +
                              py::repr(value).cast<std::string>());
    if (time.fraction_digits > utc_fraction_digits_most)
        throw py::value_error("pps_time may have a fraction of at most " + std::to_string(utc_fraction_digits_most) +
                              " digits");
    return text;
}

// The nanoseconds since 1970 of a time plus whole seconds, or NaT where
// datetime64[ns] cannot hold it.
int64_t utc_nanoseconds(const utc_time_t &time, int64_t seconds)
{
    int64_t total, ns;
    if (!utc_plus_in_years(time, seconds) || __builtin_add_overflow(time.seconds, seconds, &total) ||
        __builtin_mul_overflow(total, int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(time.nanoseconds), &ns) ||
        ns == std::numeric_limits<int64_t>::min())
        return std::numeric_limits<int64_t>::min();
    return ns;
}

// One row of the edges' array, as iqconv's edge dtype lays it out: the
// marker table's columns, the UTC in nanoseconds (NaT as the least int64)
// and the flag as eight UCS-4 characters.
struct edge_row_t {
    int64_t edge;
    uint64_t pair, sample, run_pairs;
    double interval_pairs;
    int64_t second;
    double residual_pairs, time_s;
    int64_t utc;
    char32_t flag[8];
    double position_pairs;
};
static_assert(sizeof(edge_row_t) == 112);

// iqconv._timing: the marker edges of a capture file, numbered, and the
// clock measured against them, as columns and figures for iqconv.Timing.
py::dict time_capture(py::object path, py::object sample_rate, py::object pps_time, py::object iq_polarity,
                      py::object pps_polarity, py::object flag_value, py::object flag_mask, py::object threads,
                      py::object edge_dtype)
{
    const call_keys_t keys = call_keys(py::str("int16"), iq_polarity, pps_polarity, flag_value, flag_mask, threads);
    const double rate = rate_argument(sample_rate);
    const std::string pps = pps_argument(pps_time);
    const capture_file_t file = open_capture(path);
    const fd_closer_t closer{file.fd};

    edge_timeline_t timeline;
    timeline_begin(timeline, rate);
    struct timeline_holder_t {
        edge_timeline_t &timeline;
        ~timeline_holder_t() { timeline_end(timeline); }
    } holder{timeline};
    run_timing_t timing{};
    int failed = 0;
    bool timed = false;
    {
        py::gil_scoped_release unlocked;
        failed = number_file(file, keys, timeline);
        if (failed == 0)
            timed = time_run(rate, pps.empty() ? nullptr : pps.c_str(), timeline, timing);
    }
    if (failed > 0)
        raise_os_error(failed, file.filename);
    if (failed < 0) {
        const std::string text = "the file was cut short while it was read: " +
                                 py::repr(file.filename).cast<std::string>();
        PyErr_SetString(PyExc_OSError, text.c_str());
        throw py::error_already_set();
    }
    if (!timed)
        throw std::bad_alloc();

    // The rows are made here, in the record layout of iqconv's edge dtype,
    // rather than column by column in Python, a dense line's 447,000 edges
    // taking a tenth of the call that way.
    const py::dtype row_dtype = py::dtype::from_args(edge_dtype);
    if (row_dtype.itemsize() != static_cast<py::ssize_t>(sizeof(edge_row_t)))
        throw py::value_error("edge_dtype is not the layout of iqconv's edge rows");
    py::array rows(row_dtype, std::vector<py::ssize_t>{static_cast<py::ssize_t>(timing.count)});
    auto *row = static_cast<edge_row_t *>(rows.mutable_data());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t first_timed = timing.fit.edges - timing.fit.timed;
    static const char32_t *const flags[] = {U"", U"gap", U"spurious", U"start"};
    for (size_t k = 0; k < timing.count; ++k, ++row) {
        const marker_edge_t &e = timing.edges[k];
        const edge_timing_t &t = timing.timing[k];
        const bool numbered = is_numbered(t), placed = t.kind != edge_start;
        row->edge = static_cast<int64_t>(k + 1);
        row->pair = e.pair;
        row->sample = edge_sample(e);
        row->run_pairs = e.run_pairs;
        row->interval_pairs = k > first_timed ? t.interval : nan;
        row->second = numbered ? t.second : -1;
        row->residual_pairs = numbered && timing.fit.has_fit ? t.residual : nan;
        row->time_s = placed && rate > 0 ? edge_position(e) / rate : nan;
        row->utc = numbered && timing.placed ? utc_nanoseconds(timing.pps, t.second)
                                             : std::numeric_limits<int64_t>::min();
        memset(row->flag, 0, sizeof row->flag);
        for (size_t c = 0; flags[t.kind][c] != 0; ++c)
            row->flag[c] = flags[t.kind][c];
        row->position_pairs = placed ? edge_position(e) : nan;
    }
    const clock_fit_t &fit = timing.fit;
    py::dict out;
    out["edges"] = rows;
    out["rate"] = fit.has_fit ? py::object(py::float_(fit.rate)) : py::none();
    out["intercept"] = fit.has_fit ? py::object(py::float_(fit.intercept)) : py::none();
    out["ppm"] = fit.has_ppm ? py::object(py::float_(fit.ppm)) : py::none();
    out["pulse_pairs"] = fit.has_interval ? py::object(py::float_(fit.pulse_pairs)) : py::none();
    out["periodic"] = fit.periodic;
    out["residual_rms"] = fit.has_fit ? py::object(py::float_(fit.residual_rms)) : py::none();
    out["residual_max"] = fit.has_fit ? py::object(py::float_(fit.residual_max)) : py::none();
    out["numbered"] = fit.numbered;
    out["spurious"] = fit.spurious;
    out["gaps"] = fit.gaps;
    out["missing"] = fit.missing;
    out["placing_rate"] = timing.rate > 0 ? py::object(py::float_(timing.rate)) : py::none();
    out["pps_nanoseconds"] = timing.placed ? py::object(py::int_(utc_nanoseconds(timing.pps, 0))) : py::none();
    char text[utc_text_bytes];
    out["first_sample_time"] = timing.start_placed && format_start_utc(timing, text)
                                   ? py::object(py::str(text)) : py::none();
    out["pages"] = file.pages;
    return out;
}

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

// iqconv.decode: the pages asked for of a buffer of coded words.
capture_t decode_buffer(py::object buffer, py::object start_page, py::object pages, py::object dtype,
                        py::object iq_polarity, py::object pps_polarity, py::object flag_value,
                        py::object flag_mask, py::object threads, py::object flags)
{
    const call_keys_t keys = call_keys(dtype, iq_polarity, pps_polarity, flag_value, flag_mask, threads, flags);
    const uint64_t first = page_argument(start_page, "start_page");
    const uint64_t wanted = pages_argument(pages);
    // The bytes in memory order: a C-contiguous buffer only, read-only is fine.
    buffer_view_t held;
    if (PyObject_GetBuffer(buffer.ptr(), &held.view, PyBUF_C_CONTIGUOUS) != 0) {
        // Exporters say "not contiguous" each their own way (numpy with
        // ValueError); one error for it is easier to catch.
        if (!PyObject_CheckBuffer(buffer.ptr()))
            throw py::error_already_set();
        PyErr_Clear();
        PyErr_SetString(PyExc_BufferError, "buffer must be C-contiguous");
        throw py::error_already_set();
    }
    held.held = true;
    const uint64_t buffer_pages = static_cast<uint64_t>(held.view.len) / page_bytes;
    const uint64_t available = first < buffer_pages ? buffer_pages - first : 0;
    const auto count = static_cast<size_t>(std::min(wanted, available));
    capture_t capture = empty_capture(integer_argument(start_page, "start_page"), count, keys.complex_output, keys.flags);
    page_job_t job;
    job.keys = keys;
    job.source = static_cast<const uint8_t *>(held.view.buf) + std::min(first, buffer_pages) * page_bytes;
    aim_job(job, capture);
    finish_job(job, capture, py::none());
    return capture;
}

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

// Marks a Blocks iterator busy for one next(), as Python marks a running
// generator: a second thread's next() meanwhile raises ValueError rather
// than sharing the scratch and the page count. A next() that fails leaves
// the iterator finished, since its stream's place is no longer a page's.
struct block_turn_t {
    block_reader_t &reader;
    bool done = false;
    explicit block_turn_t(block_reader_t &r) : reader(r)
    {
        if (reader.busy)
            throw py::value_error("Blocks iterator already executing: one iterator cannot be used by two threads at once");
        reader.busy = true;
    }
    ~block_turn_t()
    {
        reader.busy = false;
        if (!done)
            reader.finished = true;
    }
};

// Raises the error of a stream that gave no data without being at its end.
[[noreturn]] void raise_would_block()
{
    PyErr_SetString(PyExc_BlockingIOError,
                    "the stream has no data to read now; iqconv.blocks needs a blocking stream");
    throw py::error_already_set();
}

// Fills the bytes of a C-contiguous array from the stream, read after read,
// until they are full or the stream ends; returns the bytes read.
size_t fill_from_stream(block_reader_t &reader, py::array &target)
{
    const auto bytes = static_cast<size_t>(target.nbytes());
    auto *data = static_cast<uint8_t *>(target.mutable_data());
    py::object whole;
    if (!reader.read_into.is_none()) {
        PyObject *view = PyMemoryView_FromObject(target.ptr());
        if (view == nullptr)
            throw py::error_already_set();
        whole = py::reinterpret_steal<py::object>(view).attr("cast")("B");
    }
    size_t filled = 0;
    while (filled < bytes) {
        const size_t wanted = bytes - filled;
        size_t got;
        if (!reader.read_into.is_none()) {
            const py::object part = whole[py::slice(static_cast<py::ssize_t>(filled),
                                                    static_cast<py::ssize_t>(bytes), 1)];
            const py::object answer = reader.read_into(part);
            if (answer.is_none())
                raise_would_block();
            if (PyBool_Check(answer.ptr()) || !PyIndex_Check(answer.ptr()))
                throw py::type_error("file.readinto returned " + type_name(answer) + ", not an integer");
            const auto n = py::int_(answer).cast<long long>();
            if (n < 0 || static_cast<unsigned long long>(n) > wanted)
                throw py::value_error("file.readinto returned " + std::to_string(n) + " for a buffer of " +
                                      std::to_string(wanted) + " bytes");
            got = static_cast<size_t>(n);
        } else {
            const py::object answer = reader.read(wanted);
            if (answer.is_none())
                raise_would_block();
            buffer_view_t held;
            if (PyObject_GetBuffer(answer.ptr(), &held.view, PyBUF_C_CONTIGUOUS) != 0) {
                PyErr_Clear();
                throw py::type_error("file.read returned " + type_name(answer) +
                                     ", not bytes: open the stream in binary mode");
            }
            held.held = true;
            got = static_cast<size_t>(held.view.len);
            if (got > wanted)
                throw py::value_error("file.read returned " + std::to_string(got) + " bytes when " +
                                      std::to_string(wanted) + " were asked for");
            memcpy(data + filled, held.view.buf, got);
        }
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

// Blocks.__next__: the next block of the stream, or StopIteration after its last page.
capture_t next_block(block_reader_t &reader)
{
    if (reader.finished)
        throw py::stop_iteration();
    block_turn_t turn(reader);
    const size_t pairs = reader.block_pages * page_pairs;
    // int16 pages are read straight into the array they are decoded in;
    // complex64 pages into a coded buffer kept for the next block.
    py::array coded;
    if (reader.keys.complex_output) {
        if (reader.raw.nbytes() == 0)
            reader.raw = py::array_t<uint8_t>(static_cast<py::ssize_t>(reader.block_pages * page_bytes));
        coded = reader.raw;
    } else {
        coded = py::array_t<int16_t>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(pairs), 2});
    }
    const size_t filled = fill_from_stream(reader, coded);
    const size_t pages = filled / page_bytes;
    // A short block is the stream's last, and its partial page is dropped.
    if (pages < reader.block_pages)
        reader.finished = true;
    if (pages == 0)
        throw py::stop_iteration();

    page_job_t job;
    job.keys = reader.keys;
    job.source = static_cast<const uint8_t *>(coded.data());
    // A full int16 block is decoded in the array it was read into; the
    // last, shorter one moves its whole pages to an array of their size.
    job.in_place = !reader.keys.complex_output && pages == reader.block_pages;
    capture_t capture = empty_capture(py::int_(reader.next_page), job.in_place ? 0 : pages, reader.keys.complex_output, reader.keys.flags);
    if (job.in_place) {
        capture.iq = coded;
        capture.pages = pages;
        capture.total_samples = pages * page_words;
        if (reader.keys.flags) {
            capture.invalid = py::array_t<bool>(static_cast<py::ssize_t>(pairs));
            capture.marker = py::array_t<bool>(static_cast<py::ssize_t>(pairs));
        } else {
            capture.invalid = py::none();
            capture.marker = py::none();
        }
    }
    aim_job(job, capture);
    finish_job(job, capture, py::none());
    reader.next_page += pages;
    turn.done = true;
    return capture;
}

// iqconv.blocks: an iterator over the blocks of a stream.
block_reader_t stream_blocks(py::object file, py::object pages, py::object dtype, py::object iq_polarity,
                             py::object pps_polarity, py::object flag_value, py::object flag_mask,
                             py::object threads, py::object flags)
{
    block_reader_t reader;
    reader.keys = call_keys(dtype, iq_polarity, pps_polarity, flag_value, flag_mask, threads, flags);
    constexpr long long most_pages = std::numeric_limits<py::ssize_t>::max() / static_cast<py::ssize_t>(page_bytes);
    reader.block_pages = static_cast<size_t>(bounded_argument(
        pages, "pages", 1, most_pages, ("from 1 to " + std::to_string(most_pages)).c_str()));
    if (py::hasattr(file, "readinto")) {
        reader.read_into = file.attr("readinto");
    } else if (py::hasattr(file, "read")) {
        reader.read = file.attr("read");
    } else if (py::hasattr(file, "fileno")) {
        // Only a descriptor, as a socket has: read it through a file object
        // of its own that leaves it open.
        const py::object raw = py::module_::import("io").attr("FileIO")(file.attr("fileno")(), "rb",
                                                                         py::arg("closefd") = false);
        reader.read_into = raw.attr("readinto");
        reader.keep = raw;
    } else {
        throw py::type_error("file must have a readinto, read or fileno method, not be a " + type_name(file));
    }
    return reader;
}

// The help texts, in NumPy's layout.

const char *module_doc = R"doc(Decoder of the recorder's raw capture stream into NumPy arrays.

The compiled part of the package iqconv; use the names the package exports.)doc";

const char *read_doc = R"doc(read(path, start_page=0, pages=None, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True, *, start_pair=None, pairs=None)
--

Read and decode pages of a capture file.

Only the pages asked for are read, each where it lies in the file, so any
part of a file of any size can be had without reading the rest. A partial
last page is dropped, as the command line drops it.

Parameters
----------
path : str, bytes, os.PathLike or file object
    The capture file: a regular file or a block device, by its name or as
    an open file object, whose descriptor is read through a copy, leaving
    the object's position as it was.
start_page : int, optional
    The first page to read, from 0. A page past the end gives 0 pages.
pages : int or None, optional
    How many pages to read; None, or more than there are, reads to the end.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    'int16' gives ``iq`` as int16 pairs, the samples of the binary output;
    'complex64' gives complex samples, each over 2048, those of the .cf32
    output.
iq_polarity : {0, 1}, optional
    0 when the I word comes first in each pair, 1 when the Q word does
    (``--iq-polarity``).
pps_polarity : {0, 1}, optional
    The level of bit 15 that marks an on-time marker: 1 active high, 0
    active low (``--pps-polarity``).
flag_value : int, optional
    The FLAG code of valid samples, 0 to 65535 (``--flag-value``). It is
    compared whole with the masked code, so a value with bits outside the
    mask marks every sample invalid.
flag_mask : int, optional
    The FLAG bits compared, 0 to 65535, of which bits 0 and 1 count
    (``--flag-mask``).
threads : int or None, optional
    The most threads that decode; None uses one per processor. Small reads
    use fewer.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.
start_pair, pairs : int or None, optional
    The pairs to read instead of pages, any first pair and any count, by
    keyword; ``pairs=None`` reads to the end. Giving them with
    ``start_page`` or ``pages`` raises TypeError. The counts are those of
    the pairs read.

Returns
-------
Capture
    The samples, their flags and counts; ``iq`` has 1024 pairs a page, or
    the pairs asked for.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or start_page or pages is negative; the message names the key.
TypeError
    When a key is not an integer; True and False are refused too.
OSError
    When the file cannot be opened or read: FileNotFoundError,
    PermissionError, IsADirectoryError and the like, with ``filename`` set.
    A pipe or terminal also raises OSError (ESPIPE); iqconv.blocks reads
    those.

See Also
--------
decode : the same for bytes in memory.
blocks : the same for a stream, block by block.

Examples
--------
The bundled sample, examples/sample.raw, has 16 pages:

>>> capture = iqconv.read("examples/sample.raw", start_page=2, pages=2)
>>> capture.iq.shape
(2048, 2)
>>> capture.marker.nonzero()[0]          # pairs with an on-time marker
array([  52,  352,  652,  952, 1252, 1552, 1852])
>>> iqconv.read("examples/sample.raw", dtype="complex64").iq[:2]
array([0.7270508 +0.00341797j, 0.73095703+0.05517578j], dtype=complex64)
)doc";

const char *decode_doc = R"doc(decode(buffer, start_page=0, pages=None, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True)
--

Decode pages of a capture held in memory.

The buffer is read, never written: its pages are copied into the result as
they are decoded. Its length in bytes decides the pages; a partial last
page is dropped.

Parameters
----------
buffer : bytes-like
    Any C-contiguous object with the buffer protocol: bytes, bytearray,
    memoryview, mmap, a numpy array of uint16 coded words.
start_page : int, optional
    The first page to decode, from 0. A page past the end gives 0 pages.
pages : int or None, optional
    How many pages to decode; None, or more than there are, decodes to the end.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    As for read.
iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
    The keys, as for read.
threads : int or None, optional
    The most threads that decode; None uses one per processor.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.

Returns
-------
Capture
    The samples, their flags and counts.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or start_page or pages is negative; the message names the key.
TypeError
    When a key is not an integer, or buffer has no buffer protocol.
BufferError
    When the buffer is not C-contiguous.

See Also
--------
read : the same for a file, read where the pages lie.

Examples
--------
>>> words = numpy.fromfile("examples/sample.raw", dtype=numpy.uint16)
>>> capture = iqconv.decode(words, pages=1)
>>> capture.pages, capture.total_samples, capture.marker_samples
(1, 2048, 4)
)doc";

const char *blocks_doc = R"doc(blocks(file, pages=1024, dtype='int16', iq_polarity=0, pps_polarity=1, flag_value=3, flag_mask=3, threads=None, flags=True)
--

Decode a stream block by block.

Each block holds ``pages`` pages of the stream, however its reads return:
short reads are put together until the block is full, so the blocks of a
stream do not depend on how a pipe or socket hands it over. The last block
holds the whole pages left at the end of the stream, and a partial last
page is dropped.

Parameters
----------
file : binary stream
    Any object with ``readinto`` (used first), ``read`` or, like a socket,
    only ``fileno``, in blocking mode:
    an open file, ``sys.stdin.buffer``, a pipe, ``socket.makefile('rb')``.
pages : int, optional
    Pages a block, 1 or more.
dtype : {'int16', 'complex64'} or numpy.dtype, optional
    As for read.
iq_polarity, pps_polarity, flag_value, flag_mask : int, optional
    The keys, as for read.
threads : int or None, optional
    The most threads that decode each block; None uses one per processor.
flags : bool, optional
    False leaves ``invalid`` and ``marker`` None and spends no memory on
    them; the counts are kept.

Returns
-------
Blocks
    An iterator of Capture objects, their ``start_page`` counting on from 0.

Raises
------
ValueError
    When a key is out of its range, dtype is neither int16 nor complex64,
    or pages is below 1; the message names the key.
TypeError
    When a key is not an integer, or file has neither readinto, read nor
    fileno.

Examples
--------
>>> with open("examples/sample.raw", "rb") as stream:
...     for block in iqconv.blocks(stream, pages=8):
...         print(block.start_page, block.marker_samples)
0 28
8 27

``iqconv.blocks(sys.stdin.buffer)`` reads standard input the same way.
)doc";

const char *capture_doc = R"doc(Decoded pages of a capture, with their flags and counts.

Made by read, decode and blocks; not constructed directly. Each page gives
1024 I/Q pairs.

Attributes
----------
iq : numpy.ndarray
    int16 of shape (N, 2), I then Q, as the binary output holds them; or
    complex64 of shape (N,), each sample over 2048, as the .cf32 output.
invalid : numpy.ndarray or None
    bool of shape (N,): the pair has an invalid sample (the CSV's X);
    None when read with ``flags=False``.
marker : numpy.ndarray or None
    bool of shape (N,): the pair has an on-time marker (the CSV's T);
    None when read with ``flags=False``.
start_page : int
    The stream's page the first pair comes from.
pages : int
    The pages decoded; N is 1024 times this, unless read by pairs.
start_pair : int
    The stream's pair of the first row.
pairs : int
    The rows, N: the pairs asked for of a read by pairs.
marker_samples : int
    Samples with an on-time marker, as ``-v`` counts them.
invalid_samples : int
    Invalid samples, as ``-v`` counts them.
total_samples : int
    Samples decoded, 2048 a page, as ``-v`` counts them.

Examples
--------
>>> capture = iqconv.read("examples/sample.raw")
>>> capture
<iqconv.Capture start_page=0 pages=16 dtype=int16 marker_samples=55 invalid_samples=6 total_samples=32768>
>>> capture.iq[capture.invalid][:2]      # the pairs the CSV marks X
array([[ 1083, -1039],
       [ 1482,   148]], dtype=int16)
)doc";

const char *blocks_class_doc = R"doc(Iterator over the blocks of a stream, each a Capture.

Made by blocks; not constructed directly.

Examples
--------
>>> with open("examples/sample.raw", "rb") as stream:
...     sum(block.pages for block in iqconv.blocks(stream))
16
)doc";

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

} // namespace

PYBIND11_MODULE(_iqconv, m)
{
    // The help texts carry their own signature lines, which Python also
    // turns into inspect.signature's answer.
    py::options options;
    options.disable_function_signatures();
    m.doc() = module_doc;
    m.attr("__version__") = IQCONV_VERSION;
    numpy_bool_type = py::object(py::module_::import("numpy").attr("bool_")).release().ptr();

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
        .def(py::pickle(
            [](const capture_t &c) {
                return py::make_tuple(c.iq, c.invalid, c.marker, c.start_page, c.pages, c.marker_samples,
                                      c.invalid_samples, c.total_samples, c.start_pair, c.pairs);
            },
            [](py::tuple state) {
                if (state.size() != 10)
                    throw py::value_error("not the state of an iqconv.Capture");
                capture_t c;
                c.iq = state[0].cast<py::array>();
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
            }));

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

    start_page_default = py::module_::import("builtins").attr("object")().release().ptr();
    m.def("read", &read_capture, read_doc, py::arg("path"),
          py::arg("start_page") = py::reinterpret_borrow<py::object>(start_page_default),
          py::arg("pages") = py::none(), py::arg("dtype") = "int16", py::arg("iq_polarity") = 0,
          py::arg("pps_polarity") = 1, py::arg("flag_value") = 3, py::arg("flag_mask") = 3,
          py::arg("threads") = py::none(), py::arg("flags") = true, py::kw_only(),
          py::arg("start_pair") = py::none(), py::arg("pairs") = py::none());
    m.def("decode", &decode_buffer, decode_doc, py::arg("buffer"), py::arg("start_page") = 0,
          py::arg("pages") = py::none(), py::arg("dtype") = "int16", py::arg("iq_polarity") = 0,
          py::arg("pps_polarity") = 1, py::arg("flag_value") = 3, py::arg("flag_mask") = 3,
          py::arg("threads") = py::none(), py::arg("flags") = true);
    m.def("_timing", &time_capture, "_timing(path, sample_rate, pps_time, iq_polarity, pps_polarity, "
          "flag_value, flag_mask, threads, edge_dtype)\n--\n\nThe columns and figures of iqconv.timing, which see.",
          py::arg("path"), py::arg("sample_rate"), py::arg("pps_time"), py::arg("iq_polarity"),
          py::arg("pps_polarity"), py::arg("flag_value"), py::arg("flag_mask"), py::arg("threads"),
          py::arg("edge_dtype"));
    m.def("blocks", &stream_blocks, blocks_doc, py::arg("file"), py::arg("pages") = 1024,
          py::arg("dtype") = "int16", py::arg("iq_polarity") = 0, py::arg("pps_polarity") = 1,
          py::arg("flag_value") = 3, py::arg("flag_mask") = 3, py::arg("threads") = py::none(),
          py::arg("flags") = true);
    for (const char *name : {"read", "decode", "blocks"})
        m.attr(name).attr("__module__") = "iqconv";
}
