// The least-squares line of position against second over numbered marker
// edges, kept as running sums: x the edge's second, y its position in pairs
// from the first numbered edge, exactly, so that the sums, in long double,
// hold the capture's span and not its 2^40 pairs and more. A finished run's
// fit and a live reader's clock add to it alike.
#pragma once
#include "timing/marker_edge.h"
#include <cstdint>

struct line_sums_t {
    bool has_origin;
    marker_edge_t origin;  // the first numbered edge
    long double n, x, y, xx, xy;
};

// The line the sums give: its means, and its slope in pairs a second.
struct line_t {
    long double mean_x, mean_y, slope;
};

// Adds a numbered edge and its second to the sums, its position moved on
// by the pairs lost before it (lost pages shift every later edge back).
inline void line_sums_add(line_sums_t &sums, const marker_edge_t &edge, int64_t second, uint64_t lost = 0)
{
    if (!sums.has_origin) {
        sums.has_origin = true;
        sums.origin = edge;
    }
    const long double x = static_cast<long double>(second);
    const long double y = pairs_between(sums.origin, edge) + static_cast<long double>(lost);
    sums.n += 1;
    sums.x += x;
    sums.y += y;
    sums.xx += x * x;
    sums.xy += x * y;
}

// Returns the line through the sums, with the means taken out first; it
// needs two edges of different seconds.
inline line_t line_of(const line_sums_t &sums)
{
    const long double mean_x = sums.x / sums.n, mean_y = sums.y / sums.n;
    const long double sxx = sums.xx - sums.x * mean_x, sxy = sums.xy - sums.x * mean_y;
    return line_t{mean_x, mean_y, sxy / sxx};
}
