#include "output/marker_table.h"

#include "system/full_write.h"
#include "system/threads.h"
#include "timing/edge_row.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest line: nine numbers, four of them doubles that printf may
// write in up to 320 characters (a time of 1e308 s at an absurd rate), a UTC
// time and a flag.
constexpr size_t fixed_chars = 330;
constexpr size_t line_bytes = 4 * 24 + 4 * fixed_chars + utc_text_bytes + 16;

// The lines of one chunk, and its buffer: room for lines of 128 bytes,
// where a line with every column filled takes about 100.
constexpr size_t chunk_edges = 4096;
constexpr size_t chunk_bytes = chunk_edges * 128;
static_assert(chunk_bytes >= 2 * line_bytes);
constexpr int max_table_crew = 16;

// Writes value in decimal at out; returns the end.
char *put_u64(char *out, uint64_t value)
{
    return std::to_chars(out, out + 20, value).ptr;
}

// Writes value with a sign when negative at out; returns the end.
char *put_i64(char *out, int64_t value)
{
    if (value < 0) {
        *out++ = '-';
        return put_u64(out, uint64_t{0} - static_cast<uint64_t>(value));
    }
    return put_u64(out, static_cast<uint64_t>(value));
}

// Writes units / 10^decimals with all its decimals at out: put_scaled(-1234,
// 3) is "-1.234"; returns the end.
char *put_scaled(char *out, int64_t units, int decimals)
{
    uint64_t scale = 1;
    for (int k = 0; k < decimals; ++k)
        scale *= 10;
    uint64_t magnitude = units < 0 ? uint64_t{0} - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
    if (units < 0)
        *out++ = '-';
    out = put_u64(out, magnitude / scale);
    *out++ = '.';
    // The decimals two at a time from the right, then one odd digit.
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    uint64_t rest = magnitude % scale;
    int k = decimals;
    for (; k >= 2; k -= 2) {
        memcpy(out + k - 2, pairs + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (k == 1)
        out[0] = static_cast<char>('0' + rest);
    return out + decimals;
}

// Writes value with decimals decimals, as printf's %.Nf would, at out;
// returns the end. A table of many edges is mostly numbers, and printf's
// formatting of doubles would cost as much as the rest of the run, so the
// values that fit are scaled to whole units and written as integers; the
// rest, beyond any capture, go through printf.
char *put_fixed(char *out, double value, int decimals, double scale)
{
    const double units = std::round(value * scale);
    if (std::fabs(units) < 9e15) {
        const int64_t whole = static_cast<int64_t>(units);
        return put_scaled(out, whole == 0 ? 0 : whole, decimals);
    }
    const int len = snprintf(out, fixed_chars, "%.*f", decimals, value);
    return out + std::clamp(len, 0, static_cast<int>(fixed_chars) - 1);
}

// Writes one edge's line into out; returns its length.
size_t format_line(const run_timing_t &timing, const settings_t &settings, size_t k, char *out)
{
    const edge_row_values_t row = edge_row_values(timing, k, settings.sample_rate);
    char *at = put_u64(out, row.edge);
    *at++ = ',';
    at = put_u64(at, row.pair);
    *at++ = ',';
    at = put_u64(at, row.sample);
    *at++ = ',';
    at = put_u64(at, row.run_pairs);
    *at++ = ',';
    if (row.has_interval)
        at = put_fixed(at, row.interval_pairs, 1, 10);
    *at++ = ',';
    if (row.has_second)
        at = put_i64(at, row.second);
    *at++ = ',';
    if (row.has_residual)
        at = put_fixed(at, row.residual_pairs, 3, 1e3);
    *at++ = ',';
    if (row.has_time)
        at = put_fixed(at, row.time_s, 9, 1e9);
    *at++ = ',';
    if (row.has_utc) {
        char text[utc_text_bytes];
        if (format_edge_utc(timing, k, text)) {
            const size_t len = strlen(text);
            memcpy(at, text, len);
            at += len;
        }
    }
    *at++ = ',';
    const char *flag = edge_flag_names[row.flag];
    const size_t len = strlen(flag);
    memcpy(at, flag, len);
    at += len;
    *at++ = ',';
    if (row.has_position)
        at = put_fixed(at, row.position_pairs, 2, 100);
    *at++ = '\n';
    return static_cast<size_t>(at - out);
}

// The table's lines in chunks, made by helper threads into a ring of
// buffers and written in order by the thread that called, which waits on a
// condition variable rather than spinning, so that idle helpers cost no time.
struct table_crew_t {
    const run_timing_t *timing;
    const settings_t *settings;
    char *buffers;           // slots buffers of chunk_bytes
    size_t slots;
    size_t chunks;           // chunks in the table
    pthread_mutex_t lock;
    pthread_cond_t changed;
    size_t next;             // the next chunk for a helper to make
    size_t written;          // chunks written; chunk c may use its slot once c < written + slots
    bool quit;
    size_t lengths[2 * max_table_crew];
    size_t ends[2 * max_table_crew];  // the first line a chunk's buffer did not take
    bool made[2 * max_table_crew];
};

// Formats lines from k to end into out while the longest line still fits;
// returns the first line not formatted, and the bytes at used.
size_t format_lines(const table_crew_t &crew, size_t k, size_t end, char *out, size_t &used)
{
    used = 0;
    for (; k < end && used <= chunk_bytes - line_bytes; ++k)
        used += format_line(*crew.timing, *crew.settings, k, out + used);
    return k;
}

// A helper: makes chunks in turn until none is left or the table stops.
void *make_chunks(void *argument)
{
    table_crew_t &crew = *static_cast<table_crew_t *>(argument);
    pthread_mutex_lock(&crew.lock);
    for (;;) {
        while (!crew.quit && crew.next < crew.chunks && crew.next >= crew.written + crew.slots)
            pthread_cond_wait(&crew.changed, &crew.lock);
        if (crew.quit || crew.next >= crew.chunks)
            break;
        const size_t c = crew.next++;
        pthread_mutex_unlock(&crew.lock);
        const size_t slot = c % crew.slots;
        const size_t end = std::min((c + 1) * chunk_edges, crew.timing->count);
        size_t used;
        const size_t stopped = format_lines(crew, c * chunk_edges, end, crew.buffers + slot * chunk_bytes, used);
        pthread_mutex_lock(&crew.lock);
        crew.lengths[slot] = used;
        crew.ends[slot] = stopped;
        crew.made[slot] = true;
        pthread_cond_broadcast(&crew.changed);
    }
    pthread_mutex_unlock(&crew.lock);
    return nullptr;
}

// Starts a helper with every signal blocked, so that a stop signal always
// finds the thread that can hold it off; false when it cannot.
bool start_helper(pthread_t *thread, table_crew_t *crew)
{
    return start_thread(thread, make_chunks, crew, 0, true);
}

// Writes every chunk in order as the helpers make it; false when a write fails.
bool write_chunks(int fd, table_crew_t &crew, char *spare)
{
    for (size_t c = 0; c < crew.chunks; ++c) {
        const size_t slot = c % crew.slots;
        pthread_mutex_lock(&crew.lock);
        while (!crew.made[slot])
            pthread_cond_wait(&crew.changed, &crew.lock);
        pthread_mutex_unlock(&crew.lock);
        bool ok = write_fully(fd, crew.buffers + slot * chunk_bytes, crew.lengths[slot], -1) == crew.lengths[slot];
        // Lines far longer than usual stopped the chunk: the rest goes out here.
        const size_t end = std::min((c + 1) * chunk_edges, crew.timing->count);
        for (size_t k = crew.ends[slot]; ok && k < end;) {
            size_t used;
            k = format_lines(crew, k, end, spare, used);
            ok = write_fully(fd, spare, used, -1) == used;
        }
        pthread_mutex_lock(&crew.lock);
        crew.made[slot] = false;
        crew.written = c + 1;
        if (!ok)
            crew.quit = true;
        pthread_cond_broadcast(&crew.changed);
        pthread_mutex_unlock(&crew.lock);
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

// Writes the table of the run's edges. A dense marker line makes hundreds
// of thousands of lines, formatted after the conversion, so up to W - 1
// helpers format chunks of them while this thread writes them in order;
// with one worker, or when no helper can be had, this thread does both.
bool write_marker_table(int fd, const settings_t &settings, const run_timing_t &timing)
{
    table_crew_t crew{};
    crew.timing = &timing;
    crew.settings = &settings;
    crew.chunks = (timing.count + chunk_edges - 1) / chunk_edges;
    const size_t helpers = std::min({static_cast<size_t>(std::clamp(settings.W, 1, max_table_crew)) - 1,
                                     crew.chunks, static_cast<size_t>(max_table_crew)});
    crew.slots = std::max<size_t>(1, 2 * helpers);
    crew.buffers = static_cast<char *>(malloc((crew.slots + 1) * chunk_bytes));
    if (crew.buffers == nullptr) {
        errno = ENOMEM;
        return false;
    }
    char *spare = crew.buffers + crew.slots * chunk_bytes;
    constexpr size_t header_bytes = sizeof marker_table_header - 1;
    bool ok = write_fully(fd, marker_table_header, header_bytes, -1) == header_bytes;
    pthread_mutex_init(&crew.lock, nullptr);
    pthread_cond_init(&crew.changed, nullptr);
    pthread_t threads[max_table_crew];
    size_t started = 0;
    while (ok && started < helpers && start_helper(&threads[started], &crew))
        ++started;
    if (ok && started == 0) {
        // Alone: each chunk is made here, then written.
        for (size_t c = 0; ok && c < crew.chunks; ++c) {
            const size_t end = std::min((c + 1) * chunk_edges, timing.count);
            for (size_t k = c * chunk_edges; ok && k < end;) {
                size_t used;
                k = format_lines(crew, k, end, spare, used);
                ok = write_fully(fd, spare, used, -1) == used;
            }
        }
    } else if (ok) {
        ok = write_chunks(fd, crew, spare);
    }
    const int error = errno;
    pthread_mutex_lock(&crew.lock);
    crew.quit = true;
    pthread_cond_broadcast(&crew.changed);
    pthread_mutex_unlock(&crew.lock);
    for (size_t k = 0; k < started; ++k)
        pthread_join(threads[k], nullptr);
    pthread_cond_destroy(&crew.changed);
    pthread_mutex_destroy(&crew.lock);
    free(crew.buffers);
    errno = error;
    return ok;
}
