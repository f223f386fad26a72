// Numbering edges that neither a glitch nor a lost pulse can move. Until the
// pulse period shows, the timed edges wait. A chain is a run of waiting
// edges whole numbers of one period apart, each within a tolerance of its
// place; it is scored over all the waiting edges, each edge on it a point
// and each period with no edge on it two points off, before its first edge
// and after its last as between them. The best chain locks: its first edge
// and period place every waiting edge, the earliest in place being second
// 0, so that neither a glitch before the first pulse, nor one between
// pulses, nor ringing after each pulse (a second chain of the same period,
// but later) can take a pulse's second.
//
// A chain is not taken when the chain of a half or a third of its period
// through the same edge holds at least as many more edges as it misses
// places more: those edges are pulses, the places missed are missing
// pulses, and the coarser chain is only every other pulse. So missing
// pulses never double the period. And a lock's first edge that lies far off
// the line through the others, though within the chain's tolerance, is a
// glitch whole periods before the train and is left out.
//
// With a nominal rate, only periods within 1% of it are ever considered, at
// the lock and after it: a burst of glitches, a train of them at another
// period, or markers at twice the rate never lock. And the lock cannot wait
// long: once the oldest waiting edge is three periods and a window old, the
// best chain of three edges among those before that moment locks, or else
// of two (whole periods apart), or else the oldest edge is left out. So a
// live reader that holds its output until the edges before it are decided
// holds three periods at most, whether or not pulses come.
//
// Without a rate, a lock is tried when eight, sixteen and thirty-two edges
// wait; thirty-two without a chain leave the oldest sixteen unnumbered. Such
// a lock stays tentative until eight more edges are numbered on it, and
// when eight and sixteen spurious edges have come since it, the best chain
// of all the edges since the lock is looked for again: the lock moves to it
// when it is another, and the first chain's edges are spurious after all.
// So a burst of glitches that locked is undone by the pulse train after
// it, and a train whose missing pulses made every third pulse look like
// the chain is taken whole once more of it has come.
//
// After the lock an edge is numbered when it lies within 1% of a period of
// a whole number n >= 1 of periods from the last numbered edge, the period
// being tracked over the last eight numbered edges; it then waits for the
// end of that window, and of two edges in one window the one nearer its
// place is numbered; one farther from its place than half the window keeps
// its second but places no later edge. An edge that comes early by a whole
// number of pages (1,024 pairs each), beyond the jitter, marks pages lost
// from the stream since the last numbered edge, within the window or
// beyond it, and before the lock an edge whole pages late of the chain's
// places came before a loss; the period is tracked across the loss. A
// caller that feeds the stream piece by piece gets the same seconds as one
// that feeds it whole. A stream that ends before a lock numbers what it
// has: by the best chain of three edges, with a rate of two, or else,
// without a rate, from its first edge with the median of the intervals that
// are at least an eighth of the largest.

#include "timing/edge_timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/mman.h>

namespace {

// The window, as a share of the period, in which an edge is on time after the lock.
constexpr double window_share = 0.01;
// The tolerance of a chain at the lock: a share of the period, at least a
// few pairs, at most the window. A PPS keeps its period far closer than 1%
// from one pulse to the next, and random glitches seldom line up that well.
constexpr double chain_share = 1e-4;
constexpr double chain_least = 16;
// Beyond this many pulses a step is no longer a count a double holds
// exactly; such an edge is left unnumbered.
constexpr double step_limit = 9007199254740992.0;  // 2^53
// How many waiting edges are tried for a lock, and how many are let go
// when thirty-two show no period.
constexpr size_t lock_tries[] = {8, 16, 32};
constexpr size_t lock_most = 32;
constexpr size_t lock_release = 16;
// Edges on a chain, its first included, that a lock needs: four as the
// edges come, three when time has run out for the oldest or the stream has
// ended, two then with a rate.
constexpr double lock_edges_streaming = 4;
constexpr double lock_edges_settling = 3;
constexpr double lock_edges_rated = 2;
// How long the oldest waiting edge waits for a lock, in periods of the
// rate: three, so that the first pulse keeps its second when the two after
// it are missing.
constexpr double deadline_periods = 3;
// A tentative lock is final once this many more edges are numbered on it,
// and a better chain is looked for when this many spurious edges come first.
constexpr size_t confirm_edges = 8;
constexpr size_t relock_tries[] = {8, 16};
// Finer chains that may stand behind a coarser one: a half and a third of its period.
constexpr double finer_parts[] = {2, 3};
// The places a lock numbers at once, more than the waiting edges ever are.
constexpr size_t placed_most = 64;
// A lock's first edge is a glitch when it lies farther from its place than
// this many pairs and this many times the spread of the others.
constexpr double lead_least = 4;
constexpr double lead_spreads = 8;
// A loss is told from jitter only when the jitter is well under a page,
// and from a count of pulses only when a period holds many pages.
constexpr double loss_jitter_most = 128;
constexpr double loss_least = 4;
constexpr double loss_period_pages = 8;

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

// Pairs from edge a to the stream position pairs, which lies after it.
double pairs_to(const marker_edge_t &a, double pairs)
{
    return pairs - static_cast<double>(a.pair) - (a.second_word ? 0.5 : 0.0);
}

// Returns the window of a period.
double window_of(double period)
{
    return window_share * period;
}

// Returns the tolerance of a chain of a period.
double tolerance_of(double period)
{
    return std::min(window_share * period, std::max(chain_share * period, chain_least));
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
    else if (tl.tentative)
        tl.decided = tl.lock_first;
    else
        tl.decided = tl.candidate ? tl.candidate_edge : tl.count;
}

// Keeps a period inside the range the nominal rate allows.
double allowed(const edge_timeline_t &tl, double period)
{
    return std::clamp(period, tl.period_low, tl.period_high);
}

// Keeps the newest numbered edge in the track and counts the period over it.
void track(edge_timeline_t &tl)
{
    tl.track_edge[tl.track_next] = tl.last_edge;
    tl.track_second[tl.track_next] = tl.last_second;
    tl.track_lost[tl.track_next] = tl.lost_pairs;
    tl.track_next = (tl.track_next + 1) % timeline_track_edges;
    if (tl.track_count < timeline_track_edges)
        ++tl.track_count;
    if (tl.track_count < 2)
        return;
    const size_t oldest = (tl.track_next + timeline_track_edges - tl.track_count) % timeline_track_edges;
    const double lost = static_cast<double>(tl.lost_pairs - tl.track_lost[oldest]);
    tl.period = allowed(tl, (pairs_from(tl.track_edge[oldest], tl.last_edge) + lost) /
                                static_cast<double>(tl.last_second - tl.track_second[oldest]));
}

// Makes edge k second 0.
void number_first(edge_timeline_t &tl, size_t k)
{
    tl.timing[k].kind = edge_numbered;
    tl.timing[k].second = 0;
    tl.last_edge = tl.edges[k];
    tl.last_second = 0;
    tl.numbered_second = 0;
    track(tl);
}

// Numbers edge k, step pulses after the edge the places are counted from,
// with pages lost before it; an edge that is not tracked gets its second
// but places no later edge, so that one far off its place cannot bend the
// period or move the places after it.
void number_step(edge_timeline_t &tl, size_t k, int64_t step, uint32_t lost_pages, bool tracked = true)
{
    edge_timing_t &t = tl.timing[k];
    t.second = tl.last_second + step;
    t.missing = static_cast<uint64_t>(t.second - tl.numbered_second - 1);
    t.kind = t.missing > 0 ? edge_gap : edge_numbered;
    t.lost_pages = lost_pages;
    tl.numbered_second = t.second;
    // Only edges near the last confirm a tentative lock, as only those are no doubt.
    if (tl.tentative && step <= static_cast<int64_t>(confirm_edges) && ++tl.lock_numbered >= confirm_edges)
        tl.tentative = false;
    if (!tracked)
        return;
    tl.last_second = t.second;
    tl.last_edge = tl.edges[k];
    tl.lost_pairs += uint64_t{lost_pages} * page_pairs;
    track(tl);
}

// The whole pages an edge that came early by early pairs says were lost,
// when the jitter so far is small enough to tell; 0 for none.
uint32_t pages_lost(const edge_timeline_t &tl, double early)
{
    // Most edges come on time: no square root for them.
    if (early < static_cast<double>(page_pairs) - loss_jitter_most)
        return 0;
    const double jitter = tl.offset_count > 0 ? std::sqrt(tl.offset_squares / static_cast<double>(tl.offset_count)) : 0;
    const double tolerance = std::max(loss_least, 6 * jitter);
    if (tolerance > loss_jitter_most || early < static_cast<double>(page_pairs) - tolerance ||
        !(tl.period >= loss_period_pages * static_cast<double>(page_pairs)))
        return 0;
    const double pages = std::floor(early / static_cast<double>(page_pairs) + 0.5);
    if (!(pages >= 1 && pages < 4294967296.0) ||
        std::fabs(early - pages * static_cast<double>(page_pairs)) > tolerance)
        return 0;
    return static_cast<uint32_t>(pages);
}

// Offsets from their places a spread of numbered edges needs before one far
// beyond it is doubted, how many spreads are far, and the share of the
// window that is always near: a clock's drift, which the track follows, lags
// the track by far less.
constexpr size_t doubt_after = 4;
constexpr double doubt_spreads = 8;
constexpr double doubt_window_share = 0.5;

// Numbers the edge that waited for its window to pass. One farther off its
// place than half the window and the spread of those before it (a glitch
// late in the window of a missing pulse) still takes its second, but is not
// tracked, so that the lock holds.
void settle_candidate(edge_timeline_t &tl)
{
    tl.candidate = false;
    const uint32_t lost = pages_lost(tl, -tl.candidate_signed);
    const double off = std::fabs(tl.candidate_signed);
    // Within half the window no edge is doubted: no square root for it.
    const bool doubtful = lost == 0 && tl.offset_count >= doubt_after &&
                          off > doubt_window_share * window_of(tl.period) &&
                          off > doubt_spreads * std::sqrt(tl.offset_squares / static_cast<double>(tl.offset_count));
    if (lost == 0 && !doubtful) {
        tl.offset_squares += tl.candidate_signed * tl.candidate_signed;
        ++tl.offset_count;
    }
    number_step(tl, tl.candidate_edge, tl.candidate_step, lost, !doubtful);
}

bool find_lock(const edge_timeline_t &tl, double min_edges, size_t end, double now, size_t &first, double &period);
void lock_at(edge_timeline_t &tl, size_t anchor, double period, size_t end);

// Looks again for the lock's chain among the edges since a tentative lock
// was taken, once spurious edges pile up on it: when the best chain of them
// all is another, the first chain's edges go back to waiting, and that
// chain locks.
void relock(edge_timeline_t &tl)
{
    const marker_edge_t &newest = tl.edges[tl.count - 1];
    const size_t waiting = tl.first_waiting;
    tl.first_waiting = tl.lock_first;
    size_t first = 0;
    double period = 0;
    const bool found = find_lock(tl, lock_edges_streaming, tl.count,
                                 static_cast<double>(newest.pair) + (newest.second_word ? 0.5 : 0.0), first, period);
    tl.first_waiting = waiting;
    // The same chain, from the same edge at the same period, stays as it is.
    if (!found || (first == tl.lock_anchor && std::fabs(period - tl.lock_period) <= tolerance_of(period)))
        return;
    for (size_t k = tl.lock_first; k < tl.count; ++k) {
        edge_timing_t &t = tl.timing[k];
        if (t.kind == edge_start)
            continue;
        t = edge_timing_t{};
        t.kind = edge_spurious;
        t.second = -1;
    }
    tl.first_waiting = tl.lock_first;
    tl.locked = tl.tentative = tl.candidate = false;
    tl.last_second = tl.numbered_second = 0;
    tl.lost_pairs = 0;
    tl.track_count = tl.track_next = 0;
    tl.offset_squares = 0;
    tl.offset_count = 0;
    tl.period = 1;
    tl.first_waiting = tl.lock_first;
    lock_at(tl, first, period, tl.count);
}

// Takes a timed edge after the lock: a candidate for a second, a better one
// for the waiting candidate's second, or spurious.
void number_locked(edge_timeline_t &tl, size_t k)
{
    const marker_edge_t &edge = tl.edges[k];
    double window = window_of(tl.period);
    if (tl.candidate) {
        const double d = pairs_from(tl.last_edge, edge);
        const double place = static_cast<double>(tl.candidate_step) * tl.period;
        if (d <= place + window) {
            const double off = std::fabs(d - place);
            if (off < tl.candidate_off) {
                tl.candidate_edge = k;
                tl.candidate_off = off;
                tl.candidate_signed = d - place;
            }
            return;
        }
        settle_candidate(tl);
        window = window_of(tl.period);
    }
    const double d = pairs_from(tl.last_edge, edge);
    const double ratio = d / tl.period;
    bool taken = false;
    if (ratio < step_limit) {
        // On time within the window, or early by whole pages lost since the
        // last numbered edge: a step of the nearest count of pulses, or of
        // the one after it when more than half a period was lost.
        const int64_t nearest = nearest_whole(ratio);
        const double nearest_off = d - static_cast<double>(nearest) * tl.period;
        const bool on_time = std::fabs(nearest_off) <= window;
        for (int64_t step = nearest; step <= nearest + 1 && !taken; ++step) {
            const double off = step == nearest ? nearest_off : nearest_off - tl.period;
            if (step < 1 || tl.last_second > INT64_MAX - step || tl.last_second + step <= tl.numbered_second ||
                !(step == nearest ? on_time || pages_lost(tl, -off) != 0 : !on_time && pages_lost(tl, -off) != 0))
                continue;
            tl.candidate = true;
            tl.candidate_edge = k;
            tl.candidate_step = step;
            tl.candidate_off = std::fabs(off);
            tl.candidate_signed = off;
            taken = true;
        }
    }
    // While a lock is tentative, an edge many periods on from the last is
    // as doubtful as a spurious one: a burst's short period places edges
    // of a later train at whole numbers of it too.
    if (!tl.tentative || (taken && tl.candidate_step <= static_cast<int64_t>(confirm_edges)))
        return;
    ++tl.spurious_run;
    for (size_t tries : relock_tries)
        if (tl.spurious_run == tries) {
            relock(tl);
            return;
        }
}

// A place a lock numbers: its edge, its count of periods from the anchor,
// how far the edge lies from it, and whether it came before lost pages.
struct placed_t {
    size_t edge;
    int64_t step;
    double off;      // its distance from its place, whole lost pages aside
    double signed_off;
    bool early;
};

// Whether the first of the places lies far off the line through the others
// (the held one, at held_step and held_signed, among them): farther than
// lead_least pairs and lead_spreads times their spread about that line.
bool first_is_far(const placed_t *placed, size_t places, int64_t held_step, double held_signed)
{
    // The least-squares line of offset against step over all but the first.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    const auto add = [&](double x, double y) {
        n += 1;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    };
    for (size_t p = 1; p < places; ++p)
        add(static_cast<double>(placed[p].step), placed[p].signed_off);
    add(static_cast<double>(held_step), held_signed);
    const double det = n * sxx - sx * sx;
    if (n < 2 || !(det > 0))
        return false;
    const double slope = (n * sxy - sx * sy) / det, at = (sy - slope * sx) / n;
    double squares = 0;
    for (size_t p = 1; p < places; ++p) {
        const double r = placed[p].signed_off - (at + slope * static_cast<double>(placed[p].step));
        squares += r * r;
    }
    const double r = held_signed - (at + slope * static_cast<double>(held_step));
    squares += r * r;
    const double spread = std::sqrt(squares / n);
    const double first = std::fabs(placed[0].signed_off - (at + slope * static_cast<double>(placed[0].step)));
    return first > std::max(lead_least, lead_spreads * spread);
}

// How well a chain of edges a period apart fits the waiting edges.
struct chain_t {
    double edges;     // edges on it, its first included
    double misses;    // periods with no edge, from the oldest waiting edge to now
    double spanned;   // periods from its first edge to its last
    marker_edge_t first;  // its first and last edges
    marker_edge_t last;
};

// Whether edge b lies a whole number n >= 1 of periods after edge a,
// within tolerance; n at steps.
bool on_chain(const marker_edge_t &a, const marker_edge_t &b, double period, double tolerance, double &steps)
{
    const double d = pairs_from(a, b);
    const double ratio = d / period;
    if (!(ratio < step_limit))
        return false;
    steps = static_cast<double>(nearest_whole(ratio));
    return steps >= 1 && std::fabs(d - steps * period) <= tolerance;
}

// Follows the chain through waiting edge i at period pairs apart, both
// ways: back to the oldest waiting edge and on to edge end, not included.
// The periods before its first edge and from its last edge to now count as
// misses too, so that a few bounces after the newest pulse, or a burst that
// stopped, are no chain.
chain_t follow_chain(const edge_timeline_t &tl, size_t i, double period, size_t end, double now)
{
    chain_t chain{1, 0, 0, tl.edges[i], tl.edges[i]};
    const double tolerance = tolerance_of(period);
    double steps = 0;
    for (size_t k = i; k-- > tl.first_waiting;) {
        if (!on_chain(tl.edges[k], chain.first, period, tolerance, steps))
            continue;
        chain.edges += 1;
        chain.misses += steps - 1;
        chain.spanned += steps;
        chain.first = tl.edges[k];
    }
    const double lead = pairs_from(tl.edges[tl.first_waiting], chain.first) - tolerance;
    if (lead > 0)
        chain.misses += std::floor(lead / period);
    for (size_t k = i + 1; k < end; ++k) {
        if (!on_chain(chain.last, tl.edges[k], period, tolerance, steps))
            continue;
        chain.edges += 1;
        chain.misses += steps - 1;
        chain.spanned += steps;
        chain.last = tl.edges[k];
        // No later edge can make up for this many misses.
        if (2 * chain.misses > chain.edges + static_cast<double>(end - k))
            break;
    }
    const double tail = pairs_to(chain.last, now) - tolerance;
    if (tail > 0)
        chain.misses += std::floor(tail / period);
    return chain;
}

// Whether a chain has edges enough and no more than half as many misses;
// with a rate, whose period pins the chain, when time has run out, no more
// misses than edges.
bool chain_stands(const edge_timeline_t &tl, const chain_t &chain, double min_edges)
{
    const double most = tl.nominal_rate > 0 && min_edges < lock_edges_streaming ? chain.edges : chain.edges / 2;
    return chain.edges >= min_edges && chain.misses <= most;
}

// Whether a finer chain through the same edge, of a half or a third of the
// period, holds edges enough, and more edges off this chain than it misses
// places off it: then this chain is only every other pulse of it, and the
// places it misses are missing pulses.
bool finer_chain_fits(const edge_timeline_t &tl, size_t i, double period, size_t end, double now,
                      const chain_t &chain, double min_edges)
{
    for (double part : finer_parts) {
        const chain_t finer = follow_chain(tl, i, period / part, end, now);
        const double more_edges = finer.edges - chain.edges, more_misses = finer.misses - chain.misses;
        if (finer.edges >= min_edges && more_edges >= 1 && more_edges >= more_misses)
            return true;
    }
    return false;
}

// Numbers every waiting edge before edge end from edge anchor at the given
// period: the edges in place, whole numbers of periods from it, the nearest
// to its place for each number, the earliest being second 0. The last such
// edge, and the edges after it, are taken again as after the lock, so that
// an edge still to come can contest its second.
void lock_at(edge_timeline_t &tl, size_t anchor, double period, size_t end)
{
    const marker_edge_t origin = tl.edges[anchor];
    const double tolerance = tolerance_of(period);
    const bool losses_told = period >= loss_period_pages * static_cast<double>(page_pairs);
    // The places, each with its nearest edge, in order; the last is held apart.
    placed_t placed[placed_most];
    size_t places = 0;
    bool held = false, held_early = false;
    int64_t held_step = 0;
    size_t held_edge = 0;
    double held_off = 0, held_signed = 0;
    int64_t early_pages = 0;  // pages lost between the edges before the anchor and the anchor
    for (size_t k = tl.first_waiting; k < end && places < placed_most; ++k) {
        const double d = pairs_signed(origin, tl.edges[k]);
        const double ratio = d / period;
        if (!(std::fabs(ratio) < step_limit))
            continue;
        const int64_t step = std::llround(ratio);
        const double signed_off = d - static_cast<double>(step) * period;
        double off = std::fabs(signed_off), rest_signed = signed_off;
        bool early = false;
        if (off > tolerance) {
            // An edge before the anchor that lies whole pages late of its
            // place came before pages the stream lost: the chain's places
            // are those of the pairs after the loss.
            const double pages = std::floor(signed_off / static_cast<double>(page_pairs) + 0.5);
            const double rest = std::fabs(signed_off - pages * static_cast<double>(page_pairs));
            if (!losses_told || k >= anchor || !(pages >= 1 && pages < 4294967296.0) || rest > tolerance ||
                (early_pages != 0 && pages != static_cast<double>(early_pages)))
                continue;
            early_pages = static_cast<int64_t>(pages);
            early = true;
            off = rest;
            rest_signed = signed_off - pages * static_cast<double>(page_pairs);
        }
        if (held && step == held_step) {
            if (off < held_off) {
                held_edge = k;
                held_off = off;
                held_signed = rest_signed;
                held_early = early;
            }
            continue;
        }
        if (held)
            placed[places++] = placed_t{held_edge, held_step, held_off, held_signed, held_early};
        held = true;
        held_step = step;
        held_edge = k;
        held_off = off;
        held_signed = rest_signed;
        held_early = early;
    }
    // A first edge far off the line of the others, in place only within the
    // chain's tolerance, is a glitch that came whole periods before the
    // train, not its first pulse: it would move every second.
    const size_t from = places >= 2 && first_is_far(placed, places, held_step, held_signed) ? 1 : 0;
    bool numbered = false, loss_pending = false;
    int64_t last_step = 0;
    for (size_t p = from; p < places; ++p) {
        // The first edge after the loss is the one that tells it.
        const uint32_t lost = loss_pending && !placed[p].early ? static_cast<uint32_t>(early_pages) : 0;
        if (!numbered)
            number_first(tl, placed[p].edge);
        else
            number_step(tl, placed[p].edge, placed[p].step - last_step, lost);
        loss_pending = placed[p].early || (loss_pending && lost == 0);
        // The chain's own edges give the first measure of the jitter.
        tl.offset_squares += placed[p].off * placed[p].off;
        ++tl.offset_count;
        numbered = true;
        last_step = placed[p].step;
    }
    tl.locked = true;
    // Not tentative while the lock's own edges are numbered, so that they
    // cannot start another search for a chain.
    tl.tentative = false;
    tl.lock_first = tl.first_waiting;
    tl.lock_anchor = anchor;
    tl.lock_period = period;
    tl.lock_numbered = 0;
    size_t resume = tl.first_waiting;
    if (!numbered && held) {
        // One place only: its edge is second 0, and the rest are after it.
        number_first(tl, held_edge);
        resume = held_edge + 1;
    } else if (numbered) {
        // Resume after the last edge numbered; the held place's edges come again.
        for (size_t k = tl.first_waiting; k < end; ++k)
            if (is_numbered(tl.timing[k]))
                resume = k + 1;
    }
    // The period over the numbered edges once there are two, else the lock's.
    if (tl.track_count < 2)
        tl.period = allowed(tl, period);
    for (size_t k = resume; k < tl.count; ++k)
        number_locked(tl, k);
    tl.tentative = tl.nominal_rate == 0;
    tl.lock_numbered = 0;
    tl.spurious_run = 0;
}

// Finds the best chain of the waiting edges before edge end, as seen at
// stream position now, with at least min_edges edges: its first edge and
// its period; false when there is none.
bool find_lock(const edge_timeline_t &tl, double min_edges, size_t end, double now, size_t &first, double &period)
{
    if (end <= tl.first_waiting + 1)
        return false;
    const bool rated = tl.nominal_rate > 0;
    // With a rate, edges that all lie within one period of each other hold no chain.
    if (rated && pairs_from(tl.edges[tl.first_waiting], tl.edges[end - 1]) < tl.period_low)
        return false;
    bool found = false;
    double best_score = 0, best_period = 0;
    size_t best_first = 0;
    for (size_t i = tl.first_waiting; i < end; ++i) {
        if (tl.timing[i].kind == edge_start)
            continue;
        const double reach = pairs_to(tl.edges[i], now);
        for (size_t j = i + 1; j < end; ++j) {
            const double d = pairs_from(tl.edges[i], tl.edges[j]);
            double tried = d;
            if (rated) {
                if (d < tl.period_low)
                    continue;
                tried = d / static_cast<double>(nearest_whole(d / tl.nominal_rate));
                if (!(tried >= tl.period_low && tried <= tl.period_high))
                    continue;
            } else if ((min_edges - 1) * tried * (1 - window_share) > reach) {
                // Periods only grow with j: no room left for enough edges.
                break;
            }
            const chain_t chain = follow_chain(tl, i, tried, end, now);
            if (!chain_stands(tl, chain, min_edges))
                continue;
            const double score = chain.edges - 2 * chain.misses;
            // Ties keep the earlier chain: its first edge, then its period.
            if (found && score <= best_score)
                continue;
            if (finer_chain_fits(tl, i, tried, end, now, chain, min_edges))
                continue;
            found = true;
            best_score = score;
            best_first = i;
            // The period over the whole chain rather than one interval.
            best_period = chain.spanned > 0 ? pairs_from(chain.first, chain.last) / chain.spanned : tried;
        }
    }
    first = best_first;
    period = best_period;
    return found;
}

// Locks on the best chain of the waiting edges before edge end, as seen at
// stream position now, with at least min_edges edges; false when there is none.
bool try_lock(edge_timeline_t &tl, double min_edges, size_t end, double now)
{
    size_t first = 0;
    double period = 0;
    if (!find_lock(tl, min_edges, end, now, first, period))
        return false;
    lock_at(tl, first, period, end);
    return true;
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

// The stream position of an edge's first marked word, in pairs.
double place_of(const marker_edge_t &edge)
{
    return static_cast<double>(edge.pair) + (edge.second_word ? 0.5 : 0.0);
}

// Numbers the waiting edges of a stream that ended before a lock, of which
// there are fewer than lock_most.
void number_unlocked(edge_timeline_t &tl)
{
    const size_t waiting = tl.count - tl.first_waiting;
    if (waiting == 0)
        return;
    const double now = place_of(tl.edges[tl.count - 1]);
    if (waiting >= 3 && try_lock(tl, lock_edges_settling, tl.count, now))
        return;
    if (tl.nominal_rate > 0) {
        // Two edges whole periods of the rate apart, or a lone edge: any
        // other pair of edges is no pulse train of this rate.
        if (waiting == 1)
            lock_at(tl, tl.first_waiting, tl.nominal_rate, tl.count);
        else
            try_lock(tl, lock_edges_rated, tl.count, now);
        return;
    }
    double period = 1;
    if (waiting >= 2) {
        double intervals[lock_most] = {};
        double largest = 0;
        for (size_t k = tl.first_waiting + 1; k < tl.count; ++k)
            largest = std::max(largest, pairs_from(tl.edges[k - 1], tl.edges[k]));
        size_t usable = 0;
        for (size_t k = tl.first_waiting + 1; k < tl.count; ++k) {
            const double d = pairs_from(tl.edges[k - 1], tl.edges[k]);
            if (d >= largest / 8)
                intervals[usable++] = d;
        }
        period = median_of(intervals, usable);
    }
    lock_at(tl, tl.first_waiting, period, tl.count);
}

// With a rate, settles the waiting edges whose time ran out before stream
// position upto: the oldest locks with the best chain of the edges before
// its deadline, or is left out, and so on with the next.
void settle_deadlines(edge_timeline_t &tl, double upto)
{
    if (tl.nominal_rate == 0)
        return;
    const double wait = deadline_periods * tl.nominal_rate + window_of(tl.nominal_rate);
    size_t end = tl.first_waiting;
    while (!tl.locked && tl.first_waiting < tl.count) {
        const double deadline = place_of(tl.edges[tl.first_waiting]) + wait;
        if (!(deadline < upto))
            return;
        end = std::max(end, tl.first_waiting + 1);
        while (end < tl.count && place_of(tl.edges[end]) <= deadline)
            ++end;
        // The periods after the last edge are not held against a chain:
        // the rate already keeps a stopped burst from being one.
        const double now = place_of(tl.edges[end - 1]);
        if (try_lock(tl, lock_edges_settling, end, now) || try_lock(tl, lock_edges_rated, end, now))
            return;
        ++tl.first_waiting;
    }
}

// Takes the newest edge, k, into the numbering.
void number_new(edge_timeline_t &tl, size_t k)
{
    if (tl.timing[k].kind == edge_start) {
        if (!tl.locked && tl.first_waiting == k)
            ++tl.first_waiting;
        return;
    }
    if (tl.locked) {
        number_locked(tl, k);
        // No edge waits on a tentative lock past thirty-two.
        if (tl.locked && tl.tentative && tl.count - tl.lock_first >= lock_most)
            tl.tentative = false;
        if (tl.locked)
            return;
    }
    const size_t waiting = tl.count - tl.first_waiting;
    const double now = place_of(tl.edges[k]);
    for (size_t tries : lock_tries)
        if (waiting == tries && try_lock(tl, lock_edges_streaming, tl.count, now))
            return;
    if (waiting < lock_most)
        return;
    // Thirty-two edges are as long as any waits: three on a chain lock
    // then, as at a deadline, or the oldest sixteen are let go.
    if (try_lock(tl, lock_edges_settling, tl.count, now) ||
        (tl.nominal_rate > 0 && try_lock(tl, lock_edges_rated, tl.count, now)))
        return;
    tl.first_waiting = tl.count - (lock_most - lock_release);
}

// Adds an edge at pair, and numbers it; false on no memory.
bool add_edge(edge_timeline_t &tl, const marker_edge_t &edge)
{
    if (!grow(tl))
        return false;
    // The stream has come as far as this edge: the waits that ended before it end first.
    if (!tl.locked)
        settle_deadlines(tl, place_of(edge));
    const size_t k = tl.count++;
    tl.edges[k] = edge;
    edge_timing_t &t = tl.timing[k];
    t = edge_timing_t{};
    t.second = -1;
    // A run at pair 0 may have begun before the capture, so its edge is no time.
    t.kind = edge.pair == 0 ? edge_start : edge_spurious;
    number_new(tl, k);
    note_decided(tl);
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

void timeline_begin(edge_timeline_t &timeline, double nominal_rate)
{
    timeline = edge_timeline_t{};
    timeline.nominal_rate = std::isfinite(nominal_rate) && nominal_rate > 0 ? nominal_rate : 0;
    timeline.period_low = 0;
    timeline.period_high = std::numeric_limits<double>::infinity();
    if (timeline.nominal_rate > 0) {
        timeline.period_low = (1 - window_share) * timeline.nominal_rate;
        timeline.period_high = (1 + window_share) * timeline.nominal_rate;
    }
    timeline.period = 1;
}

void timeline_end(edge_timeline_t &timeline)
{
    if (timeline.edges != nullptr)
        munmap(timeline.edges, timeline.edges_room * sizeof(marker_edge_t));
    if (timeline.timing != nullptr)
        munmap(timeline.timing, timeline.room * sizeof(edge_timing_t));
    timeline = edge_timeline_t{};
}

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

bool timeline_take_edge(edge_timeline_t &timeline, const marker_edge_t &edge)
{
    timeline.run_open = false;
    return add_edge(timeline, edge);
}

// Lets the candidate have its second once no later edge can contest it, and
// settles the waits that have run out.
void timeline_advance(edge_timeline_t &timeline, uint64_t pairs_seen)
{
    if (timeline.finished)
        return;
    if (!timeline.locked) {
        settle_deadlines(timeline, static_cast<double>(pairs_seen));
        note_decided(timeline);
    }
    if (!timeline.locked || !timeline.candidate)
        return;
    // A later edge's first marked word is the first word of pair pairs_seen or after.
    const marker_edge_t next{pairs_seen, 0, false};
    if (next.pair <= timeline.last_edge.pair)
        return;
    const double place = static_cast<double>(timeline.candidate_step) * timeline.period;
    if (pairs_from(timeline.last_edge, next) > place + window_of(timeline.period)) {
        settle_candidate(timeline);
        note_decided(timeline);
    }
}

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
    timeline.lock_first = timeline.lock_first >= n ? timeline.lock_first - n : 0;
    timeline.lock_anchor = timeline.lock_anchor >= n ? timeline.lock_anchor - n : 0;
    if (timeline.candidate)
        timeline.candidate_edge -= n;
    timeline.forgotten += n;
    return n;
}

uint64_t timeline_decided_before(const edge_timeline_t &timeline, uint64_t taken)
{
    if (timeline.decided < timeline.count)
        return std::min(taken, timeline.edges[timeline.decided].pair);
    return taken;
}

const marker_edge_t *timeline_decided_edge(const edge_timeline_t &timeline, uint64_t n,
                                           const edge_timing_t **timing)
{
    if (n < timeline.forgotten || n - timeline.forgotten >= timeline.decided)
        return nullptr;
    const size_t k = static_cast<size_t>(n - timeline.forgotten);
    *timing = &timeline.timing[k];
    return &timeline.edges[k];
}

size_t timeline_forget_before(edge_timeline_t &timeline, uint64_t n, size_t least)
{
    if (n < timeline.forgotten + least || n == timeline.forgotten)
        return 0;
    return timeline_forget(timeline, static_cast<size_t>(n - timeline.forgotten));
}
