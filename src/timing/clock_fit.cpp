// The edges are counted in seconds against the median interval R, which a few
// spurious or missing pulses cannot move, and each edge is counted from the
// last numbered one, so a spurious edge never shifts the count. The fit is an
// ordinary least-squares line of position against second, in long double
// with the means taken out first: positions reach 2^40 pairs and more, where
// the plain sums of squares would lose every digit of the slope.

#include "timing/clock_fit.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Beyond this many pulses a step is no longer a count a double holds exactly;
// such an edge, and every later one, is left unnumbered and the capture not
// periodic, rather than converting a huge double to an integer.
constexpr double step_limit = 9007199254740992.0;  // 2^53

// Pairs from edge a to edge b, negative when b comes first; the pair numbers
// are subtracted as integers, so the difference is exact however far they lie.
double pairs_between(const marker_edge_t &a, const marker_edge_t &b)
{
    double half = (b.q_only ? 0.5 : 0.0) - (a.q_only ? 0.5 : 0.0);
    if (b.pair >= a.pair)
        return static_cast<double>(b.pair - a.pair) + half;
    return -static_cast<double>(a.pair - b.pair) + half;
}

// The edge's position in pairs, exact for any pair in a long double's 64 bits.
long double edge_position(const marker_edge_t &edge)
{
    return static_cast<long double>(edge.pair) + (edge.q_only ? 0.5L : 0.0L);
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

// Fills the intervals, R and its range; false when scratch memory cannot be had.
bool measure_intervals(const marker_edge_t *edges, size_t count, edge_timing_t *timing,
                       clock_fit_t &fit)
{
    size_t intervals = fit.timed > 1 ? fit.timed - 1 : 0;
    double *scratch = nullptr;
    if (intervals > 0) {
        scratch = static_cast<double *>(malloc(intervals * sizeof(double)));
        if (!scratch) {
            errno = ENOMEM;
            return false;
        }
    }
    size_t filled = 0;
    const marker_edge_t *previous = nullptr;
    for (size_t k = 0; k < count; ++k) {
        if (timing[k].kind == edge_start)
            continue;
        if (previous) {
            double interval = pairs_between(*previous, edges[k]);
            timing[k].interval = interval;
            if (filled == 0 || interval < fit.interval_min)
                fit.interval_min = interval;
            if (filled == 0 || interval > fit.interval_max)
                fit.interval_max = interval;
            scratch[filled++] = interval;
        }
        previous = &edges[k];
    }
    if (filled > 0) {
        fit.has_interval = true;
        fit.pulse_pairs = median_of(scratch, filled);
    }
    free(scratch);
    return true;
}

// Gives each timed edge its kind and second, counting from the last numbered
// edge, and says whether every counted step lies within 1% of R.
void number_edges(const marker_edge_t *edges, size_t count, edge_timing_t *timing,
                  clock_fit_t &fit)
{
    double r = fit.pulse_pairs;
    fit.periodic = fit.has_interval;
    const marker_edge_t *last = nullptr;
    int64_t last_second = 0;
    bool stopped = false;
    for (size_t k = 0; k < count; ++k) {
        edge_timing_t &t = timing[k];
        if (t.kind == edge_start)
            continue;
        if (!last) {
            t.kind = edge_numbered;
            t.second = 0;
            last = &edges[k];
            ++fit.numbered;
            continue;
        }
        double d = pairs_between(*last, edges[k]);
        // Without a positive R nothing after the first edge can be counted.
        double ratio = r > 0 ? d / r : 0;
        if (!stopped && !(std::isfinite(ratio) && ratio < step_limit))
            stopped = true;
        int64_t step = stopped ? 0 : std::llround(ratio);
        if (!stopped && step > 0 && last_second > INT64_MAX - step)
            stopped = true;
        if (stopped || step <= 0) {
            // An edge before, or within half a pulse of, the last numbered one.
            t.kind = edge_spurious;
            ++fit.spurious;
            continue;
        }
        if (std::fabs(d / static_cast<double>(step) - r) > 0.01 * r)
            fit.periodic = false;
        last_second += step;
        t.second = last_second;
        if (step > 1) {
            t.kind = edge_gap;
            t.missing = static_cast<uint64_t>(step - 1);
            ++fit.gaps;
            fit.missing += t.missing;
        } else {
            t.kind = edge_numbered;
        }
        last = &edges[k];
        ++fit.numbered;
    }
    if (stopped || !(r > 0))
        fit.periodic = false;
}

// Whether the edge has a second the fit uses.
bool is_numbered(const edge_timing_t &t)
{
    return t.kind == edge_numbered || t.kind == edge_gap;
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
    long double intercept = edge_position(*origin) + (mean_y - slope * mean_x);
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

// Times the edges: fills timing[k] for every edges[k] and the fit.
bool fit_clock(const marker_edge_t *edges, size_t count, double nominal_rate,
               edge_timing_t *timing, clock_fit_t &fit)
{
    fit = clock_fit_t{};
    fit.edges = count;
    for (size_t k = 0; k < count; ++k) {
        timing[k] = edge_timing_t{};
        timing[k].second = -1;
        // A run at pair 0 may have begun before the capture, so its edge is no time.
        timing[k].kind = edges[k].pair == 0 ? edge_start : edge_spurious;
        if (timing[k].kind != edge_start)
            ++fit.timed;
    }
    if (!measure_intervals(edges, count, timing, fit))
        return false;
    number_edges(edges, count, timing, fit);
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
