// Civil dates are counted in days from 1970-01-01 on the proleptic Gregorian
// calendar, in whole 400-year eras so that the arithmetic is exact integers,
// and seconds and nanoseconds stay two integers throughout: an absolute count
// of nanoseconds over ten thousand years would not fit a double's digits.

#include "timing/utc_time.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr int64_t day_seconds = 86400;
constexpr int64_t second_nanoseconds = 1000000000;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t first_second = -62135596800;
constexpr int64_t last_second = 253402300799;
// The longest duration format_utc_minus takes, about 12,700 years: any
// more lies outside the years it writes, and the whole seconds of it stay
// far inside an int64.
constexpr double longest_duration = 4e11;

struct civil_t {
    int64_t year;
    int month, day, hour, minute, second;
};

// Days from 1970-01-01 to the given day.
int64_t days_from_civil(int64_t year, int month, int day)
{
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The civil date and time of a second since 1970-01-01T00:00:00Z.
civil_t civil_from_seconds(int64_t seconds)
{
    int64_t days = seconds / day_seconds;
    int64_t rest = seconds % day_seconds;
    if (rest < 0) {
        rest += day_seconds;
        --days;
    }
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t day_of_era = days - era * 146097;
    int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t shifted_month = (5 * day_of_year + 2) / 153;
    civil_t civil;
    civil.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    civil.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    civil.year = year_of_era + era * 400 + (civil.month <= 2);
    civil.hour = static_cast<int>(rest / 3600);
    civil.minute = static_cast<int>(rest / 60 % 60);
    civil.second = static_cast<int>(rest % 60);
    return civil;
}

// Whether the year is a Gregorian leap year.
bool is_leap(int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The days of a month of a year.
int month_days(int64_t year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Reads exactly width decimal digits at text; false if any is not one.
bool read_digits(const char *text, int width, int *value)
{
    int v = 0;
    for (int k = 0; k < width; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return false;
        v = v * 10 + (text[k] - '0');
    }
    *value = v;
    return true;
}

// Writes value as exactly width decimal digits, zeros in front.
char *put_digits(char *out, int64_t value, int width)
{
    for (int k = width - 1; k >= 0; --k) {
        out[k] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

// Writes "YYYY-MM-DDTHH:MM:SS" of a second inside years 0001 to 9999.
char *put_civil(char *out, int64_t seconds)
{
    civil_t c = civil_from_seconds(seconds);
    out = put_digits(out, c.year, 4);
    *out++ = '-';
    out = put_digits(out, c.month, 2);
    *out++ = '-';
    out = put_digits(out, c.day, 2);
    *out++ = 'T';
    out = put_digits(out, c.hour, 2);
    *out++ = ':';
    out = put_digits(out, c.minute, 2);
    *out++ = ':';
    return put_digits(out, c.second, 2);
}

// Whether a second lies within years 0001 to 9999.
bool in_years(int64_t seconds)
{
    return seconds >= first_second && seconds <= last_second;
}

}  // namespace

bool parse_utc_time(const char *text, utc_time_t *time)
{
    if (!text)
        return false;
    // Each field is checked in turn, so the reading never runs past the text's end.
    int year, month, day, hour, minute, second;
    if (!read_digits(text, 4, &year) || text[4] != '-' || !read_digits(text + 5, 2, &month) ||
        text[7] != '-' || !read_digits(text + 8, 2, &day) || text[10] != 'T' ||
        !read_digits(text + 11, 2, &hour) || text[13] != ':' || !read_digits(text + 14, 2, &minute) ||
        text[16] != ':' || !read_digits(text + 17, 2, &second))
        return false;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    const char *p = text + 19;
    const char *fraction = nullptr;
    size_t fraction_digits = 0;
    uint32_t nanoseconds = 0;
    if (*p == '.') {
        fraction = ++p;
        while (*p >= '0' && *p <= '9') {
            if (fraction_digits < 9)
                nanoseconds = nanoseconds * 10 + static_cast<uint32_t>(*p - '0');
            ++fraction_digits;
            ++p;
        }
        if (fraction_digits == 0)
            return false;
        for (size_t k = fraction_digits; k < 9; ++k)
            nanoseconds *= 10;
    }
    if (p[0] != 'Z' || p[1] != '\0')
        return false;
    time->seconds = days_from_civil(year, month, day) * day_seconds + hour * 3600 + minute * 60 + second;
    time->nanoseconds = nanoseconds;
    time->fraction = fraction;
    time->fraction_digits = fraction_digits;
    return true;
}

bool format_utc_plus(const utc_time_t &time, int64_t seconds, char *out)
{
    int64_t total;
    if (__builtin_add_overflow(time.seconds, seconds, &total) || !in_years(total))
        return false;
    // "YYYY-MM-DDTHH:MM:SS", the point, the digits, 'Z' and the terminating zero.
    if (time.fraction_digits > 0 && (!time.fraction || time.fraction_digits > utc_fraction_digits_most))
        return false;
    char *p = put_civil(out, total);
    if (time.fraction_digits > 0) {
        *p++ = '.';
        for (size_t k = 0; k < time.fraction_digits; ++k)
            *p++ = time.fraction[k];
    }
    *p++ = 'Z';
    *p = '\0';
    return true;
}

bool utc_plus_in_years(const utc_time_t &time, int64_t seconds)
{
    int64_t total;
    return !__builtin_add_overflow(time.seconds, seconds, &total) && in_years(total);
}

bool format_utc_minus(const utc_time_t &time, double seconds, char *out)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) > longest_duration)
        return false;
    // Whole and fractional parts apart: trunc is exact, and so is the remainder.
    double whole = std::trunc(seconds);
    int64_t whole_seconds = static_cast<int64_t>(whole);
    int64_t fraction_ns = std::llround((seconds - whole) * 1e9);
    int64_t ns = static_cast<int64_t>(time.nanoseconds % second_nanoseconds) - fraction_ns;
    int64_t carry = time.nanoseconds / second_nanoseconds;
    int64_t total;
    if (__builtin_sub_overflow(time.seconds, whole_seconds, &total) ||
        __builtin_add_overflow(total, carry, &total))
        return false;
    // ns lies within [-1e9, 2e9): one borrow or one carry at most.
    int64_t shift = ns < 0 ? -1 : ns >= second_nanoseconds ? 1 : 0;
    ns -= shift * second_nanoseconds;
    if (__builtin_add_overflow(total, shift, &total))
        return false;
    if (!in_years(total))
        return false;
    char *p = put_civil(out, total);
    if (ns > 0) {
        char digits[9];
        put_digits(digits, ns, 9);
        int used = 9;
        while (digits[used - 1] == '0')
            --used;
        *p++ = '.';
        for (int k = 0; k < used; ++k)
            *p++ = digits[k];
    }
    *p++ = 'Z';
    *p = '\0';
    return true;
}

void format_time_of_day(const utc_time_t &time, double seconds, char *out)
{
    double total = seconds + static_cast<double>(time.nanoseconds) * 1e-9;
    if (!std::isfinite(total)) {
        const char blank[] = "--:--:--";
        for (size_t k = 0; k < sizeof blank; ++k)
            out[k] = blank[k];
        return;
    }
    // fmod is exact, so only the day's share of a huge value is ever converted.
    int64_t added = static_cast<int64_t>(std::fmod(std::floor(total), static_cast<double>(day_seconds)));
    int64_t of_day = (time.seconds % day_seconds + added) % day_seconds;
    if (of_day < 0)
        of_day += day_seconds;
    char *p = put_digits(out, of_day / 3600, 2);
    *p++ = ':';
    p = put_digits(p, of_day / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, of_day % 60, 2);
    *p = '\0';
}
