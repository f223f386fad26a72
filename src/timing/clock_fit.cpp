// The clock is measured against the numbered edges alone: R is the median of
// their intervals, each over its count of pulses, which spurious edges and
// gaps cannot move, and the fit is an ordinary least-squares line of
// position against second, in long double with the means taken out first:
// positions reach 2^40 pairs and more, where the plain sums of squares
// would lose every digit of the slope.

#include "timing/clock_fit.h"

#include "timing/edge_timeline.h"
#include "timing/line_sums.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// The edge's position in pairs, exact for any pair in a long double's 64 bits.
long double position_of(const marker_edge_t &edge)
{
    return static_cast<long double>(edge.pair) + (edge.second_word ? 0.25L : -0.25L);
}

// The median of count values, reordering them; the mean of the middle two for an even count.
double median_of(double *values, size_t count)
{
    size_t middle = count / 2;
    std::nth_element(values, values + middle, values + count);
    double upper = values[middle];
    if (count % 2 != 0)
        return upper;
    double lower = *std::max_element(values, values + middle);
    return lower + (upper - lower) / 2;
}

// Fills the intervals between timed edges, their range, the counts and the
// line's sums in one pass, and each numbered edge's interval from the last,
// with the pairs lost between them put back, over its count of pulses into
// scratch; returns how many of those.
size_t measure_edges(const marker_edge_t *edges, size_t count, edge_timing_t *timing,
                     clock_fit_t &fit, double *scratch, line_sums_t &sums)
{
    size_t intervals = 0, steps = 0;
    const marker_edge_t *previous = nullptr, *last = nullptr;
    int64_t last_second = 0;
    uint64_t lost = 0;
    for (size_t k = 0; k < count; ++k) {
        edge_timing_t &t = timing[k];
        t.interval = 0;
        t.residual = 0;
        t.outlier = false;
        if (t.kind == edge_start)
            continue;
        ++fit.timed;
        if (previous) {
            const double interval = pairs_between(*previous, edges[k]);
            t.interval = interval;
            if (intervals == 0 || interval < fit.interval_min)
                fit.interval_min = interval;
            if (intervals == 0 || interval > fit.interval_max)
                fit.interval_max = interval;
            ++intervals;
        }
        previous = &edges[k];
        if (t.kind == edge_spurious) {
            ++fit.spurious;
            continue;
        }
        ++fit.numbered;
        if (t.kind == edge_gap) {
            ++fit.gaps;
            fit.missing += t.missing;
        }
        if (t.lost_pages != 0) {
            ++fit.losses;
            fit.lost_pages += t.lost_pages;
        }
        const uint64_t lost_here = uint64_t{t.lost_pages} * page_pairs;
        lost += lost_here;
        if (last)
            scratch[steps++] = (pairs_between(*last, edges[k]) + static_cast<double>(lost_here)) /
                               static_cast<double>(t.second - last_second);
        line_sums_add(sums, edges[k], t.second, lost);
        last = &edges[k];
        last_second = t.second;
    }
    fit.has_interval = intervals > 0;
    return steps;
}

// R and whether the numbered edges are periodic, from their intervals over
// their counts of pulses; without two numbered edges, R from all intervals.
void measure_period(size_t count, const edge_timing_t *timing, clock_fit_t &fit, double *scratch,
                    size_t steps)
{
    if (fit.numbered < 2) {
        // Every timed edge but the first has an interval, never 0: edges
        // lie a pair apart at least.
        size_t filled = 0;
        for (size_t k = 0; k < count; ++k)
            if (timing[k].kind != edge_start && timing[k].interval != 0)
                scratch[filled++] = timing[k].interval;
        if (filled > 0)
            fit.pulse_pairs = median_of(scratch, filled);
        return;
    }
    // The median reorders the values, so the check goes over them after it.
    fit.pulse_pairs = median_of(scratch, steps);
    const double r = fit.pulse_pairs;
    fit.periodic = r > 0;
    for (size_t k = 0; k < steps; ++k)
        if (!(std::fabs(scratch[k] - r) <= 0.01 * r))
            fit.periodic = false;
}

// Whether the marker line is high for most of each period: more than half
// the timed edges' runs longer than half the median interval, as when the
// line's polarity is the wrong way round.
bool line_mostly_high(const marker_edge_t *edges, size_t count, const edge_timing_t *timing,
                      const clock_fit_t &fit)
{
    if (!fit.has_interval || !(fit.pulse_pairs > 0))
        return false;
    size_t runs = 0, long_runs = 0;
    for (size_t k = 0; k < count; ++k)
        if (timing[k].kind != edge_start) {
            ++runs;
            long_runs += static_cast<double>(edges[k].run_pairs) > fit.pulse_pairs / 2;
        }
    return 2 * long_runs > runs;
}

// The least residual bound that marks an outlier, in pairs: reading the
// line once a half pair moves an edge by up to a quarter pair either way.
constexpr double outlier_least = 1.0;
// How many robust standard deviations beyond the line make an outlier.
constexpr double outlier_spreads = 8.0;
// Edges enough in a fit that leaving one out hardly moves the others' spread.
constexpr double outlier_many = 64;
// Residuals beyond twice this many have their spread told from an even sample of this many.
constexpr size_t spread_sample = 4096;

// Fills every numbered edge's residual from the line of the sums; returns
// the robust spread of the inliers' residuals (1.4826 times their median
// absolute deviation), with scratch holding them.
// The farthest edge from a line that is still in the fit, and the pairs
// lost before it; edge is count when there is none.
struct farthest_t {
    size_t edge;
    uint64_t lost;
};

double fill_residuals(const marker_edge_t *edges, size_t count, edge_timing_t *timing, const line_sums_t &sums,
                      const line_sums_t &origin_sums, double *scratch, farthest_t &far)
{
    const line_t line = line_of(sums);
    // Positions count from the first numbered edge, exactly.
    const long double shift = pairs_between(origin_sums.origin, sums.origin);
    size_t inliers = 0;
    uint64_t lost = 0;
    double farthest = -1;
    far = farthest_t{count, 0};
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]))
            continue;
        lost += uint64_t{timing[k].lost_pages} * page_pairs;
        const long double dx = static_cast<long double>(timing[k].second) - line.mean_x;
        const long double y = pairs_between(origin_sums.origin, edges[k]) + static_cast<long double>(lost) - shift;
        const double residual = static_cast<double>((y - line.mean_y) - line.slope * dx);
        timing[k].residual = residual;
        if (timing[k].outlier)
            continue;
        scratch[inliers++] = residual;
        if (std::fabs(residual) > farthest) {
            farthest = std::fabs(residual);
            far = farthest_t{k, lost};
        }
    }
    // The spread of many residuals is as well told by an even sample of
    // them, at a fraction of the cost of two medians over all.
    if (inliers > 2 * spread_sample) {
        const size_t stride = inliers / spread_sample;
        size_t kept = 0;
        for (size_t k = 0; k < inliers; k += stride)
            scratch[kept++] = scratch[k];
        inliers = kept;
    }
    const double centre = median_of(scratch, inliers);
    for (size_t k = 0; k < inliers; ++k)
        scratch[k] = std::fabs(scratch[k] - centre);
    return 1.4826 * median_of(scratch, inliers);
}

// Takes edge k's place out of the sums, as if it had never been added.
void line_sums_remove(line_sums_t &sums, const line_sums_t &origin_sums, const marker_edge_t &edge, int64_t second,
                      uint64_t lost)
{
    const long double x = static_cast<long double>(second);
    const long double y = pairs_between(origin_sums.origin, edge) + static_cast<long double>(lost) -
                          pairs_between(origin_sums.origin, sums.origin);
    sums.n -= 1;
    sums.x -= x;
    sums.y -= y;
    sums.xx -= x * x;
    sums.xy -= x * y;
}

// Fits position against second over the numbered edges, and leaves out the
// edges far off the line, one at a time: the farthest edge left is taken
// out of the line, and it is an outlier when it then lies beyond eight
// robust spreads of the others (at least a pair); so that even a few
// outliers among a few edges, which pull a plain fit towards them, are
// found. At most a quarter of the edges are left out, and three stay. The
// positions count from the first numbered edge, exactly, so that the sums,
// in long double, hold the capture's span and not its 2^40 pairs and more.
void fit_line(const marker_edge_t *edges, size_t count, edge_timing_t *timing, clock_fit_t &fit,
              const line_sums_t &all, double *scratch)
{
    line_sums_t sums = all;
    farthest_t far{}, ignored{};
    double bound =
        std::max(outlier_least, outlier_spreads * fill_residuals(edges, count, timing, sums, all, scratch, far));
    const size_t numbered = fit.numbered, most = numbered >= 4 ? numbered / 4 : 0;
    for (size_t left_out = 0; left_out < most && far.edge < count; ++left_out) {
        // Its own pull on the line may hide it: it is judged by the line without it.
        const size_t k = far.edge;
        line_sums_t without = sums;
        line_sums_remove(without, all, edges[k], timing[k].second, far.lost);
        // The line without it must still have two seconds to stand on.
        if (!(without.xx * without.n - without.x * without.x > 0))
            break;
        const line_t line = line_of(without);
        const long double y = pairs_between(all.origin, edges[k]) + static_cast<long double>(far.lost) -
                              pairs_between(all.origin, without.origin);
        const double off = static_cast<double>((y - line.mean_y) -
                                               line.slope * (static_cast<long double>(timing[k].second) - line.mean_x));
        // Among many edges one hardly moves the spread of the others; among
        // few it may, and the spread is measured again without it.
        const bool many = without.n >= outlier_many;
        double without_bound = bound;
        if (!many) {
            timing[k].outlier = true;
            without_bound = std::max(outlier_least,
                                     outlier_spreads * fill_residuals(edges, count, timing, without, all, scratch, ignored));
            timing[k].outlier = false;
        }
        if (!(std::fabs(off) > without_bound)) {
            if (!many)
                fill_residuals(edges, count, timing, sums, all, scratch, ignored);
            break;
        }
        timing[k].outlier = true;
        sums = without;
        bound = std::max(outlier_least, outlier_spreads * fill_residuals(edges, count, timing, sums, all, scratch, far));
        ++fit.outliers;
    }
    const line_t line = line_of(sums);
    double sum_squares = 0, largest = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]) || timing[k].outlier)
            continue;
        const double r = timing[k].residual;
        sum_squares += r * r;
        largest = std::max(largest, std::fabs(r));
    }
    const long double intercept = position_of(sums.origin) + (line.mean_y - line.slope * line.mean_x);
    fit.has_fit = true;
    fit.rate = static_cast<double>(line.slope);
    fit.intercept = static_cast<double>(intercept);
    fit.residual_rms = std::sqrt(sum_squares / static_cast<double>(sums.n));
    fit.residual_max = largest;
    fit.outlier_bound = bound;
}

// Whether a nominal rate was given that can be divided by.
bool nominal_given(double nominal_rate)
{
    return std::isfinite(nominal_rate) && nominal_rate > 0;
}

}  // namespace

bool measure_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
                   edge_timing_t *timing, clock_fit_t &fit)
{
    fit = clock_fit_t{};
    fit.edges = count;
    double *scratch = nullptr;
    if (count > 1) {
        scratch = static_cast<double *>(malloc(count * sizeof(double)));
        if (scratch == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    line_sums_t sums{};
    const size_t steps = measure_edges(edges, count, timing, fit, scratch, sums);
    measure_period(count, timing, fit, scratch, steps);
    if (fit.periodic && fit.numbered >= 2)
        fit_line(edges, count, timing, fit, sums, scratch);
    fit.line_high = line_mostly_high(edges, count, timing, fit);
    free(scratch);
    if (nominal_given(nominal_rate)) {
        if (fit.has_fit) {
            double ppm = (fit.rate / nominal_rate - 1) * 1e6;
            if (std::isfinite(ppm)) {
                fit.has_ppm = true;
                fit.ppm = ppm;
            }
        }
        if (fit.has_interval)
            fit.rate_disagrees = std::fabs(fit.pulse_pairs - nominal_rate) > 0.01 * nominal_rate;
    }
    return true;
}

bool fit_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
               edge_timing_t *timing, clock_fit_t &fit)
{
    edge_timeline_t timeline;
    timeline_begin(timeline, nominal_rate);
    for (size_t k = 0; k < count; ++k)
        if (!timeline_take_edge(timeline, edges[k])) {
            timeline_end(timeline);
            return false;
        }
    timeline_finish(timeline);
    for (size_t k = 0; k < count; ++k)
        timing[k] = timeline.timing[k];
    timeline_end(timeline);
    return measure_clock(edges, count, nominal_rate, timing, fit);
}

double timing_rate(const clock_fit_t &fit, double nominal_rate)
{
    if (fit.has_fit)
        return fit.rate;
    if (fit.has_interval)
        return fit.pulse_pairs;
    return nominal_given(nominal_rate) ? nominal_rate : 0;
}
