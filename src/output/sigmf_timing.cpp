// The markers' timing written into a SigMF recording's metadata.

#include "output/sigmf_timing.h"

#include "timing/utc_time.h"

#include <cstddef>

namespace {

// Adds the capture segments that the markers place in time: the first
// sample's, then one at each numbered edge.
bool add_timed_captures(metadata_writer_t &meta, const run_timing_t *timing)
{
    if (!metadata_begin_captures(meta))
        return false;
    char text[utc_text_bytes];
    const bool start_known = timing != nullptr && timing->start_placed &&
                             format_start_utc(*timing, text);
    if (!metadata_add_capture(meta, 0, start_known ? text : nullptr))
        return false;
    if (timing == nullptr || !timing->placed)
        return true;
    for (size_t k = 0; k < timing->count; ++k) {
        if (!is_numbered(timing->timing[k]))
            continue;
        // The segment starts at the edge's pair, whose time lies a quarter
        // pair from the pulse's second.
        const bool known = format_edge_pair_utc(*timing, k, text);
        if (!metadata_add_capture(meta, timing->edges[k].pair, known ? text : nullptr))
            return false;
    }
    return true;
}

} // namespace

// Puts the measured clock and the timed captures into the metadata.
bool metadata_add_timing(metadata_writer_t &meta, const run_timing_t *timing, bool timed_captures)
{
    if (timing != nullptr && timing->fit.has_fit &&
        !metadata_set_clock(meta, timing->fit.rate, timing->fit.has_ppm, timing->fit.ppm))
        return false;
    return !timed_captures || add_timed_captures(meta, timing);
}
