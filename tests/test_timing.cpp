// Checks the timing from marker edges: a clock offset recovered from edges
// built from a known truth, the fit against an independent least-squares fit
// of the same positions, missing and spurious pulses, glitches and ringing
// against a clean pulse train, start and second-word edges, the flags on
// degenerate and hostile inputs, and the nominal rate's comparison. Then the
// streaming timeline: the same seconds however a capture's flags are handed
// to it, each decided soon and for good, and every edge on the first marked
// word in stream order whichever word of the pair leads. Then the UTC
// instants: which texts are read and the seconds they name, and the three
// ways a time is written back out.

#include "format/flag_groups.h"
#include "timing/clock_fit.h"
#include "timing/edge_timeline.h"
#include "timing/live_clock.h"
#include "timing/utc_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr double nominal = 2.4e6;  // pairs a second

// The edge whose first marked word in stream order is word sample.
marker_edge_t word_edge(uint64_t sample)
{
    return marker_edge_t{sample / 2, 3, sample % 2 != 0};
}

// The edge whose first marked word is word 2 * pairs, pairs a whole or a half number.
marker_edge_t edge_at(double pairs)
{
    return word_edge(static_cast<uint64_t>(std::llround(pairs * 2)));
}

// The edge of a line that rose at rise pairs: the first word read from then
// on, a word every half pair, is the first marked.
marker_edge_t rise_edge(double rise)
{
    return word_edge(static_cast<uint64_t>(std::ceil(rise * 2)));
}

// Where the line rose, as the test reads an edge: the middle of the half pair
// before its first marked word, whose word was still read low.
long double position_of(const marker_edge_t &edge)
{
    return static_cast<long double>(edge.pair) + (edge.second_word ? 0.25L : -0.25L);
}

// One run of fit_clock, its outputs kept together.
struct timed_t {
    bool ok;
    // One entry for each edge, in the order of the edges, so timing[k] describes edges[k].
    std::vector<edge_timing_t> timing;
    clock_fit_t fit;
};

timed_t time_edges(const std::vector<marker_edge_t> &edges, double nominal_rate)
{
    timed_t t;
    // fit_clock gets a bare pointer for the timings and only the edge count, so the vector must
    // have its full size before the call. An empty edge list passes a count of zero.
    t.timing.resize(edges.size());
    t.ok = fit_clock(edges.data(), edges.size(), nominal_rate, t.timing.data(), t.fit);
    return t;
}

// A line rising once a second for seconds + 1 seconds at a clock off by ppm,
// with uniform jitter of up to jitter_pairs either way from a fixed seed.
std::vector<marker_edge_t> pulse_train(int seconds, double ppm, double offset, double jitter_pairs)
{
    std::mt19937_64 random(20261222);
    std::uniform_real_distribution<double> jitter(-jitter_pairs, jitter_pairs);
    std::vector<marker_edge_t> edges;
    for (int k = 0; k <= seconds; ++k) {
        double wobble = jitter_pairs > 0 ? jitter(random) : 0;
        edges.push_back(rise_edge(k * nominal * (1 + ppm * 1e-6) + offset + wobble));
    }
    return edges;
}

// Every floating field of the fit and of the timings is finite.
void expect_finite(const timed_t &t, const std::string &name)
{
    const clock_fit_t &f = t.fit;
    // The fields are listed by hand, so a floating field added to clock_fit_t has to be added here
    // to be covered.
    for (double v : {f.pulse_pairs, f.interval_min, f.interval_max, f.rate, f.intercept, f.ppm,
                     f.residual_rms, f.residual_max})
        EXPECT_TRUE(std::isfinite(v)) << name;
    for (const edge_timing_t &e : t.timing) {
        EXPECT_TRUE(std::isfinite(e.interval)) << name;
        EXPECT_TRUE(std::isfinite(e.residual)) << name;
    }
}

// The counts agree with the kinds, and only numbered edges carry a second or a residual.
void expect_consistent(const timed_t &t, const std::string &name)
{
    size_t numbered = 0, spurious = 0, gaps = 0, starts = 0;
    uint64_t missing = 0;
    for (const edge_timing_t &e : t.timing) {
        // An edge after a gap still gets a second, so it counts among the numbered edges as well
        // as among the gaps.
        bool has_second = e.kind == edge_numbered || e.kind == edge_gap;
        numbered += has_second;
        spurious += e.kind == edge_spurious;
        gaps += e.kind == edge_gap;
        starts += e.kind == edge_start;
        // Summed over edges of every kind, so a nonzero missing count on an edge that is not a gap
        // also has to show in the fit's total.
        missing += e.missing;
        // Start and spurious edges have no place on the line: -1 marks the absent second, and the
        // residual stays at zero.
        if (!has_second) {
            EXPECT_EQ(e.second, -1) << name;
            EXPECT_EQ(e.residual, 0.0) << name;
        }
        // Numbered edges keep their second when no line could be fitted, but there is nothing to
        // measure a residual from, so it has to be zero.
        if (!t.fit.has_fit) {
            EXPECT_EQ(e.residual, 0.0) << name;
        }
    }
    EXPECT_EQ(t.fit.edges, t.timing.size()) << name;
    // Start edges are the only ones not timed. Spurious ones are timed but not numbered.
    EXPECT_EQ(t.fit.timed, t.timing.size() - starts) << name;
    EXPECT_EQ(t.fit.numbered, numbered) << name;
    EXPECT_EQ(t.fit.spurious, spurious) << name;
    EXPECT_EQ(t.fit.gaps, gaps) << name;
    EXPECT_EQ(t.fit.missing, missing) << name;
}

// A least-squares line the plain way, positions taken from the first edge
// (exactly) so the textbook sums keep their digits.
struct line_t {
    long double rate, intercept, rms, max;
    std::vector<long double> residuals;
};

// Needs at least one edge, a second for each edge, and two different seconds among them, or the
// divisor of the rate is zero.
line_t plain_fit(const std::vector<marker_edge_t> &edges, const std::vector<int64_t> &seconds)
{
    long double origin = position_of(edges[0]);
    long double n = edges.size(), sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t k = 0; k < edges.size(); ++k) {
        // The second is the x of the line and the position its y, so the slope comes out in pairs
        // a second and the intercept is the position at second 0.
        long double x = seconds[k], y = position_of(edges[k]) - origin;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    line_t line;
    // The normal equations solved for the slope. For seconds 0 to 60, n is 61, sx is 1830 and sxx
    // is 73810, so the divisor is 61 * 73810 - 1830 * 1830 = 1153510.
    line.rate = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    // The intercept measured from the first edge. It is kept apart from line.intercept so that the
    // residuals below are worked out on small numbers, without the large origin in them.
    long double a = (sy - line.rate * sx) / n;
    line.intercept = origin + a;
    long double squares = 0;
    line.max = 0;
    for (size_t k = 0; k < edges.size(); ++k) {
        long double r = position_of(edges[k]) - origin - (a + line.rate * seconds[k]);
        line.residuals.push_back(r);
        squares += r * r;
        line.max = std::max(line.max, std::fabs(r));
    }
    // Divides by n and not by the degrees of freedom n - 2, because this is compared to 1e-9 with
    // residual_rms, which is therefore held to the same definition.
    line.rms = std::sqrt(squares / n);
    return line;
}

// A clock 3.7 ppm fast over a minute, near the stream's start and 2^40 pairs in.
struct offset_case_t {
    const char *name;
    double offset;
    double jitter_pairs;  // 0.72 pairs is 300 ns at 2.4 MHz
};

const offset_case_t offset_cases[] = {
    {"clean", 1234567.0, 0},
    {"clean_far", 1099511627776.0, 0},
    {"jitter", 1234567.0, 0.72},
    {"jitter_far", 1099511627776.0, 0.72},
};

TEST(ClockFit, RecoversOffsetAndMatchesPlainLeastSquares)
{
    for (const offset_case_t &c : offset_cases) {
        std::vector<marker_edge_t> edges = pulse_train(60, 3.7, c.offset, c.jitter_pairs);
        timed_t t = time_edges(edges, nominal);
        ASSERT_TRUE(t.ok) << c.name;
        expect_finite(t, c.name);
        expect_consistent(t, c.name);
        EXPECT_EQ(t.fit.numbered, 61u) << c.name;
        EXPECT_EQ(t.fit.spurious + t.fit.gaps, 0u) << c.name;
        ASSERT_TRUE(t.fit.periodic && t.fit.has_fit && t.fit.has_ppm) << c.name;
        EXPECT_NEAR(t.fit.ppm, 3.7, 0.01) << c.name;
        EXPECT_FALSE(t.fit.rate_disagrees) << c.name;
        // Each clean position is within a quarter pair of its rise, either
        // way, so the line lands on the true offset far closer than a
        // quarter pair; reading the rise at the marked word itself would put
        // it a quarter pair late.
        EXPECT_NEAR(t.fit.intercept, c.offset, c.jitter_pairs > 0 ? 0.5 : 0.1) << c.name;

        std::vector<int64_t> seconds;
        for (size_t k = 0; k < edges.size(); ++k) {
            EXPECT_EQ(t.timing[k].second, static_cast<int64_t>(k)) << c.name;
            seconds.push_back(static_cast<int64_t>(k));
        }
        line_t line = plain_fit(edges, seconds);
        EXPECT_NEAR(t.fit.rate, static_cast<double>(line.rate), 1e-9 * nominal) << c.name;
        // Within what a double holds of a position 2^40 pairs in.
        EXPECT_NEAR(t.fit.intercept, static_cast<double>(line.intercept), 1e-3) << c.name;
        // Reading the line a half pair at a time alone leaves residuals of up to a quarter pair.
        EXPECT_NEAR(t.fit.residual_rms, static_cast<double>(line.rms), 1e-9) << c.name;
        EXPECT_NEAR(t.fit.residual_max, static_cast<double>(line.max), 1e-9) << c.name;
        for (size_t k = 0; k < edges.size(); ++k)
            EXPECT_NEAR(t.timing[k].residual, static_cast<double>(line.residuals[k]), 1e-9)
                << c.name << " edge " << k;
        if (c.jitter_pairs > 0) {
            EXPECT_GT(t.fit.residual_max, 0.3) << c.name;
        }
    }
}

TEST(ClockFit, DroppedPulseIsOneGapAndTheCountGoesOn)
{
    std::vector<marker_edge_t> edges = pulse_train(60, 3.7, 5000.0, 0.72);
    std::vector<marker_edge_t> dropped = edges;
    // Removes the pulse of second 20, so index 20 now holds the pulse of second 21.
    dropped.erase(dropped.begin() + 20);
    timed_t t = time_edges(dropped, nominal);
    ASSERT_TRUE(t.ok);
    expect_consistent(t, "dropped");
    EXPECT_EQ(t.timing[20].kind, edge_gap);
    EXPECT_EQ(t.timing[20].missing, 1u);
    EXPECT_EQ(t.timing[20].second, 21);
    // The interval is reported as measured, about 4800018 pairs, and is not divided among the two
    // seconds it spans.
    EXPECT_EQ(t.timing[20].interval, static_cast<double>(position_of(dropped[20]) - position_of(dropped[19])));
    for (size_t k = 0; k < dropped.size(); ++k) {
        EXPECT_EQ(t.timing[k].kind, k == 20 ? edge_gap : edge_numbered) << k;
        // Before the gap the index equals the second. From index 20 on the second is one ahead,
        // which is how the lost pulse stays in the count.
        EXPECT_EQ(t.timing[k].second, static_cast<int64_t>(k < 20 ? k : k + 1)) << k;
    }
    EXPECT_EQ(t.fit.gaps, 1u);
    EXPECT_EQ(t.fit.missing, 1u);
    EXPECT_EQ(t.fit.numbered, 60u);
    EXPECT_TRUE(t.fit.has_fit);
    EXPECT_NEAR(t.fit.ppm, 3.7, 0.01);
    // The one double interval must not pull the pulse length up. A mean over the 59 intervals
    // would give about 2440686 pairs, far outside the 100 allowed, while the drift of 8.88 pairs
    // and the jitter fit easily.
    EXPECT_NEAR(t.fit.pulse_pairs, nominal, 100);
}

TEST(ClockFit, ExtraPulseIsSpuriousAndChangesNothingElse)
{
    std::vector<marker_edge_t> edges = pulse_train(60, 3.7, 5000.0, 0.72);
    timed_t clean = time_edges(edges, nominal);
    std::vector<marker_edge_t> extra = edges;
    // A quarter second, 600000 pairs, after pulse 20.
    extra.insert(extra.begin() + 21, word_edge(edge_sample(edges[20]) + 1200000));
    timed_t t = time_edges(extra, nominal);
    ASSERT_TRUE(t.ok && clean.ok);
    expect_consistent(t, "extra");
    EXPECT_EQ(t.timing[21].kind, edge_spurious);
    EXPECT_EQ(t.timing[21].second, -1);
    EXPECT_EQ(t.timing[21].residual, 0.0);
    EXPECT_EQ(t.timing[21].interval, 0.25 * nominal);
    // The next real edge's interval runs from the spurious one, its second from the last numbered.
    EXPECT_EQ(t.timing[22].interval, static_cast<double>(position_of(edges[21]) - position_of(extra[21])));
    EXPECT_EQ(t.timing[22].kind, edge_numbered);
    EXPECT_EQ(t.timing[22].second, 21);
    EXPECT_EQ(t.fit.spurious, 1u);
    EXPECT_EQ(t.fit.numbered, 61u);
    EXPECT_EQ(t.fit.gaps, 0u);
    ASSERT_TRUE(t.fit.has_fit);
    EXPECT_EQ(t.fit.rate, clean.fit.rate);
    EXPECT_EQ(t.fit.intercept, clean.fit.intercept);
    EXPECT_EQ(t.fit.residual_rms, clean.fit.residual_rms);
    EXPECT_EQ(t.fit.residual_max, clean.fit.residual_max);
    EXPECT_EQ(t.fit.interval_min, 0.25 * nominal);
}

// The edges' kinds and seconds in one line, to compare with the truth: a
// second, a second after missing pulses as "second-missing", "s" for spurious.
std::string timing_text(const std::vector<edge_timing_t> &timing)
{
    std::string text;
    for (const edge_timing_t &e : timing) {
        if (!text.empty())
            text += ' ';
        if (e.kind == edge_start)
            text += "start";
        else if (e.kind == edge_spurious)
            text += 's';
        else
            text += std::to_string(e.second) + (e.kind == edge_gap ? "-" + std::to_string(e.missing) : "");
    }
    return text;
}

// An extra edge, pairs after a pulse's place (before it when negative).
struct glitch_t {
    int pulse;
    double pairs;
};

// A clean train of 20 pulses with glitches, bounces or a pulse missing.
struct glitch_case_t {
    const char *name;
    std::vector<glitch_t> glitches;
    std::vector<int> missing;  // pulses left out
    int bounces;               // extra edges after every pulse, 5 pairs apart
};

TEST(ClockFit, GlitchesAndRingingNeverTakeAPulsesSecond)
{
    constexpr double period = 24000;  // pairs a pulse
    constexpr double start = 100000;  // pulse 0's pair
    constexpr int pulses = 20;
    // Pulse 5 is among the first eight edges, which lock; pulse 13 comes after the lock.
    const glitch_case_t cases[] = {
        {"0.3_after", {{5, 0.3 * period}, {13, 0.3 * period}}, {}, 0},
        {"0.5_after", {{5, 0.5 * period}, {13, 0.5 * period}}, {}, 0},
        {"0.7_after", {{5, 0.7 * period}, {13, 0.7 * period}}, {}, 0},
        // In the next pulse's window, 120 pairs early: the pulse is nearer its place.
        {"0.995_after", {{5, 0.995 * period}, {13, 0.995 * period}}, {}, 0},
        {"0.7_before_first", {{0, -0.7 * period}}, {}, 0},
        {"0.3_before_first", {{0, -0.3 * period}}, {}, 0},
        {"ringing", {}, {}, 1},
        // Sixteen edges come in before a chain of three pulses; the newest
        // pulse's own bounces, five pairs apart, must not lock as one.
        {"three_bounces", {}, {}, 3},
        {"missing_7_glitch_half_after_6", {{6, 0.5 * period}}, {7}, 0},
        {"one_pair_before", {{3, -1}, {12, -1}}, {}, 0},
        {"first_missing_glitch_before_second", {{1, -0.7 * period}}, {0}, 0},
    };
    for (const glitch_case_t &c : cases) {
        // Each edge with the pulse it is, -1 for none.
        std::vector<std::pair<marker_edge_t, int>> built;
        for (int k = 0; k < pulses; ++k) {
            if (std::find(c.missing.begin(), c.missing.end(), k) != c.missing.end())
                continue;
            built.push_back({edge_at(start + k * period), k});
            for (int b = 1; b <= c.bounces; ++b)
                built.push_back({edge_at(start + k * period + 5 * b), -1});
        }
        for (const glitch_t &g : c.glitches)
            built.push_back({edge_at(start + g.pulse * period + g.pairs), -1});
        std::stable_sort(built.begin(), built.end(), [](const auto &a, const auto &b) {
            return edge_sample(a.first) < edge_sample(b.first);
        });
        std::vector<marker_edge_t> edges;
        for (const auto &b : built)
            edges.push_back(b.first);

        timed_t t = time_edges(edges, period);
        ASSERT_TRUE(t.ok) << c.name;
        expect_consistent(t, c.name);
        // What each edge should be: each pulse its number from the first there
        // is, a gap after a missing one, and every other edge spurious.
        std::vector<edge_timing_t> truth(edges.size(), edge_timing_t{edge_spurious, false, 0, -1, 0, 0, 0});
        int first = -1, previous = -1;
        size_t numbered = 0, gaps = 0;
        uint64_t missing = 0;
        for (size_t i = 0; i < edges.size(); ++i) {
            const int k = built[i].second;
            if (k < 0)
                continue;
            if (first < 0)
                first = k;
            const uint64_t skipped = previous < 0 ? 0 : static_cast<uint64_t>(k - previous - 1);
            truth[i] = edge_timing_t{skipped > 0 ? edge_gap : edge_numbered, false, 0, k - first, skipped, 0, 0};
            previous = k;
            ++numbered;
            gaps += skipped > 0;
            missing += skipped;
        }
        EXPECT_EQ(timing_text(t.timing), timing_text(truth)) << c.name;
        EXPECT_EQ(t.fit.numbered, numbered) << c.name;
        EXPECT_EQ(t.fit.spurious, edges.size() - numbered) << c.name;
        EXPECT_EQ(t.fit.gaps, gaps) << c.name;
        EXPECT_EQ(t.fit.missing, missing) << c.name;
        EXPECT_EQ(t.fit.pulse_pairs, period) << c.name;
        EXPECT_TRUE(t.fit.periodic) << c.name;
        ASSERT_TRUE(t.fit.has_fit) << c.name;
        EXPECT_DOUBLE_EQ(t.fit.rate, period) << c.name;
        // Second 0 is the first pulse there is, its line risen a quarter pair before its pair.
        EXPECT_DOUBLE_EQ(t.fit.intercept, start + first * period - 0.25) << c.name;
        EXPECT_NEAR(t.fit.residual_max, 0, 1e-6) << c.name;
    }
}

TEST(ClockFit, StartEdgeLeftOutAndSecondWordEdgeHalfAPairLater)
{
    // The line rose in the half pair before the first marked word.
    EXPECT_EQ(edge_sample({1000000, 5, false}), 2000000u);
    EXPECT_EQ(edge_sample({1000000, 5, true}), 2000001u);
    EXPECT_EQ(edge_position({1000000, 5, false}), 999999.75);
    EXPECT_EQ(edge_position({1000000, 5, true}), 1000000.25);
    // The start edge is 1e6 pairs before the first timed one: were it timed,
    // that interval would be the least and would move the median.
    std::vector<marker_edge_t> edges = {
        {0, 40, false},
        {1000000, 5, false},
        {3400000, 5, true},
        {5800000, 5, false},
    };
    timed_t t = time_edges(edges, nominal);
    ASSERT_TRUE(t.ok);
    expect_consistent(t, "start");
    EXPECT_EQ(t.timing[0].kind, edge_start);
    EXPECT_EQ(t.timing[0].interval, 0.0);
    EXPECT_EQ(t.timing[1].second, 0);
    EXPECT_EQ(t.timing[1].interval, 0.0);
    EXPECT_EQ(t.timing[2].interval, 2400000.5);
    EXPECT_EQ(t.timing[3].interval, 2399999.5);
    EXPECT_EQ(t.timing[3].second, 2);
    EXPECT_EQ(t.fit.edges, 4u);
    EXPECT_EQ(t.fit.timed, 3u);
    EXPECT_EQ(t.fit.numbered, 3u);
    EXPECT_EQ(t.fit.pulse_pairs, 2400000.0);
    EXPECT_EQ(t.fit.interval_min, 2399999.5);
    EXPECT_EQ(t.fit.interval_max, 2400000.5);
    // The line through 999999.75, 3400000.25 and 5799999.75 at seconds 0, 1, 2.
    ASSERT_TRUE(t.fit.has_fit);
    EXPECT_DOUBLE_EQ(t.fit.rate, 2400000.0);
    EXPECT_DOUBLE_EQ(t.fit.intercept, 999999.75 + 0.5 / 3);
    EXPECT_NEAR(t.timing[2].residual, 1.0 / 3, 1e-9);
    EXPECT_NEAR(t.timing[1].residual, -1.0 / 6, 1e-9);
    EXPECT_NEAR(t.fit.residual_max, 1.0 / 3, 1e-9);
}

// Edges at the given pairs.
std::vector<marker_edge_t> edges_at(std::initializer_list<double> positions)
{
    std::vector<marker_edge_t> edges;
    for (double p : positions)
        edges.push_back(edge_at(p));
    return edges;
}

// Edges every interval pairs, count of them, from first.
std::vector<marker_edge_t> every(double first, double interval, int count)
{
    std::vector<marker_edge_t> edges;
    // Each position is worked from first before it is rounded. Starting at 1.5 with an interval of
    // 1.5 gives 1.5, 3, 4.5 and so on, so the edges alternate between Q-only and whole pairs.
    for (int k = 0; k < count; ++k)
        edges.push_back(edge_at(first + k * interval));
    return edges;
}

// Intervals of 1.9, 2.4 and 3.1 s: no chain of a period shows, and the
// median, 2.4 s, places no edge but the first within 1% of a whole second.
std::vector<marker_edge_t> irregular_edges()
{
    return edges_at({100, 1900100, 4300100, 7400100});
}

// Eight intervals of 100000 pairs, then thirty each 100 pairs longer than
// the last: every edge within 1% of the period over the eight before it,
// but the intervals range from 100000 to 103000 about an R of 101150.
std::vector<marker_edge_t> drifting_edges()
{
    std::vector<marker_edge_t> edges = {edge_at(1000)};
    double at = 1000;
    for (int k = 1; k <= 38; ++k) {
        at += 100000 + (k > 8 ? 100.0 * (k - 8) : 0);
        edges.push_back(edge_at(at));
    }
    return edges;
}

// An edge list with the counts and flags expected from it. has_fit also stands for has_ppm, and
// pulse_pairs doubles as the expected rate where there is a fit.
struct degenerate_case_t {
    const char *name;
    std::vector<marker_edge_t> edges;
    size_t timed, numbered, spurious;
    bool has_interval, periodic, has_fit;
    double pulse_pairs;  // when has_interval
};

TEST(ClockFit, DegenerateInputsGiveSensibleFlagsAndNoNonFiniteValue)
{
    const uint64_t far = std::numeric_limits<uint64_t>::max();
    std::vector<marker_edge_t> pulses_then_far = every(1, 2, 8);
    pulses_then_far.push_back({far, 1, false});
    const degenerate_case_t cases[] = {
        {"none", {}, 0, 0, 0, false, false, false, 0},
        {"one_edge", edges_at({12345}), 1, 1, 0, false, false, false, 0},
        {"only_start", {{0, 1u << 30, false}}, 0, 0, 0, false, false, false, 0},
        {"start_and_one", {{0, 10, false}, {2400000, 10, false}}, 1, 1, 0, false, false, false, 0},
        {"two_edges", edges_at({100, 2400100}), 2, 2, 0, true, true, true, 2400000},
        // The last two lie 2.5% of a period off their seconds: spurious, and the first three fit.
        {"two_off_by_2_5_percent", edges_at({100, 2400100, 4800100, 7260100, 9660100}), 5, 3, 2, true,
         true, true, 2400000},
        // One numbered edge: R is the median of all the intervals.
        {"irregular", irregular_edges(), 4, 1, 3, true, false, false, 2400000},
        {"slow_drift", drifting_edges(), 39, 39, 0, true, false, false, 101150},
        {"tenth_of_a_second", every(777, 240000, 31), 31, 31, 0, true, true, true, 240000},
        {"every_other_pair", every(1, 2, 1000), 1000, 1000, 0, true, true, true, 2},
        {"second_word_every_pair_and_a_half", every(1.5, 1.5, 9), 9, 9, 0, true, true, true, 1.5},
        // 2^64 pairs after pulses of two pairs: a count of pulses no int64 holds.
        {"far_edge", pulses_then_far, 9, 8, 1, true, true, true, 2},
        // No chain before the end: the one long interval is the period, so
        // the edges two and four pairs on are spurious and the far one is second 1.
        {"far_edge_unlocked", {{1, 1, false}, {3, 1, false}, {5, 1, false}, {far, 1, false}}, 4, 2, 2,
         true, true, true, static_cast<double>(far - 1)},
        {"far_edge_second_word", {{1, 1, true}, {2, 1, true}, {far, 1, true}}, 3, 2, 1, true, true, true,
         static_cast<double>(far - 1)},
    };
    // Without a rate, so that any period may lock: a rate would refuse most of these.
    for (const degenerate_case_t &c : cases) {
        timed_t t = time_edges(c.edges, 0);
        ASSERT_TRUE(t.ok) << c.name;
        expect_finite(t, c.name);
        expect_consistent(t, c.name);
        EXPECT_EQ(t.fit.timed, c.timed) << c.name;
        EXPECT_EQ(t.fit.numbered, c.numbered) << c.name;
        EXPECT_EQ(t.fit.spurious, c.spurious) << c.name;
        EXPECT_EQ(t.fit.has_interval, c.has_interval) << c.name;
        EXPECT_EQ(t.fit.periodic, c.periodic) << c.name;
        EXPECT_EQ(t.fit.has_fit, c.has_fit) << c.name;
        EXPECT_FALSE(t.fit.has_ppm) << c.name;
        if (c.has_interval) {
            EXPECT_DOUBLE_EQ(t.fit.pulse_pairs, c.pulse_pairs) << c.name;
        }
        if (c.has_fit) {
            EXPECT_DOUBLE_EQ(t.fit.rate, c.pulse_pairs) << c.name;
            EXPECT_NEAR(t.fit.residual_max, 0, 1e-6) << c.name;
        } else {
            EXPECT_EQ(t.fit.rate, 0.0) << c.name;
            EXPECT_EQ(t.fit.residual_rms, 0.0) << c.name;
        }
    }
}

TEST(ClockFit, RandomEdgesStayFiniteAndCounted)
{
    // A fixed seed makes the 200 rounds the same on every run, so the round number in a failure
    // message is enough to find the input again.
    std::mt19937_64 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<marker_edge_t> edges;
        // Starts at 0, 1 or 2, so some rounds open with an edge at pair 0 and others do not.
        uint64_t pair = random() % 3;
        size_t count = random() % 40;
        // A power of two from 1 to 2^62, drawn once a round, so some rounds have edges packed
        // together and others reach the end of the 64-bit range.
        uint64_t spread = uint64_t{1} << (random() % 63);
        for (size_t k = 0; k < count; ++k) {
            edges.push_back({pair, 1, (random() & 1) != 0});
            // At least 1, so the pairs strictly increase.
            uint64_t step = 1 + random() % spread;
            // Tested before the addition, since the sum would wrap and put the next edge behind
            // this one. The edges gathered so far still make a valid round.
            if (pair > std::numeric_limits<uint64_t>::max() - step)
                break;
            pair += step;
        }
        std::string name = "round " + std::to_string(round);
        timed_t t = time_edges(edges, nominal);
        ASSERT_TRUE(t.ok) << name;
        expect_finite(t, name);
        expect_consistent(t, name);
        // Each timed edge is either numbered, gaps included, or spurious.
        EXPECT_EQ(t.fit.numbered + t.fit.spurious, t.fit.timed) << name;
    }
}

// Nominal rates a factor below or above R, and what the fit says of them.
struct nominal_case_t {
    double factor;  // R over the nominal rate
    bool disagrees;
    double ppm;
};

TEST(ClockFit, NominalRateComparedWithR)
{
    const nominal_case_t cases[] = {
        {1.02, true, 20000},   {0.98, true, -20000},  {1.005, false, 5000},
        {0.995, false, -5000}, {1 + 3.7e-6, false, 3.7}, {1 - 3.7e-6, false, -3.7},
    };
    std::vector<marker_edge_t> edges = every(1000, 2400000, 11);
    for (const nominal_case_t &c : cases) {
        timed_t t = time_edges(edges, 2400000 / c.factor);
        ASSERT_TRUE(t.ok) << c.factor;
        EXPECT_EQ(t.fit.rate_disagrees, c.disagrees) << c.factor;
        // A period more than 1% off the rate is a wrong setting, not a
        // clock: no edge is numbered, and there is no fit to give a ppm.
        EXPECT_EQ(t.fit.numbered, c.disagrees ? 0u : edges.size()) << c.factor;
        ASSERT_EQ(t.fit.has_ppm, !c.disagrees) << c.factor;
        if (!c.disagrees) {
            EXPECT_NEAR(t.fit.ppm, c.ppm, 1e-6 * std::fabs(c.ppm)) << c.factor;
        }
    }
    // No nominal rate: nothing to compare with.
    timed_t none = time_edges(edges, 0);
    EXPECT_FALSE(none.fit.has_ppm);
    EXPECT_FALSE(none.fit.rate_disagrees);
    EXPECT_EQ(none.fit.ppm, 0.0);
    // Without a fit R, 2.4e6 here, is still compared.
    timed_t off = time_edges(irregular_edges(), 2500000);
    ASSERT_FALSE(off.fit.has_fit);
    EXPECT_FALSE(off.fit.has_ppm);
    EXPECT_TRUE(off.fit.rate_disagrees);
    timed_t within = time_edges(irregular_edges(), 2410000);
    EXPECT_FALSE(within.fit.rate_disagrees);
}

TEST(ClockFit, TimingRateFallsBackFromFitToRToNominal)
{
    timed_t fitted = time_edges(every(1000, 2400010, 5), nominal);
    ASSERT_TRUE(fitted.fit.has_fit);
    EXPECT_DOUBLE_EQ(timing_rate(fitted.fit, nominal), 2400010);
    timed_t irregular = time_edges(irregular_edges(), 2500000);
    ASSERT_FALSE(irregular.fit.has_fit);
    EXPECT_EQ(timing_rate(irregular.fit, 2500000), 2400000);
    timed_t lone = time_edges(edges_at({5}), nominal);
    EXPECT_EQ(timing_rate(lone.fit, nominal), nominal);
    EXPECT_EQ(timing_rate(lone.fit, 0), 0);
}

// A capture's on-time markers and invalid words, a flag a word in stream order.
struct capture_t {
    std::vector<uint8_t> marked, invalid;
    std::vector<std::pair<uint64_t, int>> pulses;  // each true pulse's edge pair and its number
};

constexpr size_t capture_pages = 196;
constexpr uint64_t capture_period = 5000;  // pairs a pulse
constexpr uint64_t capture_first = 3062;   // pulse 0, whose run goes on into page 3

// Forty pulses of forty pairs with pulse 20 missing, ringing after each,
// glitches before, between and within the windows, and runs that go on
// across pages.
capture_t glitchy_capture()
{
    capture_t c;
    c.marked.assign(capture_pages * page_words, 0);
    c.invalid.assign(capture_pages * page_words, 0);
    auto mark = [&c](uint64_t word, uint64_t words) {
        std::fill_n(c.marked.begin() + static_cast<std::ptrdiff_t>(word), words, 1);
    };
    auto pulse = [](int k) { return capture_first + capture_period * static_cast<uint64_t>(k); };
    mark(0, 20);  // on since before the capture
    for (int k = 0; k < 40; ++k) {
        if (k == 20)
            continue;
        // Every third pulse rises in its pair's second half.
        mark(2 * pulse(k) + (k % 3 == 1 ? 1 : 0), 80);
        c.pulses.push_back({pulse(k), k});
        // Ringing inside the pulse's window after even pulses, outside it after odd ones.
        mark(2 * (pulse(k) + (k % 2 == 0 ? 46 : 200)), 4);
    }
    mark(2 * (pulse(0) - 1500), 3);   // 0.3 of a period before the first pulse
    mark(2 * (pulse(2) + 2500), 1);   // half a period after pulse 2, before the lock
    mark(2 * (pulse(15) + 4975), 2);  // 25 pairs early in pulse 16's window
    mark(2 * (pulse(19) + 2500), 2);  // half a period after pulse 19, pulse 20 missing
    mark(2 * (pulse(25) - 2) + 1, 1);  // 2 pairs before pulse 25, on the second word
    mark(2 * 152 * page_pairs, 6);    // on the first pair of page 152
    c.invalid[100 * page_words + 10] = 1;   // a group with no marker
    c.invalid[2 * pulse(30) + 3] = 1;      // and one with
    return c;
}

// The groups of the capture's pages first to first + pages - 1, numbered
// from the first, its words decoded as I at 2p and Q at 2p + 1.
std::vector<flag_group_t> capture_groups(const capture_t &c, size_t first, size_t pages, bool q_first)
{
    constexpr size_t page_groups = page_pairs / flag_group_pairs;
    std::vector<flag_group_t> groups(pages * page_groups);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    flag_group_t *end = groups.data();
    for (size_t p = 0; p < pages; ++p) {
        for (size_t w = 0; w < page_words; ++w) {
            // Q first: decoded Q at 2p + 1 is stream word 2p, and I the word after it.
            const size_t s = (first + p) * page_words + (q_first ? (w ^ 1) : w);
            otm[w] = c.marked[s];
            xcc[w] = c.invalid[s];
        }
        end = list_flag_groups(otm.data(), xcc.data(), static_cast<uint32_t>(p * page_groups), q_first, end);
    }
    groups.resize(static_cast<size_t>(end - groups.data()));
    return groups;
}

// The capture's edges found the plain way: each run of pairs with a marked
// word, at its first pair.
std::vector<marker_edge_t> plain_edges(const capture_t &c)
{
    std::vector<marker_edge_t> edges;
    bool in_run = false;
    for (uint64_t p = 0; 2 * p < c.marked.size(); ++p) {
        const bool first = c.marked[2 * p] != 0, second = c.marked[2 * p + 1] != 0;
        if (!first && !second) {
            in_run = false;
            continue;
        }
        if (!in_run)
            edges.push_back({p, 0, !first});
        in_run = true;
        ++edges.back().run_pairs;
    }
    return edges;
}

// How a stream's flags reach the timeline.
struct feed_t {
    const char *name;
    size_t chunk_pages;  // pages a call to take the groups; 0: the edges one by one
    bool advance;        // the stream's progress told between calls
};

TEST(EdgeTimeline, StreamingGivesTheWholeFitsTimingDecidedSoonAndForGood)
{
    const capture_t capture = glitchy_capture();
    const std::vector<marker_edge_t> edges = plain_edges(capture);
    const timed_t whole = time_edges(edges, capture_period);
    ASSERT_TRUE(whole.ok);

    // The truth: every pulse its number of seconds, 21 after the one missing.
    ASSERT_EQ(whole.timing[0].kind, edge_start);
    size_t pulse = 0;
    for (size_t k = 1; k < edges.size(); ++k) {
        const edge_timing_t &e = whole.timing[k];
        if (pulse < capture.pulses.size() && edges[k].pair == capture.pulses[pulse].first) {
            const int n = capture.pulses[pulse++].second;
            EXPECT_EQ(e.kind, n == 21 ? edge_gap : edge_numbered) << "pulse " << n;
            EXPECT_EQ(e.second, n) << "pulse " << n;
        } else {
            EXPECT_EQ(e.kind, edge_spurious) << "edge " << k << " at " << edges[k].pair;
        }
    }
    EXPECT_EQ(pulse, capture.pulses.size());
    EXPECT_EQ(whole.fit.numbered, 39u);
    EXPECT_EQ(whole.fit.gaps, 1u);
    EXPECT_TRUE(whole.fit.has_fit);

    // After the lock an edge is decided once the stream is known to have
    // gone this far past it: its window ends at most 2% of a period after it
    // (1% early, the window 1% past its place), and the rest is room for the
    // tracked period.
    const uint64_t look_ahead = 3 * capture_period / 100;
    const feed_t feeds[] = {
        {"page_by_page", 1, false},
        {"page_by_page_advanced", 1, true},
        {"three_pages", 3, false},
        {"seven_pages_advanced", 7, true},
        {"thirteen_pages", 13, false},
        {"all_at_once", capture_pages, false},
        {"edge_by_edge", 0, false},
        {"edge_by_edge_advanced", 0, true},
    };
    for (bool q_first : {false, true})
        for (const feed_t &f : feeds) {
            SCOPED_TRACE(std::string(f.name) + (q_first ? " q_first" : " i_first"));
            edge_timeline_t tl;
            timeline_begin(tl, capture_period);
            size_t decided = 0;
            // The decided edges only grow, keep the final timing, and wait
            // no longer than the look-ahead once the lock is in.
            auto check = [&](uint64_t pairs_seen) {
                ASSERT_LE(tl.decided, tl.count);
                EXPECT_GE(tl.decided, decided);
                decided = tl.decided;
                for (size_t k = 0; k < tl.decided; ++k) {
                    ASSERT_EQ(tl.timing[k].kind, whole.timing[k].kind) << "edge " << k;
                    ASSERT_EQ(tl.timing[k].second, whole.timing[k].second) << "edge " << k;
                }
                if (tl.locked && pairs_seen > 0) {
                    for (size_t k = tl.decided; k < tl.count; ++k)
                        ASSERT_GE(edges[k].pair + look_ahead, pairs_seen) << "edge " << k;
                }
            };
            if (f.chunk_pages == 0) {
                for (const marker_edge_t &e : edges) {
                    // Every word before the edge's page has gone by.
                    const uint64_t page_start = e.pair / page_pairs * page_pairs;
                    if (f.advance)
                        timeline_advance(tl, page_start);
                    check(f.advance ? page_start : 0);
                    ASSERT_TRUE(timeline_take_edge(tl, e));
                    check(0);
                }
            } else {
                for (size_t first = 0; first < capture_pages; first += f.chunk_pages) {
                    const size_t pages = std::min(f.chunk_pages, capture_pages - first);
                    if (f.advance)
                        timeline_advance(tl, first * page_pairs);
                    std::vector<flag_group_t> groups = capture_groups(capture, first, pages, q_first);
                    ASSERT_TRUE(timeline_take_groups(tl, groups.data(), groups.size(), pages, first));
                    check((first + pages) * page_pairs);
                }
            }
            EXPECT_TRUE(tl.locked);
            timeline_finish(tl);
            check(0);
            ASSERT_EQ(tl.count, edges.size());
            EXPECT_EQ(tl.decided, tl.count);
            for (size_t k = 0; k < edges.size(); ++k) {
                EXPECT_EQ(tl.edges[k].pair, edges[k].pair) << "edge " << k;
                EXPECT_EQ(tl.edges[k].run_pairs, edges[k].run_pairs) << "edge " << k;
                EXPECT_EQ(tl.edges[k].second_word, edges[k].second_word) << "edge " << k;
                EXPECT_EQ(tl.timing[k].kind, whole.timing[k].kind) << "edge " << k;
                EXPECT_EQ(tl.timing[k].second, whole.timing[k].second) << "edge " << k;
                EXPECT_EQ(tl.timing[k].missing, whole.timing[k].missing) << "edge " << k;
            }
            timeline_end(tl);
        }
}

// The words of a run's first pair that carry the marker, and which word
// leads each pair in the stream (the Q word under iq_polarity 1).
struct lead_case_t {
    const char *name;
    bool q_first;
    bool i_marked, q_marked;
    bool second_word;  // only the pair's second word in stream order is marked
};

TEST(EdgeTimeline, EdgeIsTheFirstMarkedWordInStreamOrder)
{
    const lead_case_t cases[] = {
        {"i_first_i_marked", false, true, false, false},
        {"i_first_q_marked", false, false, true, true},
        {"i_first_both", false, true, true, false},
        {"q_first_q_marked", true, false, true, false},
        {"q_first_i_marked", true, true, false, true},
        {"q_first_both", true, true, true, false},
    };
    constexpr uint64_t page = 5, pair = 37;  // the pair within the stream's page 5
    for (const lead_case_t &c : cases) {
        std::vector<uint8_t> otm(page_words, 0), xcc(page_words, 0);
        otm[2 * pair] = c.i_marked;
        otm[2 * pair + 1] = c.q_marked;
        otm[2 * pair + 2] = 1;  // the run goes on through the next pair's I word
        flag_group_t groups[page_pairs / flag_group_pairs];
        const flag_group_t *end = list_flag_groups(otm.data(), xcc.data(), 0, c.q_first, groups);
        ASSERT_EQ(end - groups, 1) << c.name;
        edge_timeline_t tl;
        timeline_begin(tl, 0);
        ASSERT_TRUE(timeline_take_groups(tl, groups, 1, 1, page)) << c.name;
        ASSERT_EQ(tl.count, 1u) << c.name;
        const uint64_t at = page * page_pairs + pair;
        EXPECT_EQ(tl.edges[0].pair, at) << c.name;
        EXPECT_EQ(tl.edges[0].run_pairs, 2u) << c.name;
        EXPECT_EQ(tl.edges[0].second_word, c.second_word) << c.name;
        EXPECT_EQ(edge_sample(tl.edges[0]), 2 * at + (c.second_word ? 1 : 0)) << c.name;
        timeline_end(tl);
    }
}

// A text and what parse_utc_time makes of it.
struct parse_case_t {
    const char *text;
    bool ok;
    int64_t seconds;
    uint32_t nanoseconds;
    // Counts the digits as written, including those beyond the nine that nanoseconds can hold.
    size_t fraction_digits;
};

// Held at namespace scope because tables in two tests point into it through c_str(). Digits past
// the ninth are cut and not rounded, otherwise these nines would carry into the next second.
const std::string forty_nines = "2026-12-22T04:39:47." + std::string(40, '9') + "Z";

TEST(UtcTime, ParseAcceptsOnlyRealUtcInstants)
{
    // Before 1970 the seconds round down and the fraction still counts forward: 23:59:59.999999999
    // on the last day of 1969 is second -1 plus 999999999 ns. Among the refusals are year 0000,
    // the leap second 23:59:60, lower case letters and numeric offsets, even +00:00.
    const parse_case_t cases[] = {
        {"1970-01-01T00:00:00Z", true, 0, 0, 0},
        {"2000-01-01T00:00:00Z", true, 946684800, 0, 0},
        {"0001-01-01T00:00:00Z", true, -62135596800, 0, 0},
        {"9999-12-31T23:59:59Z", true, 253402300799, 0, 0},
        {"2000-02-29T12:00:00Z", true, 951825600, 0, 0},
        {"2024-02-29T00:00:00Z", true, 1709164800, 0, 0},
        {"1900-03-01T00:00:00Z", true, -2203891200, 0, 0},
        {"2026-12-22T04:39:47.25Z", true, 1797914387, 250000000, 2},
        {"2026-12-22T04:39:47.000Z", true, 1797914387, 0, 3},
        {"1969-12-31T23:59:59.999999999Z", true, -1, 999999999, 9},
        {"2026-12-22T04:39:47.1234567899Z", true, 1797914387, 123456789, 10},
        {forty_nines.c_str(), true, 1797914387, 999999999, 40},
        {"0000-01-01T00:00:00Z", false, 0, 0, 0},
        {"10000-01-01T00:00:00Z", false, 0, 0, 0},
        {"1900-02-29T00:00:00Z", false, 0, 0, 0},
        {"2023-02-29T00:00:00Z", false, 0, 0, 0},
        {"2024-04-31T00:00:00Z", false, 0, 0, 0},
        {"2024-13-01T00:00:00Z", false, 0, 0, 0},
        {"2024-00-10T00:00:00Z", false, 0, 0, 0},
        {"2024-01-00T00:00:00Z", false, 0, 0, 0},
        {"2024-01-01T24:00:00Z", false, 0, 0, 0},
        {"2024-01-01T23:60:00Z", false, 0, 0, 0},
        {"2016-12-31T23:59:60Z", false, 0, 0, 0},
        {"2024-01-01t00:00:00Z", false, 0, 0, 0},
        {"2024-01-01T00:00:00z", false, 0, 0, 0},
        {"2024-01-01T00:00:00+00:00", false, 0, 0, 0},
        {"2024-01-01T00:00:00-05:00", false, 0, 0, 0},
        {"2024-01-01T00:00:00Z+01:00", false, 0, 0, 0},
        {"2024-01-01T00:00:00.Z", false, 0, 0, 0},
        {"2024-01-01T00:00:00.5.5Z", false, 0, 0, 0},
        {"2024-01-01T00:00:00", false, 0, 0, 0},
        {"2024-01-01T00:00:00Z ", false, 0, 0, 0},
        {" 2024-01-01T00:00:00Z", false, 0, 0, 0},
        {"2024-01-01 00:00:00Z", false, 0, 0, 0},
        {"2024-1-01T00:00:00Z", false, 0, 0, 0},
        {"2024-01-01T00:00Z", false, 0, 0, 0},
        {"2024-01", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const parse_case_t &c : cases) {
        // Filled with values that no accepted case expects, so a field the parser fails to set
        // shows up as a mismatch.
        utc_time_t time{-7, 7, nullptr, 7};
        bool ok = parse_utc_time(c.text, &time);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(time.seconds, c.seconds) << c.text;
        EXPECT_EQ(time.nanoseconds, c.nanoseconds) << c.text;
        EXPECT_EQ(time.fraction_digits, c.fraction_digits) << c.text;
        // The date, the time and the point take 20 characters, so the digits begin at index 20.
        // EXPECT_EQ on two char pointers compares the addresses, not the text.
        if (c.fraction_digits > 0) {
            // The fraction points at the digits after the point, in the text itself.
            EXPECT_EQ(time.fraction, c.text + 20) << c.text;
        }
    }
    utc_time_t time;
    EXPECT_FALSE(parse_utc_time(nullptr, &time));
}

// A time, an amount, and the text written, or nullptr for a refusal.
struct plus_case_t {
    const char *text;
    int64_t seconds;
    const char *expected;
};

// Parses a text a table holds, failing the test if it is not read.
utc_time_t parsed(const char *text)
{
    // Zeroed so that a failed parse still returns defined values. The result's fraction points
    // into text, so text must outlive it, as the strings in the tables do.
    utc_time_t time{};
    EXPECT_TRUE(parse_utc_time(text, &time)) << text;
    return time;
}

TEST(UtcTime, PlusKeepsTheFractionAsGiven)
{
    // 20 characters up to the point, 42 digits, the Z and the terminator make 64 bytes, exactly
    // the buffer. One digit more has to be refused rather than cut short.
    const std::string long_fraction = "2026-12-22T04:39:47." + std::string(42, '3') + "Z";
    const std::string too_long = "2026-12-22T04:39:47." + std::string(43, '3') + "Z";
    // Only whole seconds are added, so the fraction is carried over as text, with its trailing
    // zeros and digits past the ninth. The amount 315537897599 spans from the first second of year
    // 1 to the last of year 9999, and the int64 extremes have to be refused without the sum
    // overflowing.
    const plus_case_t cases[] = {
        {"2026-12-22T04:39:47.25Z", 0, "2026-12-22T04:39:47.25Z"},
        {"2026-12-22T04:39:47Z", 3, "2026-12-22T04:39:50Z"},
        {"2024-02-28T23:59:59.5Z", 1, "2024-02-29T00:00:00.5Z"},
        {"2023-02-28T23:59:59Z", 1, "2023-03-01T00:00:00Z"},
        {"2024-03-01T00:00:00Z", -1, "2024-02-29T23:59:59Z"},
        {"2024-12-31T23:59:59.000Z", 1, "2025-01-01T00:00:00.000Z"},
        {"2024-01-31T12:00:00.25Z", 86400, "2024-02-01T12:00:00.25Z"},
        {"1970-01-01T00:00:00Z", -1, "1969-12-31T23:59:59Z"},
        {"2000-01-01T00:00:00Z", -946684800, "1970-01-01T00:00:00Z"},
        {"9999-12-31T23:59:58Z", 1, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:58Z", 2, nullptr},
        {"0001-01-01T00:00:00.5Z", -1, nullptr},
        {"0001-01-01T00:00:00Z", 315537897599, "9999-12-31T23:59:59Z"},
        {"2024-01-01T00:00:00Z", std::numeric_limits<int64_t>::max(), nullptr},
        {"2024-01-01T00:00:00Z", std::numeric_limits<int64_t>::min(), nullptr},
        {forty_nines.c_str(), 0, forty_nines.c_str()},
        {long_fraction.c_str(), 0, long_fraction.c_str()},
        {too_long.c_str(), 0, nullptr},
    };
    for (const plus_case_t &c : cases) {
        utc_time_t time = parsed(c.text);
        char out[utc_text_bytes];
        // Leaves no zero byte in the buffer by chance, so a missing terminator would show in the
        // comparison.
        std::memset(out, '#', sizeof out);
        bool ok = format_utc_plus(time, c.seconds, out);
        EXPECT_EQ(ok, c.expected != nullptr) << c.text << " + " << c.seconds;
        if (ok && c.expected) {
            EXPECT_STREQ(out, c.expected) << c.text << " + " << c.seconds;
        }
    }
    EXPECT_EQ(long_fraction.size() + 1, utc_text_bytes);
}

// A time, a duration taken from it, and the text written, or nullptr for a refusal.
struct minus_case_t {
    const char *text;
    double seconds;
    const char *expected;
};

TEST(UtcTime, MinusRoundsToTheNanosecond)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Here the fraction is written anew from nanoseconds, so .100 becomes .1 and a tenth digit is
    // dropped. A duration of 0.4 ns rounds to nothing and 0.6 ns to a whole nanosecond. Taking 0.2
    // from a fraction of .1 borrows a second and leaves .9.
    const minus_case_t cases[] = {
        {"2026-12-22T04:39:47Z", 1.000000417, "2026-12-22T04:39:45.999999583Z"},
        {"2026-12-22T04:39:47Z", 0, "2026-12-22T04:39:47Z"},
        {"2024-03-01T00:00:00.25Z", 0.5, "2024-02-29T23:59:59.75Z"},
        {"2025-01-01T00:00:00.1Z", 0.2, "2024-12-31T23:59:59.9Z"},
        {"2024-01-01T00:00:00Z", 0.0000000004, "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00Z", 0.0000000006, "2023-12-31T23:59:59.999999999Z"},
        {"2024-01-01T00:00:00.5Z", 0.5, "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00.100Z", 0, "2024-01-01T00:00:00.1Z"},
        {"2024-01-01T00:00:00.1234567899Z", 0, "2024-01-01T00:00:00.123456789Z"},
        {"2024-01-01T00:00:00.5Z", 86400.25, "2023-12-31T00:00:00.25Z"},
        {"2024-12-31T23:59:59.75Z", -0.5, "2025-01-01T00:00:00.25Z"},
        {"2024-12-31T23:59:59.999999999Z", -0.000000001, "2025-01-01T00:00:00Z"},
        {"2024-02-28T23:59:59.9Z", -86400.2, "2024-03-01T00:00:00.1Z"},
        // A double of the absolute instant would hold it to some 30 us here.
        {"9999-12-31T23:59:59.999999999Z", 250000000000.5, "2077-10-24T11:33:19.499999999Z"},
        {"0001-01-01T00:00:00Z", -0.000000001, "0001-01-01T00:00:00.000000001Z"},
        {"0001-01-01T00:00:00Z", 0.000000001, nullptr},
        {"9999-12-31T23:59:59.5Z", -0.5, nullptr},
        {"9999-12-31T23:59:59Z", 4e11, nullptr},
        {"2024-01-01T00:00:00Z", 4.0000001e11, nullptr},
        {"2024-01-01T00:00:00Z", -4.0000001e11, nullptr},
        {"2024-01-01T00:00:00Z", nan, nullptr},
        {"2024-01-01T00:00:00Z", inf, nullptr},
        {"2024-01-01T00:00:00Z", -inf, nullptr},
    };
    for (const minus_case_t &c : cases) {
        utc_time_t time = parsed(c.text);
        char out[utc_text_bytes];
        bool ok = format_utc_minus(time, c.seconds, out);
        EXPECT_EQ(ok, c.expected != nullptr) << c.text << " - " << c.seconds;
        // The buffer is read only after a success, as it is not filled beforehand.
        if (ok && c.expected) {
            EXPECT_STREQ(out, c.expected) << c.text << " - " << c.seconds;
        }
    }
}

// A time, seconds added, and the time of day written.
struct day_case_t {
    const char *text;
    double seconds;
    const char *expected;
};

TEST(UtcTime, TimeOfDayRoundsDown)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The sum is floored, fraction included: 47.25 + 0.74 is 47.99 and still reads 47, while 47.25
    // - 0.26 is 46.99 and reads 46. Whole days drop out, and going back before year 1 is no error
    // since no date is written.
    const day_case_t cases[] = {
        {"2026-12-22T04:39:47.25Z", 0, "04:39:47"},
        {"2026-12-22T04:39:47.25Z", 0.74, "04:39:47"},
        {"2026-12-22T04:39:47.25Z", 0.75, "04:39:48"},
        {"2026-12-22T04:39:47.25Z", -0.25, "04:39:47"},
        {"2026-12-22T04:39:47.25Z", -0.26, "04:39:46"},
        {"2026-12-22T04:39:47Z", 3 * 86400 + 13, "04:40:00"},
        {"2026-12-22T23:59:59Z", 1.5, "00:00:00"},
        {"1969-12-31T23:59:59Z", 1, "00:00:00"},
        {"0001-01-01T00:00:00Z", -0.5, "23:59:59"},
        {"2026-12-22T00:00:00Z", -86400.0 * 1e6 - 1, "23:59:59"},
        {"2026-12-22T04:39:47Z", nan, "--:--:--"},
        {"2026-12-22T04:39:47Z", inf, "--:--:--"},
        {"2026-12-22T04:39:47Z", -inf, "--:--:--"},
    };
    for (const day_case_t &c : cases) {
        utc_time_t time = parsed(c.text);
        // Eight characters and the terminator. The dashes written for NaN and the infinities have
        // the same length.
        char out[9];
        format_time_of_day(time, c.seconds, out);
        EXPECT_STREQ(out, c.expected) << c.text << " + " << c.seconds;
    }
    // Any finite amount, however large, still names a time of day.
    for (double huge : {1e300, -1e300, 1e19, -9.3e18}) {
        char out[9];
        format_time_of_day(parsed("2026-12-22T04:39:47Z"), huge, out);
        ASSERT_EQ(std::strlen(out), 8u) << huge;
        int h = -1, m = -1, s = -1;
        ASSERT_EQ(std::sscanf(out, "%2d:%2d:%2d", &h, &m, &s), 3) << out;
        // Doubles this large are spaced far more than a second apart, so only the form and the
        // ranges are checked, not a particular time.
        EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60) << out;
    }
}

TEST(EdgeTimeline, ForgettingPassedEdgesKeepsEveryEdgesTiming)
{
    // A live reader drops the edges it has passed on, after every page or
    // every few: the edges still to come are numbered as if none had gone.
    const capture_t capture = glitchy_capture();
    const std::vector<marker_edge_t> edges = plain_edges(capture);
    const timed_t whole = time_edges(edges, capture_period);
    ASSERT_TRUE(whole.ok);
    for (size_t every : {size_t{1}, size_t{5}}) {
        SCOPED_TRACE("forgetting after every " + std::to_string(every) + " pages");
        edge_timeline_t tl;
        timeline_begin(tl, capture_period);
        std::vector<edge_timing_t> seen;
        std::vector<uint64_t> pairs;
        // Takes the decided edges not yet seen, by their numbers in the
        // stream, then drops them all.
        auto pass_on = [&] {
            const edge_timing_t *timing = nullptr;
            for (const marker_edge_t *edge; (edge = timeline_decided_edge(tl, seen.size(), &timing)) != nullptr;) {
                seen.push_back(*timing);
                pairs.push_back(edge->pair);
            }
            // The pairs before the first undecided edge are all decided.
            if (tl.decided < tl.count) {
                EXPECT_EQ(timeline_decided_before(tl, UINT64_MAX), tl.edges[tl.decided].pair);
            }
            timeline_forget_before(tl, seen.size(), 1);
            ASSERT_LE(tl.forgotten, seen.size());
        };
        for (size_t first = 0; first < capture_pages; ++first) {
            const std::vector<flag_group_t> groups = capture_groups(capture, first, 1, false);
            ASSERT_TRUE(timeline_take_groups(tl, groups.data(), groups.size(), 1, first));
            if (first % every == 0)
                pass_on();
        }
        timeline_finish(tl);
        pass_on();
        ASSERT_EQ(seen.size(), edges.size());
        for (size_t k = 0; k < edges.size(); ++k) {
            EXPECT_EQ(pairs[k], edges[k].pair) << "edge " << k;
            EXPECT_EQ(seen[k].kind, whole.timing[k].kind) << "edge " << k;
            EXPECT_EQ(seen[k].second, whole.timing[k].second) << "edge " << k;
        }
        // Only edges still undecided are kept, and a run that goes on at
        // the end keeps its edge, so its length stays right.
        EXPECT_LE(tl.count, 1u);
        timeline_end(tl);
    }
}

TEST(LiveClock, EndsAtTheWholeFitsRateAndRefusesWhatIsNotPeriodic)
{
    const std::vector<marker_edge_t> edges = pulse_train(60, 3.7, 1234.5, 0.4);
    const timed_t whole = time_edges(edges, nominal);
    ASSERT_TRUE(whole.ok && whole.fit.has_fit);
    live_clock_t clock;
    live_clock_begin(clock);
    double rate = 0;
    size_t fits = 0;
    for (size_t k = 0; k < edges.size(); ++k) {
        ASSERT_TRUE(is_numbered(whole.timing[k]));
        const bool fit = live_clock_take(clock, edges[k], whole.timing[k].second, 0, rate);
        EXPECT_EQ(fit, k >= 1) << "edge " << k;
        fits += fit ? 1 : 0;
    }
    EXPECT_EQ(fits, edges.size() - 1);
    EXPECT_NEAR(rate, whole.fit.rate, 1e-9 * whole.fit.rate);

    // A second counted one pulse too few is 2% off: no fit from then on.
    live_clock_begin(clock);
    EXPECT_FALSE(live_clock_take(clock, edge_at(0), 0, 0, rate));
    EXPECT_TRUE(live_clock_take(clock, edge_at(nominal), 1, 0, rate));
    EXPECT_DOUBLE_EQ(rate, nominal);
    EXPECT_FALSE(live_clock_take(clock, edge_at(3 * nominal), 2, 0, rate));
    EXPECT_FALSE(live_clock_take(clock, edge_at(4 * nominal), 3, 0, rate));
}

TEST(LiveClock, AnEdgesPairTimeIsTheSecondLessTheQuarterPairToThePairsStart)
{
    struct pair_time_case_t {
        const char *pps;
        int64_t second;
        marker_edge_t edge;
        double rate;
        bool ok;
        uint64_t seconds;
        double fraction;
    };
    // 2026-12-22T04:39:47Z is 1797914387 s after 1970.
    const pair_time_case_t cases[] = {
        // The first word marked: the pair starts a quarter pair after the rise.
        {"2026-12-22T04:39:47Z", 0, {100, 1, false}, 4, true, 1797914387, 0.0625},
        // Only the second word: a quarter pair before it, in the second before.
        {"2026-12-22T04:39:47Z", 0, {100, 1, true}, 4, true, 1797914386, 0.9375},
        {"2026-12-22T04:39:47.5Z", 3, {100, 1, true}, 1, true, 1797914390, 0.25},
        {"2026-12-22T04:39:47.875Z", 2, {7, 1, false}, 2, true, 1797914390, 0.0},
        // Digits past a double's are below 1e-17 s.
        {"2026-12-22T04:39:47.1234567890123456789Z", 0, {0, 1, false}, 1e18, true, 1797914387,
         0.12345678901234568},
        {"1970-01-01T00:00:00Z", 0, {5, 1, true}, 8, false, 0, 0},
        {"2026-12-22T04:39:47Z", 0, {5, 1, false}, 0, false, 0, 0},
        {"2026-12-22T04:39:47Z", 0, {5, 1, false}, std::numeric_limits<double>::quiet_NaN(), false, 0, 0},
    };
    for (const pair_time_case_t &c : cases) {
        SCOPED_TRACE(std::string(c.pps) + " second " + std::to_string(c.second));
        tag_time_t time{};
        ASSERT_EQ(edge_pair_time(parsed(c.pps), c.second, c.edge, c.rate, time), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(time.seconds, c.seconds);
        EXPECT_DOUBLE_EQ(time.fraction, c.fraction);
        EXPECT_TRUE(time.fraction >= 0 && time.fraction < 1);
    }
}

}  // namespace

namespace {

// The seconds fit_clock gives the edges at the given pairs, -1 for none.
std::vector<int64_t> seconds_of(const std::vector<double> &pairs, double rate)
{
    std::vector<marker_edge_t> edges;
    for (double p : pairs)
        edges.push_back(edge_at(p));
    const timed_t t = time_edges(edges, rate);
    std::vector<int64_t> seconds;
    for (const edge_timing_t &e : t.timing)
        seconds.push_back(e.second);
    return seconds;
}

// Pairs from first on, each interval the next of intervals.
std::vector<double> walk(double first, const std::vector<double> &intervals)
{
    std::vector<double> pairs{first};
    for (double d : intervals)
        pairs.push_back(pairs.back() + d);
    return pairs;
}

// count copies of interval, then the intervals of more.
std::vector<double> intervals_of(double interval, size_t count, const std::vector<double> &more = {})
{
    std::vector<double> out(count, interval);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

struct rule_case_t {
    const char *rule;
    std::vector<double> pairs;
    double rate;
    std::vector<int64_t> seconds;
};

// Every rule of the numbering has a case here that changes when the rule
// does; the seconds are worked out by hand in the comments.
TEST(NumberingRules, EachRuleDecidesItsCase)
{
    std::vector<rule_case_t> cases = {
        // A at 100 + 1000 k for k = 0, 1, 3, 4: four edges, one miss; B at
        // 150 + 2000 k: three edges, none missed. A scores 4 - 2 = 2 and B
        // 3: B locks. At one point a miss, A would tie B and lock, being first.
        {"a missing period costs two points", {100, 150, 1100, 2150, 3100, 4100, 4150}, 0,
         {-1, 0, -1, 1, -1, -1, 2}},
        // Four edges end the stream: the chain of three at 1000 locks, the
        // edge at 1700 off it. Needing four, the median interval, 600, would
        // number the first edge alone.
        {"three edges on a chain lock at the end", {100, 1100, 1700, 2100}, 0, {0, 1, -1, 2}},
        // Two edges and no chain: the median of 1000 and 3900, 2450 pairs, is
        // the period from the first, which places 5000 two periods on.
        {"fewer than three: the median interval from the first edge", {100, 1100, 5000}, 0, {0, -1, 2}},
        // With a rate two edges a period apart lock at the end, and the edge
        // between them is a glitch; without one, the median interval, 500,
        // would make 1100 second 2.
        {"with a rate two edges lock at the end", {100, 400, 1100}, 1000, {0, -1, 1}},
        {"without a rate two edges and a glitch take the median", {100, 400, 1100}, 0, {0, -1, 2}},
        // A pulse train 0.95% slower than the rate is numbered; 1.05% is not.
        {"periods within 1% of the rate", walk(100, intervals_of(1009.5, 9)), 1000,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"periods beyond 1% of the rate", walk(100, intervals_of(1010.5, 9)), 1000,
         {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1}},
        // Pulses 3 and 7 missing: the chain at 2000 holds five edges with no
        // miss, but the chain at 1000 holds three more edges and misses two
        // more places: the finer chain is the train.
        {"a finer chain that holds more edges than it misses", {100, 1100, 2100, 4100, 5100, 6100, 8100, 9100}, 0,
         {0, 1, 2, 4, 5, 6, 8, 9}},
        // A glitch half a period after one pulse: the finer chain holds one
        // edge more and misses six places more, and the train is at 1000.
        {"a finer chain that misses more than it holds", {100, 1100, 2100, 3100, 4100, 5100, 5600, 6100, 7100}, 0,
         {0, 1, 2, 3, 4, 5, -1, 6, 7}},
        // A glitch a period before the first pulse, 10 pairs off its place:
        // within the chain's tolerance of 16, but far beyond the pulses' own
        // spread, so it is no pulse, and the first pulse is second 0.
        {"a glitch a period before the train is no first pulse",
         {6010, 30000, 54000, 78000, 102000, 126000, 150000, 174000, 198000}, 24000,
         {-1, 0, 1, 2, 3, 4, 5, 6, 7}},
        // With a rate the oldest edge waits three periods and a window:
        // pulses 1 and 2 missing, pulse 3 comes in time for pulse 0.
        {"the oldest edge waits three periods", {100, 3100, 4100, 5100}, 1000, {0, 3, 4, 5}},
        // A burst of eight glitches 50 pairs apart locks without a rate, but
        // tentatively: eight spurious edges later, the train at 2000 is the
        // better chain, and the burst is spurious after all.
        {"a tentative lock moves to the train after it",
         [] {
             std::vector<double> p = walk(100, intervals_of(50, 7));
             // Off the burst's grid by 13 pairs, so that its period cannot place it.
             const std::vector<double> train = walk(3013, intervals_of(2000, 11));
             p.insert(p.end(), train.begin(), train.end());
             return p;
         }(),
         0, {-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        // The period follows a ramp of 7 pairs an interval over the last
        // eight edges, 28 pairs behind, within the window of 30: over nine
        // it would lag 31.5 and lose the edges.
        {"the period is tracked over eight edges",
         walk(100, intervals_of(3000, 9, {3007, 3014, 3021, 3028, 3035, 3042, 3049, 3056, 3063, 3070})), 0,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        // Ten edges on time, then edges 4 pairs either way of their places
        // in turn: each 8 pairs from the place the last one gives, beyond
        // half the window, so none moves the period, and all keep their seconds.
        {"jitter within the window keeps every second",
         [] {
             std::vector<double> d(10, 1000);
             for (int k = 0; k < 16; ++k)
                 d.push_back(k % 2 == 0 ? 1008 : 992);
             return walk(100, d);
         }(),
         1000, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}},
    };
    for (const rule_case_t &c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(seconds_of(c.pairs, c.rate), c.seconds);
    }
}

// Feeds edges one by one to a timeline, telling it the stream's progress.
struct fed_timeline_t {
    edge_timeline_t tl;
    explicit fed_timeline_t(double rate) { timeline_begin(tl, rate); }
    ~fed_timeline_t() { timeline_end(tl); }
    void take(double pairs) { ASSERT_TRUE(timeline_take_edge(tl, edge_at(pairs))); }
};

TEST(NumberingRules, DecisionsComeWhenTheirTimeHasPassed)
{
    {
        SCOPED_TRACE("an edge is decided once the stream passes its place and the window");
        fed_timeline_t f(1000);
        for (double p : {100.0, 1100.0, 2100.0, 3100.0, 4100.0})
            f.take(p);
        // The first edge's wait ends at 3110: the edges lock then, and the
        // newest waits for its window, 3100 + 1000 + 10, to pass.
        timeline_advance(f.tl, 3111);
        ASSERT_TRUE(f.tl.locked);
        ASSERT_EQ(f.tl.decided, 4u);
        timeline_advance(f.tl, 4110);
        EXPECT_EQ(f.tl.decided, 4u);
        timeline_advance(f.tl, 4111);
        EXPECT_EQ(f.tl.decided, 5u);
        EXPECT_EQ(f.tl.timing[4].second, 4);
    }
    {
        SCOPED_TRACE("a lone edge waits three periods and a window, then is left out");
        fed_timeline_t f(1000);
        f.take(100);
        timeline_advance(f.tl, 3110);
        EXPECT_EQ(f.tl.decided, 0u);
        timeline_advance(f.tl, 3111);
        EXPECT_EQ(f.tl.decided, 1u);
        EXPECT_EQ(f.tl.timing[0].kind, edge_spurious);
    }
    {
        SCOPED_TRACE("thirty-two edges with no chain let the oldest sixteen go");
        fed_timeline_t f(0);
        // Intervals each 1.3 times the last: no three edges are a period apart.
        double at = 100, interval = 100;
        for (int k = 0; k < 32; ++k) {
            f.take(at);
            at += std::round(interval);
            interval *= 1.3;
            EXPECT_EQ(f.tl.decided, k < 31 ? 0u : 16u) << "edge " << k;
        }
        for (size_t k = 0; k < 16; ++k)
            EXPECT_EQ(f.tl.timing[k].kind, edge_spurious);
    }
    {
        SCOPED_TRACE("a lock without a rate is final after eight more numbered edges");
        fed_timeline_t f(0);
        // Lock at the eighth edge, then eight more: decided from then on.
        for (int k = 0; k < 15; ++k) {
            f.take(100 + 1000.0 * k);
            EXPECT_EQ(f.tl.decided, 0u) << "edge " << k;
        }
        f.take(100 + 1000.0 * 15);
        timeline_advance(f.tl, 100 + 1000 * 15 + 11);
        EXPECT_EQ(f.tl.decided, 16u);
    }
}

// A loss, an outlier and a polarity that a fit is told by.
TEST(NumberingRules, LossesOutliersAndALineHighMostOfThePeriod)
{
    struct loss_case_t {
        const char *name;
        double rate, early;   // pairs a pulse; pairs the sixth pulse comes early, and every one after it
        uint32_t lost;        // pages found lost before the sixth pulse
        bool numbered;
    };
    const loss_case_t cases[] = {
        {"two pages", 240000, 2048, 2, true},
        {"two pages and 6 pairs, beyond the jitter's 4", 240000, 2054, 0, true},
        {"a whole page beyond the window", 24000, 1024 * 3, 3, true},
        // A period of less than eight pages cannot tell a page from a pulse.
        {"a period of fewer than eight pages", 8000, 1024, 0, false},
    };
    for (const loss_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<marker_edge_t> edges;
        for (int k = 0; k < 12; ++k)
            edges.push_back(edge_at(1000 + k * c.rate - (k >= 6 ? c.early : 0)));
        const timed_t t = time_edges(edges, c.rate);
        EXPECT_EQ(t.timing[6].lost_pages, c.lost);
        EXPECT_EQ(is_numbered(t.timing[6]), c.numbered);
        if (c.lost != 0) {
            // The step is put back: the fit is exact, and the edge after it no outlier.
            ASSERT_TRUE(t.fit.has_fit);
            EXPECT_EQ(t.fit.losses, 1u);
            EXPECT_NEAR(t.fit.rate, c.rate, 1e-6);
            EXPECT_EQ(t.fit.outliers, 0u);
        }
    }
    struct outlier_case_t {
        const char *name;
        double off;           // pairs the fifth edge lies off its place
        bool outlier;
    };
    // On a clean train the spread is nothing, and the bound its floor, a pair.
    // An edge within its window of 240 pairs, but 200 off: an outlier too.
    const outlier_case_t outliers[] = {{"0.5 pair", 0.5, false}, {"1.5 pairs", 1.5, true}, {"-200 pairs", -200, true}};
    for (const outlier_case_t &c : outliers) {
        SCOPED_TRACE(c.name);
        std::vector<marker_edge_t> edges;
        for (int k = 0; k < 10; ++k)
            edges.push_back(edge_at(1000 + k * 24000.0 + (k == 4 ? c.off : 0)));
        const timed_t t = time_edges(edges, 24000);
        ASSERT_TRUE(t.fit.has_fit);
        EXPECT_EQ(t.timing[4].outlier, c.outlier);
        EXPECT_EQ(t.fit.outliers, c.outlier ? 1u : 0u);
        if (c.outlier) {
            EXPECT_NEAR(t.fit.rate, 24000, 1e-9);
            EXPECT_NEAR(t.timing[4].residual, c.off, 1e-9);
        }
    }
    {
        SCOPED_TRACE("no more than a quarter of the edges are left out");
        // Four edges, two far off: one may go, not both.
        std::vector<marker_edge_t> edges = {edge_at(1000), edge_at(25000 + 300), edge_at(49000), edge_at(73000 - 300)};
        const timed_t t = time_edges(edges, 24000);
        EXPECT_LE(t.fit.outliers, 1u);
    }
    for (const uint64_t run : {uint64_t{11000}, uint64_t{13000}}) {
        SCOPED_TRACE("a run of " + std::to_string(run) + " pairs a period of 24000");
        std::vector<marker_edge_t> edges;
        for (int k = 0; k < 6; ++k)
            edges.push_back(marker_edge_t{static_cast<uint64_t>(1000 + 24000 * k), run, false});
        EXPECT_EQ(time_edges(edges, 24000).fit.line_high, run > 12000);
    }
}

} // namespace
