// The markers' timing written into a SigMF recording's metadata.

#include "output/sigmf_timing.h"

#include "timing/utc_time.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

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

// Marks each interval between two numbered edges in which pages went
// missing: the marker line shows a loss only at the edge after it, and
// cannot place it more closely.
bool add_losses(metadata_writer_t &meta, const run_timing_t &timing)
{
    size_t previous = 0;
    for (size_t k = 0; k < timing.count; ++k) {
        const edge_timing_t &t = timing.timing[k];
        if (!is_numbered(t))
            continue;
        if (t.lost_pages != 0) {
            char comment[160];
            const uint64_t before = timing.edges[previous].pair, after = timing.edges[k].pair;
            snprintf(comment, sizeof comment,
                     "%" PRIu32 " page%s (%" PRIu64 " pairs) lost from the stream somewhere in these pairs",
                     t.lost_pages, t.lost_pages == 1 ? "" : "s", uint64_t{t.lost_pages} * page_pairs);
            if (!metadata_add_late_annotation(meta, before, after - before, "loss", comment))
                return false;
        }
        previous = k;
    }
    return true;
}

} // namespace

bool metadata_add_timing(metadata_writer_t &meta, const run_timing_t *timing, bool timed_captures)
{
    if (timing != nullptr && timing->fit.has_fit &&
        !metadata_set_clock(meta, timing->fit.rate, timing->fit.has_ppm, timing->fit.ppm))
        return false;
    if (timing != nullptr && timing->fit.losses != 0 && !add_losses(meta, *timing))
        return false;
    return !timed_captures || add_timed_captures(meta, timing);
}
