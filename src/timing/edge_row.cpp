#include "timing/edge_row.h"

// The flags of the kinds are the kinds themselves.
static_assert(edge_flag_none == static_cast<int>(edge_numbered) && edge_flag_gap == static_cast<int>(edge_gap) &&
              edge_flag_spurious == static_cast<int>(edge_spurious) &&
              edge_flag_start == static_cast<int>(edge_start));

edge_row_values_t edge_row_values(const run_timing_t &timing, size_t k, double nominal_rate)
{
    const marker_edge_t &e = timing.edges[k];
    const edge_timing_t &t = timing.timing[k];
    const bool numbered = is_numbered(t);
    // A start edge's line rose before the capture, at no known place.
    const bool placed = t.kind != edge_start;
    // The first timed edge has no edge before it to count from; only a
    // start edge, always the first, comes before it.
    const size_t first_timed = timing.fit.edges - timing.fit.timed;
    edge_row_values_t row;
    row.edge = k + 1;
    row.pair = e.pair;
    row.sample = edge_sample(e);
    row.run_pairs = e.run_pairs;
    row.has_interval = k > first_timed;
    row.interval_pairs = t.interval;
    row.has_second = numbered;
    row.second = t.second;
    row.has_residual = numbered && timing.fit.has_fit;
    row.residual_pairs = t.residual;
    row.has_time = placed && (timing.fit.has_fit || nominal_rate > 0);
    row.time_s = row.has_time ? edge_seconds(timing, k, nominal_rate) : 0;
    row.has_utc = numbered && timing.placed;
    // A numbered edge after lost pages is a loss, else one left out of the
    // fit an outlier, before it is a gap.
    row.flag = numbered && t.lost_pages != 0 ? edge_flag_loss
               : numbered && t.outlier       ? edge_flag_outlier
                                             : static_cast<edge_flag_t>(t.kind);
    row.has_position = placed;
    row.position_pairs = placed ? edge_position(e) : 0;
    return row;
}
