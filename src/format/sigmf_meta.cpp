// The metadata is streamed: each batch's annotations are appended as soon as the
// batch is written, so memory stays fixed however long the capture. A run's
// count is known only when the run ends, so its entry is written at the run's
// start with a blank fixed-width field for the count and the comment that
// tells it in words, both filled in place later; JSON allows the trailing
// blanks. At most one invalid and one marker run are open at a time, each
// holding only its start and the offset of its blank field.
// The text goes to a store the caller gives; where that file lives, and
// when it is put in place, is the caller's business.
//
// An annotation found only at the end (pages lost between two markers) must
// still come in order of start. The writer keeps such entries until the
// annotations close, then finds each one's place by a binary search over
// the entries already written, which are sorted and each begin with the
// same mark, and rewrites the text from the first place on, the last
// stretch first, so that it grows in place. The open runs are closed
// before that, so no blank field moves.

#include "format/sigmf_meta.h"

#include "format/coded_word.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t meta_buffer_bytes = size_t{1} << 20;
constexpr size_t count_width = 20;  // digits of the largest 64-bit count

// The longest duration, the one past whole_seconds_cap, and so the longest
// comment: the longer kind, a 64-bit count with its 6 separators, and it.
constexpr char long_duration[] = "1,000,000,000,000,000 s or more";
static_assert(run_comment_bytes == sizeof "invalid samples, " - 1 + 26 + sizeof " pairs (" - 1 +
                                       sizeof long_duration - 1 + sizeof ")" - 1);

// The comment member around a comment, and the blank field of an open run,
// which holds its count and its comment member at their longest.
constexpr char comment_open[] = ", \"core:comment\": \"";
constexpr size_t comment_member_bytes = sizeof comment_open - 1 + run_comment_bytes + 1;
constexpr size_t run_field_width = count_width + comment_member_bytes;

// Whole seconds stay exact in a double well past this, and beyond it a
// duration says nothing that a recording could mean.
constexpr double whole_seconds_cap = 999999999999999.5;

// Room for any finite double in fixed notation: 309 integer digits at the
// top, 2 + 323 zeros + 1 digit for the smallest subnormal, and a sign.
constexpr size_t decimal_chars = 400;

// The measured clock in the global object: the extension it belongs to, and
// two figures of at most figure_chars each (the shortest form that reads
// back exactly, with an exponent only past that).
constexpr char clock_extension[] =
    ",\n    \"core:extensions\": [{\"name\": \"iqconv\", \"version\": \"1.0.0\", \"optional\": true}]";
constexpr size_t figure_chars = 32;
constexpr size_t clock_field_width = sizeof clock_extension - 1 +
                                     sizeof ",\n    \"iqconv:measured_sample_rate\": " - 1 +
                                     sizeof ",\n    \"iqconv:clock_ppm\": " - 1 + 2 * figure_chars;

// Writes all of len bytes at the file's current end, or records the failure.
bool write_all(metadata_writer_t &meta, const char *data, size_t len)
{
    const size_t put = meta.store.write(meta.store.context, data, len, -1);
    meta.flushed += put;
    if (put < len) {
        meta.error = errno;
        return false;
    }
    return true;
}

// Sends the buffered text to the file.
bool flush_buffer(metadata_writer_t &meta)
{
    const bool ok = write_all(meta, meta.buffer, meta.used);
    meta.used = 0;
    return ok;
}

// Appends text to the buffer, flushing first when it would not fit; text
// longer than the buffer goes straight to the file.
bool append(metadata_writer_t &meta, const char *text, size_t len)
{
    if (meta.error != 0)
        return false;
    if (meta.used + len > meta_buffer_bytes && !flush_buffer(meta))
        return false;
    if (len > meta_buffer_bytes)
        return write_all(meta, text, len);
    memcpy(meta.buffer + meta.used, text, len);
    meta.used += len;
    return true;
}

// Appends a NUL-terminated text.
bool append_text(metadata_writer_t &meta, const char *text)
{
    return append(meta, text, strlen(text));
}

// Appends a number in decimal.
bool append_number(metadata_writer_t &meta, uint64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(meta, digits, static_cast<size_t>(end - digits));
}

// Writes a number of hertz in plain decimals: the shortest fixed form that
// reads back exactly, never an exponent, which some readers take as text.
size_t format_hertz(double value, char *out)
{
    return static_cast<size_t>(
        std::to_chars(out, out + decimal_chars, value, std::chars_format::fixed).ptr - out);
}

// Appends a number of hertz in plain decimals.
bool append_hertz(metadata_writer_t &meta, double value)
{
    char number[decimal_chars];
    return append(meta, number, format_hertz(value, number));
}

// The longest escape of a byte in a JSON string.
constexpr size_t json_escape_bytes = 6;

// Writes the JSON escape of a byte to out and returns its length, or
// returns 0 for a byte that goes as it is: quotes and backslashes escaped,
// control characters as \u00XX, everything else (valid UTF-8) as it is.
size_t json_escape(unsigned char c, char *out)
{
    static const char hex[] = "0123456789abcdef";
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F)
        return 0;
    out[0] = '\\';
    if (c == '"' || c == '\\') {
        out[1] = static_cast<char>(c);
        return 2;
    }
    const char rest[5] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
    memcpy(out + 1, rest, sizeof rest);
    return 6;
}

// Appends text as a JSON string.
bool append_json_string(metadata_writer_t &meta, const char *text)
{
    append_text(meta, "\"");
    const char *plain = text;  // start of the bytes not yet appended
    for (const char *p = text; *p != '\0'; ++p) {
        char escaped[json_escape_bytes];
        const size_t len = json_escape(static_cast<unsigned char>(*p), escaped);
        if (len == 0)
            continue;
        append(meta, plain, static_cast<size_t>(p - plain));
        plain = p + 1;
        append(meta, escaped, len);
    }
    append_text(meta, plain);
    return append_text(meta, "\"");
}

// Writes text as a JSON string to out (room for json_string_bytes); returns its length.
size_t put_json_string(const char *text, char *out)
{
    size_t len = 0;
    out[len++] = '"';
    for (const char *p = text; *p != '\0'; ++p) {
        const size_t escaped = json_escape(static_cast<unsigned char>(*p), out + len);
        if (escaped == 0)
            out[len++] = *p;
        else
            len += escaped;
    }
    out[len++] = '"';
    return len;
}

// Returns the most bytes that put_json_string writes for text.
size_t json_string_bytes(const char *text)
{
    return json_escape_bytes * strlen(text) + 2;
}

// Writes a number with a comma between groups of three digits; returns its length.
size_t format_grouped(uint64_t value, char *out)
{
    char digits[24];
    const size_t len =
        static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    size_t put = 0;
    for (size_t k = 0; k < len; ++k) {
        if (k > 0 && (len - k) % 3 == 0)
            out[put++] = ',';
        out[put++] = digits[k];
    }
    return put;
}

// Copies a NUL-terminated text to out; returns its length.
size_t put_text(char *out, const char *text)
{
    const size_t len = strlen(text);
    memcpy(out, text, len);
    return len;
}

// Writes how long count pairs last at rate hertz; returns the length. Three
// significant digits, trailing zeros dropped, in the largest of s, ms, µs, ns
// and ps that keeps the number at 1 or more; from 1,000 s on whole seconds,
// grouped like the counts; the ends of the range as words.
size_t format_duration(uint64_t count, double rate, char *out)
{
    const double seconds = static_cast<double>(count) / rate;
    if (!(seconds < whole_seconds_cap))
        return put_text(out, long_duration);
    // The digits come rounded once, from the exact value, as "d.dde-XX" or "d.dde+XX".
    char sci[32];
    const char *end =
        std::to_chars(sci, sci + sizeof sci, seconds, std::chars_format::scientific, 2).ptr;
    int exponent = 0;
    std::from_chars(sci[5] == '+' ? sci + 6 : sci + 5, end, exponent);
    if (exponent < -12)
        return put_text(out, "under 1 ps");
    if (exponent >= 3) {
        size_t len = format_grouped(static_cast<uint64_t>(std::llround(seconds)), out);
        return len + put_text(out + len, " s");
    }
    static const char *const units[] = {" ps", " ns", " \u00b5s", " ms", " s"};
    const int unit = (exponent + 12) / 3;
    const int whole = exponent + 12 - 3 * unit + 1;  // digits before the point: 1 to 3
    const char digits[3] = {sci[0], sci[2], sci[3]};
    int last = 2;  // the last digit kept: trailing zeros after the point go
    while (last >= whole && digits[last] == '0')
        --last;
    size_t len = 0;
    for (int k = 0; k <= last; ++k) {
        if (k == whole)
            out[len++] = '.';
        out[len++] = digits[k];
    }
    return len + put_text(out + len, units[unit]);
}

// Starts one annotation entry with its start, a pair index.
bool begin_entry(metadata_writer_t &meta, uint64_t sample_start)
{
    append_text(meta, meta.any_annotation ? ",\n    {\"core:sample_start\": " : "\n    {\"core:sample_start\": ");
    meta.any_annotation = true;
    return append_number(meta, sample_start);
}

// Starts one annotation entry at a pair index, up to its count.
bool begin_annotation(metadata_writer_t &meta, uint64_t sample_start)
{
    begin_entry(meta, sample_start);
    return append_text(meta, ", \"core:sample_count\": ");
}

// Writes the comment member of a run of count pairs, after its count; returns its length.
size_t format_comment_member(metadata_writer_t &meta, bool invalid, uint64_t count, char *out)
{
    size_t len = put_text(out, comment_open);
    len += format_run_comment(invalid, count, meta.sample_rate, out + len);
    out[len++] = '"';
    return len;
}

// Ends an annotation entry after its count and comment: the label, then the
// band edges when known.
bool end_annotation(metadata_writer_t &meta, const char *label)
{
    append_text(meta, ", \"core:label\": \"");
    append_text(meta, label);
    append_text(meta, "\"");
    if (meta.edges != nullptr)
        append(meta, meta.edges, meta.edges_len);
    return append_text(meta, "}");
}

// Writes the entry of a marker run of a single pair, the usual marker: all
// but its start is made once, in metadata_begin, since a long capture has
// hundreds of thousands of them.
bool note_single_marker(metadata_writer_t &meta, uint64_t pair)
{
    if (!meta.any_annotation)
        return begin_entry(meta, pair) && append(meta, meta.marker_tail, meta.marker_tail_len);
    // The usual case straight into the buffer, with one check for room.
    static const char separator[] = ",\n    {\"core:sample_start\": ";
    const size_t room = sizeof separator - 1 + count_width + meta.marker_tail_len;
    if (meta.error != 0 || (meta.used + room > meta_buffer_bytes && !flush_buffer(meta)))
        return false;
    char *at = meta.buffer + meta.used;
    memcpy(at, separator, sizeof separator - 1);
    at = std::to_chars(at + sizeof separator - 1, at + room, pair).ptr;
    memcpy(at, meta.marker_tail, meta.marker_tail_len);
    meta.used = static_cast<size_t>(at + meta.marker_tail_len - meta.buffer);
    return true;
}

// Writes len bytes over a blank field that went into the buffer in one
// piece at file offset offset, so that it lies wholly in the buffer or
// wholly in the file.
bool fill_blank(metadata_writer_t &meta, uint64_t offset, const char *field, size_t len)
{
    if (offset >= meta.flushed) {
        memcpy(meta.buffer + (offset - meta.flushed), field, len);
        return true;
    }
    if (meta.store.write(meta.store.context, field, len, static_cast<int64_t>(offset)) < len) {
        meta.error = errno;
        return false;
    }
    return true;
}

// Writes the entry of a run that starts at pair, with its count and comment left blank.
bool open_run(metadata_writer_t &meta, run_state_t &run, uint64_t pair, const char *label)
{
    char blanks[run_field_width];
    memset(blanks, ' ', sizeof blanks);
    begin_annotation(meta, pair);
    run.open = true;
    run.start = pair;
    run.count_offset = meta.flushed + meta.used;
    append(meta, blanks, sizeof blanks);
    return end_annotation(meta, label);
}

// Fills in the count and the comment of an open run, which ends before pair end.
bool close_run(metadata_writer_t &meta, run_state_t &run, uint64_t end, bool invalid)
{
    run.open = false;
    if (meta.error != 0)
        return false;
    char field[run_field_width];
    const uint64_t count = end - run.start;
    size_t len = static_cast<size_t>(std::to_chars(field, field + count_width, count).ptr - field);
    len += format_comment_member(meta, invalid, count, field + len);
    return fill_blank(meta, run.count_offset, field, len);
}

// Takes one pair into the runs. Entries are written at their run's start,
// so they come out sorted by start, and on a shared start the invalid run's
// entry comes first because it is written first.
void take_pair(metadata_writer_t &meta, uint64_t pair, bool invalid, bool marked)
{
    // A marker run's entry waits one pair: a run of one pair, the usual
    // marker, then gets its count at once and no blanks.
    if (meta.marker_pending) {
        meta.marker_pending = false;
        if (marked)
            open_run(meta, meta.marker, meta.marker.start, "OTM");
        else
            note_single_marker(meta, meta.marker.start);
    }
    if (invalid != meta.invalid.open) {
        if (invalid)
            open_run(meta, meta.invalid, pair, "INVALID");
        else
            close_run(meta, meta.invalid, pair, true);
    }
    if (marked && !meta.marker.open) {
        meta.marker_pending = true;
        meta.marker.start = pair;
    } else if (!marked && meta.marker.open) {
        close_run(meta, meta.marker, pair, false);
    }
}

// Tells whether no run is open and no marker entry waits, so that pairs
// without a flag change nothing.
bool runs_at_rest(metadata_writer_t &meta)
{
    return !meta.marker_pending && !meta.invalid.open && !meta.marker.open;
}

// Takes the 16 pairs of a group from its first pair on, with the bits of
// its marked and its invalid pairs.
void take_group(metadata_writer_t &meta, uint64_t pair, unsigned marked, unsigned invalid)
{
    // Inside a long run every pair keeps the state, and nothing changes.
    constexpr unsigned every = (1u << flag_group_pairs) - 1;
    if (!meta.marker_pending && marked == (meta.marker.open ? every : 0) &&
        invalid == (meta.invalid.open ? every : 0))
        return;
    for (unsigned i = 0; i < flag_group_pairs; ++i) {
        // At rest, the pairs up to the next flag change nothing.
        if (runs_at_rest(meta)) {
            const unsigned ahead = (marked | invalid) >> i;
            if (ahead == 0)
                return;
            i += static_cast<unsigned>(std::countr_zero(ahead));
        }
        take_pair(meta, pair + i, (invalid >> i & 1) != 0, (marked >> i & 1) != 0);
    }
}

} // namespace

// Tells what a run is and how long it lasts, as its annotation's comment.
size_t format_run_comment(bool invalid, uint64_t count, double sample_rate, char *out)
{
    size_t len = put_text(out, invalid ? "invalid samples, " : "on-time marker, ");
    len += format_grouped(count, out + len);
    len += put_text(out + len, count == 1 ? " pair" : " pairs");
    if (sample_rate > 0) {
        len += put_text(out + len, " (");
        len += format_duration(count, sample_rate, out + len);
        out[len++] = ')';
    }
    return len;
}

bool metadata_begin(metadata_writer_t &meta, const text_store_t &store, const recording_info_t &info)
{
    // A clean writer each time, so that one writer can make several recordings.
    metadata_release(meta);
    meta = metadata_writer_t{};
    meta.store = store;
    meta.sample_rate = info.sample_rate;
    meta.captures_at_end = info.captures_at_end;
    meta.has_frequency = info.has_frequency;
    meta.frequency = info.frequency;
    meta.buffer = static_cast<char *>(malloc(meta_buffer_bytes));
    constexpr size_t edges_room = 2 * decimal_chars + 64;
    if (info.sample_rate > 0)
        meta.edges = static_cast<char *>(malloc(edges_room));
    meta.marker_tail = static_cast<char *>(malloc(edges_room + comment_member_bytes + 64));
    if (meta.buffer == nullptr || meta.marker_tail == nullptr ||
        (info.sample_rate > 0 && meta.edges == nullptr)) {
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
    char *tail = meta.marker_tail;
    size_t len = put_text(tail, ", \"core:sample_count\": 1");
    len += format_comment_member(meta, false, 1, tail + len);
    len += put_text(tail + len, ", \"core:label\": \"OTM\"");
    if (meta.edges != nullptr) {
        memcpy(tail + len, meta.edges, meta.edges_len);
        len += meta.edges_len;
    }
    tail[len++] = '}';
    meta.marker_tail_len = len;

    append_text(meta, "{\n  \"global\": {\n    \"core:datatype\": \"ci16_le\",\n"
                "    \"core:version\": \"1.2.0\",\n    \"core:recorder\": \"iqconv " IQCONV_VERSION "\"");
    if (info.sample_rate > 0) {
        append_text(meta, ",\n    \"core:sample_rate\": ");
        append_hertz(meta, info.sample_rate);
    }
    if (info.description != nullptr) {
        append_text(meta, ",\n    \"core:description\": ");
        append_json_string(meta, info.description);
    }
    if (info.clock_at_end) {
        // The measured clock is known only at the end: blank until then.
        char blanks[clock_field_width];
        memset(blanks, ' ', sizeof blanks);
        meta.clock_wanted = true;
        meta.clock_offset = meta.flushed + meta.used;
        append(meta, blanks, sizeof blanks);
    }
    if (info.captures_at_end) {
        append_text(meta, "\n  },\n  \"annotations\": [");
        meta.annotations_offset = meta.flushed + meta.used;
        return meta.error == 0;
    }
    append_text(meta, "\n  },\n  \"captures\": [\n    {\"core:sample_start\": 0");
    if (info.has_frequency) {
        append_text(meta, ", \"core:frequency\": ");
        append_hertz(meta, info.frequency);
    }
    if (info.datetime != nullptr) {
        append_text(meta, ", \"core:datetime\": ");
        append_json_string(meta, info.datetime);
    }
    append_text(meta, "}\n  ],\n  \"annotations\": [");
    meta.annotations_offset = meta.flushed + meta.used;
    return meta.error == 0;
}

bool metadata_add_pages(metadata_writer_t &meta, const flag_group_t *groups, size_t group_count, size_t pages,
                        uint64_t first_page)
{
    // The pairs between the groups have no flag: the first of them ends what
    // is open, as each pair would one by one, and the rest change nothing.
    const uint64_t base = first_page * page_pairs;
    uint64_t next = base;  // the first pair not yet taken
    for (size_t k = 0; k < group_count; ++k) {
        const uint64_t pair = base + uint64_t{groups[k].index} * flag_group_pairs;
        if (pair > next && !runs_at_rest(meta))
            take_pair(meta, next, false, false);
        take_group(meta, pair, groups[k].marked, groups[k].invalid);
        next = pair + flag_group_pairs;
    }
    const uint64_t end = base + pages * page_pairs;
    if (end > next && !runs_at_rest(meta))
        take_pair(meta, next, false, false);
    meta.pairs_seen = end;
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

namespace {

// Reports the first failure of the metadata, if any.
bool metadata_ok(metadata_writer_t &meta)
{
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

// The text that begins every annotation entry, after the comma between
// entries, and nowhere else past the annotations array's '[': a string
// member never holds a raw line break.
constexpr char entry_mark[] = "\n    {\"core:sample_start\": ";

// Reads len bytes of the text from offset on: from the file below the
// buffer, from the buffer above it.
bool read_text(metadata_writer_t &meta, uint64_t offset, char *out, size_t len)
{
    while (len > 0 && offset < meta.flushed) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(len, meta.flushed - offset));
        const int64_t got = meta.store.read(meta.store.context, out, part, offset);
        if (got <= 0) {
            meta.error = got == 0 ? EIO : errno;
            return false;
        }
        offset += static_cast<uint64_t>(got);
        out += got;
        len -= static_cast<size_t>(got);
    }
    if (len > 0)
        memcpy(out, meta.buffer + (offset - meta.flushed), len);
    return true;
}

// Finds the first entry whose text begins at or after pos, before end: its
// offset goes to at (end when there is none), its start to start.
bool find_entry(metadata_writer_t &meta, uint64_t pos, uint64_t end, uint64_t &at, uint64_t &start)
{
    constexpr size_t mark_len = sizeof entry_mark - 1;
    constexpr size_t whole = mark_len + count_width + 1;  // the mark, the start and what ends it
    char chunk[4096];
    at = end;
    start = 0;
    while (pos < end) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, end - pos));
        if (!read_text(meta, pos, chunk, len))
            return false;
        const char *hit = static_cast<const char *>(memmem(chunk, len, entry_mark, mark_len));
        if (hit == nullptr) {
            if (pos + len == end)
                return true;
            // A mark cut by the chunk's end is read whole with the next one.
            pos += len - (mark_len - 1);
            continue;
        }
        const size_t k = static_cast<size_t>(hit - chunk);
        if (k + whole > len && pos + len < end) {
            pos += k;
            continue;
        }
        at = pos + k;
        std::from_chars(hit + mark_len, chunk + len, start);
        return true;
    }
    return true;
}

// Finds where the entry of a late annotation goes: before the first entry
// begun at or after lo whose start is later, or at end when none is. lo
// moves up to where the search for a later start may begin. The first look
// is at the buffer, so that a place among the last entries needs nothing
// read back from the file.
bool locate_late(metadata_writer_t &meta, uint64_t start, uint64_t &lo, uint64_t end, uint64_t &at)
{
    // The smallest position whose next entry starts later (or is none).
    uint64_t hi = end;
    bool first = true;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (first && lo < meta.flushed && meta.flushed < hi)
            mid = meta.flushed;
        first = false;
        uint64_t found = 0, found_start = 0;
        if (!find_entry(meta, mid, end, found, found_start))
            return false;
        if (found == end || found_start > start)
            hi = mid;
        else
            lo = found + 1;
    }
    uint64_t ignored = 0;
    return find_entry(meta, lo, end, at, ignored);
}

// Moves len bytes of the text from offset from up by shift, in the buffer
// or, through the empty buffer, in the file, the last bytes first.
bool move_text(metadata_writer_t &meta, bool in_file, uint64_t from, uint64_t len, uint64_t shift)
{
    if (!in_file) {
        char *source = meta.buffer + (from - meta.flushed);
        memmove(source + shift, source, static_cast<size_t>(len));
        return true;
    }
    while (len > 0) {
        const size_t part = static_cast<size_t>(std::min<uint64_t>(len, meta_buffer_bytes));
        const uint64_t at = from + len - part;
        if (!read_text(meta, at, meta.buffer, part))
            return false;
        if (meta.store.write(meta.store.context, meta.buffer, part, static_cast<int64_t>(at + shift)) < part) {
            meta.error = errno;
            return false;
        }
        len -= part;
    }
    return true;
}

// Writes len bytes of new text at offset at, in the buffer or in the file.
bool put_text_at(metadata_writer_t &meta, bool in_file, uint64_t at, const char *data, size_t len)
{
    if (!in_file) {
        memcpy(meta.buffer + (at - meta.flushed), data, len);
        return true;
    }
    if (meta.store.write(meta.store.context, data, len, static_cast<int64_t>(at)) < len) {
        meta.error = errno;
        return false;
    }
    return true;
}

// Puts the late annotations in their places among the entries written, and
// after them those that start after all of these.
bool merge_late(metadata_writer_t &meta)
{
    const uint64_t end = meta.flushed + meta.used;
    uint64_t lo = meta.annotations_offset;
    size_t inserted = 0;  // the first ones, which go before an entry written
    uint64_t grow = 0;    // the bytes they add
    for (; inserted < meta.late_count; ++inserted) {
        late_annotation_t &late = meta.late[inserted];
        if (!locate_late(meta, late.start, lo, end, late.place))
            return false;
        if (late.place == end)
            break;
        grow += late.text_len;
    }
    if (inserted > 0) {
        // In the buffer when all of the text from the first place on, grown,
        // fits there; in the file otherwise.
        const bool in_file =
            meta.late[0].place < meta.flushed || meta.used + grow > meta_buffer_bytes;
        if (in_file && !flush_buffer(meta))
            return false;
        // From the last place back: the stretch of entries after each place
        // moves up by all that goes before it, then the late entry goes in
        // front of it.
        uint64_t shift = grow, stretch_end = end;
        for (size_t k = inserted; k-- > 0;) {
            const late_annotation_t &late = meta.late[k];
            if (!move_text(meta, in_file, late.place, stretch_end - late.place, shift))
                return false;
            shift -= late.text_len;
            if (!put_text_at(meta, in_file, late.place + shift, meta.late_text + late.text_offset,
                             late.text_len))
                return false;
            stretch_end = late.place;
        }
        if (!in_file) {
            meta.used += static_cast<size_t>(grow);
        } else {
            // The text goes on at the file's new end.
            meta.flushed += grow;
            if (!meta.store.seek(meta.store.context, meta.flushed)) {
                meta.error = errno;
                return false;
            }
        }
    }
    // Each entry is kept as it goes before another; the last ones need the
    // comma before them instead.
    for (size_t k = inserted; k < meta.late_count; ++k) {
        const late_annotation_t &late = meta.late[k];
        if (meta.any_annotation)
            append(meta, ",", 1);
        append(meta, meta.late_text + late.text_offset, late.text_len - 1);
        meta.any_annotation = true;
    }
    return meta.error == 0;
}

// Closes the runs still open, puts the late annotations in place and
// closes the annotations.
void close_annotations(metadata_writer_t &meta, const char *after)
{
    if (meta.marker_pending)
        note_single_marker(meta, meta.marker.start);
    meta.marker_pending = false;
    if (meta.invalid.open)
        close_run(meta, meta.invalid, meta.pairs_seen, true);
    if (meta.marker.open)
        close_run(meta, meta.marker, meta.pairs_seen, false);
    if (meta.late_count > 0 && meta.error == 0)
        merge_late(meta);
    meta.annotations_closed = true;
    append_text(meta, meta.any_annotation ? "\n  ]" : "]");
    append_text(meta, after);
}

// Makes room for more bytes at the end of a store that grows by doubling;
// false when the memory cannot be had.
bool reserve_bytes(void *&data, size_t &capacity, size_t used, size_t more, size_t least)
{
    if (used + more <= capacity)
        return true;
    size_t wanted = std::max(capacity * 2, least);
    while (wanted < used + more)
        wanted *= 2;
    void *grown = realloc(data, wanted);
    if (grown == nullptr)
        return false;
    data = grown;
    capacity = wanted;
    return true;
}

} // namespace

// Keeps a late annotation's entry, in order of start, until the annotations close.
bool metadata_add_late_annotation(metadata_writer_t &meta, uint64_t start, uint64_t count,
                                  const char *label, const char *comment)
{
    if (meta.error != 0)
        return metadata_ok(meta);
    if (meta.annotations_closed) {
        meta.error = EINVAL;
        return metadata_ok(meta);
    }
    static const char count_member[] = ", \"core:sample_count\": ";
    static const char comment_member[] = ", \"core:comment\": ";
    static const char label_member[] = ", \"core:label\": ";
    const size_t room = sizeof entry_mark - 1 + sizeof count_member - 1 + sizeof comment_member - 1 +
                        sizeof label_member - 1 + 2 * count_width + meta.edges_len + sizeof "}," - 1 +
                        (comment != nullptr ? json_string_bytes(comment) : 0) +
                        (label != nullptr ? json_string_bytes(label) : 0);
    void *text = meta.late_text, *late = meta.late;
    const bool kept = reserve_bytes(text, meta.late_text_capacity, meta.late_text_len, room, 4096);
    meta.late_text = static_cast<char *>(text);
    size_t late_bytes = meta.late_capacity * sizeof(late_annotation_t);
    const bool listed = kept && reserve_bytes(late, late_bytes, meta.late_count * sizeof(late_annotation_t),
                                              sizeof(late_annotation_t), 16 * sizeof(late_annotation_t));
    meta.late = static_cast<late_annotation_t *>(late);
    meta.late_capacity = late_bytes / sizeof(late_annotation_t);
    if (!listed) {
        meta.error = ENOMEM;
        return metadata_ok(meta);
    }

    char *out = meta.late_text + meta.late_text_len;
    size_t len = put_text(out, entry_mark);
    len += static_cast<size_t>(std::to_chars(out + len, out + len + count_width, start).ptr - (out + len));
    len += put_text(out + len, count_member);
    len += static_cast<size_t>(std::to_chars(out + len, out + len + count_width, count).ptr - (out + len));
    if (comment != nullptr) {
        len += put_text(out + len, comment_member);
        len += put_json_string(comment, out + len);
    }
    if (label != nullptr) {
        len += put_text(out + len, label_member);
        len += put_json_string(label, out + len);
    }
    if (meta.edges != nullptr) {
        memcpy(out + len, meta.edges, meta.edges_len);
        len += meta.edges_len;
    }
    len += put_text(out + len, "},");

    // After every one of the same start or earlier, so that equal starts keep their order.
    size_t at = meta.late_count;
    while (at > 0 && meta.late[at - 1].start > start)
        --at;
    memmove(meta.late + at + 1, meta.late + at, (meta.late_count - at) * sizeof(late_annotation_t));
    meta.late[at] = late_annotation_t{start, meta.late_text_len, len, 0};
    ++meta.late_count;
    meta.late_text_len += len;
    return true;
}

bool metadata_begin_captures(metadata_writer_t &meta)
{
    close_annotations(meta, ",\n  \"captures\": [");
    meta.captures_begun = true;
    return metadata_ok(meta);
}

bool metadata_add_capture(metadata_writer_t &meta, uint64_t sample_start, const char *datetime)
{
    append_text(meta, meta.capture_count++ == 0 ? "\n    {\"core:sample_start\": " : ",\n    {\"core:sample_start\": ");
    append_number(meta, sample_start);
    if (meta.has_frequency) {
        append_text(meta, ", \"core:frequency\": ");
        append_hertz(meta, meta.frequency);
    }
    if (datetime != nullptr) {
        append_text(meta, ", \"core:datetime\": ");
        append_json_string(meta, datetime);
    }
    append_text(meta, "}");
    return metadata_ok(meta);
}

namespace {

// Writes a measured figure: plain decimals while they are short, else with
// an exponent, so that the field's width holds any finite value.
size_t format_figure(double value, char *out)
{
    char fixed[decimal_chars];
    const size_t len = static_cast<size_t>(
        std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed).ptr - fixed);
    if (len <= figure_chars) {
        memcpy(out, fixed, len);
        return len;
    }
    return static_cast<size_t>(std::to_chars(out, out + figure_chars, value).ptr - out);
}

} // namespace

bool metadata_set_clock(metadata_writer_t &meta, double rate, bool has_ppm, double ppm)
{
    if (!meta.clock_wanted || meta.error != 0)
        return metadata_ok(meta);
    char field[clock_field_width];
    size_t len = put_text(field, clock_extension);
    len += put_text(field + len, ",\n    \"iqconv:measured_sample_rate\": ");
    len += format_figure(rate, field + len);
    if (has_ppm) {
        len += put_text(field + len, ",\n    \"iqconv:clock_ppm\": ");
        len += format_figure(ppm, field + len);
    }
    fill_blank(meta, meta.clock_offset, field, len);
    return metadata_ok(meta);
}

bool metadata_finish(metadata_writer_t &meta)
{
    if (meta.captures_at_end && !meta.captures_begun)
        metadata_begin_captures(meta);
    if (meta.captures_begun)
        append_text(meta, meta.capture_count == 0 ? "]\n}\n" : "\n  ]\n}\n");
    else
        close_annotations(meta, "\n}\n");
    if (meta.error == 0)
        flush_buffer(meta);
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

void metadata_release(metadata_writer_t &meta)
{
    free(meta.buffer);
    free(meta.edges);
    free(meta.marker_tail);
    free(meta.late_text);
    free(meta.late);
    meta.buffer = meta.edges = meta.marker_tail = meta.late_text = nullptr;
    meta.late = nullptr;
    meta.late_count = meta.late_capacity = 0;
    meta.late_text_len = meta.late_text_capacity = 0;
}
