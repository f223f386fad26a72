// The axes' ticks: the frequency and time axes take multiples of a step of
// 1, 2 or 5 times a power of ten, reckoned in units of that power so that
// every tick is a whole number and every label is written from integers,
// exactly, whatever the sample rate; the time of day takes whole seconds
// from a list of steps from one second to a day. The labels' widths, from
// the built-in font, decide how far apart the frequency ticks must be.

#include "preview/axis_plan.h"

#include "preview/glyphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A step between ticks: mantissa (1, 2 or 5) times 10^exponent.
struct step_t {
    int mantissa;
    int exponent;
};

// Returns the least step of 1, 2 or 5 times a power of ten that is at least
// 10^log_raw. The step is found from the logarithm, so that no value on the
// way overflows or underflows, whatever the sample rate.
step_t nice_step(double log_raw)
{
    int exponent = static_cast<int>(floor(log_raw));
    const double mantissa = pow(10.0, log_raw - exponent);
    int nice = mantissa <= 1.000001 ? 1 : mantissa <= 2.000001 ? 2 : mantissa <= 5.000001 ? 5 : 10;
    if (nice == 10) {
        nice = 1;
        ++exponent;
    }
    return {nice, exponent};
}

// Returns the next larger step: 1, 2, 5, then 10 of the same power.
step_t wider_step(step_t step)
{
    if (step.mantissa == 1)
        return {2, step.exponent};
    if (step.mantissa == 2)
        return {5, step.exponent};
    return {1, step.exponent + 1};
}

// Returns x times 10^power, in exact powers of ten where it can, so that the
// usual steps (10^-22 to 10^22) cost one rounding.
double scale10(double x, int power)
{
    static const double exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    for (; power > 22; power -= 22)
        x *= 1e22;
    for (; power < -22; power += 22)
        x /= 1e22;
    return power >= 0 ? x * exact[power] : x / exact[-power];
}

// Beyond these, fixed digits would be unreadable, or longer than a label's
// buffer, so labels carry an exponent instead.
constexpr int fixed_decimals = 6;
constexpr int fixed_digits = 13;

// Returns the decimal digits of a whole number.
int digit_count(uint64_t value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// Picks the prefix of the unit, the largest of [lowest, highest] (decimal
// exponents, steps of 3) that the axis's largest magnitude, 10^log_largest,
// reaches, and whether the labels need an exponent.
void choose_unit(tick_plan_t &plan, double log_largest, int lowest, int highest,
                 const char *const names[4])
{
    const int prefix = 3 * static_cast<int>(floor((log_largest + 1e-9) / 3));
    plan.unit = std::clamp(prefix, lowest, highest);
    // A smaller prefix, rather than too many decimals: 9999999999.6 Hz, not 9.9999999996 GHz.
    while (plan.exponent - plan.unit < -fixed_decimals && plan.unit > lowest)
        plan.unit -= 3;
    plan.suffix = names[(plan.unit - lowest) / 3];
    uint64_t largest = 0;
    for (int k = 0; k < plan.count; ++k)
        largest = std::max(largest, static_cast<uint64_t>(std::abs(plan.value[k])));
    const int shift = plan.exponent - plan.unit;
    plan.with_exponent = shift < -fixed_decimals || digit_count(largest) + std::max(shift, 0) > fixed_digits;
}

constexpr int frequency_spacing = 90;  // least pixels between frequency ticks
constexpr int time_spacing = 40;       // least pixels between time ticks
constexpr int label_gap = 12;          // least pixels between two frequency labels
constexpr int widenings = 8;           // most steps tried for labels that fit; the last is kept
// The most significant digits an absolute frequency label is given. Beyond
// them the labels of neighbouring ticks differ only past what a reader can
// take in (or a double can hold, past 15), and the ticks' columns would be
// worked out from the difference of two nearly equal values.
constexpr int absolute_digits = 12;

// Returns the width of a plan's widest label.
double widest_label(const tick_plan_t &plan)
{
    double widest = 0;
    for (int k = 0; k < plan.count; ++k) {
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        widest = std::max(widest, text_width(label));
    }
    return widest;
}

} // namespace

void format_tick(char *out, size_t size, int64_t value, const tick_plan_t &plan)
{
    if (plan.clock) {
        const int64_t of_day = (value % 86400 + 86400) % 86400;
        snprintf(out, size, "%02d:%02d:%02d", static_cast<int>(of_day / 3600),
                 static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
        return;
    }
    const char *sign = value < 0 ? "\u2212" : "";
    uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    char digits[32];
    if (plan.with_exponent) {
        if (magnitude == 0) {
            snprintf(out, size, "0%s", plan.base_suffix);
            return;
        }
        int exponent = plan.exponent;
        for (; magnitude % 10 == 0; magnitude /= 10)
            ++exponent;
        const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(magnitude));
        exponent += n - 1;
        const char *exponent_sign = exponent < 0 ? "\u2212" : "";
        snprintf(out, size, "%s%c%s%se%s%d%s", sign, digits[0], n > 1 ? "." : "", digits + 1, exponent_sign,
                 std::abs(exponent), plan.base_suffix);
        return;
    }
    const int shift = plan.exponent - plan.unit;
    if (shift >= 0) {
        snprintf(out, size, "%s%llu%.*s%s", magnitude == 0 ? "" : sign,
                 static_cast<unsigned long long>(magnitude), magnitude == 0 ? 0 : shift, "0000000000000",
                 plan.suffix);
        return;
    }
    // Zeros in front, so that the point has a digit before it; the plan
    // writes no more decimals than fixed_decimals in fixed digits.
    const int decimals = std::clamp(-shift, 1, fixed_decimals);
    snprintf(digits, sizeof digits, "%0*llu", decimals + 1, static_cast<unsigned long long>(magnitude));
    const int n = static_cast<int>(strlen(digits));
    snprintf(out, size, "%s%.*s.%s%s", magnitude == 0 ? "" : sign, n - decimals, digits, digits + n - decimals,
             plan.suffix);
}

void format_decibels(char *out, size_t size, double value)
{
    const double shown = fabs(value) < 0.05 ? 0.0 : value;
    snprintf(out, size, "%s%.1f", shown < 0 ? "\u2212" : "", fabs(shown));
}

void format_count(char *out, size_t size, uint64_t value)
{
    char digits[32];
    const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    size_t at = 0;
    for (int k = 0; k < n && at + 2 < size; ++k) {
        if (k > 0 && (n - k) % 3 == 0)
            out[at++] = ',';
        out[at++] = digits[k];
    }
    out[at] = '\0';
}

// Plans the frequency ticks: the multiples of a step of 1, 2 or 5 times a
// power of ten, at least frequency_spacing pixels and the widest label apart,
// at the columns of their values. Everything is reckoned in units of the
// step's power of ten, in which the ticks are whole numbers.
frequency_axis_t plan_frequency_axis(const picture_axes_t &axes)
{
    static const char *const hertz[4] = {" Hz", " kHz", " MHz", " GHz"};
    static const char *const plain[4] = {"", "k", "M", "G"};
    const bool rated = axes.sample_rate > 0;
    const double half = waterfall_bins / 2.0;
    // log10 of a bin's width: in hertz, or 1 bin.
    const double log_bin = rated ? log10(axes.sample_rate) - log10(static_cast<double>(waterfall_bins)) : 0.0;
    const double centre = rated && axes.absolute ? axes.centre : 0.0;
    frequency_axis_t axis{};
    step_t step = nice_step(log10(static_cast<double>(frequency_spacing)) + log_bin);
    for (int attempt = 0; attempt < widenings; ++attempt, step = wider_step(step)) {
        const double bins_per_unit = pow(10.0, step.exponent - log_bin);
        axis.from_centre = centre > 0 && log10(centre) - step.exponent >= absolute_digits;
        const double middle = centre > 0 && !axis.from_centre ? scale10(centre, -step.exponent) : 0.0;
        const double low = middle - half / bins_per_unit, high = middle + (half - 1) / bins_per_unit;
        tick_plan_t &plan = axis.ticks;
        plan.count = 0;
        plan.exponent = step.exponent;
        plan.base_suffix = rated ? " Hz" : "";
        const int64_t first = static_cast<int64_t>(ceil(low / step.mantissa - 1e-9));
        const int64_t last = static_cast<int64_t>(floor(high / step.mantissa + 1e-9));
        for (int64_t k = first; k <= last && plan.count < max_ticks; ++k) {
            const int64_t value = k * step.mantissa;
            const double offset = round((static_cast<double>(value) - middle) * bins_per_unit);
            plan.value[plan.count] = value;
            plan.place[plan.count] = std::clamp(static_cast<int>(half + offset), 0, static_cast<int>(waterfall_bins) - 1);
            ++plan.count;
        }
        choose_unit(plan, log10(std::max(fabs(low), fabs(high))) + step.exponent, 0, 9, rated ? hertz : plain);
        if (widest_label(plan) + label_gap <= step.mantissa * bins_per_unit)
            break;
    }
    return axis;
}

// Plans the time ticks: the multiples of a step of 1, 2 or 5 times a power
// of ten, at least time_spacing pixels apart, from 0 to the end of the
// capture, each at the pixel row its time falls in.
tick_plan_t plan_time_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes)
{
    static const char *const seconds[4] = {" ns", " \u00b5s", " ms", " s"};
    static const char *const plain[4] = {"", "k", "M", "G"};
    const bool rated = axes.sample_rate > 0;
    // log10 of the time a pixel row spans: in seconds, or in pairs.
    const double pairs_per_pixel = static_cast<double>(view.span) * page_pairs / repeat;
    const double log_pixel = log10(pairs_per_pixel) - (rated ? log10(axes.sample_rate) : 0.0);
    const step_t step = nice_step(log10(static_cast<double>(time_spacing)) + log_pixel);
    const double pixels_per_step = step.mantissa * pow(10.0, step.exponent - log_pixel);
    // The capture's frames, in pixel rows: span frames to a row of repeat pixels.
    const double end = static_cast<double>(view.frames) * repeat / static_cast<double>(view.span);
    const int last_row = static_cast<int>(view.rows) * repeat - 1;
    tick_plan_t plan{};
    plan.exponent = step.exponent;
    plan.base_suffix = rated ? " s" : "";
    for (int k = 0; k < max_ticks; ++k) {
        const double at = k * pixels_per_step;
        if (k > 0 && at >= end * (1 - 1e-9))
            break;
        plan.value[k] = int64_t{k} * step.mantissa;
        plan.place[k] = std::min(static_cast<int>(floor(at + 1e-9)), last_row);
        plan.count = k + 1;
    }
    // The unit follows the last label, or the step when 0 is the only one.
    const double largest = static_cast<double>(std::max<int64_t>(plan.value[plan.count - 1], step.mantissa));
    if (rated)
        choose_unit(plan, log10(largest) + step.exponent, -9, 0, seconds);
    else
        choose_unit(plan, log10(largest) + step.exponent, 0, 9, plain);
    return plan;
}

// Plans the time ticks of a UTC axis: the whole seconds of the day that are
// multiples of a step from one second to a day, at least time_spacing
// pixels apart, from the first sample to the end of the capture.
tick_plan_t plan_clock_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes)
{
    static const int64_t steps[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,  600,
                                    900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    const double pixels_per_second = axes.clock_rate * repeat / (static_cast<double>(view.span) * page_pairs);
    int64_t step = steps[sizeof steps / sizeof steps[0] - 1];
    for (const int64_t s : steps)
        if (s * pixels_per_second >= time_spacing) {
            step = s;
            break;
        }
    const double end = static_cast<double>(view.frames) * repeat / static_cast<double>(view.span);
    const int last_row = static_cast<int>(view.rows) * repeat - 1;
    tick_plan_t plan{};
    plan.clock = true;
    // The first multiple of the step at or after the first sample.
    int64_t tick = axes.utc_second - (axes.utc_second % step + step) % step;
    if (tick < axes.utc_second || axes.utc_fraction > 0)
        tick += step;
    for (; plan.count < max_ticks; tick += step) {
        const double at = (static_cast<double>(tick - axes.utc_second) - axes.utc_fraction) * pixels_per_second;
        if (!(at < end * (1 - 1e-9)))
            break;
        plan.value[plan.count] = tick;
        plan.place[plan.count] = std::min(static_cast<int>(floor(at + 1e-9)), last_row);
        ++plan.count;
    }
    return plan;
}

void format_centre(char *out, size_t size, double hertz)
{
    char plain[48];
    snprintf(plain, sizeof plain, "%.12g", hertz);
    size_t at = 0;
    for (const char *p = plain; *p != '\0' && at + 4 < size; ++p) {
        if (*p == '+')
            continue;
        if (*p == '-') {
            memcpy(out + at, "\u2212", 3);
            at += 3;
            continue;
        }
        out[at++] = *p;
    }
    out[at] = '\0';
}


// Returns the unit of the time ticks: the base unit when the labels carry
// an exponent, else the prefixed unit the labels are written in.
const char *time_axis_unit(const tick_plan_t &plan)
{
    const char *name = plan.with_exponent ? plan.base_suffix : plan.suffix;
    return name[0] == ' ' ? name + 1 : name;
}

// Writes the date of the day the second falls in, from the count of days
// since 1970-01-01 (the civil-from-days reckoning of the Gregorian calendar
// in eras of 400 years, which holds for days before 1970 too).
void format_date(char *out, size_t size, int64_t second)
{
    const int64_t days = (second >= 0 ? second : second - 86399) / 86400;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t day_of_era = z - era * 146097;
    const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;  // from March
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    snprintf(out, size, "%04lld-%02d-%02d", static_cast<long long>(year), month, day);
}
