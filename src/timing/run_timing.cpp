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

} // namespace

// Times the run's marker edges.
bool time_run(double nominal_rate, const char *pps_time, edge_timeline_t &timeline, run_timing_t &out)
{
    out = run_timing_t{};
    timeline_finish(timeline);
    out.edges = timeline.edges;
    out.timing = timeline.timing;
    out.count = timeline.count;
    if (!measure_clock(out.edges, out.count, nominal_rate, out.timing, out.fit))
        return false;
    out.rate = timing_rate(out.fit, nominal_rate);
    out.has_pps = pps_time != nullptr && parse_utc_time(pps_time, &out.pps);
    out.placed = out.has_pps && out.fit.numbered > 0;
    if (!out.placed)
        return true;
    // Second 0 lies where the fit puts it; without a fit, at the first numbered edge.
    double zero = 0;
    bool zero_found = out.fit.has_fit;
    if (zero_found)
        zero = out.fit.intercept;
    char text[utc_text_bytes];
    for (size_t k = 0; k < out.count; ++k) {
        if (!is_numbered(out.timing[k]))
            continue;
        if (!zero_found) {
            zero = edge_position(out.edges[k]);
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

// Writes the UTC time of numbered edge k.
bool format_edge_utc(const run_timing_t &timing, size_t k, char *out)
{
    return format_utc_plus(timing.pps, timing.timing[k].second, out);
}

// Writes the UTC time of numbered edge k's pair.
bool format_edge_pair_utc(const run_timing_t &timing, size_t k, char *out)
{
    if (!(timing.rate > 0))
        return format_edge_utc(timing, k, out);
    utc_time_t second = timing.pps;
    if (__builtin_add_overflow(second.seconds, timing.timing[k].second, &second.seconds))
        return false;
    const marker_edge_t &edge = timing.edges[k];
    return format_utc_minus(second, -pair_start_after_rise(edge) / timing.rate - below_nanosecond(timing.pps),
                            out);
}

// Writes the UTC time of the first sample.
bool format_start_utc(const run_timing_t &timing, char *out)
{
    return format_utc_minus(timing.pps, timing.start_before_pps - below_nanosecond(timing.pps), out);
}
