// The values of the command line's recording options: numbers of hertz and
// the description's UTF-8, and where the monitor listens. The UTC times are
// read by the timing's own parser, parse_utc_time.

#include "cli/value_parsers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads a decimal number, with an optional exponent and then an optional k,
// M or G multiplier, into a finite value of 0 or more; false for anything else.
bool parse_hertz(const char *text, double *value)
{
    // Only plain decimal forms: strtod alone would also take hex, "inf" and "nan".
    const char *p = text;
    size_t digits = 0;
    while (*p >= '0' && *p <= '9') {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    const size_t mantissa = static_cast<size_t>(p - text);
    // Beyond this any exponent gives infinity or zero for a mantissa that fits
    // in an argument, and the sum below cannot overflow.
    constexpr long exponent_cap = 100000000;
    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-')
            ++p;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9') {
            exponent = std::min(exponent * 10 + (*p - '0'), exponent_cap);
            ++p;
        }
        if (negative)
            exponent = -exponent;
    }
    if (*p == 'k' || *p == 'M' || *p == 'G') {
        exponent += *p == 'k' ? 3 : *p == 'M' ? 6 : 9;
        ++p;
    }
    if (*p != '\0')
        return false;
    // The multiplier goes into the exponent, so that 2.4M is read as 2.4e6 with
    // one rounding, not as 2.4 times a million with two.
    char *number = static_cast<char *>(malloc(mantissa + 16));
    if (number == nullptr)
        return false;
    memcpy(number, text, mantissa);
    const int length =
        static_cast<int>(mantissa) +
        snprintf(number + mantissa, 16, "e%ld", exponent);
    double read = 0;
    const auto [end, error] = std::from_chars(number, number + length, read);
    const bool whole = error == std::errc() && end == number + length;
    free(number);
    if (!whole || !std::isfinite(read))
        return false;
    *value = read;
    return true;
}

} // namespace

bool parse_sample_rate(const char *text, double *rate)
{
    double value = 0;
    if (!parse_hertz(text, &value) || value <= 0)
        return false;
    *rate = value;
    return true;
}

// Reads a centre frequency from 0 to max_frequency hertz. No sign is taken:
// a negative centre frequency means nothing for a radio recording.
bool parse_frequency(const char *text, double *hertz)
{
    double value = 0;
    if (!parse_hertz(text, &value) || value > max_frequency)
        return false;
    *hertz = value;
    return true;
}

const char *find_invalid_utf8(const char *text)
{
    // Well-formed sequences only: no overlong forms, no surrogates, nothing
    // above U+10FFFF, so that every JSON reader takes the string.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        const unsigned char c = *p;
        size_t trail = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the first trail byte
        if (c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            trail = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            trail = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            trail = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return reinterpret_cast<const char *>(p);
        }
        if (p[1] < low || p[1] > high)
            return reinterpret_cast<const char *>(p);
        for (size_t k = 2; k <= trail; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF)
                return reinterpret_cast<const char *>(p);
        p += trail + 1;
    }
    return nullptr;
}

bool parse_duration(const char *text, uint32_t *seconds)
{
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 36000000)
            return false;
    }
    if (p == text)
        return false;
    const uint64_t unit = *p == '\0' || (*p == 's' && p[1] == '\0')   ? 1
                          : *p == 'm' && p[1] == '\0'                  ? 60
                          : *p == 'h' && p[1] == '\0'                  ? 3600
                                                                      : 0;
    if (unit == 0 || value == 0 || value * unit > 36000000)
        return false;
    *seconds = static_cast<uint32_t>(value * unit);
    return true;
}

bool parse_listen_address(const char *text, char *host, size_t size, uint16_t *port)
{
    // The port is what follows the last colon, or the whole text.
    const char *colon = strrchr(text, ':');
    const char *digits = colon != nullptr ? colon + 1 : text;
    uint32_t value = 0;
    const char *p = digits;
    for (; *p >= '0' && *p <= '9' && p - digits < 6; ++p)
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    if (p == digits || *p != '\0' || value > 65535)
        return false;
    char address[64];
    if (colon == nullptr) {
        snprintf(address, sizeof address, "127.0.0.1");
    } else {
        // An IPv6 address is written in brackets, since its own colons
        // would run into the port's.
        const char *from = text, *to = colon;
        if (*from == '[') {
            if (to == from + 1 || to[-1] != ']')
                return false;
            ++from;
            --to;
        }
        const size_t length = static_cast<size_t>(to - from);
        if (length == 0 || length >= sizeof address)
            return false;
        memcpy(address, from, length);
        address[length] = '\0';
        const bool bracketed = from != text;
        in_addr v4;
        in6_addr v6;
        if (bracketed ? inet_pton(AF_INET6, address, &v6) != 1 : inet_pton(AF_INET, address, &v4) != 1)
            return false;
    }
    if (strlen(address) >= size)
        return false;
    memcpy(host, address, strlen(address) + 1);
    *port = static_cast<uint16_t>(value);
    return true;
}
