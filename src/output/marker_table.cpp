#include "output/marker_table.h"

#include "format/full_write.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The table goes out in pieces of this size; a line is far shorter.
constexpr size_t table_buffer_bytes = size_t{1} << 20;
constexpr size_t line_bytes = 512;

const char *const kind_flags[] = {"", "gap", "spurious", "start"};

// Writes one edge's line into out; returns its length.
size_t format_line(const run_timing_t &timing, const settings_t &settings, size_t k, char *out)
{
    const marker_edge_t &e = timing.edges[k];
    const edge_timing_t &t = timing.timing[k];
    const bool numbered = t.kind == edge_numbered || t.kind == edge_gap;
    int len = snprintf(out, line_bytes, "%zu,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",", k + 1, e.pair,
                       edge_sample(e), e.run_pairs);
    // The first timed edge has no edge before it to count from.
    const bool first_timed = t.kind != edge_start && t.interval == 0;
    if (t.kind != edge_start && !first_timed)
        len += snprintf(out + len, line_bytes - len, "%.1f", t.interval);
    out[len++] = ',';
    if (numbered)
        len += snprintf(out + len, line_bytes - len, "%" PRId64, t.second);
    out[len++] = ',';
    if (numbered && timing.fit.has_fit)
        len += snprintf(out + len, line_bytes - len, "%.3f", rounded_for_print(t.residual, 1e3));
    out[len++] = ',';
    if (settings.sample_rate > 0)
        len += snprintf(out + len, line_bytes - len, "%.9f", edge_position(e) / settings.sample_rate);
    out[len++] = ',';
    if (numbered && timing.placed) {
        char text[utc_text_bytes];
        if (format_utc_plus(timing.pps, t.second, text))
            len += snprintf(out + len, line_bytes - len, "%s", text);
    }
    len += snprintf(out + len, line_bytes - len, ",%s\n", kind_flags[t.kind]);
    return static_cast<size_t>(len);
}

} // namespace

// Writes the table of the run's edges.
bool write_marker_table(int fd, const settings_t &settings, const run_timing_t &timing)
{
    char *buffer = static_cast<char *>(malloc(table_buffer_bytes));
    if (buffer == nullptr) {
        errno = ENOMEM;
        return false;
    }
    size_t used = sizeof marker_table_header - 1;
    memcpy(buffer, marker_table_header, used);
    bool ok = true;
    for (size_t k = 0; ok && k <= timing.count; ++k) {
        if (k == timing.count || used > table_buffer_bytes - line_bytes) {
            ok = write_fully(fd, buffer, used, -1) == used;
            used = 0;
        }
        if (k < timing.count)
            used += format_line(timing, settings, k, buffer + used);
    }
    const int error = errno;
    free(buffer);
    errno = error;
    return ok;
}
