// The metadata is streamed: each batch's annotations are appended as soon as the
// batch is written, so memory stays fixed however long the capture. A run's
// count is known only when the run ends, so its entry is written at the run's
// start with a blank fixed-width count that is filled in place later; JSON
// allows the trailing blanks. At most one invalid and one marker run are open
// at a time, each holding only its start and the offset of its blank count.
// The text goes to a descriptor it is given; where that file lives, and
// when it is put in place, is the caller's business.

#include "format/sigmf_meta.h"

#include "format/coded_word.h"
#include "format/full_write.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t meta_buffer_bytes = size_t{1} << 20;
constexpr size_t count_width = 20;  // digits of the largest 64-bit count

// Room for any finite double in fixed notation: 309 integer digits at the
// top, 2 + 323 zeros + 1 digit for the smallest subnormal, and a sign.
constexpr size_t decimal_chars = 400;

struct run_state_t {
    bool open = false;
    uint64_t start = 0;
    uint64_t count_offset = 0;  // file offset of the run's blank count
};

struct metadata_writer_t {
    int fd = -1;
    char *buffer = nullptr;
    char *edges = nullptr;      // the band-edge members that end every annotation, or null
    size_t edges_len = 0;
    size_t used = 0;            // bytes waiting in buffer
    uint64_t flushed = 0;       // bytes already in the file before buffer[0]
    bool any_annotation = false;
    run_state_t invalid;
    run_state_t marker;         // open once its entry is written
    bool marker_pending = false;  // a marker run of one pair so far, at marker.start, not yet written
    uint64_t pairs_seen = 0;    // pairs annotated so far, where an open run ends
    int error = 0;              // errno of the first failure, 0 while all is well
};

metadata_writer_t meta;

// Writes all of len bytes at the file's current end, or records the failure.
bool write_all(const char *data, size_t len)
{
    const size_t put = write_fully(meta.fd, data, len, -1);
    meta.flushed += put;
    if (put < len) {
        meta.error = errno;
        return false;
    }
    return true;
}

// Sends the buffered text to the file.
bool flush_buffer()
{
    const bool ok = write_all(meta.buffer, meta.used);
    meta.used = 0;
    return ok;
}

// Appends text to the buffer, flushing first when it would not fit.
bool append(const char *text, size_t len)
{
    if (meta.error != 0)
        return false;
    if (meta.used + len > meta_buffer_bytes && !flush_buffer())
        return false;
    memcpy(meta.buffer + meta.used, text, len);
    meta.used += len;
    return true;
}

// Appends a NUL-terminated text.
bool append_text(const char *text)
{
    return append(text, strlen(text));
}

// Appends a number in decimal.
bool append_number(uint64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(digits, static_cast<size_t>(end - digits));
}

// Writes a number of hertz in plain decimals: the shortest fixed form that
// reads back exactly, never an exponent, which some readers take as text.
size_t format_hertz(double value, char *out)
{
    return static_cast<size_t>(
        std::to_chars(out, out + decimal_chars, value, std::chars_format::fixed).ptr - out);
}

// Appends a number of hertz in plain decimals.
bool append_hertz(double value)
{
    char number[decimal_chars];
    return append(number, format_hertz(value, number));
}

// Appends text as a JSON string: quotes and backslashes escaped, control
// characters as \u00XX, everything else (valid UTF-8) as it is.
bool append_json_string(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    append_text("\"");
    const char *plain = text;  // start of the bytes not yet appended
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F)
            continue;
        append(plain, static_cast<size_t>(p - plain));
        plain = p + 1;
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            append(escaped, sizeof escaped);
        } else {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            append(escaped, sizeof escaped);
        }
    }
    append_text(plain);
    return append_text("\"");
}

// Starts one annotation entry at a pair index.
bool begin_annotation(uint64_t sample_start)
{
    append_text(meta.any_annotation ? ",\n    {\"core:sample_start\": " : "\n    {\"core:sample_start\": ");
    meta.any_annotation = true;
    append_number(sample_start);
    return append_text(", \"core:sample_count\": ");
}

// Ends an annotation entry after its count: the label, then the band edges when known.
bool end_annotation(const char *label)
{
    append_text(", \"core:label\": \"");
    append_text(label);
    append_text("\"");
    if (meta.edges != nullptr)
        append(meta.edges, meta.edges_len);
    return append_text("}");
}

// Writes the entry of a marker run of a single pair.
bool note_single_marker(uint64_t pair)
{
    begin_annotation(pair);
    append_text("1");
    return end_annotation("OTM");
}

// Writes the entry of a run that starts at pair, with its count left blank.
bool open_run(run_state_t &run, uint64_t pair, const char *label)
{
    static const char blanks[count_width + 1] = "                    ";
    begin_annotation(pair);
    run.open = true;
    run.start = pair;
    run.count_offset = meta.flushed + meta.used;
    append(blanks, count_width);
    return end_annotation(label);
}

// Fills in the count of an open run, which ends before pair end.
bool close_run(run_state_t &run, uint64_t end)
{
    run.open = false;
    if (meta.error != 0)
        return false;
    char digits[count_width];
    const size_t len = static_cast<size_t>(
        std::to_chars(digits, digits + sizeof digits, end - run.start).ptr - digits);
    if (run.count_offset >= meta.flushed) {
        memcpy(meta.buffer + (run.count_offset - meta.flushed), digits, len);
        return true;
    }
    if (write_fully(meta.fd, digits, len, static_cast<int64_t>(run.count_offset)) < len) {
        meta.error = errno;
        return false;
    }
    return true;
}

// Takes one pair into the runs. Entries are written at their run's start,
// so they come out sorted by start, and on a shared start the invalid run's
// entry comes first because it is written first.
void take_pair(uint64_t pair, bool invalid, bool marked)
{
    // A marker run's entry waits one pair: a run of one pair, the usual
    // marker, then gets its count at once and no blanks.
    if (meta.marker_pending) {
        meta.marker_pending = false;
        if (marked)
            open_run(meta.marker, meta.marker.start, "OTM");
        else
            note_single_marker(meta.marker.start);
    }
    if (invalid != meta.invalid.open) {
        if (invalid)
            open_run(meta.invalid, pair, "INVALID");
        else
            close_run(meta.invalid, pair);
    }
    if (marked && !meta.marker.open) {
        meta.marker_pending = true;
        meta.marker.start = pair;
    } else if (!marked && meta.marker.open) {
        close_run(meta.marker, pair);
    }
}

// Tells whether 8 pairs need no look: each keeps the marker and the invalid
// state as it is, and no marker entry waits.
inline bool quiet_pairs(const uint8_t *otm, const uint8_t *xcc)
{
    uint64_t o[2], x[2];
    memcpy(o, otm, sizeof o);
    memcpy(x, xcc, sizeof x);
    // Each flag is 0 or 1, so ORing a pair's second byte into its first says
    // whether either sample has the flag, in bit 0 of the pair's 16 bits.
    constexpr uint64_t pair_bits = 0x0001000100010001u;
    const uint64_t marked = meta.marker.open ? pair_bits : 0;
    const uint64_t invalid = meta.invalid.open ? pair_bits : 0;
    return !meta.marker_pending && ((o[0] | o[0] >> 8) & pair_bits) == marked &&
           ((o[1] | o[1] >> 8) & pair_bits) == marked &&
           ((x[0] | x[0] >> 8) & pair_bits) == invalid &&
           ((x[1] | x[1] >> 8) & pair_bits) == invalid;
}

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

// Returns the number of days in a month of a year of the Gregorian calendar.
int days_in_month(int year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// Reads a fixed number of digits at text as a number; -1 when any is not a digit.
int fixed_digits(const char *text, int count)
{
    int value = 0;
    for (int k = 0; k < count; ++k) {
        if (text[k] < '0' || text[k] > '9')
            return -1;
        value = value * 10 + (text[k] - '0');
    }
    return value;
}

} // namespace

// Reads a positive decimal number of hertz, with an optional k, M or G multiplier.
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

// Tells whether text is an RFC 3339 UTC time naming a real day.
bool datetime_is_valid(const char *text)
{
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction and a final Z. A time
    // zone offset is refused, since SigMF times are UTC, and so is a leap
    // second, which common readers such as Python's datetime cannot hold.
    if (strlen(text) < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':')
        return false;
    const int year = fixed_digits(text, 4), month = fixed_digits(text + 5, 2),
              day = fixed_digits(text + 8, 2), hour = fixed_digits(text + 11, 2),
              minute = fixed_digits(text + 14, 2), second = fixed_digits(text + 17, 2);
    // Year 0 is refused as well: common readers such as Python's datetime start at year 1.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    const char *p = text + 19;
    if (*p == '.') {
        ++p;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    return p[0] == 'Z' && p[1] == '\0';
}

// Returns the first byte of text that is not part of well-formed UTF-8, or null.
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

// Starts the metadata text for the file at fd.
bool metadata_begin(int fd, const recording_info_t &info)
{
    // A clean writer each time, so that one process can make several recordings.
    free(meta.buffer);
    free(meta.edges);
    meta = metadata_writer_t{};
    meta.fd = fd;
    meta.buffer = static_cast<char *>(malloc(meta_buffer_bytes));
    if (info.sample_rate > 0)
        meta.edges = static_cast<char *>(malloc(2 * decimal_chars + 64));
    if (meta.buffer == nullptr || (info.sample_rate > 0 && meta.edges == nullptr)) {
        errno = ENOMEM;
        return false;
    }

    // Every annotation spans the recorded band, so viewers can draw it: the
    // centre (0 for baseband when no frequency is given) plus or minus half
    // the rate. The frequency's bound keeps the upper edge finite.
    if (info.sample_rate > 0) {
        const double centre = info.has_frequency ? info.frequency : 0;
        static const char lower[] = ", \"core:freq_lower_edge\": ";
        static const char upper[] = ", \"core:freq_upper_edge\": ";
        size_t len = 0;
        memcpy(meta.edges, lower, sizeof lower - 1);
        len += sizeof lower - 1;
        len += format_hertz(centre - info.sample_rate / 2, meta.edges + len);
        memcpy(meta.edges + len, upper, sizeof upper - 1);
        len += sizeof upper - 1;
        len += format_hertz(centre + info.sample_rate / 2, meta.edges + len);
        meta.edges_len = len;
    }

    append_text("{\n  \"global\": {\n    \"core:datatype\": \"ci16_le\",\n"
                "    \"core:version\": \"1.2.0\",\n    \"core:recorder\": \"iqconv " IQCONV_VERSION "\"");
    if (info.sample_rate > 0) {
        append_text(",\n    \"core:sample_rate\": ");
        append_hertz(info.sample_rate);
    }
    if (info.description != nullptr) {
        append_text(",\n    \"core:description\": ");
        append_json_string(info.description);
    }
    append_text("\n  },\n  \"captures\": [\n    {\"core:sample_start\": 0");
    if (info.has_frequency) {
        append_text(", \"core:frequency\": ");
        append_hertz(info.frequency);
    }
    if (info.datetime != nullptr) {
        append_text(", \"core:datetime\": ");
        append_json_string(info.datetime);
    }
    append_text("}\n  ],\n  \"annotations\": [");
    return meta.error == 0;
}

// Adds the annotations of decoded pages that follow those already added.
bool metadata_add_pages(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t pages,
                        uint64_t first_page)
{
    const size_t positions = pages * page_words;
    uint64_t pair = first_page * page_pairs;
    for (size_t k = 0; k < positions; k += 2, ++pair) {
        if (k % 16 == 0 && k + 16 <= positions && quiet_pairs(otm_flags + k, xcc_flags + k)) {
            k += 14;
            pair += 7;
            continue;
        }
        take_pair(pair, (xcc_flags[k] | xcc_flags[k + 1]) != 0,
                  (otm_flags[k] | otm_flags[k + 1]) != 0);
    }
    meta.pairs_seen = pair;
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

// Completes the metadata and writes what is left of it.
bool metadata_finish()
{
    if (meta.marker_pending)
        note_single_marker(meta.marker.start);
    meta.marker_pending = false;
    if (meta.invalid.open)
        close_run(meta.invalid, meta.pairs_seen);
    if (meta.marker.open)
        close_run(meta.marker, meta.pairs_seen);
    append_text(meta.any_annotation ? "\n  ]\n}\n" : "]\n}\n");
    if (meta.error == 0)
        flush_buffer();
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}
