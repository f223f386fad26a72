// The page jobs of the module's calls: where a call's pages come from and
// where they go, decoded on up to the call's threads, each a contiguous
// range of pages, without the GIL.
#pragma once

#include "arguments.h"
#include "capture.h"
#include "format/pair_flags.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace py = pybind11;

namespace iqconv_module {

// A piece of work for a thread the module starts: the body it runs.
struct thread_task_t {
    std::function<void()> body;
};

// Runs a thread's task.
void *run_task(void *task);

// The scratch of all threads together stays under this.
constexpr size_t scratch_limit = size_t{64} << 20;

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

// Points a job's outputs at a capture's arrays.
void aim_job(page_job_t &job, capture_t &capture);

// Runs a job without the GIL and adds its counts to the capture, raising any read error.
void finish_job(const page_job_t &job, capture_t &capture, py::handle filename);

} // namespace iqconv_module
