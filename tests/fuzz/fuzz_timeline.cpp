// Fuzzes the numbering of marker edges. The input describes a marker line
// as pulses a period apart with glitches, ringing, gaps and jitter between
// them; the edges are numbered once edge by edge and once from pages' flag
// groups, cut where the input says, with the stream's progress told between
// the pieces. Both must give every edge the same kind and second, a decided
// edge must never change, the seconds of the numbered edges must rise with
// their gaps' steps, and the clock measured on them must be finite.
//
// Input layout:
//   bytes 0-2   the period in pairs, 2 to 2^24 + 1, little-endian (+ 2)
//   byte 3      bits 0-3: pages a piece of the stream holds, 1 to 16
//   bytes 4-    one token an edge: bits 6-7 the kind, bits 0-5 its amount
//               0: a pulse one period after the last, jittered by amount - 32 pairs
//               1: a glitch amount / 64 of a period after the last edge
//               2: ringing amount + 1 pairs after the last edge
//               3: a gap of amount % 4 + 1 missing pulses, then a pulse

#include "format/flag_groups.h"
#include "timing/clock_fit.h"
#include "timing/edge_timeline.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

constexpr size_t header_bytes = 4;
constexpr size_t most_edges = 1024;

// Reports a broken invariant with the edge it concerns and aborts.
[[noreturn]] void fail(const char *what, size_t edge)
{
    fprintf(stderr, "invariant broken at edge %zu: %s\n", edge, what);
    abort();
}

// The first marked words of the edges the tokens describe, in rising order,
// each at least two words after the last, so that runs of one pair never merge.
std::vector<uint64_t> edge_samples(const uint8_t *data, size_t size)
{
    const uint64_t period = 2 + (uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16);
    std::vector<uint64_t> samples;
    uint64_t pulse = 2 * period;  // the last pulse's first word
    uint64_t last = 0;
    for (size_t k = header_bytes; k < size && samples.size() < most_edges; ++k) {
        const unsigned kind = data[k] >> 6, amount = data[k] & 63u;
        uint64_t at = 0;
        if (kind == 0) {
            pulse += 2 * period;
            // Jitter either way, never before the capture's start.
            at = pulse + 2 * static_cast<uint64_t>(amount) >= 64 ? pulse + 2 * amount - 64 : 0;
        } else if (kind == 3) {
            pulse += 2 * period * (amount % 4 + 2);
            at = pulse;
        } else if (kind == 1) {
            at = last + 2 * period * amount / 64;
        } else {
            at = last + 2 * (amount + 1);
        }
        if (at < last + 4)
            at = last + 4;
        samples.push_back(at);
        last = at;
    }
    return samples;
}

// The edge of a first marked word, a run of one pair.
marker_edge_t edge_of(uint64_t sample)
{
    return marker_edge_t{sample / 2, 1, sample % 2 != 0};
}

// Feeds the edges as pages' flag groups, pages_per_piece pages at a time,
// telling the stream's progress after each piece, and checks that a
// decided edge never changes afterwards.
void feed_in_pieces(edge_timeline_t &timeline, const std::vector<uint64_t> &samples, size_t pages_per_piece)
{
    std::map<uint64_t, std::vector<flag_group_t>> pages;
    for (uint64_t sample : samples) {
        const uint64_t pair = sample / 2;
        const uint64_t page = pair / page_pairs, group = pair % page_pairs / flag_group_pairs;
        const uint16_t bit = static_cast<uint16_t>(1u << (pair % flag_group_pairs));
        std::vector<flag_group_t> &list = pages[page];
        if (list.empty() || list.back().index != group)
            list.push_back(flag_group_t{static_cast<uint32_t>(group), 0, 0, 0});
        list.back().marked |= bit;
        if (sample % 2 == 0)
            list.back().marked_first |= bit;
    }
    std::vector<edge_timing_t> seen;
    const uint64_t end_page = samples.empty() ? 1 : samples.back() / 2 / page_pairs + 1;
    for (uint64_t first = 0; first < end_page; first += pages_per_piece) {
        for (uint64_t page = first; page < first + pages_per_piece && page < end_page; ++page) {
            const auto found = pages.find(page);
            const bool some = found != pages.end();
            if (!timeline_take_groups(timeline, some ? found->second.data() : nullptr,
                                      some ? found->second.size() : 0, 1, page))
                fail("no memory for the edges", timeline.count);
        }
        timeline_advance(timeline, (first + pages_per_piece) * page_pairs);
        for (size_t k = 0; k < seen.size(); ++k)
            if (timeline.timing[k].kind != seen[k].kind || timeline.timing[k].second != seen[k].second)
                fail("a decided edge changed", k);
        if (timeline.decided < seen.size())
            fail("the decided edges went back", timeline.decided);
        seen.assign(timeline.timing, timeline.timing + timeline.decided);
    }
    timeline_finish(timeline);
    for (size_t k = 0; k < seen.size(); ++k)
        if (timeline.timing[k].kind != seen[k].kind || timeline.timing[k].second != seen[k].second)
            fail("a decided edge changed at the end", k);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_bytes)
        return 0;
    const std::vector<uint64_t> samples = edge_samples(data, size);
    const size_t pages_per_piece = (data[3] & 15u) + 1;

    edge_timeline_t whole;
    timeline_begin(whole, 0);
    for (uint64_t sample : samples)
        if (!timeline_take_edge(whole, edge_of(sample)))
            fail("no memory for the edges", whole.count);
    timeline_finish(whole);

    edge_timeline_t pieces;
    timeline_begin(pieces, 0);
    feed_in_pieces(pieces, samples, pages_per_piece);
    if (pieces.count != whole.count)
        fail("the pieces found another number of edges", pieces.count);

    int64_t last_second = -1;
    for (size_t k = 0; k < whole.count; ++k) {
        const edge_timing_t &a = whole.timing[k], &b = pieces.timing[k];
        if (a.kind != b.kind || a.second != b.second || a.missing != b.missing)
            fail("fed whole and in pieces, the edge was timed differently", k);
        if (!is_numbered(a)) {
            if (a.second != -1 || a.missing != 0)
                fail("an edge without a second has a second or missing pulses", k);
            continue;
        }
        const int64_t step = a.second - last_second;
        if ((last_second < 0 && a.second != 0) || (last_second >= 0 && step < 1))
            fail("the seconds do not start at 0 and rise", k);
        if (last_second >= 0 && (a.kind == edge_gap) != (step > 1))
            fail("a gap is not a step of more than one pulse", k);
        if (a.kind == edge_gap && a.missing != static_cast<uint64_t>(step - 1))
            fail("a gap's missing pulses are not its step less one", k);
        last_second = a.second;
    }

    clock_fit_t fit;
    if (!measure_clock(whole.edges, whole.count, 0, whole.timing, fit))
        fail("no memory for the clock", 0);
    for (double value : {fit.pulse_pairs, fit.rate, fit.intercept, fit.residual_rms, fit.residual_max})
        if (!std::isfinite(value))
            fail("a figure of the clock is not finite", 0);
    timeline_end(whole);
    timeline_end(pieces);
    return 0;
}
