// The values of one marker edge's row, which the marker table writes as
// text and the Python module as a numpy record: the rules of which cells a
// row fills, and with what, are kept here once for both.
#pragma once

#include "timing/run_timing.h"

#include <cstddef>
#include <cstdint>

// The flag of an edge's row: its kind, or what the timing found at it.
enum edge_flag_t {
    edge_flag_none,      // a numbered edge that the fit took
    edge_flag_gap,
    edge_flag_spurious,
    edge_flag_start,
    edge_flag_loss,      // a numbered edge after lost pages
    edge_flag_outlier,   // a numbered edge left out of the fit
};

// The flags' texts, by edge_flag_t, as the table's flag column holds them.
inline constexpr const char *edge_flag_names[] = {"", "gap", "spurious", "start", "loss", "outlier"};

// One edge's cells: the numbers, and whether each cell that can be empty
// holds one.
struct edge_row_values_t {
    uint64_t edge;             // from 1
    uint64_t pair, sample, run_pairs;
    bool has_interval;         // not the first timed edge, nor a start edge before it
    double interval_pairs;
    bool has_second;           // a numbered edge, gaps included
    int64_t second;
    bool has_residual;         // has_second, and the timing has a fit
    double residual_pairs;
    bool has_time;             // placed, and a fit or a rate places it in time
    double time_s;
    bool has_utc;              // has_second in a placed timing: the utc is pps plus second
    edge_flag_t flag;
    bool has_position;         // not a start edge, whose line rose before the capture
    double position_pairs;
};

// Works out the cells of edge k of timing, nominal_rate pairs a second or 0.
edge_row_values_t edge_row_values(const run_timing_t &timing, size_t k, double nominal_rate);
