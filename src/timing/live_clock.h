// The sample clock measured as numbered edges arrive, for readers that pass
// a stream on as it goes and cannot wait for its end: the same
// least-squares line of position against second as a finished run's fit,
// over the numbered edges so far, and the UTC time of a pair on it in the
// form a sample stream's time tag takes.
#pragma once
#include "timing/line_sums.h"
#include "timing/marker_edge.h"
#include "timing/utc_time.h"
#include <cstddef>
#include <cstdint>

struct live_clock_t {
    line_sums_t sums;
    marker_edge_t last;
    int64_t last_second;
    uint64_t last_lost;     // pairs lost before the last edge
    size_t steps;           // intervals between numbered edges, each over its count of pulses
    double step_min, step_max;
    bool fitted;            // the edges so far give a fit
    double slope;           // its rate, pairs a second, when fitted
};

// Starts a clock with no edge.
void live_clock_begin(live_clock_t &clock);

// Takes a numbered edge, after every edge taken so far, its second, and
// the pairs found lost before it since the stream's start. Returns whether
// the edges so far give a fit, and then its rate in pairs a second: two
// numbered edges or more, every interval over its count of pulses within 1%
// of the rate.
bool live_clock_take(live_clock_t &clock, const marker_edge_t &edge, int64_t second, uint64_t lost,
                     double &rate);

// Takes a decided edge of a timeline, in stream order: a numbered one goes
// into the clock, once the pages its timing found lost are added to lost,
// the pairs lost since the stream's start; any other kind is passed over.
// Returns what live_clock_take returns, false for an edge passed over.
bool live_clock_take_decided(live_clock_t &clock, const marker_edge_t &edge, const edge_timing_t &timing,
                             uint64_t &lost, double &rate);

// Gives the clock's offset from nominal_rate, pairs a second, in parts per
// million: false while the edges give no fit, or without a positive rate.
bool live_clock_offset_ppm(const live_clock_t &clock, double nominal_rate, double &ppm);

// A UTC instant as whole seconds since 1970 and a fraction in [0, 1).
struct tag_time_t {
    uint64_t seconds;
    double fraction;
};

// The time of the first sample of pair, with lost pairs lost before it, on
// the clock so far: on the fitted line when there is one, else from the
// last edge at nominal_rate pairs a second; pps is second 0's UTC time.
// False before the first edge, before 1970, or without a rate.
bool live_pair_time(const live_clock_t &clock, const utc_time_t &pps, uint64_t pair, uint64_t lost,
                    double nominal_rate, tag_time_t &out);

// The time of the first sample of an edge's pair: the pulse's second,
// pps plus second, less the quarter pair from where the line rose to the
// pair's start at rate pairs a second. False before 1970 or without a
// positive rate.
bool edge_pair_time(const utc_time_t &pps, int64_t second, const marker_edge_t &edge, double rate,
                    tag_time_t &out);
