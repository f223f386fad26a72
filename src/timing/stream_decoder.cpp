#include "timing/stream_decoder.h"

flag_group_t *decode_page(const decode_keys_t &keys, uint16_t *words, uint8_t *otm, uint8_t *xcc,
                          uint32_t first_group, flag_group_t *groups, page_flags_t &flags)
{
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
    const decode_keys_t keys = decoder.keys;
    const double rate = decoder.nominal_rate;
    const bool timed = decoder.timed;
    stream_decoder_end(decoder);
    stream_decoder_begin(decoder, keys, rate, timed);
}

bool stream_decoder_take(stream_decoder_t &decoder, const flag_group_t *groups, size_t group_count,
                         size_t pages, uint64_t first_page)
{
    // Pages whose edges cannot be kept are not taken: neither the watch nor
    // the count of pages goes past them, as the stream ends before them.
    if (decoder.timed) {
        if (!timeline_take_groups(decoder.timeline, groups, group_count, pages, first_page))
            return false;
        if (!decoder.slip.found)
            slip_watch_take(decoder.slip, groups, group_count, pages, first_page);
    }
    decoder.taken_pages = first_page + pages;
    return true;
}

void stream_decoder_finish(stream_decoder_t &decoder)
{
    timeline_finish(decoder.timeline);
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
