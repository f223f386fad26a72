// Time from the on-time markers: the seconds the marker edges stand for, and
// the sample clock measured against them.
#pragma once

#include <cstddef>
#include <cstdint>

// One marker edge: the first pair of a run of pairs that carry a marker on
// either sample, found in stream order across every page and block.
struct marker_edge_t {
    uint64_t pair;       // the run's first pair
    uint64_t run_pairs;  // the run's length in pairs
    bool q_only;         // only the Q sample of the first pair is marked
};

// The edge's first marked sample: 2 * pair, or 2 * pair + 1 when only Q is.
inline uint64_t edge_sample(const marker_edge_t &edge)
{
    return 2 * edge.pair + (edge.q_only ? 1 : 0);
}

// What an edge turned out to be.
enum edge_kind_t : uint8_t {
    edge_numbered,  // a second, counted on from the last numbered edge
    edge_gap,       // a second too, after one or more missing pulses
    edge_spurious,  // less than half a pulse after the last numbered edge: no second;
                    // also an edge that cannot be counted, one before the last numbered
                    // edge, or 2^53 pulses or more after it (numbering stops there)
    edge_start,     // a run that starts at pair 0 began before the capture: not timed
};

// What the timing says of one edge, at the same place as the edge.
struct edge_timing_t {
    edge_kind_t kind;
    int64_t second;     // from the first timed edge, second 0; -1 when not numbered
    uint64_t missing;   // pulses missing just before a gap edge, else 0
    double interval;    // pairs since the previous edge (any kind but a start), 0 for the first timed
    double residual;    // pairs, edge position less the fit's, when the fit exists; else 0
};

// What the timing says of the capture.
struct clock_fit_t {
    size_t edges;           // all edges, a start included
    size_t timed;           // edges that are not a start
    size_t numbered;        // edges with a second
    size_t spurious;        // spurious edges
    size_t gaps;            // gap edges
    uint64_t missing;       // pulses missing, over all gaps
    bool has_interval;      // at least two timed edges
    double pulse_pairs;     // R: the median interval, pairs a pulse (when has_interval)
    double interval_min;    // the least and the largest interval (when has_interval)
    double interval_max;
    bool periodic;          // the intervals, each gap divided by its step and the spurious left out, lie within 1% of R
    bool has_fit;           // periodic and at least two numbered edges
    double rate;            // measured pairs a second: the fit's slope (when has_fit)
    double intercept;       // pairs: where second 0 lies (when has_fit)
    bool has_ppm;           // has_fit and a nominal rate was given
    double ppm;             // (rate / nominal - 1) * 1e6
    bool rate_disagrees;    // has_interval, a nominal rate, and R off it by more than 1%
    double residual_rms;    // pairs (when has_fit)
    double residual_max;    // pairs, the largest absolute residual (when has_fit)
};

// Times the edges: fills timing[k] for every edges[k] and the fit. The edges
// are in stream order; nominal_rate is pairs a second, 0 when not given.
// False, with errno set, only when scratch memory cannot be had.
bool fit_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
               edge_timing_t *timing, clock_fit_t &fit);

// The pairs a second that place the edges in time: the fit's slope, else R,
// else the nominal rate; 0 when there is none.
double timing_rate(const clock_fit_t &fit, double nominal_rate);
