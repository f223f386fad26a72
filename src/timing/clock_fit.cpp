// The clock is measured against the numbered edges alone: R is the median of
// their intervals, each over its count of pulses, which spurious edges and
// gaps cannot move, and the fit is an ordinary least-squares line of
// position against second, in long double with the means taken out first:
// positions reach 2^40 pairs and more, where the plain sums of squares
// would lose every digit of the slope.

#include "timing/clock_fit.h"

#include "timing/edge_timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Pairs from edge a to edge b, negative when b comes first; the pair numbers
// are subtracted as integers, so the difference is exact however far they lie.
double pairs_between(const marker_edge_t &a, const marker_edge_t &b)
{
    const double half = (b.second_word ? 0.5 : 0.0) - (a.second_word ? 0.5 : 0.0);
    if (b.pair >= a.pair)
        return static_cast<double>(b.pair - a.pair) + half;
    return -static_cast<double>(a.pair - b.pair) + half;
}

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

// Fills the intervals between timed edges, their range, R, and whether the
// numbered edges are periodic, with scratch room for one value an edge.
void measure_intervals(const marker_edge_t *edges, size_t count, edge_timing_t *timing,
                       clock_fit_t &fit, double *scratch)
{
    size_t filled = 0;
    const marker_edge_t *previous = nullptr;
    for (size_t k = 0; k < count; ++k) {
        if (timing[k].kind == edge_start)
            continue;
        if (previous) {
            const double interval = pairs_between(*previous, edges[k]);
            timing[k].interval = interval;
            if (filled == 0 || interval < fit.interval_min)
                fit.interval_min = interval;
            if (filled == 0 || interval > fit.interval_max)
                fit.interval_max = interval;
            scratch[filled++] = interval;
        }
        previous = &edges[k];
    }
    fit.has_interval = filled > 0;
    if (fit.numbered < 2) {
        if (fit.has_interval)
            fit.pulse_pairs = median_of(scratch, filled);
        return;
    }
    // Each numbered edge's interval from the last, over its count of pulses.
    filled = 0;
    previous = nullptr;
    const edge_timing_t *previous_timing = nullptr;
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]))
            continue;
        if (previous)
            scratch[filled++] = pairs_between(*previous, edges[k]) /
                                static_cast<double>(timing[k].second - previous_timing->second);
        previous = &edges[k];
        previous_timing = &timing[k];
    }
    // The median reorders the values, so the check goes over them after it.
    fit.pulse_pairs = median_of(scratch, filled);
    const double r = fit.pulse_pairs;
    fit.periodic = r > 0;
    for (size_t k = 0; k < filled; ++k)
        if (!(std::fabs(scratch[k] - r) <= 0.01 * r))
            fit.periodic = false;
}

// Fits position against second over the numbered edges and fills the residuals.
// Positions are taken from the first numbered edge, exactly, before the means
// come out, so that the sums hold the capture's span and not its 2^40 pairs.
void fit_line(const marker_edge_t *edges, size_t count, edge_timing_t *timing, clock_fit_t &fit)
{
    const marker_edge_t *origin = nullptr;
    long double n = static_cast<long double>(fit.numbered);
    long double sum_x = 0, sum_y = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]))
            continue;
        if (!origin)
            origin = &edges[k];
        sum_x += static_cast<long double>(timing[k].second);
        sum_y += pairs_between(*origin, edges[k]);
    }
    long double mean_x = sum_x / n, mean_y = sum_y / n;
    long double sxx = 0, sxy = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]))
            continue;
        long double dx = static_cast<long double>(timing[k].second) - mean_x;
        long double dy = pairs_between(*origin, edges[k]) - mean_y;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    // At least two numbered edges have different seconds, so sxx > 0.
    long double slope = sxy / sxx;
    long double sum_squares = 0, largest = 0;
    for (size_t k = 0; k < count; ++k) {
        if (!is_numbered(timing[k]))
            continue;
        long double dx = static_cast<long double>(timing[k].second) - mean_x;
        long double residual = (pairs_between(*origin, edges[k]) - mean_y) - slope * dx;
        timing[k].residual = static_cast<double>(residual);
        sum_squares += residual * residual;
        largest = std::max(largest, std::fabs(residual));
    }
    long double intercept = position_of(*origin) + (mean_y - slope * mean_x);
    fit.has_fit = true;
    fit.rate = static_cast<double>(slope);
    fit.intercept = static_cast<double>(intercept);
    fit.residual_rms = static_cast<double>(std::sqrt(sum_squares / n));
    fit.residual_max = static_cast<double>(largest);
}

// Whether a nominal rate was given that can be divided by.
bool nominal_given(double nominal_rate)
{
    return std::isfinite(nominal_rate) && nominal_rate > 0;
}

}  // namespace

// Measures the clock against edges already numbered.
bool measure_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
                   edge_timing_t *timing, clock_fit_t &fit)
{
    fit = clock_fit_t{};
    fit.edges = count;
    for (size_t k = 0; k < count; ++k) {
        edge_timing_t &t = timing[k];
        t.interval = 0;
        t.residual = 0;
        fit.timed += t.kind != edge_start;
        fit.numbered += is_numbered(t);
        fit.spurious += t.kind == edge_spurious;
        if (t.kind == edge_gap) {
            ++fit.gaps;
            fit.missing += t.missing;
        }
    }
    double *scratch = nullptr;
    if (count > 1) {
        scratch = static_cast<double *>(malloc(count * sizeof(double)));
        if (scratch == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    measure_intervals(edges, count, timing, fit, scratch);
    free(scratch);
    if (fit.periodic && fit.numbered >= 2)
        fit_line(edges, count, timing, fit);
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

// Numbers the edges as a stream would, then measures the clock.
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

// The pairs a second that place the edges in time: the fit's slope, else R
// (a pulse is a second), else the nominal rate; 0 when there is none.
double timing_rate(const clock_fit_t &fit, double nominal_rate)
{
    if (fit.has_fit)
        return fit.rate;
    if (fit.has_interval)
        return fit.pulse_pairs;
    return nominal_given(nominal_rate) ? nominal_rate : 0;
}
