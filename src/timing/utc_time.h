// UTC instants as RFC 3339 texts take them, with whole seconds counted apart
// from the fraction so that no digit a user gave is rounded away.
#pragma once

#include <cstddef>
#include <cstdint>

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (negative before)
// and a fraction, in nanoseconds, or as the digits given.
struct utc_time_t {
    int64_t seconds;
    uint32_t nanoseconds;   // the fraction rounded down to nanoseconds
    const char *fraction;   // the fraction's digits as given, in the parsed text, without the point
    size_t fraction_digits; // how many; 0 for none
};

// Reads an RFC 3339 UTC time, YYYY-MM-DDTHH:MM:SS[.fraction]Z, naming a real
// day from year 0001 to 9999; false for anything else. The time keeps a
// pointer into text, which must outlive it.
bool parse_utc_time(const char *text, utc_time_t *time);

// The longest text format_utc_plus and format_utc_minus write, its
// terminating zero included.
constexpr size_t utc_text_bytes = 64;

// The most digits of a fraction that every written time keeps as given:
// what utc_text_bytes leaves beside "YYYY-MM-DDTHH:MM:SS.", "Z" and the zero.
constexpr size_t utc_fraction_digits_most = utc_text_bytes - 22;

// Writes time plus whole seconds, keeping the fraction's digits as given:
// "2026-12-22T04:39:47.25Z"; false when the result lies outside years
// 0001 to 9999, or when the fraction has more than utc_fraction_digits_most
// digits, since cutting them would change the instant.
bool format_utc_plus(const utc_time_t &time, int64_t seconds, char *out);

// Tells whether time plus whole seconds lies within years 0001 to 9999,
// where format_utc_plus can write it.
bool utc_plus_in_years(const utc_time_t &time, int64_t seconds);

// Writes time less a duration in seconds, to the nanosecond, rounded to the
// nearest: "2026-12-22T04:39:45.999999583Z", trailing zeros of the fraction
// dropped and the point with them; false outside years 0001 to 9999 or for a
// duration that is not finite or longer than 4e11 seconds either way.
bool format_utc_minus(const utc_time_t &time, double seconds, char *out);

// Writes the time of day of time, its fraction included, plus seconds,
// rounded down to the second: "04:39:47", into out (room for 9 bytes);
// "--:--:--" when the sum is not finite.
void format_time_of_day(const utc_time_t &time, double seconds, char *out);
