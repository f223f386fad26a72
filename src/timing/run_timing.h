// The timing of a finished run: its marker edges, what each one is, the
// clock measured against them and, with a UTC second for the first numbered
// edge, the UTC time of the first sample.
#pragma once

#include "settings.h"
#include "timing/clock_fit.h"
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
};

// Times the run's marker edges; false, with errno set, when memory cannot be had.
bool time_run(const settings_t &settings, run_timing_t &out);

// Gives back the timing's memory and the run's edges.
void release_run_timing(run_timing_t &timing);

// Returns the position in pairs of edge k: its first marked sample over 2.
inline double edge_position(const marker_edge_t &edge)
{
    return static_cast<double>(edge_sample(edge)) / 2;
}

// Returns value rounded to 1/scale, without the sign of a zero, so that a
// figure that rounds to 0 never prints as "-0.000".
inline double rounded_for_print(double value, double scale)
{
    const double rounded = std::round(value * scale) / scale;
    return rounded == 0 ? 0.0 : rounded;
}
