/*
 * Turns numbered marker edges into a running sample rate, and pairs into UTC times. Each edge
 * updates the interval extremes and the running sums, then the fit is judged afresh. Times are
 * read off that fit, or off the last edge at the nominal rate, and both ways end in tag_time_plus,
 * which splits whole seconds from the fraction. live_clock_begin must come first, since the zeroed
 * state marks the clock as empty.
 */
#include "timing/live_clock.h"

#include "format/coded_word.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// pps plus whole seconds plus offset seconds, as whole seconds and a
// fraction; false before 1970 or when it cannot be held.
bool tag_time_plus(const utc_time_t &pps, int64_t whole, long double offset, tag_time_t &out)
{
    if (!std::isfinite(static_cast<double>(offset)))
        return false;
    // A double holds 17 digits of the fraction; the rest lie below 1e-17 s.
    char digits[20] = "0.";
    // Two characters for "0.", 17 digits and the terminator fill the 20 bytes exactly.
    const size_t taken = pps.fraction_digits < 17 ? pps.fraction_digits : 17;
    if (taken > 0)
        memcpy(digits + 2, pps.fraction, taken);
    digits[2 + taken] = '\0';
    long double fraction = taken > 0 ? strtod(digits, nullptr) : 0.0;
    fraction += offset;
    int64_t seconds;
    if (__builtin_add_overflow(pps.seconds, whole, &seconds))
        return false;
    // Floor rather than truncation lets a negative offset borrow a second: 0.25 - 0.5 gives -0.25,
    // so carry -1 and rest 0.75.
    const long double carry = std::floor(fraction);
    if (!(std::fabs(carry) < 4e11L))
        return false;
    seconds += static_cast<int64_t>(carry);
    double rest = static_cast<double>(fraction - carry);
    // A long double just under 1 can round up to 1.0 as a double, which would break the range [0,
    // 1).
    if (rest >= 1.0) {
        rest = 0;
        ++seconds;
    }
    if (seconds < 0)
        return false;
    out = tag_time_t{static_cast<uint64_t>(seconds), rest};
    return true;
}

} // namespace

void live_clock_begin(live_clock_t &clock)
{
    clock = live_clock_t{};
}

bool live_clock_take(live_clock_t &clock, const marker_edge_t &edge, int64_t second, uint64_t lost,
                     double &rate)
{
    // Measured before clock.last is overwritten below. The second must differ from the last one,
    // and lost must not fall, as the subtraction is unsigned.
    if (clock.sums.has_origin) {
        const double step = (pairs_between(clock.last, edge) + static_cast<double>(lost - clock.last_lost)) /
                            static_cast<double>(second - clock.last_second);
        if (clock.steps == 0 || step < clock.step_min)
            clock.step_min = step;
        if (clock.steps == 0 || step > clock.step_max)
            clock.step_max = step;
        ++clock.steps;
    }
    line_sums_add(clock.sums, edge, second, lost);
    clock.last = edge;
    clock.last_second = second;
    clock.last_lost = lost;
    // Cleared first, so that an early return leaves no older fit in use.
    clock.fitted = false;
    if (clock.steps == 0)
        return false;
    const double slope = static_cast<double>(line_of(clock.sums).slope);
    // Checking the two extremes covers every interval, and the negated comparisons also turn away
    // NaN.
    if (!(slope > 0) || !(std::fabs(clock.step_min - slope) <= 0.01 * slope) ||
        !(std::fabs(clock.step_max - slope) <= 0.01 * slope))
        return false;
    clock.fitted = true;
    clock.slope = slope;
    rate = slope;
    return true;
}

bool live_clock_take_decided(live_clock_t &clock, const marker_edge_t &edge, const edge_timing_t &timing,
                             uint64_t &lost, double &rate)
{
    if (!is_numbered(timing))
        return false;
    lost += uint64_t{timing.lost_pages} * page_pairs;
    return live_clock_take(clock, edge, timing.second, lost, rate);
}

bool live_clock_offset_ppm(const live_clock_t &clock, double nominal_rate, double &ppm)
{
    if (!clock.fitted || !(nominal_rate > 0))
        return false;
    ppm = (clock.slope - nominal_rate) / nominal_rate * 1e6;
    return true;
}

bool live_pair_time(const live_clock_t &clock, const utc_time_t &pps, uint64_t pair, uint64_t lost,
                    double nominal_rate, tag_time_t &out)
{
    if (!clock.sums.has_origin)
        return false;
    // Pairs from the origin's rise to the pair's start, lost pairs put back.
    const marker_edge_t &origin = clock.sums.origin;
    // With the pair 1000 after an origin marked on its first word and nothing lost, this is
    // 1000.25.
    const long double from_origin =
        (pair >= origin.pair ? static_cast<long double>(pair - origin.pair)
                             : -static_cast<long double>(origin.pair - pair)) +
        (origin.second_word ? -0.25L : 0.25L) + static_cast<long double>(lost);
    if (clock.fitted) {
        const line_t line = line_of(clock.sums);
        // Taken relative to last_second, so that the large whole part is added as an integer.
        // Edges at 0 and 1000 pairs, seconds 0 and 1, put position 1250 at 0.5 - 1 + 750 / 1000 =
        // 0.25 after second 1.
        const long double offset = line.mean_x - clock.last_second + (from_origin - line.mean_y) / line.slope;
        return tag_time_plus(pps, clock.last_second, offset, out);
    }
    if (!(nominal_rate > 0) || !std::isfinite(nominal_rate))
        return false;
    const long double last_at = pairs_between(origin, clock.last) + static_cast<long double>(clock.last_lost);
    return tag_time_plus(pps, clock.last_second, (from_origin - last_at) / nominal_rate, out);
}

// The UTC time of an edge's pair as whole seconds and a fraction.
bool edge_pair_time(const utc_time_t &pps, int64_t second, const marker_edge_t &edge, double rate,
                    tag_time_t &out)
{
    if (!(rate > 0) || !std::isfinite(rate))
        return false;
    return tag_time_plus(pps, second, pair_start_after_rise(edge) / rate, out);
}
