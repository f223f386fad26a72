// The timing of a finished run: its marker edges, what each one is, the
// clock measured against them and, with a UTC second for the first numbered
// edge, the UTC time of every numbered edge and of the first sample.
#pragma once

#include "timing/clock_fit.h"
#include "timing/edge_timeline.h"
#include "timing/utc_time.h"

#include <cmath>
#include <cstddef>

struct run_timing_t {
    const marker_edge_t *edges;
    edge_timing_t *timing;   // one for each edge
    size_t count;
    clock_fit_t fit;
    double rate;             // pairs a second that place the edges in time; 0 for none
    bool has_pps;            // --pps-time was given, and read
    utc_time_t pps;          // the UTC second of the first numbered edge
    bool placed;             // has_pps and a numbered edge exists
    bool start_placed;       // placed and a rate, so the first sample's time is known
    double start_before_pps; // seconds from the first sample to the first numbered edge
    bool start_unwritable;   // start_placed, but the first sample lies outside years 0001 to 9999
    size_t utc_unwritable;   // numbered edges whose UTC lies outside years 0001 to 9999
    size_t *loss_edges;      // the edges after which pages were lost, in order, fit.losses of them
    uint64_t *lost_after;    // the pairs lost up to each of them, from the stream's start
};

// Ends the timeline the run fed and times its edges against nominal_rate,
// pairs a second or 0, placing them in UTC from pps_time, an RFC 3339 time
// or null; false, with errno set, when memory cannot be had. The timing
// points into the timeline.
bool time_run(double nominal_rate, const char *pps_time, edge_timeline_t &timeline, run_timing_t &out);

// Times edges already numbered, whose kinds and seconds are final, as
// time_run does a finished timeline's: a part of a stream, its positions
// counted from its own first pair and its seconds from the stream's. The
// timing points into the caller's arrays.
bool time_edges(double nominal_rate, const char *pps_time, const marker_edge_t *edges, edge_timing_t *timing,
                size_t count, run_timing_t &out);

// Gives back what time_run took for the run's timing beyond the timeline.
void release_run_timing(run_timing_t &timing);

// The pairs lost before edge k from the stream's start, as far as the
// numbered edges show: those of every loss at edge k or before it.
uint64_t lost_before(const run_timing_t &timing, size_t k);

// The seconds from the first sample to edge k's position: on the fitted
// clock when there is a fit, lost pairs put back, else at nominal_rate;
// NaN without either.
double edge_seconds(const run_timing_t &timing, size_t k, double nominal_rate);

// Writes the UTC time of edge k, a numbered edge of a placed timing, into
// out (utc_text_bytes): the pulse's second, exactly as --pps-time gave it;
// false outside years 0001 to 9999.
bool format_edge_utc(const run_timing_t &timing, size_t k, char *out);

// Writes the UTC time of the first sample of numbered edge k's pair into out
// (utc_text_bytes), to the nanosecond: on the fitted clock when there is a
// fit, else the pulse's second less the quarter pair from where the line
// rose to the pair's start at the timing's rate, or the second itself
// without a rate; false outside years 0001 to 9999.
bool format_edge_pair_utc(const run_timing_t &timing, size_t k, char *out);

// Writes the UTC time of the first sample of a timing whose start is
// placed into out (utc_text_bytes), to the nanosecond; false outside years
// 0001 to 9999.
bool format_start_utc(const run_timing_t &timing, char *out);

// Returns value rounded to 1/scale, without the sign of a zero, so that a
// figure that rounds to 0 never prints as "-0.000".
inline double rounded_for_print(double value, double scale)
{
    const double rounded = std::round(value * scale) / scale;
    return rounded == 0 ? 0.0 : rounded;
}
