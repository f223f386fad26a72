// Time from the on-time markers: the edges, what each one is, and the sample
// clock measured against the numbered ones.
#pragma once

#include <cstddef>
#include <cstdint>

// One marker edge: the first pair of a run of pairs that carry a marker on
// either sample, found in stream order across every page and block.
struct marker_edge_t {
    uint64_t pair;       // the run's first pair
    uint64_t run_pairs;  // the run's length in pairs
    bool second_word;    // only the pair's second word in stream order is marked
};

// The edge's first marked word in stream order: 2 * pair, or 2 * pair + 1
// when only the pair's second word is marked.
inline uint64_t edge_sample(const marker_edge_t &edge)
{
    return 2 * edge.pair + (edge.second_word ? 1 : 0);
}

// Where the line rose, in pairs: the middle of the half pair before the
// edge's first marked word, (sample - 1/2) / 2, since the word before it was
// read low. Exact in a double for any pair below 2^50.
inline double edge_position(const marker_edge_t &edge)
{
    return static_cast<double>(edge.pair) + (edge.second_word ? 0.25 : -0.25);
}

// What an edge turned out to be.
enum edge_kind_t : uint8_t {
    edge_numbered,  // a second, one pulse on from the last numbered edge
    edge_gap,       // a second too, after one or more missing pulses
    edge_spurious,  // no second: off every whole number of pulses from the last numbered
                    // edge, or farther from its second's place than another edge
    edge_start,     // a run that starts at pair 0 began before the capture: not timed
};

// What the timing says of one edge, at the same place as the edge.
struct edge_timing_t {
    edge_kind_t kind;
    int64_t second;     // from the first numbered edge, second 0; -1 when not numbered
    uint64_t missing;   // pulses missing just before a gap edge, else 0
    double interval;    // pairs since the previous edge (any kind but a start), 0 for the first timed
    double residual;    // pairs, edge position less the fit's, when the fit exists; else 0
};

// Whether the edge has a second.
inline bool is_numbered(const edge_timing_t &t)
{
    return t.kind == edge_numbered || t.kind == edge_gap;
}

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
    double residual_rms;    // pairs (when has_fit)
    double residual_max;    // pairs, the largest absolute residual (when has_fit)
};

// The residual RMS that reading the line once a half pair gives by itself,
// an edge anywhere in its half pair: 1/2 / sqrt(12) pairs.
constexpr double half_pair_rms = 0.14433756729740643;

// Measures the clock against edges already numbered: fills the intervals
// and residuals of timing[k] for every edges[k], and the fit. nominal_rate
// is pairs a second, 0 when not given. False, with errno set, only when
// scratch memory cannot be had.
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
