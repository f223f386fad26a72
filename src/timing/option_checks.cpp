#include "timing/option_checks.h"

#include "timing/utc_time.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What each refusal asks for, after the option's name.
const char *requirement(core_option_t option, refusal_reason_t reason)
{
    switch (reason) {
    case refused_time_form:
        return "must be a UTC time such as 2026-12-22T04:39:47Z";
    case refused_fraction:
        // The figure is utc_fraction_digits_most, checked below.
        return "may have a fraction of at most 42 digits";
    case refused_before_1970:
        return "must be 1970-01-01T00:00:00Z or later (a time tag counts seconds from then)";
    case refused_range:
        break;
    }
    switch (option) {
    case core_iq_polarity:
    case core_pps_polarity:
        return "must be 0 or 1";
    case core_flag_value:
    case core_flag_mask:
        return "must be from 0 to 65535";
    case core_sample_rate:
        return "must be a positive number of hertz";
    case core_frequency:
        return "must be a number of hertz from 0 to 1e18";
    case core_pps_time:
        break;
    }
    return "is refused";
}
static_assert(utc_fraction_digits_most == 42, "the fraction's refusal names the figure");
static_assert(core_frequency_most == 1e18, "the frequency's refusal names the bound");

// Writes an integer as Python's repr does into out (32 bytes).
void show_integer(int64_t value, char *out)
{
    *std::to_chars(out, out + 31, value).ptr = '\0';
}

// Writes a double as Python's repr does into out (32 bytes): the shortest
// digits that read back to it, in positional form from 1e-4 up to 1e16
// with at least one decimal, else as 1.5e-05 or 1e+16.
void show_double(double value, char *out)
{
    if (std::isnan(value)) {
        strcpy(out, "nan");
        return;
    }
    if (std::isinf(value)) {
        strcpy(out, value > 0 ? "inf" : "-inf");
        return;
    }
    char scientific[32];
    const char *end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                    std::chars_format::scientific).ptr;
    *const_cast<char *>(end) = '\0';
    // scientific is [-]d[.ddd]e[+-]xx: take its digits and its exponent apart.
    const char *p = scientific;
    char *at = out;
    if (*p == '-')
        *at++ = *p++;
    char digits[24] = {};
    size_t count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.')
            digits[count++] = *p;
    const int exponent = atoi(p + 1);
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            *at++ = '0';
            *at++ = '.';
            for (int k = -1; k > exponent; --k)
                *at++ = '0';
            memcpy(at, digits, count);
            at += count;
        } else {
            const size_t whole = static_cast<size_t>(exponent) + 1;
            for (size_t k = 0; k < whole; ++k)
                *at++ = k < count ? digits[k] : '0';
            *at++ = '.';
            if (count > whole) {
                memcpy(at, digits + whole, count - whole);
                at += count - whole;
            } else {
                *at++ = '0';
            }
        }
        *at = '\0';
        return;
    }
    *at++ = digits[0];
    if (count > 1) {
        *at++ = '.';
        memcpy(at, digits + 1, count - 1);
        at += count - 1;
    }
    // The exponent with its sign and at least two digits, as 1e+16 and 5e-324.
    const int magnitude = std::abs(exponent);
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    if (magnitude >= 100)
        *at++ = static_cast<char>('0' + magnitude / 100);
    *at++ = static_cast<char>('0' + magnitude / 10 % 10);
    *at++ = static_cast<char>('0' + magnitude % 10);
    *at = '\0';
}

// Writes text as Python's repr of a str does into out (refusal_text_bytes),
// cut with "..." where it does not fit. Characters past ASCII are kept as
// they are, as Python keeps the printable ones.
void show_text(const char *text, char *out)
{
    const bool double_quoted = strchr(text, '\'') != nullptr && strchr(text, '"') == nullptr;
    const char quote = double_quoted ? '"' : '\'';
    // Room for the quotes, an escape of four and the "..." that marks a cut.
    constexpr size_t room = refusal_text_bytes / 2;
    size_t n = 0;
    out[n++] = quote;
    size_t character = n;  // where the character being written began
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (; *p != 0 && n < room; ++p) {
        const unsigned char c = *p;
        if ((c & 0xC0) != 0x80)
            character = n;
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out[n++] = '\\';
            out[n++] = static_cast<char>(c);
        } else if (c == '\n' || c == '\r' || c == '\t') {
            out[n++] = '\\';
            out[n++] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        } else if (c < 0x20 || c == 0x7f) {
            n += static_cast<size_t>(snprintf(out + n, 5, "\\x%02x", c));
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    if (*p != 0) {
        // A cut inside a character of several bytes drops its first bytes too.
        if ((*p & 0xC0) == 0x80)
            n = character;
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n++] = quote;
    out[n] = '\0';
}

// Fills refusal, its value shown as shown.
bool refuse(core_option_t option, refusal_reason_t reason, const char *shown, option_refusal_t &refusal)
{
    refusal.option = option;
    refusal.reason = reason;
    write_refusal(option, reason, shown, refusal.text);
    return false;
}

// Checks an integer option from low to high.
bool check_integer(core_option_t option, int64_t value, int64_t low, int64_t high, option_refusal_t &refusal)
{
    if (value >= low && value <= high)
        return true;
    char shown[32];
    show_integer(value, shown);
    return refuse(option, refused_range, shown, refusal);
}

// Refuses a number of hertz with its value shown.
bool refuse_hertz(core_option_t option, double value, option_refusal_t &refusal)
{
    char shown[32];
    show_double(value, shown);
    return refuse(option, refused_range, shown, refusal);
}

} // namespace

const char *core_option_name(core_option_t option)
{
    switch (option) {
    case core_iq_polarity: return "iq_polarity";
    case core_pps_polarity: return "pps_polarity";
    case core_flag_value: return "flag_value";
    case core_flag_mask: return "flag_mask";
    case core_sample_rate: return "sample_rate";
    case core_frequency: return "frequency";
    case core_pps_time: return "pps_time";
    }
    return "option";
}

bool check_core_options(const core_options_t &options, option_refusal_t &refusal)
{
    if (!check_integer(core_iq_polarity, options.iq_polarity, 0, 1, refusal) ||
        !check_integer(core_pps_polarity, options.pps_polarity, 0, 1, refusal) ||
        !check_integer(core_flag_value, options.flag_value, 0, 65535, refusal) ||
        !check_integer(core_flag_mask, options.flag_mask, 0, 65535, refusal))
        return false;
    if (options.sample_rate_given && !(std::isfinite(options.sample_rate) && options.sample_rate > 0))
        return refuse_hertz(core_sample_rate, options.sample_rate, refusal);
    // As the converter's --frequency: no sign, since a negative centre
    // frequency means nothing for a radio recording.
    if (options.frequency_given && !(options.frequency >= 0 && options.frequency <= core_frequency_most))
        return refuse_hertz(core_frequency, options.frequency, refusal);
    if (options.pps_time != nullptr) {
        utc_time_t time;
        char shown[refusal_text_bytes];
        show_text(options.pps_time, shown);
        if (!parse_utc_time(options.pps_time, &time))
            return refuse(core_pps_time, refused_time_form, shown, refusal);
        if (time.fraction_digits > utc_fraction_digits_most)
            return refuse(core_pps_time, refused_fraction, nullptr, refusal);
        // A time tag's seconds are unsigned: an edge before 1970 could not be tagged.
        if (time.seconds < 0)
            return refuse(core_pps_time, refused_before_1970, shown, refusal);
    }
    return true;
}

void write_refusal(core_option_t option, refusal_reason_t reason, const char *shown, char *text)
{
    const int length = snprintf(text, refusal_text_bytes, "%s %s", core_option_name(option),
                                requirement(option, reason));
    if (shown == nullptr || length < 0)
        return;
    size_t n = static_cast<size_t>(length);
    const size_t room = refusal_text_bytes - n - sizeof ", not ..." ;
    size_t take = strlen(shown);
    const bool cut = take > room;
    if (cut) {
        take = room;
        // Not inside a character of several bytes.
        while (take > 0 && (static_cast<unsigned char>(shown[take]) & 0xC0) == 0x80)
            --take;
    }
    memcpy(text + n, ", not ", 6);
    n += 6;
    memcpy(text + n, shown, take);
    n += take;
    if (cut) {
        memcpy(text + n, "...", 3);
        n += 3;
    }
    text[n] = '\0';
}
