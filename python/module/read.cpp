// iqconv.read: the pages, or the pairs, asked for of a capture file, read
// where they lie and decoded by a page job.
#include "calls.h"

#include "capture_file.h"
#include "format/coded_word.h"
#include "format/pair_flags.h"
#include "page_jobs.h"

#include <algorithm>
#include <limits>
#include <string>

namespace iqconv_module {

PyObject *start_page_default = nullptr;

namespace {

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

} // namespace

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

} // namespace iqconv_module
