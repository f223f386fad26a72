// The monitor's text: the Prometheus text exposition, written directly
// (each family's HELP and TYPE, then its samples, counters ending in
// _total, base units), and the JSON of the page's updates. Both are
// written from one figures record into bounded buffers, so serving them
// allocates nothing.

#include "monitor/monitor_parts.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The labels of the marker edges' family, in the order they are written.
const char *const edge_kinds[] = {"numbered", "spurious", "outlier"};

// Returns the count of one kind of marker edge.
uint64_t edges_of_kind(const monitor_figures_t &f, size_t kind)
{
    // The order here has to match edge_kinds, since write_metrics and write_figures_json use one
    // index for both the label and the count.
    return kind == 0 ? f.numbered : kind == 1 ? f.spurious : f.outliers;
}

// Writes a family's HELP and TYPE lines.
void family(text_out_t &out, const char *name, const char *type, const char *help)
{
    text_printf(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Writes a family of one whole-number sample.
void count_family(text_out_t &out, const char *name, const char *type, const char *help, uint64_t value)
{
    family(out, name, type, help);
    text_printf(out, "%s %" PRIu64 "\n", name, value);
}

// Writes a family of one real sample, in the digits that read back to the same double.
void real_family(text_out_t &out, const char *name, const char *help, double value)
{
    family(out, name, "gauge", help);
    text_printf(out, "%s %.17g\n", name, value);
}

// Tells how many bytes the UTF-8 sequence at text takes, 0 when it is not one.
size_t utf8_sequence(const unsigned char *text)
{
    const unsigned char c = text[0];
    // The lead byte's high bits give the length: 0xE2 masked with 0xF0 is 0xE0, so 3. A
    // continuation byte such as 0x80 fits no pattern and gives 0.
    size_t count = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, and a lead above 0xF4 would pass
    // U+10FFFF.
    if (count == 0 || (count == 2 && c < 0xC2) || (count == 4 && c > 0xF4))
        return 0;
    // The string's terminator is not a continuation byte either, so a sequence cut short at the
    // end returns here before anything past the terminator is read.
    for (size_t k = 1; k < count; ++k)
        if ((text[k] & 0xC0) != 0x80)
            return 0;
    // Overlong three- and four-byte forms, surrogates, and past U+10FFFF.
    if ((count == 3 && c == 0xE0 && text[1] < 0xA0) || (count == 3 && c == 0xED && text[1] >= 0xA0) ||
        (count == 4 && c == 0xF0 && text[1] < 0x90) || (count == 4 && c == 0xF4 && text[1] >= 0x90))
        return 0;
    return count;
}

} // namespace

// Appends a formatted piece whole or not at all. A piece that does not fit sets overflow, which
// turns the later calls into no-ops, so the writers below can make a long run of calls unchecked
// and leave one look at overflow for the end.
void text_printf(text_out_t &out, const char *format, ...)
{
    if (out.overflow || out.size == 0)
        return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out.data + out.length, out.size - out.length, format, args);
    va_end(args);
    // A result equal to the room left is already too long, because the terminator needs a byte:
    // with 10 bytes left, 9 characters fit and 10 do not.
    if (n < 0 || static_cast<size_t>(n) >= out.size - out.length) {
        out.overflow = true;
        // vsnprintf may have left the start of the piece behind; ending the text at the old length
        // cuts it back to the last whole piece.
        out.data[out.length] = '\0';
        return;
    }
    // The length leaves out the terminator, which the next piece overwrites, and stays below size,
    // so the subtraction above cannot wrap.
    out.length += static_cast<size_t>(n);
}

// Writes only the inside of a JSON string; the caller puts the quotes around it. The text must end
// in a zero byte, but need not be valid UTF-8.
void text_json_string(text_out_t &out, const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != '\0' && !out.overflow) {
        const size_t sequence = utf8_sequence(p);
        if (sequence == 0) {
            // Only one byte is skipped, so that decoding picks up again at the next good
            // character: the bytes E2 41 become the replacement escape and then A.
            text_printf(out, "\\ufffd");
            ++p;
        } else if (*p == '"' || *p == '\\') {
            text_printf(out, "\\%c", *p);
            ++p;
        } else if (*p < 0x20 || *p == 0x7F) {
            text_printf(out, "\\u%04x", *p);
            ++p;
        } else {
            // The precision counts bytes, so the sequence is copied as it is, and a full buffer
            // cannot split a character because text_printf takes it whole or not at all.
            text_printf(out, "%.*s", static_cast<int>(sequence), reinterpret_cast<const char *>(p));
            p += sequence;
        }
    }
}

// Turns each three bytes into four digits, written straight into the buffer after one check of the
// room, so an overflow leaves the text as it was. The single byte 0x4D gives "TQ==".
void text_base64(text_out_t &out, const uint8_t *bytes, size_t count)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The group count is rounded up: 4 bytes make 2 groups, 8 digits. Equality is refused too, to
    // keep a byte for the terminator.
    if (out.overflow || out.length + (count + 2) / 3 * 4 >= out.size) {
        out.overflow = true;
        return;
    }
    char *to = out.data + out.length;
    for (size_t k = 0; k < count; k += 3) {
        // Bytes missing from the last group count as zero bits here, and the digits that would
        // hold nothing else become '=' below.
        const uint32_t b0 = bytes[k], b1 = k + 1 < count ? bytes[k + 1] : 0, b2 = k + 2 < count ? bytes[k + 2] : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        *to++ = digits[v >> 18 & 63];
        *to++ = digits[v >> 12 & 63];
        *to++ = k + 1 < count ? digits[v >> 6 & 63] : '=';
        *to++ = k + 2 < count ? digits[v & 63] : '=';
    }
    *to = '\0';
    out.length = static_cast<size_t>(to - out.data);
}

const char *pps_state_word(pps_state_t state)
{
    switch (state) {
    case pps_none: return "none";
    case pps_searching: return "searching";
    case pps_locked: return "locked";
    case pps_lost: return "lost";
    }
    // Reached only by a value that none of the cases names.
    return "none";
}

// Families whose value is not known yet are left out altogether rather than written as 0, which
// would read as a measurement.
void write_metrics(text_out_t &out, const monitor_figures_t &f)
{
    real_family(out, "iqconv_start_time_seconds", "Start of the run, in seconds since 1970 (UTC).", f.start_time);
    count_family(out, "iqconv_input_pages_total", "counter", "Complete pages read from the input.", f.pages_read);
    count_family(out, "iqconv_input_bytes_total", "counter", "Bytes of the complete pages read from the input.",
                 f.pages_read * page_bytes);
    count_family(out, "iqconv_output_pages_total", "counter", "Pages written to the output.", f.pages_written);
    count_family(out, "iqconv_output_bytes_total", "counter", "Bytes of samples written to the output.",
                 f.bytes_written);
    count_family(out, "iqconv_marker_samples_total", "counter",
                 "Samples with an on-time marker, in the pages written.", f.marked);
    count_family(out, "iqconv_invalid_samples_total", "counter", "Invalid samples, in the pages written.",
                 f.invalid);
    // The header is written once for three labelled samples; count_family would write one
    // unlabelled sample instead.
    family(out, "iqconv_marker_edges_total", "counter",
           "Marker edges decided, by kind: numbered (with a second, after missing pulses too), spurious "
           "(without one), outlier (numbered, left out of the fit of a run timed whole, known at its end).");
    for (size_t k = 0; k < 3; ++k)
        text_printf(out, "iqconv_marker_edges_total{kind=\"%s\"} %" PRIu64 "\n", edge_kinds[k], edges_of_kind(f, k));
    count_family(out, "iqconv_missing_pulses_total", "counter", "Pulses missing before numbered marker edges.",
                 f.missing);
    count_family(out, "iqconv_lost_pages_total", "counter",
                 "Whole pages the numbered marker edges found lost from the stream.", f.lost_pages);
    count_family(out, "iqconv_pps_locked", "gauge",
                 "1 while the PPS is locked: its last numbered edge at most 1.5 pulse periods back.",
                 f.pps.state == pps_locked ? 1 : 0);
    // In the other states there is no sample of the time since an edge.
    if (f.pps.state == pps_locked || f.pps.state == pps_lost)
        real_family(out, "iqconv_seconds_since_numbered_edge",
                    "Seconds of the stream since the last numbered marker edge, in pulse periods.",
                    f.pps.since_seconds);
    if (f.rate_measured)
        real_family(out, "iqconv_measured_sample_rate_hertz",
                    "Pairs a second, measured from the numbered marker edges so far.", f.measured_rate);
    // The figure is kept in parts per million, so 2.5 is written as 2.5e-6.
    if (f.offset_known)
        real_family(out, "iqconv_sample_rate_offset_ratio",
                    "Offset of the measured rate from --sample-rate, as a ratio: 1e-6 is 1 ppm.",
                    f.offset_ppm * 1e-6);
    if (f.segmented) {
        count_family(out, "iqconv_recording_index", "gauge", "Index of the recording being written, from 0.",
                     f.recording_index);
        count_family(out, "iqconv_recording_bytes", "gauge", "Bytes in the data file of the recording being written.",
                     f.recording_bytes);
    }
    count_family(out, "iqconv_run_ended", "gauge", "1 once the conversion is over and these are its totals.",
                 f.ended ? 1 : 0);
    count_family(out, "iqconv_monitor_clients", "gauge", "Connections open to the monitor.", f.clients);
    count_family(out, "iqconv_monitor_dropped_clients_total", "counter",
                 "Clients of the monitor dropped for falling behind or not reading.", f.clients_dropped);
}

// Writes one complete object, braces included. Its keys repeat the sample names of write_metrics,
// labels and all, so a name changed in one has to change in the other; the state's word and the
// lost seconds appear only here.
void write_figures_json(text_out_t &out, const monitor_figures_t &f)
{
    text_printf(out, "{\"iqconv_start_time_seconds\":%.17g", f.start_time);
    text_printf(out, ",\"iqconv_input_pages_total\":%" PRIu64 ",\"iqconv_input_bytes_total\":%" PRIu64,
                f.pages_read, f.pages_read * page_bytes);
    text_printf(out, ",\"iqconv_output_pages_total\":%" PRIu64 ",\"iqconv_output_bytes_total\":%" PRIu64,
                f.pages_written, f.bytes_written);
    text_printf(out, ",\"iqconv_marker_samples_total\":%" PRIu64 ",\"iqconv_invalid_samples_total\":%" PRIu64,
                f.marked, f.invalid);
    // The label's quotes are escaped inside the key, so a parser gets back
    // iqconv_marker_edges_total{kind="numbered"}.
    for (size_t k = 0; k < 3; ++k)
        text_printf(out, ",\"iqconv_marker_edges_total{kind=\\\"%s\\\"}\":%" PRIu64, edge_kinds[k],
                    edges_of_kind(f, k));
    text_printf(out, ",\"iqconv_missing_pulses_total\":%" PRIu64 ",\"iqconv_lost_pages_total\":%" PRIu64,
                f.missing, f.lost_pages);
    text_printf(out, ",\"iqconv_pps_locked\":%d,\"pps_state\":\"%s\",\"pps_lost_seconds\":%" PRIu64,
                f.pps.state == pps_locked ? 1 : 0, pps_state_word(f.pps.state), f.pps.lost_seconds);
    // A key is absent under the same conditions as its family in write_metrics, so a reader must
    // allow for missing ones.
    if (f.pps.state == pps_locked || f.pps.state == pps_lost)
        text_printf(out, ",\"iqconv_seconds_since_numbered_edge\":%.17g", f.pps.since_seconds);
    if (f.rate_measured)
        text_printf(out, ",\"iqconv_measured_sample_rate_hertz\":%.17g", f.measured_rate);
    if (f.offset_known)
        text_printf(out, ",\"iqconv_sample_rate_offset_ratio\":%.17g", f.offset_ppm * 1e-6);
    if (f.segmented)
        text_printf(out, ",\"iqconv_recording_index\":%" PRIu64 ",\"iqconv_recording_bytes\":%" PRIu64,
                    f.recording_index, f.recording_bytes);
    text_printf(out, ",\"iqconv_run_ended\":%d,\"iqconv_monitor_clients\":%" PRIu64
                     ",\"iqconv_monitor_dropped_clients_total\":%" PRIu64 "}",
                f.ended ? 1 : 0, f.clients, f.clients_dropped);
}

// Writes members without the braces around them, which the caller supplies. Both lists are rings:
// the count runs on past the ring's size, and entry n sits in slot n modulo that size.
void write_lists_json(text_out_t &out, const monitor_lists_t &lists)
{
    // Indexed by the mark's kind, so the letters must keep the order of its values.
    static const char kinds[] = {'n', 'g', 's'};
    text_printf(out, "\"marks\":[");
    // Starts at the oldest mark still held: with room for 100 and 250 counted, n runs from 150 to
    // 249, beginning at slot 50. The comparison keeps the unsigned subtraction from wrapping while
    // the ring is not yet full.
    const uint64_t first_mark = lists.mark_count > monitor_marks ? lists.mark_count - monitor_marks : 0;
    for (uint64_t n = first_mark; n < lists.mark_count; ++n) {
        const pps_mark_t &mark = lists.marks[n % monitor_marks];
        text_printf(out, "%s[%" PRId64 ",\"%c\",%" PRIu64 "]", n == first_mark ? "" : ",", mark.second,
                    kinds[mark.kind], mark.count);
    }
    text_printf(out, "],\"recordings\":[");
    const uint64_t first = lists.recording_count > monitor_recordings ? lists.recording_count - monitor_recordings : 0;
    for (uint64_t n = first; n < lists.recording_count; ++n) {
        text_printf(out, "%s\"", n == first ? "" : ",");
        // Names go through the escaper because they may hold quotes, backslashes or bytes that are
        // not UTF-8.
        text_json_string(out, lists.recordings[n % monitor_recordings]);
        text_printf(out, "\"");
    }
    // This is the full count, including recordings already overwritten in the ring, so it can
    // exceed the length of the list.
    text_printf(out, "],\"recording_count\":%" PRIu64, lists.recording_count);
}
