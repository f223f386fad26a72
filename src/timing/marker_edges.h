// The marker edges of the run, found in stream order from the groups of
// pairs that hold a flag, which the engine hands on a block at a time.
#pragma once

#include "format/sigmf_meta.h"
#include "timing/clock_fit.h"

#include <cstddef>
#include <cstdint>

// Forgets the edges of an earlier run.
void marker_edges_reset();

// Adds the edges of pages that follow those already taken, pages of them
// from first_page on, given as the list of their groups that hold a flag,
// in order; a run open at their start goes on. False, with errno set, when
// the edges' memory cannot be had.
bool marker_edges_take(const flag_group_t *groups, size_t group_count, size_t pages,
                       uint64_t first_page);

// Returns the edges found so far, and their count at count.
const marker_edge_t *marker_edges(size_t *count);
