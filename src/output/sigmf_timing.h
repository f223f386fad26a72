// What the markers' timing adds to a SigMF recording's metadata: the clock
// measured against them, and the capture segments that --pps-time places.
#pragma once

#include "format/sigmf_meta.h"
#include "timing/run_timing.h"

// Puts the measured clock into the metadata when timing has a fit, and with
// timed_captures the capture segments: the first sample's, then one at each
// numbered edge, with their UTC times where known (timing may be null, and
// the captures then carry no time); false, with errno set, when the
// metadata cannot be written.
bool metadata_add_timing(metadata_writer_t &meta, const run_timing_t *timing, bool timed_captures);
