// The one way through a capture that every front end takes: each page is
// decoded in place, on whichever thread holds it, and lists its groups of
// 16 pairs that hold a flag; then, one thread and in stream order, those
// groups go to the stream decoder, which numbers the marker edges on its
// timeline and watches for a lost byte. The converter's engine, the page
// stream under the GNU Radio block and the Python module's timing all feed
// it so, and so give the same edges, seconds and slip page. The state is
// the caller's; nothing is printed.
#pragma once

#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "format/slip_watch.h"
#include "timing/edge_timeline.h"

#include <cstddef>
#include <cstdint>

// What decode_page counted of a page's flags.
struct page_flags_t {
    uint64_t marked;   // samples with a marker
    uint64_t invalid;  // invalid samples
};

// Decodes a page in place, rebuilding its flag pages otm and xcc, counts its
// flags into flags and, unless groups is null, lists from groups on its
// groups that hold a flag, its first group being number first_group;
// returns the end of the list. Touches nothing else, so many threads may
// decode pages at once.
flag_group_t *decode_page(const decode_keys_t &keys, uint16_t *words, uint8_t *otm, uint8_t *xcc,
                          uint32_t first_group, flag_group_t *groups, page_flags_t &flags);

// A stream's decoding from its first page on.
struct stream_decoder_t {
    decode_keys_t keys;        // what the stream's pages are decoded with
    double nominal_rate;       // pairs a second, 0 for none
    bool timed;                // the run times its markers: the flags go to the timeline and the watch
    edge_timeline_t timeline;  // the marker edges, numbered
    slip_watch_t slip;         // a lost byte
    uint64_t taken_pages;      // pages of the stream taken so far
};

// Starts a decoder at the stream's first page: nominal_rate is pairs a
// second, 0 for none; timed says that the run times its markers.
void stream_decoder_begin(stream_decoder_t &decoder, const decode_keys_t &keys, double nominal_rate, bool timed);

// Gives back the decoder's memory.
void stream_decoder_end(stream_decoder_t &decoder);

// Starts the decoder over at the stream's first page, with its keys, rate and timing.
void stream_decoder_rewind(stream_decoder_t &decoder);

// Takes the flags of pages that follow those already taken, pages of them
// from first_page on, given as the list of their groups that hold a flag,
// in order. False, with errno set, when the edges' memory cannot be had.
bool stream_decoder_take(stream_decoder_t &decoder, const flag_group_t *groups, size_t group_count,
                         size_t pages, uint64_t first_page);

// Ends the stream: every edge gets its final timing.
void stream_decoder_finish(stream_decoder_t &decoder);

// Finds the pairs of the stream taken so far before which every edge is decided.
uint64_t stream_decoder_decided_before(const stream_decoder_t &decoder);

// Counts the pages of the stream taken so far.
uint64_t stream_decoder_taken_pages(const stream_decoder_t &decoder);

// Gives the marker timeline, for its decided edges and for timing the run.
edge_timeline_t &stream_decoder_timeline(stream_decoder_t &decoder);

// Gives what the lost-byte watch found.
const slip_watch_t &stream_decoder_slip(const stream_decoder_t &decoder);
