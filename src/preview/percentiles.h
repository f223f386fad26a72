// Exact percentiles of the waterfall's powers: the values at two ranks, found
// by counting the values' bits on the drawing's threads, without sorting.
#pragma once

#include "preview/drawing_crew.h"

#include <cstddef>
#include <cstdint>

constexpr size_t percentile_buckets = 65536;  // values of a float's upper 16 bits

// What the counting works with: room that its caller owns, and what the
// threads share while they count.
struct ranking_t {
    drawing_crew_t *crew;     // the threads that count
    uint32_t *counts;         // percentile_buckets: all the threads' counts added up
    uint32_t *thread_counts;  // percentile_buckets per crew thread: its own counts
    // What the threads share: the values, and the leading bits found so far
    // of the two ranks' values, whose next byte is counted.
    const float *values;
    size_t count;
    uint32_t prefix_a, prefix_b;
    int counter[most_drawing_threads];  // the threads whose counts hold some
    int counters;
};

// Finds the values that would stand at rank_a and rank_b (from 0) if the
// values were sorted, as std::nth_element would place them, for values that
// are non-negative floats (infinities included, NaNs not); false, with a
// and b left alone, when either rank is not below count. The result does
// not depend on the number of threads.
bool find_ranks(ranking_t &ranking, const float *values, size_t count, size_t rank_a, size_t rank_b, float &a,
                float &b);
