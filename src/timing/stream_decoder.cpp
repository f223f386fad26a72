/*
 * Hands the flag groups of decoded pages, in stream order, to the edge timeline and the lost-byte
 * watch, then lets an optional live clock follow the edges the timeline has decided. The cursor
 * clock_edge ties the parts together: following moves it on, a new watcher is told the held edges
 * below it, and forgetting is bounded by it. A decoder is begun before anything else; finishing
 * settles the last edges, and the pulse state is worked out on demand from the clock and the pages
 * taken.
 */
#include "timing/stream_decoder.h"

namespace {

// Takes the edges decided since the last call into the kept clock.
void follow_clock(stream_decoder_t &decoder)
{
    const edge_timeline_t &timeline = decoder.timeline;
    // Edges a caller forgot before the clock saw them are gone for it.
    if (decoder.clock_edge < timeline.forgotten)
        decoder.clock_edge = timeline.forgotten;
    const edge_timing_t *timing = nullptr;
    // Stops at the first edge not yet decided and leaves clock_edge on it, so the next call
    // resumes there and no edge is taken twice.
    for (const marker_edge_t *edge; (edge = timeline_decided_edge(timeline, decoder.clock_edge, &timing)) != nullptr;
         ++decoder.clock_edge) {
        double rate = 0;
        live_clock_take_decided(decoder.clock, *edge, *timing, decoder.clock_lost, rate);
        if (decoder.edge_decided != nullptr)
            decoder.edge_decided(decoder.edge_context, *edge, *timing);
    }
}

} // namespace

flag_group_t *decode_page(const decode_keys_t &keys, uint16_t *words, uint8_t *otm, uint8_t *xcc,
                          uint32_t first_group, flag_group_t *groups, page_flags_t &flags)
{
    // The flag pages are rebuilt here, so the counting and the listing both have to come after it.
    decode_words(words, otm, xcc, keys);
    flags = page_flags_t{};
    count_flags(otm, xcc, flags.marked, flags.invalid);
    // A page whose counts are 0 holds no flag, and most pages of a capture
    // hold none: only a page with a flag is looked at group by group.
    if (groups != nullptr && (flags.marked != 0 || flags.invalid != 0))
        groups = list_flag_groups(otm, xcc, first_group, keys.q_first, groups);
    return groups;
}

void stream_decoder_begin(stream_decoder_t &decoder, const decode_keys_t &keys, double nominal_rate, bool timed)
{
    // Clears the cursor, the callback and the timeline without releasing anything, so a decoder
    // already in use goes through stream_decoder_end first.
    decoder = stream_decoder_t{};
    decoder.keys = keys;
    decoder.nominal_rate = nominal_rate;
    decoder.timed = timed;
    timeline_begin(decoder.timeline, nominal_rate);
}

void stream_decoder_end(stream_decoder_t &decoder)
{
    timeline_end(decoder.timeline);
}

void stream_decoder_rewind(stream_decoder_t &decoder)
{
    // Copies, not references: stream_decoder_begin clears the decoder before it reads its keys
    // argument, so passing decoder.keys itself would leave the keys zeroed.
    const decode_keys_t keys = decoder.keys;
    const double rate = decoder.nominal_rate;
    const bool timed = decoder.timed;
    const bool clock_kept = decoder.clock_kept;
    const auto decided = decoder.edge_decided;
    void *const context = decoder.edge_context;
    stream_decoder_end(decoder);
    stream_decoder_begin(decoder, keys, rate, timed);
    decoder.edge_decided = decided;
    decoder.edge_context = context;
    if (clock_kept)
        stream_decoder_keep_clock(decoder);
}

bool stream_decoder_take(stream_decoder_t &decoder, const flag_group_t *groups, size_t group_count,
                         size_t pages, uint64_t first_page)
{
    // Pages whose edges cannot be kept are not taken: neither the watch nor
    // the count of pages goes past them, as the stream ends before them.
    if (decoder.timed) {
        if (!timeline_take_groups(decoder.timeline, groups, group_count, pages, first_page))
            return false;
        // Once a slip is found the watch is fed no more, so the first find stands.
        if (!decoder.slip.found)
            slip_watch_take(decoder.slip, groups, group_count, pages, first_page);
        if (decoder.clock_kept)
            follow_clock(decoder);
    }
    // Set from the page number, not added up: 4 pages from page 10 on give 14. An untimed decoder
    // counts its pages too.
    decoder.taken_pages = first_page + pages;
    return true;
}

void stream_decoder_finish(stream_decoder_t &decoder)
{
    // Comes before the clock's last pass, which then also takes the edges that only the end of the
    // stream decides.
    timeline_finish(decoder.timeline);
    if (decoder.clock_kept)
        follow_clock(decoder);
}

uint64_t stream_decoder_decided_before(const stream_decoder_t &decoder)
{
    return timeline_decided_before(decoder.timeline, decoder.taken_pages * page_pairs);
}

uint64_t stream_decoder_taken_pages(const stream_decoder_t &decoder)
{
    return decoder.taken_pages;
}

edge_timeline_t &stream_decoder_timeline(stream_decoder_t &decoder)
{
    return decoder.timeline;
}

const slip_watch_t &stream_decoder_slip(const stream_decoder_t &decoder)
{
    return decoder.slip;
}

void stream_decoder_keep_clock(stream_decoder_t &decoder)
{
    if (decoder.clock_kept)
        return;
    decoder.clock_kept = true;
    live_clock_begin(decoder.clock);
    decoder.clock_edge = 0;
    decoder.clock_lost = 0;
    follow_clock(decoder);
}

const live_clock_t *stream_decoder_clock(const stream_decoder_t &decoder)
{
    return decoder.clock_kept ? &decoder.clock : nullptr;
}

void stream_decoder_watch_edges(stream_decoder_t &decoder,
                                void (*decided)(void *context, const marker_edge_t &edge,
                                                const edge_timing_t &timing),
                                void *context)
{
    // Runs before the new callback is set, so edges the clock catches up on here are not told to
    // it twice. With edges 3 to 7 held and decided, the cursor ends at 8, the loop below tells 3
    // to 7, and follow_clock goes on from 8.
    stream_decoder_keep_clock(decoder);
    decoder.edge_decided = decided;
    decoder.edge_context = context;
    // The edges the clock has already looked at, those still held, are told first.
    const edge_timing_t *timing = nullptr;
    for (uint64_t n = decoder.timeline.forgotten; n < decoder.clock_edge; ++n) {
        const marker_edge_t *edge = timeline_decided_edge(decoder.timeline, n, &timing);
        if (edge != nullptr)
            decided(context, *edge, *timing);
    }
}

size_t stream_decoder_forget_followed(stream_decoder_t &decoder, size_t least)
{
    if (!decoder.clock_kept)
        return 0;
    return timeline_forget_before(decoder.timeline, decoder.clock_edge, least);
}

pps_health_t stream_decoder_pps(const stream_decoder_t &decoder)
{
    const edge_timeline_t &timeline = decoder.timeline;
    // Forgotten edges still count, so dropping them does not turn the state back to none.
    uint64_t seen = timeline.forgotten + timeline.count;
    if (timeline.forgotten == 0 && timeline.count > 0 && timeline.edges[0].pair == 0)
        --seen;
    if (seen == 0)
        return pps_health_t{pps_none, 0};
    if (!decoder.clock_kept || !decoder.clock.sums.has_origin)
        return pps_health_t{pps_searching, 0};
    const double period = decoder.clock.fitted    ? decoder.clock.slope
                          : decoder.nominal_rate > 0 ? decoder.nominal_rate
                                                     : timeline.period;
    const uint64_t end = decoder.taken_pages * page_pairs;
    const uint64_t last = decoder.clock.last.pair;
    // The comparison keeps the unsigned difference from wrapping when the last edge is not before
    // the end.
    const double since = end > last ? static_cast<double>(end - last) : 0.0;
    const double seconds = period > 0 ? since / period : 0;
    // With a period of 1000 pairs and the last edge at pair 5000, an end at 6400 is 1400 pairs on,
    // so locked at 1.4 seconds; an end at 7600 is 2600 on, so lost for 2 whole seconds, 2.6 in
    // all.
    if (!(since > 1.5 * period))
        return pps_health_t{pps_locked, 0, seconds};
    return pps_health_t{pps_lost, static_cast<uint64_t>(since / period), seconds};
}
