// The marker edges of a stream and the second of each, found and numbered as
// the stream goes by: state that its caller owns and feeds in stream order,
// the same for a whole capture read at once and for a live stream, so that
// every front end gives the same seconds.
#pragma once

#include "format/flag_groups.h"
#include "timing/marker_edge.h"

#include <cstddef>
#include <cstdint>

// How many numbered edges the pulse period is tracked over.
constexpr size_t timeline_track_edges = 8;

struct edge_timeline_t {
    marker_edge_t *edges;   // every edge so far, in stream order
    edge_timing_t *timing;  // the kind and second of each; final for the first decided ones
    size_t count;
    size_t room;            // edges both areas hold
    size_t edges_room;      // edges the edges' area holds, more than room when growing failed midway
    uint64_t forgotten;     // decided edges dropped from the front by timeline_forget
    double nominal_rate;    // pairs a second, 0 when not given
    double period_low;      // the periods the nominal rate allows; 0 and infinity without one
    double period_high;

    // Edge finding: whether the last pair taken was marked, and the pair after its run.
    bool run_open;
    uint64_t run_end;

    // Numbering. Before the lock, the timed edges from first_waiting on wait
    // for the pulse period to show; after it, at most one edge, the
    // candidate, waits for the end of its second's window.
    size_t decided;          // edges before this one have their final timing
    size_t first_waiting;    // the first edge not yet numbered nor left out, before the lock
    bool locked;
    bool tentative;          // locked without a rate, on edges that may still be a burst
    size_t lock_first;       // the first edge the lock numbered from, while tentative
    size_t lock_anchor;      // the edge its chain was followed from, and its period
    double lock_period;
    size_t lock_numbered;    // edges numbered since a tentative lock
    size_t spurious_run;     // spurious edges since a tentative lock
    bool finished;
    marker_edge_t last_edge; // the last numbered edge that places the next ones
    int64_t last_second;     // and its second
    int64_t numbered_second; // the second of the last numbered edge of all
    uint64_t lost_pairs;     // pairs found lost, in whole pages, up to the last numbered edge
    double period;           // pairs a pulse, counted with
    size_t track_count;      // numbered edges in the track, the newest at track_next - 1
    size_t track_next;
    marker_edge_t track_edge[timeline_track_edges];
    int64_t track_second[timeline_track_edges];
    uint64_t track_lost[timeline_track_edges];
    double offset_squares;   // numbered edges' squared distances from their places, for the jitter
    size_t offset_count;
    bool candidate;          // an edge waits for the end of its second's window
    size_t candidate_edge;
    int64_t candidate_step;  // pulses from the last numbered edge
    double candidate_off;    // pairs, how far it lies from its place
    double candidate_signed; // the same, negative when it came early
};

// Starts a timeline with no edge; nominal_rate is pairs a second, 0 for none.
void timeline_begin(edge_timeline_t &timeline, double nominal_rate);

// Gives back the timeline's memory.
void timeline_end(edge_timeline_t &timeline);

// Takes the flags of pages that follow those already taken, pages of them
// from first_page on, given as the list of their groups that hold a flag,
// in order; a run open at their start goes on. False, with errno set, when
// the edges' memory cannot be had.
bool timeline_take_groups(edge_timeline_t &timeline, const flag_group_t *groups,
                          size_t group_count, size_t pages, uint64_t first_page);

// Takes one edge found by the caller, after every edge taken so far; false,
// with errno set, when its memory cannot be had.
bool timeline_take_edge(edge_timeline_t &timeline, const marker_edge_t &edge);

// Tells the timeline that the stream has given every word before pair
// pairs_seen, so that an edge whose window has passed gets its second
// without waiting for the next edge.
void timeline_advance(edge_timeline_t &timeline, uint64_t pairs_seen);

// Ends the stream: every edge gets its final timing.
void timeline_finish(edge_timeline_t &timeline);

// Drops up to count of the oldest decided edges, which a live reader has
// passed on, so that a stream of any length keeps only the edges still to
// be decided; edge k is then edge k + forgotten of the stream. The newest
// edge stays while its run may go on. Returns how many were dropped.
size_t timeline_forget(edge_timeline_t &timeline, size_t count);

// The pairs before which every edge is decided, of the first taken pairs of
// the stream that the timeline has been given.
uint64_t timeline_decided_before(const edge_timeline_t &timeline, uint64_t taken);

// Edge n of the stream, counted from its first edge, the forgotten ones
// too, with its timing at timing; null when it is not decided yet or was
// forgotten.
const marker_edge_t *timeline_decided_edge(const edge_timeline_t &timeline, uint64_t n,
                                           const edge_timing_t **timing);

// Drops the decided edges before edge n of the stream, which a live reader
// has passed on, once there are at least least of them, so that the rest
// are moved down seldom; returns how many were dropped.
size_t timeline_forget_before(edge_timeline_t &timeline, uint64_t n, size_t least);
