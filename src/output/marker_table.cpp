#include "output/marker_table.h"

#include "format/full_write.h"

#include <algorithm>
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

// The lines of one worker's turn, and its buffer, with room for the longest.
constexpr size_t chunk_edges = 512;
constexpr size_t chunk_bytes = chunk_edges * line_bytes;
constexpr int max_table_crew = 16;

const char *const kind_flags[] = {"", "gap", "spurious", "start"};

// Writes value in decimal at out; returns the end.
char *put_u64(char *out, uint64_t value)
{
    char digits[20];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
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
    uint64_t rest = magnitude % scale;
    for (int k = decimals - 1; k >= 0; --k) {
        out[k] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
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
    const marker_edge_t &e = timing.edges[k];
    const edge_timing_t &t = timing.timing[k];
    const bool numbered = t.kind == edge_numbered || t.kind == edge_gap;
    char *at = put_u64(out, k + 1);
    *at++ = ',';
    at = put_u64(at, e.pair);
    *at++ = ',';
    at = put_u64(at, edge_sample(e));
    *at++ = ',';
    at = put_u64(at, e.run_pairs);
    *at++ = ',';
    // The first timed edge has no edge before it to count from; only a
    // start edge, always the first, comes before it.
    const size_t first_timed = timing.fit.edges - timing.fit.timed;
    if (k > first_timed)
        at = put_fixed(at, t.interval, 1, 10);
    *at++ = ',';
    if (numbered)
        at = put_i64(at, t.second);
    *at++ = ',';
    if (numbered && timing.fit.has_fit)
        at = put_fixed(at, t.residual, 3, 1e3);
    *at++ = ',';
    // A start edge's line rose before the capture, at no known place.
    const bool placed = t.kind != edge_start;
    if (placed && settings.sample_rate > 0)
        at = put_fixed(at, edge_position(e) / settings.sample_rate, 9, 1e9);
    *at++ = ',';
    if (numbered && timing.placed) {
        char text[utc_text_bytes];
        if (format_edge_utc(timing, k, text)) {
            const size_t len = strlen(text);
            memcpy(at, text, len);
            at += len;
        }
    }
    *at++ = ',';
    const char *flag = kind_flags[t.kind];
    const size_t len = strlen(flag);
    memcpy(at, flag, len);
    at += len;
    *at++ = ',';
    if (placed)
        at = put_fixed(at, edge_position(e), 2, 100);
    *at++ = '\n';
    return static_cast<size_t>(at - out);
}

} // namespace

// Writes the table of the run's edges. A dense marker line makes hundreds
// of thousands of lines, formatted after the conversion, so they are made
// in rounds: each of up to W workers formats its own chunk of lines into
// its own buffer, and the buffers go out in order.
bool write_marker_table(int fd, const settings_t &settings, const run_timing_t &timing)
{
    const size_t crew = static_cast<size_t>(std::clamp(settings.W, 1, max_table_crew));
    char *buffers = static_cast<char *>(malloc(crew * chunk_bytes));
    if (buffers == nullptr) {
        errno = ENOMEM;
        return false;
    }
    size_t lengths[max_table_crew];
    constexpr size_t header_bytes = sizeof marker_table_header - 1;
    bool ok = write_fully(fd, marker_table_header, header_bytes, -1) == header_bytes;
    for (size_t first = 0; ok && first < timing.count; first += crew * chunk_edges) {
        const size_t chunks = std::min(crew, (timing.count - first + chunk_edges - 1) / chunk_edges);
#pragma omp parallel for num_threads(static_cast<int>(chunks)) schedule(static)
        for (size_t c = 0; c < chunks; ++c) {
            const size_t begin = first + c * chunk_edges;
            const size_t end = std::min(begin + chunk_edges, timing.count);
            char *out = buffers + c * chunk_bytes;
            size_t used = 0;
            for (size_t k = begin; k < end; ++k)
                used += format_line(timing, settings, k, out + used);
            lengths[c] = used;
        }
        for (size_t c = 0; ok && c < chunks; ++c)
            ok = write_fully(fd, buffers + c * chunk_bytes, lengths[c], -1) == lengths[c];
    }
    const int error = errno;
    free(buffers);
    errno = error;
    return ok;
}
