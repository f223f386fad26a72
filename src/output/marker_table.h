// The table of marker edges that --markers writes: one CSV line per edge
// under a header line, which pandas reads as it is.
#pragma once

#include "settings.h"
#include "timing/run_timing.h"

// The table's header line. position_pairs came last, after the columns
// that tables written before it have, so that readers by column number go on.
constexpr char marker_table_header[] =
    "edge,pair,sample,run_pairs,interval_pairs,second,residual_pairs,time_s,utc,flag,position_pairs\n";

// Writes the table of the run's edges to fd; false, with errno set, when a write fails.
bool write_marker_table(int fd, const settings_t &settings, const run_timing_t &timing);
