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
#include "timing/live_clock.h"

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
    // A live clock of the numbered edges, kept only when asked for.
    bool clock_kept;
    live_clock_t clock;
    uint64_t clock_edge;       // the next edge of the stream the clock is to look at
    uint64_t clock_lost;       // pairs found lost up to the last edge it took
    // Told each decided edge as the kept clock looks at it; null for none.
    void (*edge_decided)(void *context, const marker_edge_t &edge, const edge_timing_t &timing);
    void *edge_context;
};

// Starts a decoder at the stream's first page: nominal_rate is pairs a
// second, 0 for none; timed says that the run times its markers.
void stream_decoder_begin(stream_decoder_t &decoder, const decode_keys_t &keys, double nominal_rate, bool timed);

// Gives back the decoder's memory.
void stream_decoder_end(stream_decoder_t &decoder);

// Starts the decoder over at the stream's first page, with its keys, rate
// and timing, and its clock when one is kept.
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

// Keeps a live clock of the numbered edges, which takes each one as it is
// decided, from those decided so far on; only a timed decoder numbers any.
void stream_decoder_keep_clock(stream_decoder_t &decoder);

// Gives the live clock of the numbered edges decided so far; null when none is kept.
const live_clock_t *stream_decoder_clock(const stream_decoder_t &decoder);

// Keeps the live clock, and tells decided each decided edge, of every kind,
// in stream order: those still held at once, then each one as the clock
// looks at it, which is before a caller can forget it. Given context.
void stream_decoder_watch_edges(stream_decoder_t &decoder,
                                void (*decided)(void *context, const marker_edge_t &edge,
                                                const edge_timing_t &timing),
                                void *context);

// Drops the decided edges the kept clock has looked at, once there are at
// least least of them, for a run that keeps no edge for its end; returns
// how many were dropped.
size_t stream_decoder_forget_followed(stream_decoder_t &decoder, size_t least);

// What the marker line says of the pulse per second.
enum pps_state_t : uint8_t {
    pps_none,       // no marker edge seen
    pps_searching,  // edges seen, none numbered
    pps_locked,     // the last numbered edge is recent
    pps_lost,       // it lies further back
};

// The state of the pulse per second, and for how long it has been lost.
struct pps_health_t {
    pps_state_t state;
    uint64_t lost_seconds;  // whole seconds since the last numbered edge, when lost
    double since_seconds = 0;  // seconds since it, when locked or lost
};

// Judges the pulse per second at the end of the pairs taken, from the
// decided edges that the kept clock took; without a kept clock no edge
// counts as numbered:
// - none while no marker edge has been seen, a run marked from the
//   stream's very first pair being no edge, as it began before the capture;
// - searching while edges have been seen but none is numbered for good:
//   before the lock, and through a lock without a rate until it is
//   confirmed;
// - locked while the last numbered edge lies at most 1.5 pulse periods
//   before the end of the pairs taken: the next pulse is decided within a
//   hundredth of a period of its place, so a steady pulse never leaves it;
// - lost for the whole seconds since the last numbered edge once it lies
//   further back, at least 1.
// Locked or lost, since_seconds is the time from that edge to the end of
// the pairs taken, in pulse periods.
// A pulse period is the clock's fitted rate, else the nominal rate, else
// the period the timeline tracks.
pps_health_t stream_decoder_pps(const stream_decoder_t &decoder);
