// A marker edge of the on-time-marker line, and what the timing makes of it.
#pragma once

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

// Pairs from where the line rose to the start of the edge's pair: a quarter
// pair after the rise when the pair's first word is the edge's, a quarter
// pair before it when only its second word is.
inline double pair_start_after_rise(const marker_edge_t &edge)
{
    return edge.second_word ? -0.25 : 0.25;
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
    bool outlier;       // numbered, but far off the fitted line: left out of the fit
    uint32_t lost_pages;  // whole pages found lost since the last numbered edge, on a numbered edge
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

// Pairs from edge a's first marked word to edge b's, negative when b comes
// first; the pair numbers are subtracted as integers, so the difference is
// exact however far they lie.
inline double pairs_between(const marker_edge_t &a, const marker_edge_t &b)
{
    const double half = (b.second_word ? 0.5 : 0.0) - (a.second_word ? 0.5 : 0.0);
    if (b.pair >= a.pair)
        return static_cast<double>(b.pair - a.pair) + half;
    return -static_cast<double>(a.pair - b.pair) + half;
}
