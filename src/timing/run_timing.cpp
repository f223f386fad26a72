#include "timing/run_timing.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The part of time's fraction below the nanosecond, in seconds, which its
// nanoseconds leave out: so that a time computed from it rounds as the
// digits given would.
double below_nanosecond(const utc_time_t &time)
{
    double value = 0, unit = 1e-9;
    for (size_t k = 9; k < time.fraction_digits && k < 18; ++k) {
        unit /= 10;
        value += (time.fraction[k] - '0') * unit;
    }
    return value;
}

// Lists the edges after which pages were lost and the pairs lost up to
// each; false, with errno set, when the memory cannot be had.
bool list_losses(run_timing_t &out)
{
    if (out.fit.losses == 0)
        return true;
    out.loss_edges = static_cast<size_t *>(malloc(out.fit.losses * sizeof(size_t)));
    out.lost_after = static_cast<uint64_t *>(malloc(out.fit.losses * sizeof(uint64_t)));
    if (out.loss_edges == nullptr || out.lost_after == nullptr) {
        release_run_timing(out);
        errno = ENOMEM;
        return false;
    }
    size_t n = 0;
    uint64_t lost = 0;
    for (size_t k = 0; k < out.count && n < out.fit.losses; ++k) {
        if (!is_numbered(out.timing[k]) || out.timing[k].lost_pages == 0)
            continue;
        lost += uint64_t{out.timing[k].lost_pages} * page_pairs;
        out.loss_edges[n] = k;
        out.lost_after[n++] = lost;
    }
    return true;
}

} // namespace

void release_run_timing(run_timing_t &timing)
{
    free(timing.loss_edges);
    free(timing.lost_after);
    timing.loss_edges = nullptr;
    timing.lost_after = nullptr;
}

uint64_t lost_before(const run_timing_t &timing, size_t k)
{
    if (timing.loss_edges == nullptr)
        return 0;
    // The last loss at edge k or before it.
    size_t low = 0, high = timing.fit.losses;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (timing.loss_edges[middle] <= k)
            low = middle + 1;
        else
            high = middle;
    }
    return low == 0 ? 0 : timing.lost_after[low - 1];
}

double edge_seconds(const run_timing_t &timing, size_t k, double nominal_rate)
{
    const double position = edge_position(timing.edges[k]);
    if (timing.fit.has_fit)
        return (position + static_cast<double>(lost_before(timing, k))) / timing.fit.rate;
    if (nominal_rate > 0)
        return position / nominal_rate;
    return __builtin_nan("");
}

bool time_run(double nominal_rate, const char *pps_time, edge_timeline_t &timeline, run_timing_t &out)
{
    timeline_finish(timeline);
    return time_edges(nominal_rate, pps_time, timeline.edges, timeline.timing, timeline.count, out);
}

bool time_edges(double nominal_rate, const char *pps_time, const marker_edge_t *edges, edge_timing_t *timing,
                size_t count, run_timing_t &out)
{
    out = run_timing_t{};
    out.edges = edges;
    out.timing = timing;
    out.count = count;
    if (!measure_clock(out.edges, out.count, nominal_rate, out.timing, out.fit) || !list_losses(out))
        return false;
    out.rate = timing_rate(out.fit, nominal_rate);
    out.has_pps = pps_time != nullptr && parse_utc_time(pps_time, &out.pps);
    out.placed = out.has_pps && out.fit.numbered > 0;
    if (!out.placed)
        return true;
    // Second 0 lies where the fit puts it; without a fit, at the first numbered edge, less its seconds.
    double zero = 0;
    bool zero_found = out.fit.has_fit;
    if (zero_found)
        zero = out.fit.intercept;
    char text[utc_text_bytes];
    for (size_t k = 0; k < out.count; ++k) {
        if (!is_numbered(out.timing[k]))
            continue;
        // A part of a stream may begin after second 0: its first numbered
        // edge lies that many seconds on.
        if (!zero_found) {
            zero = edge_position(out.edges[k]) - static_cast<double>(out.timing[k].second) * out.rate;
            zero_found = true;
        }
        // The fraction was taken only if it fits, so the year alone decides.
        if (!utc_plus_in_years(out.pps, out.timing[k].second))
            ++out.utc_unwritable;
    }
    out.start_placed = out.rate > 0;
    out.start_before_pps = out.start_placed ? zero / out.rate : 0;
    out.start_unwritable = out.start_placed && !format_start_utc(out, text);
    return true;
}

bool format_edge_utc(const run_timing_t &timing, size_t k, char *out)
{
    return format_utc_plus(timing.pps, timing.timing[k].second, out);
}

bool format_edge_pair_utc(const run_timing_t &timing, size_t k, char *out)
{
    if (!(timing.rate > 0))
        return format_edge_utc(timing, k, out);
    utc_time_t second = timing.pps;
    const int64_t s = timing.timing[k].second;
    if (__builtin_add_overflow(second.seconds, s, &second.seconds))
        return false;
    const marker_edge_t &edge = timing.edges[k];
    double after = pair_start_after_rise(edge) / timing.rate;
    if (timing.fit.has_fit) {
        // The pair's start against where the fitted line puts the pulse's
        // second, in long double: both lie 2^40 pairs and more on.
        const long double start = static_cast<long double>(edge.pair) + lost_before(timing, k);
        const long double fitted = static_cast<long double>(timing.fit.intercept) +
                                   static_cast<long double>(timing.fit.rate) * static_cast<long double>(s);
        after = static_cast<double>((start - fitted) / timing.fit.rate);
    }
    return format_utc_minus(second, -after - below_nanosecond(timing.pps), out);
}

bool format_start_utc(const run_timing_t &timing, char *out)
{
    return format_utc_minus(timing.pps, timing.start_before_pps - below_nanosecond(timing.pps), out);
}
