// iqconv._timing: a whole capture file's marker edges found by worker
// threads in rounds, numbered in stream order by the calling thread, and
// the clock fitted to them, returned as the rows and figures of
// iqconv.Timing.
#include "calls.h"

#include "capture_file.h"
#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "page_jobs.h"
#include "system/threads.h"
#include "timing/edge_timeline.h"
#include "timing/run_timing.h"
#include "timing/utc_time.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace iqconv_module {

namespace {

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

} // namespace iqconv_module
