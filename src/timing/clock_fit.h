// The sample clock measured against the numbered marker edges.
#pragma once

#include "timing/marker_edge.h"

#include <cstddef>
#include <cstdint>

// What the timing says of the capture.
struct clock_fit_t {
    size_t edges;           // all edges, a start included
    size_t timed;           // edges that are not a start
    size_t numbered;        // edges with a second
    size_t spurious;        // spurious edges
    size_t gaps;            // gap edges
    uint64_t missing;       // pulses missing, over all gaps
    bool has_interval;      // at least two timed edges
    double pulse_pairs;     // R: the median of the numbered edges' intervals, each over its
                            // count of pulses; of all intervals with fewer than two numbered
    double interval_min;    // the least and the largest interval between timed edges (when has_interval)
    double interval_max;
    bool periodic;          // two numbered edges or more, their intervals over their counts within 1% of R
    bool has_fit;           // periodic and at least two numbered edges
    double rate;            // measured pairs a second: the fit's slope (when has_fit)
    double intercept;       // pairs: where second 0 lies (when has_fit)
    bool has_ppm;           // has_fit and a nominal rate was given
    double ppm;             // (rate / nominal - 1) * 1e6
    bool rate_disagrees;    // has_interval, a nominal rate, and R off it by more than 1%
    double residual_rms;    // pairs, over the edges in the fit (when has_fit)
    double residual_max;    // pairs, the largest absolute residual of those (when has_fit)
    size_t outliers;        // numbered edges left out of the fit, far off its line
    double outlier_bound;   // pairs: the residual beyond which an edge is an outlier (when has_fit)
    size_t losses;          // numbered edges after which pages were found lost
    uint64_t lost_pages;    // pages lost, over all of them
    bool line_high;         // the marker line is high for most of each pulse period
};

// The residual RMS that reading the line once a half pair gives by itself,
// an edge anywhere in its half pair: 1/2 / sqrt(12) pairs.
constexpr double half_pair_rms = 0.14433756729740643;

// Measures the clock against edges already numbered: fills the intervals,
// residuals and outlier marks of timing[k] for every edges[k], and the
// fit, each edge's position moved on by the pages found lost before it.
// nominal_rate is pairs a second, 0 when not given. False, with errno set,
// only when scratch memory cannot be had.
bool measure_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
                   edge_timing_t *timing, clock_fit_t &fit);

// Numbers the edges, in stream order, as a run fed them one by one would,
// then measures the clock: fills timing[k] for every edges[k] and the fit.
// False, with errno set, only when memory cannot be had.
bool fit_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
               edge_timing_t *timing, clock_fit_t &fit);

// The pairs a second that place the edges in time: the fit's slope, else R,
// else the nominal rate; 0 when there is none.
double timing_rate(const clock_fit_t &fit, double nominal_rate);
