#include "timing/live_clock.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Starts a clock with no edge.
void live_clock_begin(live_clock_t &clock)
{
    clock = live_clock_t{};
}

// Takes a numbered edge and says whether there is a fit.
bool live_clock_take(live_clock_t &clock, const marker_edge_t &edge, int64_t second, double &rate)
{
    if (clock.sums.has_origin) {
        const double step = pairs_between(clock.last, edge) / static_cast<double>(second - clock.last_second);
        if (clock.steps == 0 || step < clock.step_min)
            clock.step_min = step;
        if (clock.steps == 0 || step > clock.step_max)
            clock.step_max = step;
        ++clock.steps;
    }
    line_sums_add(clock.sums, edge, second);
    clock.last = edge;
    clock.last_second = second;
    if (clock.steps == 0)
        return false;
    const double slope = static_cast<double>(line_of(clock.sums).slope);
    if (!(slope > 0) || !(std::fabs(clock.step_min - slope) <= 0.01 * slope) ||
        !(std::fabs(clock.step_max - slope) <= 0.01 * slope))
        return false;
    rate = slope;
    return true;
}

// The UTC time of an edge's pair as whole seconds and a fraction.
bool edge_pair_time(const utc_time_t &pps, int64_t second, const marker_edge_t &edge, double rate,
                    tag_time_t &out)
{
    if (!(rate > 0) || !std::isfinite(rate))
        return false;
    // A double holds 17 digits of the fraction; the rest lie below 1e-17 s.
    char digits[20] = "0.";
    const size_t taken = pps.fraction_digits < 17 ? pps.fraction_digits : 17;
    if (taken > 0)
        memcpy(digits + 2, pps.fraction, taken);
    digits[2 + taken] = '\0';
    double fraction = taken > 0 ? strtod(digits, nullptr) : 0.0;
    fraction += pair_start_after_rise(edge) / rate;
    if (second > INT64_MAX - pps.seconds)
        return false;
    int64_t whole = pps.seconds + second;
    const double carry = std::floor(fraction);
    if (!(std::fabs(carry) < 4e11))
        return false;
    whole += static_cast<int64_t>(carry);
    fraction -= carry;
    if (fraction >= 1.0) {
        fraction = 0;
        ++whole;
    }
    if (whole < 0)
        return false;
    out = tag_time_t{static_cast<uint64_t>(whole), fraction};
    return true;
}
