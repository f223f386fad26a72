// iqconv.decode: the pages asked for of a buffer in memory, copied into
// the result as a page job decodes them.
#include "calls.h"

#include "buffer_view.h"
#include "format/coded_word.h"
#include "page_jobs.h"

#include <algorithm>

namespace iqconv_module {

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

} // namespace iqconv_module
