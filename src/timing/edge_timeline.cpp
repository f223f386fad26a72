// Numbering edges that a glitch cannot move. Until the pulse period shows,
// the timed edges wait: once eight (then sixteen, then thirty-two) are in,
// every pair of them proposes a period, and the chain of edges whole
// numbers of that period apart through the earlier of the two is scored
// over all the waiting edges, each edge on it a point and each period with
// no edge on it two points off, before its first edge as after it. The
// best chain locks: its first edge and period place every waiting edge, the
// earliest in place being second 0, so that neither a glitch before the
// first pulse, nor one between pulses, nor ringing after each pulse (a
// second chain of the same period, but later) can take a pulse's second.
// Thirty-two edges without a chain leave the oldest sixteen unnumbered.
//
// After the lock an edge is numbered when it lies within 1% of a period of
// a whole number n >= 1 of periods from the last numbered edge, the period
// being tracked over the last eight numbered edges; it then waits for the
// end of that window, and of two edges in one window the one nearer its
// place is numbered. So the look-ahead is one window, and a caller that
// feeds the stream piece by piece gets the same seconds as one that feeds it
// whole. A stream that ends before a lock numbers what it has: by the best
// chain of three edges, or else from its first edge with the median of the
// intervals that are at least an eighth of the largest.

#include "timing/edge_timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

// The window, as a share of the period, in which an edge is on time.
constexpr double window_share = 0.01;
// Beyond this many pulses a step is no longer a count a double holds
// exactly; such an edge is left unnumbered.
constexpr double step_limit = 9007199254740992.0;  // 2^53
// How many waiting edges are tried for a lock, and how many are let go
// when thirty-two show no period.
constexpr size_t lock_tries[] = {8, 16, 32};
constexpr size_t lock_most = 32;
constexpr size_t lock_release = 16;
// Edges on a chain, its first not counted, that a lock needs: three while
// the stream goes on, two once it has ended.
constexpr double lock_hits_streaming = 3;
constexpr double lock_hits_at_end = 2;

// The whole number nearest ratio, halves up, for 0 <= ratio < step_limit:
// a truncation, where llround and round are calls into the maths library on
// processors without SSE4.1, once for every edge of a dense marker line.
int64_t nearest_whole(double ratio)
{
    return static_cast<int64_t>(ratio + 0.5);
}

// Places on the line are edges' first marked words, told by their pair and
// whether the word is the pair's second, so that no pair number overflows.

// Pairs from edge a to a later edge b, exact below 2^53 pairs.
double pairs_from(const marker_edge_t &a, const marker_edge_t &b)
{
    return static_cast<double>(b.pair - a.pair) + 0.5 * (b.second_word - a.second_word);
}

// Pairs from edge a to edge b, negative when b comes first.
double pairs_signed(const marker_edge_t &a, const marker_edge_t &b)
{
    const double half = 0.5 * (b.second_word - a.second_word);
    return b.pair >= a.pair ? static_cast<double>(b.pair - a.pair) + half
                            : half - static_cast<double>(a.pair - b.pair);
}

// Returns edge k.
const marker_edge_t &edge_at(const edge_timeline_t &tl, size_t k)
{
    return tl.edges[k];
}

// Gives an area of old_bytes new_bytes, its contents kept; false when the
// memory cannot be had, the area as it was. The areas are mappings of their
// own, which grow by moving their pages rather than copying them, in huge
// pages where the system has them: a dense marker line's edges reach
// hundreds of megabytes, and a fault for every 4 KiB of them costs as much
// as the numbering.
bool grow_area(void *&area, size_t old_bytes, size_t new_bytes)
{
    void *grown = old_bytes == 0 ? mmap(nullptr, new_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : mremap(area, old_bytes, new_bytes, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return false;
    madvise(grown, new_bytes, MADV_HUGEPAGE);
    area = grown;
    return true;
}

// Makes room for one more edge; false, with errno set, when there is none.
bool grow(edge_timeline_t &tl)
{
    if (tl.count < tl.room)
        return true;
    const size_t room = tl.room == 0 ? 1024 : 2 * tl.room;
    void *edges = tl.edges, *timing = tl.timing;
    if (tl.edges_room < room) {
        if (!grow_area(edges, tl.edges_room * sizeof(marker_edge_t), room * sizeof(marker_edge_t))) {
            errno = ENOMEM;
            return false;
        }
        tl.edges = static_cast<marker_edge_t *>(edges);
        tl.edges_room = room;
    }
    if (!grow_area(timing, tl.room * sizeof(edge_timing_t), room * sizeof(edge_timing_t))) {
        errno = ENOMEM;
        return false;
    }
    tl.timing = static_cast<edge_timing_t *>(timing);
    tl.room = room;
    return true;
}

// Sets where the decided edges end.
void note_decided(edge_timeline_t &tl)
{
    if (tl.finished)
        tl.decided = tl.count;
    else if (!tl.locked)
        tl.decided = tl.first_waiting;
    else
        tl.decided = tl.candidate ? tl.candidate_edge : tl.count;
}

// Keeps the newest numbered edge in the track and counts the period over it.
void track(edge_timeline_t &tl)
{
    tl.track_edge[tl.track_next] = tl.last_edge;
    tl.track_second[tl.track_next] = tl.last_second;
    tl.track_next = (tl.track_next + 1) % timeline_track_edges;
    if (tl.track_count < timeline_track_edges)
        ++tl.track_count;
    if (tl.track_count < 2)
        return;
    const size_t oldest = (tl.track_next + timeline_track_edges - tl.track_count) % timeline_track_edges;
    tl.period = pairs_from(tl.track_edge[oldest], tl.last_edge) /
                static_cast<double>(tl.last_second - tl.track_second[oldest]);
}

// Makes edge k second 0.
void number_first(edge_timeline_t &tl, size_t k)
{
    tl.timing[k].kind = edge_numbered;
    tl.timing[k].second = 0;
    tl.last_edge = edge_at(tl, k);
    tl.last_second = 0;
    track(tl);
}

// Numbers edge k, step pulses after the last numbered edge.
void number_step(edge_timeline_t &tl, size_t k, int64_t step)
{
    edge_timing_t &t = tl.timing[k];
    t.kind = step > 1 ? edge_gap : edge_numbered;
    t.missing = static_cast<uint64_t>(step - 1);
    tl.last_second += step;
    t.second = tl.last_second;
    tl.last_edge = edge_at(tl, k);
    track(tl);
}

// Numbers the edge that waited for its window to pass.
void settle_candidate(edge_timeline_t &tl)
{
    tl.candidate = false;
    number_step(tl, tl.candidate_edge, tl.candidate_step);
}

// Takes a timed edge after the lock: a candidate for a second, a better one
// for the waiting candidate's second, or spurious.
void number_locked(edge_timeline_t &tl, size_t k)
{
    const marker_edge_t &edge = edge_at(tl, k);
    double window = window_share * tl.period;
    if (tl.candidate) {
        const double d = pairs_from(tl.last_edge, edge);
        const double place = static_cast<double>(tl.candidate_step) * tl.period;
        if (d <= place + window) {
            const double off = std::fabs(d - place);
            if (off < tl.candidate_off) {
                tl.candidate_edge = k;
                tl.candidate_off = off;
            }
            return;
        }
        settle_candidate(tl);
        window = window_share * tl.period;
    }
    const double d = pairs_from(tl.last_edge, edge);
    const double ratio = d / tl.period;
    if (!(ratio < step_limit))
        return;
    const int64_t step = nearest_whole(ratio);
    const double off = std::fabs(d - static_cast<double>(step) * tl.period);
    if (step < 1 || off > window || tl.last_second > INT64_MAX - step)
        return;
    tl.candidate = true;
    tl.candidate_edge = k;
    tl.candidate_step = step;
    tl.candidate_off = off;
}

// How well a chain of edges a period apart fits the waiting edges.
struct chain_t {
    double hits;      // edges on it but the one it was followed from
    double misses;    // periods with no edge, from the oldest waiting edge to the newest
    double spanned;   // periods from its first edge to its last
    marker_edge_t first;  // its first and last edges
    marker_edge_t last;
};

// Whether edge b lies a whole number n >= 1 of periods after edge a,
// within the window; n at steps.
bool on_chain(const marker_edge_t &a, const marker_edge_t &b, double period, double &steps)
{
    const double d = pairs_from(a, b);
    const double ratio = d / period;
    if (!(ratio < step_limit))
        return false;
    steps = static_cast<double>(nearest_whole(ratio));
    return steps >= 1 && std::fabs(d - steps * period) <= window_share * period;
}

// Follows the chain through waiting edge i at period pairs apart, both
// ways: back to the oldest waiting edge and on to the newest, now. The
// periods before its first edge count as misses too, so that a few bounces
// after the newest pulse are no chain.
chain_t follow_chain(const edge_timeline_t &tl, size_t i, double period, const marker_edge_t &now)
{
    chain_t chain{0, 0, 0, edge_at(tl, i), edge_at(tl, i)};
    const double window = window_share * period;
    double steps = 0;
    for (size_t k = i; k-- > tl.first_waiting;) {
        if (!on_chain(edge_at(tl, k), chain.first, period, steps))
            continue;
        chain.hits += 1;
        chain.misses += steps - 1;
        chain.spanned += steps;
        chain.first = edge_at(tl, k);
    }
    const double lead = pairs_from(edge_at(tl, tl.first_waiting), chain.first) - window;
    if (lead > 0)
        chain.misses += std::floor(lead / period);
    for (size_t k = i + 1; k < tl.count; ++k) {
        if (!on_chain(chain.last, edge_at(tl, k), period, steps))
            continue;
        chain.hits += 1;
        chain.misses += steps - 1;
        chain.spanned += steps;
        chain.last = edge_at(tl, k);
        // No later edge can make up for this many misses.
        if (2 * chain.misses > chain.hits + static_cast<double>(tl.count - k))
            break;
    }
    const double tail = pairs_from(chain.last, now) - window;
    if (tail > 0)
        chain.misses += std::floor(tail / period);
    return chain;
}

// Numbers every waiting edge from edge anchor at the given period: the
// edges in place, whole numbers of periods from it, the nearest to its place
// for each number, the earliest being second 0. The last such edge, and the
// edges after it, are taken again as after the lock, so that an edge still
// to come can contest its second.
void lock_at(edge_timeline_t &tl, size_t anchor, double period)
{
    const marker_edge_t origin = edge_at(tl, anchor);
    const double window = window_share * period;
    bool held = false, numbered = false;
    int64_t held_step = 0, last_step = 0;
    size_t held_edge = 0;
    double held_off = 0;
    for (size_t k = tl.first_waiting; k < tl.count; ++k) {
        const double d = pairs_signed(origin, edge_at(tl, k));
        const double ratio = d / period;
        if (!(std::fabs(ratio) < step_limit))
            continue;
        const int64_t step = std::llround(ratio);
        const double off = std::fabs(d - static_cast<double>(step) * period);
        if (off > window)
            continue;
        if (held && step == held_step) {
            if (off < held_off) {
                held_edge = k;
                held_off = off;
            }
            continue;
        }
        if (held) {
            if (!numbered)
                number_first(tl, held_edge);
            else
                number_step(tl, held_edge, held_step - last_step);
            numbered = true;
            last_step = held_step;
        }
        held = true;
        held_step = step;
        held_edge = k;
        held_off = off;
    }
    tl.locked = true;
    size_t resume = tl.first_waiting;
    if (!numbered && held) {
        // One place only: its edge is second 0, and the rest are after it.
        number_first(tl, held_edge);
        resume = held_edge + 1;
    } else if (numbered) {
        // Resume after the last edge numbered; the held place's edges come again.
        for (size_t k = tl.first_waiting; k < tl.count; ++k)
            if (is_numbered(tl.timing[k]))
                resume = k + 1;
    }
    // The period over the numbered edges once there are two, else the lock's.
    if (tl.track_count < 2)
        tl.period = period;
    for (size_t k = resume; k < tl.count; ++k)
        number_locked(tl, k);
}

// Locks on the best chain of the waiting edges with at least min_hits edges
// after its first; false when there is none.
bool try_lock(edge_timeline_t &tl, double min_hits)
{
    const marker_edge_t now = edge_at(tl, tl.count - 1);
    bool found = false;
    double best_score = 0, best_period = 0;
    size_t best_first = 0;
    for (size_t i = tl.first_waiting; i < tl.count; ++i) {
        const double reach = pairs_from(edge_at(tl, i), now);
        for (size_t j = i + 1; j < tl.count; ++j) {
            const double period = pairs_from(edge_at(tl, i), edge_at(tl, j));
            // Periods only grow with j: no room left for enough edges.
            if (min_hits * period * (1 - window_share) > reach)
                break;
            const chain_t chain = follow_chain(tl, i, period, now);
            if (chain.hits < min_hits || chain.hits < 2 * chain.misses)
                continue;
            const double score = chain.hits - 2 * chain.misses;
            // Ties keep the earlier chain: its first edge, then its period.
            if (!found || score > best_score) {
                found = true;
                best_score = score;
                best_first = i;
                // The period over the whole chain rather than one interval.
                best_period = pairs_from(chain.first, chain.last) / chain.spanned;
            }
        }
    }
    if (found)
        lock_at(tl, best_first, best_period);
    return found;
}

// The median of count values, reordering them.
double median_of(double *values, size_t count)
{
    const size_t middle = count / 2;
    std::nth_element(values, values + middle, values + count);
    const double upper = values[middle];
    if (count % 2 != 0)
        return upper;
    const double lower = *std::max_element(values, values + middle);
    return lower + (upper - lower) / 2;
}

// Numbers the waiting edges of a stream that ended before a lock, of which
// there are fewer than lock_most.
void number_unlocked(edge_timeline_t &tl)
{
    const size_t waiting = tl.count - tl.first_waiting;
    if (waiting == 0 || (waiting >= 3 && try_lock(tl, lock_hits_at_end)))
        return;
    double period = 1;
    if (waiting >= 2) {
        double intervals[lock_most] = {};
        double largest = 0;
        for (size_t k = tl.first_waiting + 1; k < tl.count; ++k)
            largest = std::max(largest, pairs_from(edge_at(tl, k - 1), edge_at(tl, k)));
        size_t usable = 0;
        for (size_t k = tl.first_waiting + 1; k < tl.count; ++k) {
            const double d = pairs_from(edge_at(tl, k - 1), edge_at(tl, k));
            if (d >= largest / 8)
                intervals[usable++] = d;
        }
        period = median_of(intervals, usable);
    }
    lock_at(tl, tl.first_waiting, period);
}

// Takes the newest edge, k, into the numbering.
void number_new(edge_timeline_t &tl, size_t k)
{
    if (tl.timing[k].kind == edge_start) {
        if (!tl.locked && tl.first_waiting == k)
            ++tl.first_waiting;
        note_decided(tl);
        return;
    }
    if (tl.locked) {
        number_locked(tl, k);
        note_decided(tl);
        return;
    }
    const size_t waiting = tl.count - tl.first_waiting;
    for (size_t tries : lock_tries)
        if (waiting == tries && try_lock(tl, lock_hits_streaming)) {
            note_decided(tl);
            return;
        }
    if (waiting == lock_most)
        tl.first_waiting += lock_release;
    note_decided(tl);
}

// Adds an edge at pair, and numbers it; false on no memory.
bool add_edge(edge_timeline_t &tl, const marker_edge_t &edge)
{
    if (!grow(tl))
        return false;
    const size_t k = tl.count++;
    tl.edges[k] = edge;
    edge_timing_t &t = tl.timing[k];
    t = edge_timing_t{};
    t.second = -1;
    // A run at pair 0 may have begun before the capture, so its edge is no time.
    t.kind = edge.pair == 0 ? edge_start : edge_spurious;
    number_new(tl, k);
    return true;
}

// Takes the marked pairs of one group, whose first pair is base.
bool take_group(edge_timeline_t &tl, uint64_t base, unsigned marked, unsigned marked_first)
{
    while (marked != 0) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(marked));
        // The run inside the group: the ones from first up.
        const unsigned length = static_cast<unsigned>(__builtin_ctz(~(marked >> first)));
        const uint64_t start = base + first;
        if (!tl.run_open || tl.run_end != start) {
            const bool second_word = ((marked_first >> first) & 1) == 0;
            if (!add_edge(tl, marker_edge_t{start, 0, second_word}))
                return false;
            tl.run_open = true;
        }
        tl.run_end = start + length;
        marker_edge_t &last = tl.edges[tl.count - 1];
        last.run_pairs = tl.run_end - last.pair;
        marked &= ~(((1u << length) - 1) << first);
    }
    return true;
}

} // namespace

// Starts a timeline with no edge.
void timeline_begin(edge_timeline_t &timeline, double nominal_rate)
{
    timeline = edge_timeline_t{};
    timeline.nominal_rate = std::isfinite(nominal_rate) && nominal_rate > 0 ? nominal_rate : 0;
    timeline.period = 1;
}

// Gives back the timeline's memory.
void timeline_end(edge_timeline_t &timeline)
{
    if (timeline.edges != nullptr)
        munmap(timeline.edges, timeline.edges_room * sizeof(marker_edge_t));
    if (timeline.timing != nullptr)
        munmap(timeline.timing, timeline.room * sizeof(edge_timing_t));
    timeline = edge_timeline_t{};
}

// Takes the flags of the pages given.
bool timeline_take_groups(edge_timeline_t &timeline, const flag_group_t *groups,
                          size_t group_count, size_t pages, uint64_t first_page)
{
    const uint64_t base = first_page * page_pairs;
    for (size_t k = 0; k < group_count; ++k) {
        if (groups[k].marked == 0)
            continue;
        const uint64_t pair = base + uint64_t{groups[k].index} * flag_group_pairs;
        if (!take_group(timeline, pair, groups[k].marked, groups[k].marked_first))
            return false;
    }
    timeline_advance(timeline, base + pages * page_pairs);
    return true;
}

// Takes one edge found by the caller.
bool timeline_take_edge(edge_timeline_t &timeline, const marker_edge_t &edge)
{
    timeline.run_open = false;
    return add_edge(timeline, edge);
}

// Lets the candidate have its second once no later edge can contest it.
void timeline_advance(edge_timeline_t &timeline, uint64_t pairs_seen)
{
    if (!timeline.locked || !timeline.candidate || timeline.finished)
        return;
    // A later edge's first marked word is the first word of pair pairs_seen or after.
    const marker_edge_t next{pairs_seen, 0, false};
    if (next.pair <= timeline.last_edge.pair)
        return;
    const double place = static_cast<double>(timeline.candidate_step) * timeline.period;
    if (pairs_from(timeline.last_edge, next) > place + window_share * timeline.period) {
        settle_candidate(timeline);
        note_decided(timeline);
    }
}

// Ends the stream: every edge gets its final timing.
void timeline_finish(edge_timeline_t &timeline)
{
    if (timeline.finished)
        return;
    if (!timeline.locked)
        number_unlocked(timeline);
    if (timeline.candidate)
        settle_candidate(timeline);
    timeline.finished = true;
    note_decided(timeline);
}

// Drops decided edges from the front, moving the rest down.
size_t timeline_forget(edge_timeline_t &timeline, size_t count)
{
    size_t n = std::min(count, timeline.decided);
    // The newest edge's run length grows while its run is open.
    if (timeline.run_open && n == timeline.count && n > 0)
        --n;
    if (n == 0)
        return 0;
    const size_t kept = timeline.count - n;
    memmove(timeline.edges, timeline.edges + n, kept * sizeof(marker_edge_t));
    memmove(timeline.timing, timeline.timing + n, kept * sizeof(edge_timing_t));
    timeline.count = kept;
    timeline.decided -= n;
    timeline.first_waiting = timeline.first_waiting >= n ? timeline.first_waiting - n : 0;
    if (timeline.candidate)
        timeline.candidate_edge -= n;
    timeline.forgotten += n;
    return n;
}
