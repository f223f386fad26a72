// iqconv._timing: a whole capture file's marker edges found by reader
// threads chunk by chunk, numbered in stream order by the calling thread,
// and the clock fitted to them, returned as the rows and figures of
// iqconv.Timing.
#include "calls.h"

#include "capture_file.h"
#include "format/coded_groups.h"
#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "page_jobs.h"
#include "system/threads.h"
#include "timing/edge_row.h"
#include "timing/run_timing.h"
#include "timing/stream_decoder.h"
#include "timing/utc_time.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace iqconv_module {

namespace {

// Pages a thread reads and scans at a time: 128 KiB, which stays in its
// cache from the read to the scan, and a share of the numbering small
// enough that the numbering starts soon after the call.
constexpr size_t timing_chunk_pages = 32;
constexpr size_t chunk_groups = timing_chunk_pages * (page_pairs / flag_group_pairs);
// Chunks the readers may run ahead of the numbering, for each thread: 8
// MiB of capture, whose groups take 1 MiB at most and far less on a real
// marker line. The readers outrun a dense line's numbering and wait for it;
// a wait ends only when half the ring is free, since every wake-up of the
// readers costs the numbering some 100 us.
constexpr size_t timing_ahead_chunks = 64;
// Chunks between two looks at the signals: a few milliseconds of reading.
constexpr uint64_t timing_signal_chunks = 64;
// What the numbering's count of chunks is set to when it stops early, so
// that every reader stops too; far above any count of chunks.
constexpr uint64_t numbering_stopped = std::numeric_limits<uint64_t>::max() / 2;

// One chunk's result, in a ring of them: its groups that hold a flag,
// listed from its first page, or the read's failure.
struct timing_chunk_t {
    std::atomic<uint64_t> done{0};  // the chunk's number + 1 once its result is in
    flag_group_t *groups = nullptr; // room for chunk_groups
    size_t count = 0;
    int error = 0;
    bool ended = false;
};

// The readers of a timing read and the numbering they feed. Any thread
// takes the next chunk from a shared count and puts its result in slot
// chunk % ring, once the numbering has taken the chunk that slot held; the
// calling thread numbers the chunks in stream order, and reads chunks
// itself while the one it needs is not in yet.
struct timing_crew_t {
    const capture_file_t *file;
    decode_keys_t keys;
    uint64_t chunks;
    size_t ring;
    std::unique_ptr<timing_chunk_t[]> slots;
    std::atomic<uint64_t> next{0};      // the next chunk to be taken
    std::atomic<uint64_t> numbered{0};  // chunks numbered, or numbering_stopped
};

// The pages of chunk c.
std::pair<uint64_t, uint64_t> chunk_pages(const timing_crew_t &crew, uint64_t c)
{
    const uint64_t first = c * timing_chunk_pages;
    return {first, std::min(crew.file->pages, first + timing_chunk_pages)};
}

// Reads chunk c into scratch and lists its flagged groups in its slot, which is free.
void read_chunk(timing_crew_t &crew, uint64_t c, uint8_t *scratch)
{
    const auto [first, end] = chunk_pages(crew, c);
    timing_chunk_t &slot = crew.slots[c % crew.ring];
    const int failed = read_fully(crew.file->fd, scratch, static_cast<size_t>(end - first) * page_bytes,
                                  first * page_bytes);
    slot.error = failed > 0 ? failed : 0;
    slot.ended = failed < 0;
    slot.count = failed != 0 ? 0
                             : static_cast<size_t>(list_coded_groups(reinterpret_cast<const uint16_t *>(scratch),
                                                                     static_cast<size_t>(end - first), crew.keys,
                                                                     slot.groups) - slot.groups);
    slot.done.store(c + 1, std::memory_order_release);
    slot.done.notify_one();
}

// A reader: takes chunks until none is left or the numbering stops.
void read_chunks(timing_crew_t &crew, uint8_t *scratch)
{
    for (;;) {
        const uint64_t c = crew.next.fetch_add(1, std::memory_order_relaxed);
        if (c >= crew.chunks)
            return;
        // Slot c % ring is free once chunk c - ring has been numbered.
        uint64_t numbered = crew.numbered.load(std::memory_order_acquire);
        while (numbered + crew.ring <= c) {
            crew.numbered.wait(numbered, std::memory_order_acquire);
            numbered = crew.numbered.load(std::memory_order_acquire);
        }
        if (numbered >= numbering_stopped)
            return;
        read_chunk(crew, c, scratch);
    }
}

// Takes the next chunk for the calling thread when its slot is free, the
// numbering being at chunk numbered; false when there is none to take.
bool take_free_chunk(timing_crew_t &crew, uint64_t numbered, uint64_t &c)
{
    c = crew.next.load(std::memory_order_relaxed);
    while (c < crew.chunks && c < numbered + crew.ring)
        if (crew.next.compare_exchange_weak(c, c + 1, std::memory_order_relaxed))
            return true;
    return false;
}

// Finds and numbers the marker edges of a whole capture file on up to
// thread_count threads: the readers list the flagged groups of its chunks,
// with the decoder's keys, and this thread gives them to the decoder in
// stream order. No sample is kept. Returns 0, an errno, or -1 when the file
// was cut short.
int number_file(const capture_file_t &file, size_t thread_count, stream_decoder_t &decoder)
{
    timing_crew_t crew;
    crew.file = &file;
    crew.keys = decoder.keys;
    crew.chunks = (file.pages + timing_chunk_pages - 1) / timing_chunk_pages;
    // This thread reads too, so the readers started are one fewer than the threads.
    constexpr size_t per_thread = timing_chunk_pages * page_bytes + timing_ahead_chunks * chunk_groups * sizeof(flag_group_t);
    size_t threads = std::max<size_t>(1, std::min(thread_count, scratch_limit / per_thread));
    threads = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(threads, crew.chunks)));
    crew.ring = threads * timing_ahead_chunks;
    auto scratch = std::make_unique_for_overwrite<uint8_t[]>(threads * timing_chunk_pages * page_bytes);
    auto groups = std::make_unique_for_overwrite<flag_group_t[]>(crew.ring * chunk_groups);
    crew.slots = std::make_unique<timing_chunk_t[]>(crew.ring);
    for (size_t k = 0; k < crew.ring; ++k)
        crew.slots[k].groups = groups.get() + k * chunk_groups;
    std::vector<thread_task_t> tasks(threads);
    std::vector<pthread_t> started;
    started.reserve(threads);
    for (size_t w = 1; w < threads; ++w) {
        tasks[w].body = [&crew, &scratch, w] { read_chunks(crew, scratch.get() + w * timing_chunk_pages * page_bytes); };
        pthread_t thread;
        // Fewer readers than planned read the chunks all the same, this
        // thread all of them when none started.
        if (!start_thread(&thread, run_task, &tasks[w], small_thread_stack_bytes, true))
            break;
        started.push_back(thread);
    }
    const uint64_t wake_every = std::max<uint64_t>(1, crew.ring / 2);
    int failed = 0;
    bool interrupted = false;
    for (uint64_t c = 0; c < crew.chunks && failed == 0 && !interrupted; ++c) {
        timing_chunk_t &slot = crew.slots[c % crew.ring];
        for (uint64_t done = slot.done.load(std::memory_order_acquire); done != c + 1;
             done = slot.done.load(std::memory_order_acquire)) {
            uint64_t free_chunk;
            if (take_free_chunk(crew, c, free_chunk)) {
                read_chunk(crew, free_chunk, scratch.get());
            } else {
                // The reader of chunk c may wait for a count not yet woken for.
                crew.numbered.notify_all();
                slot.done.wait(done, std::memory_order_acquire);
            }
        }
        const auto [first, end] = chunk_pages(crew, c);
        failed = slot.error != 0 ? slot.error : slot.ended ? -1 : 0;
        if (failed == 0 &&
            !stream_decoder_take(decoder, slot.groups, slot.count, static_cast<size_t>(end - first), first))
            failed = ENOMEM;
        crew.numbered.store(c + 1, std::memory_order_release);
        if ((c + 1) % wake_every == 0)
            crew.numbered.notify_all();
        if ((c + 1) % timing_signal_chunks == 0) {
            // Ctrl-C while reading rather than at the end of a long file.
            py::gil_scoped_acquire locked;
            interrupted = PyErr_CheckSignals() != 0;
        }
    }
    crew.numbered.store(numbering_stopped, std::memory_order_release);
    crew.numbered.notify_all();
    for (const pthread_t thread : started)
        pthread_join(thread, nullptr);
    if (interrupted) {
        // The exception is the calling thread's, taken with the GIL held.
        py::gil_scoped_acquire locked;
        throw py::error_already_set();
    }
    return failed;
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

// Rows a thread fills at a time.
constexpr size_t rows_per_part = 16384;

// Writes the rows of edges first to end.
void fill_rows(const run_timing_t &timing, double rate, edge_row_t *rows, size_t first, size_t end)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t k = first; k < end; ++k) {
        edge_row_t *out = rows + k;
        const edge_row_values_t row = edge_row_values(timing, k, rate);
        out->edge = static_cast<int64_t>(row.edge);
        out->pair = row.pair;
        out->sample = row.sample;
        out->run_pairs = row.run_pairs;
        out->interval_pairs = row.has_interval ? row.interval_pairs : nan;
        out->second = row.has_second ? row.second : -1;
        out->residual_pairs = row.has_residual ? row.residual_pairs : nan;
        out->time_s = row.has_time ? row.time_s : nan;
        out->utc = row.has_utc ? utc_nanoseconds(timing.pps, row.second) : std::numeric_limits<int64_t>::min();
        memset(out->flag, 0, sizeof out->flag);
        // The flags are ASCII, each character one UCS-4 code.
        const char *flag = edge_flag_names[row.flag];
        for (size_t c = 0; flag[c] != 0; ++c)
            out->flag[c] = static_cast<char32_t>(flag[c]);
        out->position_pairs = row.has_position ? row.position_pairs : nan;
    }
}

// Runs part(0) to part(parts - 1) on up to threads threads, this one among
// them, each taking the next part as it finishes one. Called without the GIL.
void run_parts(size_t threads, size_t parts, const std::function<void(size_t)> &part)
{
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t p = next.fetch_add(1, std::memory_order_relaxed); p < parts;
             p = next.fetch_add(1, std::memory_order_relaxed))
            part(p);
    };
    std::vector<thread_task_t> tasks(threads);
    std::vector<pthread_t> started;
    started.reserve(threads);
    for (size_t w = 1; w < threads; ++w) {
        tasks[w].body = work;
        pthread_t thread;
        // Without more threads, the parts left are this thread's.
        if (!start_thread(&thread, run_task, &tasks[w], small_thread_stack_bytes, true))
            break;
        started.push_back(thread);
    }
    work();
    for (const pthread_t thread : started)
        pthread_join(thread, nullptr);
}

} // namespace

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

    stream_decoder_t decoder;
    stream_decoder_begin(decoder, keys.keys, rate, true);
    run_timing_t timing{};
    struct decoder_holder_t {
        stream_decoder_t &decoder;
        run_timing_t &timing;
        ~decoder_holder_t()
        {
            release_run_timing(timing);
            stream_decoder_end(decoder);
        }
    } holder{decoder, timing};
    int failed = 0;
    bool timed = false;
    {
        py::gil_scoped_release unlocked;
        failed = number_file(file, keys.threads, decoder);
        if (failed == 0)
            timed = time_run(rate, pps.empty() ? nullptr : pps.c_str(), stream_decoder_timeline(decoder), timing);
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
    // taking a tenth of the call that way. NumPy zero-fills an array whose
    // dtype holds text, touching every 4 KiB page of it on one thread, 20 ms
    // for those 50 MB: the rows are bytes viewed as the dtype instead, and
    // written in parts on the call's threads.
    const py::dtype row_dtype = py::dtype::from_args(edge_dtype);
    if (row_dtype.itemsize() != static_cast<py::ssize_t>(sizeof(edge_row_t)))
        throw py::value_error("edge_dtype is not the layout of iqconv's edge rows");
    py::array bytes = py::array_t<uint8_t>(static_cast<py::ssize_t>(timing.count * sizeof(edge_row_t)));
    const py::array rows = bytes.attr("view")(row_dtype);
    auto *row = static_cast<edge_row_t *>(bytes.mutable_data());
    {
        py::gil_scoped_release unlocked;
        const size_t parts = (timing.count + rows_per_part - 1) / rows_per_part;
        run_parts(std::min(keys.threads, parts), parts, [&](size_t part) {
            fill_rows(timing, rate, row, part * rows_per_part, std::min(timing.count, (part + 1) * rows_per_part));
        });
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
    out["outliers"] = fit.outliers;
    const slip_watch_t &slip = stream_decoder_slip(decoder);
    out["slip_page"] = slip.found ? py::object(py::int_(slip.page)) : py::none();
    out["line_high"] = fit.line_high;
    // Each loss as (the edge after it, from 1; the pages lost).
    py::list losses;
    for (size_t n = 0; n < fit.losses; ++n)
        losses.append(py::make_tuple(timing.loss_edges[n] + 1, timing.timing[timing.loss_edges[n]].lost_pages));
    out["losses"] = losses;
    return out;
}

} // namespace iqconv_module
