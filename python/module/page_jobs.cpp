// Page jobs: each thread's range read or copied, decoded chunk by chunk,
// and the results gathered back under the GIL.
#include "page_jobs.h"

#include "capture_file.h"
#include "format/coded_word.h"
#include "system/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace iqconv_module {

void *run_task(void *task)
{
    static_cast<thread_task_t *>(task)->body();
    return nullptr;
}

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

namespace {

// Pages a thread reads and decodes at a time: small enough to stay in its
// cache between the read and the decode.
constexpr size_t chunk_pages = 64;
// Fewer pages than this a thread are not worth a thread's start.
constexpr size_t min_pages_per_thread = 256;

// Chunks between two looks at the signals: about a tenth of a second's
// decoding at the slowest.
constexpr size_t signal_chunks = 16;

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

} // namespace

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

} // namespace iqconv_module
