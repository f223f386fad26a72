#include "output/segmenter.h"

#include "format/float_samples.h"
#include "format/text_line.h"
#include "format/wav_header.h"
#include "output/segment_names.h"
#include "output/side_file.h"
#include "output/stop_signals.h"
#include "system/full_write.h"
#include "timing/run_timing.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t move_buffer_bytes = size_t{1} << 20;
// Every edge of a closed recording goes at its cut, so that what the run's
// timing report describes at the end is the last recording, whatever the
// marker line; the rest move down once a cut.
constexpr size_t forget_least_edges = 1;
// How long past a recording's nominal end a cut waits for the numbered edge
// of its second before it falls at the nominal end: more than the timeline
// takes to decide an edge, less than a pulse period more.
constexpr double nominal_grace_seconds = 1.5;

// Reports a failure in perror form; returns false for the caller to pass on.
bool fail(const char *what)
{
    perror(what);
    return false;
}

// The place of a recording among the two.
size_t slot_of(const segmenter_t &seg, const recording_t *rec)
{
    return rec == &seg.spare ? 1 : 0;
}

// The recording in the other place.
recording_t &other_recording(segmenter_t &seg)
{
    return seg.current == &seg.spare ? seg.outputs->recording : seg.spare;
}

// The UTC seconds since 1970 of the stream's pair, at the nominal rate from the base.
double nominal_utc(const segmenter_t &seg, double pair)
{
    return seg.base_utc + pair / seg.rate;
}

// Names a recording in a place: its index, the UTC second its first sample
// rounds to, and a suffix that tells it from the last one closed; when it
// opens at first_page, also where its data grows and its own --datetime.
// False, with the reason printed, when a name does not fit.
bool name_slot(segmenter_t &seg, size_t slot, uint64_t index, double utc, unsigned suffix, bool opening,
               uint64_t first_page)
{
    const settings_t &s = *seg.settings;
    segment_names_t &names = seg.slot_names[slot];
    const int64_t second = static_cast<int64_t>(std::llround(utc));
    if (!expand_name_pattern(s.output_name, index, second, suffix, names.data, sizeof names.data) ||
        (s.markers_name != nullptr &&
         !expand_name_pattern(s.markers_name, index, second, suffix, names.markers, sizeof names.markers)) ||
        (s.preview_name != nullptr &&
         !expand_name_pattern(s.preview_name, index, second, suffix, names.preview, sizeof names.preview)) ||
        (opening && strlen(names.data) + sizeof ".incomplete" > sizeof names.aside)) {
        errno = ENAMETOOLONG;
        return fail(s.output_name);
    }
    if (!opening)
        return true;
    const size_t len = strlen(names.data);
    memcpy(names.aside, names.data, len);
    memcpy(names.aside + len, ".incomplete", sizeof ".incomplete");
    settings_t &slot_settings = seg.slot_settings[slot];
    slot_settings = s;
    slot_settings.output_name = names.data;
    slot_settings.markers_name = s.markers_name != nullptr ? names.markers : nullptr;
    slot_settings.preview_name = s.preview_name != nullptr ? names.preview : nullptr;
    if (s.datetime != nullptr) {
        // Each recording's own first sample, from --datetime on at the nominal rate.
        utc_time_t base{};
        parse_utc_time(s.datetime, &base);
        const double after = static_cast<double>(first_page * page_pairs) / seg.rate;
        slot_settings.datetime = format_utc_minus(base, -after, names.datetime) ? names.datetime : s.datetime;
    }
    return true;
}

// Reads len bytes of a file at offset, again after a signal or a short
// read; false, with errno set (EIO at the file's end), when it cannot.
bool read_at(int fd, char *into, size_t len, uint64_t offset)
{
    for (size_t have = 0; have < len;) {
        const ssize_t got = pread(fd, into + have, len - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;
            return false;
        }
        have += static_cast<size_t>(got);
    }
    return true;
}

// Turns a page of the recording's output, as written, back into the decoded samples.
void page_samples(const segmenter_t &seg, const char *bytes, sample_t *samples)
{
    switch (seg.settings->output_kind) {
    case output_text:
        // "%+5d,%+5d,..." a pair to a line.
        for (size_t k = 0; k < page_words; ++k)
            samples[k] = static_cast<sample_t>(atoi(bytes + (k / 2) * line_bytes + (k % 2) * 6));
        break;
    case output_cf32:
        for (size_t k = 0; k < page_words; ++k) {
            float f;
            memcpy(&f, bytes + k * sizeof f, sizeof f);
            samples[k] = static_cast<sample_t>(std::lrint(f * 2048.0f));
        }
        break;
    default:
        memcpy(samples, bytes, page_words * sizeof(sample_t));
        if (seg.settings->full_scale)
            for (size_t k = 0; k < page_words; ++k)
                samples[k] = static_cast<sample_t>(samples[k] / 16);
        break;
    }
}

// Hands the pages from the last ones given up to end to the picture, read
// back from the recording's data as many at a time as the buffer holds,
// each with the mark its groups' flags give (n of the held groups lie in
// these pages). False, with errno set, when the data cannot be read or the
// picture take them.
bool feed_picture(segmenter_t &seg, uint64_t end, size_t n)
{
    const int fd = recording_data_descriptor(*seg.current);
    const uint64_t most = move_buffer_bytes / seg.record_bytes;
    size_t g = 0;
    for (uint64_t page = seg.released; page < end;) {
        const uint64_t pages = std::min(most, end - page);
        if (!read_at(fd, seg.move_buffer, static_cast<size_t>(pages * seg.record_bytes),
                     seg.header_bytes + (page - seg.first_page) * seg.record_bytes))
            return false;
        for (uint64_t k = 0; k < pages; ++k, ++page) {
            uint8_t mark = 0;
            for (; g < n && seg.held[g].page == page; ++g)
                mark |= static_cast<uint8_t>((seg.held[g].group.marked != 0 ? 1 : 0) |
                                             (seg.held[g].group.invalid != 0 ? 2 : 0));
            page_samples(seg, seg.move_buffer + k * seg.record_bytes, seg.picture_page);
            if (!seg.feed_page(seg.picture_context, seg.picture_page, mark))
                return false;
        }
    }
    return true;
}

// Gives the flags of the pages from the last ones given up to end to the
// current recording, its pages counted from its own first one; every page
// goes, flagged or not, so that the runs it ends end there.
const char *release_flags(segmenter_t &seg, uint64_t end)
{
    if (end <= seg.released)
        return nullptr;
    size_t n = 0;
    while (n < seg.held_count && seg.held[n].page < end) {
        flag_group_t g = seg.held[n].group;
        g.index += static_cast<uint32_t>((seg.held[n].page - seg.released) * (page_pairs / flag_group_pairs));
        seg.scratch[n++] = g;
    }
    const char *failed = recording_take_flags(*seg.current, seg.scratch, n, static_cast<size_t>(end - seg.released),
                                              seg.released - seg.first_page);
    if (failed == nullptr && seg.feed_page != nullptr && !feed_picture(seg, end, n))
        failed = seg.settings->preview_name;
    // No group may have been held yet, and then there is no area to move in.
    if (seg.held_count > n)
        memmove(seg.held, seg.held + n, (seg.held_count - n) * sizeof(held_group_t));
    seg.held_count -= n;
    seg.released = end;
    return failed;
}

// Makes the timing of the current recording, pairs first_pair to end_pair
// of the stream: its edges, counted from its first pair, with their
// seconds, measured on their own. The arrays are the caller's to free.
bool time_recording(segmenter_t &seg, uint64_t end_pair, marker_edge_t *&edges, edge_timing_t *&timing,
                    run_timing_t &out)
{
    const edge_timeline_t &line = stream_decoder_timeline(*seg.decoder);
    const uint64_t first_pair = seg.first_page * page_pairs;
    size_t begin = 0, end = 0;
    while (begin < line.count && line.edges[begin].pair < first_pair)
        ++begin;
    end = begin;
    while (end < line.count && line.edges[end].pair < end_pair)
        ++end;
    const size_t count = end - begin;
    edges = static_cast<marker_edge_t *>(malloc(std::max<size_t>(count, 1) * sizeof(marker_edge_t)));
    timing = static_cast<edge_timing_t *>(malloc(std::max<size_t>(count, 1) * sizeof(edge_timing_t)));
    if (edges == nullptr || timing == nullptr)
        return false;
    for (size_t k = 0; k < count; ++k) {
        edges[k] = line.edges[begin + k];
        // A run still open at the cut is this recording's up to its end:
        // how far past it the stream was read when the cut was made is no
        // part of the recording.
        edges[k].run_pairs = std::min(edges[k].run_pairs, end_pair - edges[k].pair);
        edges[k].pair -= first_pair;
        timing[k] = line.timing[begin + k];
        timing[k].outlier = false;
    }
    return time_edges(seg.rate, seg.settings->pps_time, edges, timing, count, out);
}

// The UTC seconds of the current recording's first sample: from the PPS
// timing when it places it, else at the nominal rate from the base.
double first_sample_utc(const segmenter_t &seg, const run_timing_t &timing)
{
    if (timing.start_placed)
        return static_cast<double>(timing.pps.seconds) + timing.pps.nanoseconds * 1e-9 - timing.start_before_pps;
    return nominal_utc(seg, static_cast<double>(seg.first_page * page_pairs));
}

// Writes the SHA-512 of a file's bytes in hexadecimal into hash; false when it cannot be read.
bool hash_file(const char *path, char *hash)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    sha512_ctx ctx;
    sha512_init(&ctx);
    char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            sha512_update(&ctx, static_cast<size_t>(got), reinterpret_cast<const uint8_t *>(chunk));
    close(fd);
    if (got < 0)
        return false;
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_digest(&ctx, sizeof digest, digest);
    for (size_t k = 0; k < sizeof digest; ++k)
        snprintf(hash + 2 * k, 3, "%02x", digest[k]);
    return true;
}

// Lists a closed SigMF recording and writes the collection of all of them
// anew, put in place whole; false, with the reason printed, when it cannot.
bool add_to_collection(segmenter_t &seg, const recording_t &rec)
{
    if (seg.collection[0] == '\0')
        return true;
    if (seg.stream_count == seg.stream_room) {
        const size_t room = std::max<size_t>(16, 2 * seg.stream_room);
        void *grown = realloc(seg.streams, room * sizeof(collection_entry_t));
        if (grown == nullptr)
            return fail(seg.collection);
        seg.streams = static_cast<collection_entry_t *>(grown);
        seg.stream_room = room;
    }
    collection_entry_t &entry = seg.streams[seg.stream_count];
    const char *slash = strrchr(rec.settings.output_name, '/');
    const char *base = slash == nullptr ? rec.settings.output_name : slash + 1;
    const char *dot = strrchr(base, '.');
    const size_t len = std::min(sizeof entry.name - 1, dot == nullptr ? strlen(base) : static_cast<size_t>(dot - base));
    memcpy(entry.name, base, len);
    entry.name[len] = '\0';
    if (!hash_file(recording_metadata_name(rec), entry.hash))
        return fail(recording_metadata_name(rec));
    ++seg.stream_count;
    side_file_t file;
    if (!side_file_open(file, seg.collection, "collection"))
        return fail(seg.collection);
    static const char head[] = "{\n  \"collection\": {\n    \"core:version\": \"1.2.0\",\n    \"core:streams\": [";
    static const char tail[] = "\n    ]\n  }\n}\n";
    bool written = write_fully(file.fd, head, sizeof head - 1, -1) == sizeof head - 1;
    char line[512];
    for (size_t k = 0; written && k < seg.stream_count; ++k) {
        const int n = snprintf(line, sizeof line, "%s\n      {\"name\": \"%s\", \"hash\": \"%s\"}", k == 0 ? "" : ",",
                               seg.streams[k].name, seg.streams[k].hash);
        written = write_fully(file.fd, line, static_cast<size_t>(n), -1) == static_cast<size_t>(n);
    }
    written = written && write_fully(file.fd, tail, sizeof tail - 1, -1) == sizeof tail - 1;
    if (!written) {
        side_file_abandon(file);
        return fail(seg.collection);
    }
    return side_file_commit(file) || fail(seg.collection);
}

// Finishes the current recording, whose data ends at end_page of the
// stream, holding data_bytes: its timing, its files, its final names, its
// place in the collection and its line at -v. False, with the reason
// printed, when one of them fails.
bool close_recording(segmenter_t &seg, uint64_t end_page, uint64_t data_bytes, bool complete)
{
    recording_t &rec = *seg.current;
    const char *failed = release_flags(seg, end_page);
    if (failed != nullptr) {
        perror(failed);
        complete = false;
    }
    marker_edge_t *edges = nullptr;
    edge_timing_t *timing = nullptr;
    run_timing_t timed{};
    const bool made = time_recording(seg, end_page * page_pairs, edges, timing, timed);
    bool ok = recording_finish_data(rec, data_bytes);
    if (!made)
        perror("cannot time the marker edges");
    // Each recording's first sample names it; a name the last one closed
    // already has gets a suffix.
    const size_t slot = slot_of(seg, &rec);
    const double utc = first_sample_utc(seg, timed);
    unsigned suffix = 0;
    ok = name_slot(seg, slot, seg.index, utc, suffix, false, 0) && ok;
    while (seg.last_name[0] != '\0' && strcmp(seg.slot_names[slot].data, seg.last_name) == 0 && suffix < 1000)
        ok = name_slot(seg, slot, seg.index, utc, ++suffix, false, 0) && ok;
    ok = recording_rename(rec, seg.slot_names[slot].data,
                          seg.settings->markers_name != nullptr ? seg.slot_names[slot].markers : nullptr,
                          seg.settings->preview_name != nullptr ? seg.slot_names[slot].preview : nullptr) && ok;
    // The picture of complete data only, as of a whole run.
    picture_end_t picture = picture_end_none;
    if (seg.draw_picture != nullptr && complete && ok && recording_picture_descriptor(rec) >= 0) {
        picture = seg.draw_picture(seg.picture_context, recording_picture_descriptor(rec), made ? &timed : nullptr);
        ok = picture != picture_end_none && ok;
    }
    ok = recording_finish(rec, complete && ok, made ? &timed : nullptr) && ok;
    ok = recording_commit(rec, picture) && ok;
    if (seg.restart_picture != nullptr && !seg.restart_picture(seg.picture_context))
        ok = fail("cannot allocate buffers") && ok;
    const bool closed = ok && rec.complete;
    if (closed) {
        memcpy(seg.last_name, seg.slot_names[slot].data, sizeof seg.last_name);
        if (seg.settings->verbose >= 1) {
            char when[utc_text_bytes];
            utc_time_t epoch{};
            const bool placed = made && timed.start_placed ? format_start_utc(timed, when)
                                                           : format_utc_minus(epoch, -utc, when);
            if (!placed)
                snprintf(when, sizeof when, "an unknown time");
            fprintf(stderr, "iqconv: recorded %s: %" PRIu64 " pairs from %s\n", seg.slot_names[slot].data,
                    (end_page - seg.first_page) * page_pairs, when);
        }
        ok = add_to_collection(seg, rec) && ok;
    }
    release_run_timing(timed);
    free(edges);
    free(timing);
    recording_release(rec);
    // The commit let the handler go; the next recording is still open.
    set_stop_cleanup(&seg.cleanup);
    return ok;
}

// Lets the timeline drop the edges before pair, which a closed recording
// has timed, so that a recording of any length keeps only the edges of the
// open one, whatever the marker line.
void forget_edges_before(segmenter_t &seg, uint64_t pair)
{
    edge_timeline_t &line = stream_decoder_timeline(*seg.decoder);
    size_t k = 0;
    while (k < line.count && line.edges[k].pair < pair)
        ++k;
    timeline_forget_before(line, line.forgotten + k, forget_least_edges);
}

// Moves the data of pages from page on, already written to the current
// recording, to the start of the next one's samples, and cuts them off the
// current one; false, with errno set, when the files refuse it.
bool move_tail(segmenter_t &seg, recording_t &next, uint64_t page)
{
    const int from = recording_data_descriptor(*seg.current);
    const int to = recording_data_descriptor(next);
    const uint64_t start = seg.header_bytes + (page - seg.first_page) * seg.record_bytes;
    const uint64_t end = seg.header_bytes + (seg.pages - seg.first_page) * seg.record_bytes;
    for (uint64_t at = start; at < end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(move_buffer_bytes, end - at));
        if (!read_at(from, seg.move_buffer, want, at) || write_fully(to, seg.move_buffer, want, -1) < want)
            return false;
        at += want;
    }
    return ftruncate(from, static_cast<off_t>(start)) == 0;
}

// Cuts the stream before page, at the second whose UTC time is utc: opens
// the next recording, moves the pages already written past the cut into
// it and closes the current one. False, with the reason printed, when it
// cannot.
bool cut_at(segmenter_t &seg, uint64_t page, double utc)
{
    recording_t &next = other_recording(seg);
    const size_t slot = slot_of(seg, &next);
    if (!name_slot(seg, slot, seg.index + 1, utc, 0, true, page) ||
        !open_next_recording(*seg.outputs, next, seg.slot_settings[slot], seg.slot_names[slot].aside))
        return false;
    set_stop_cleanup(&seg.cleanup);
    if (!recording_write_header(next))
        return false;
    if (!move_tail(seg, next, page))
        return fail(seg.slot_names[slot_of(seg, seg.current)].data);
    const uint64_t bytes = (page - seg.first_page) * seg.record_bytes;
    const bool closed = close_recording(seg, page, bytes, true);
    forget_edges_before(seg, page * page_pairs);
    seg.bytes_before += bytes;
    seg.current = &next;
    seg.first_page = seg.released = page;
    ++seg.index;
    if (seg.recording_opened != nullptr)
        seg.recording_opened(seg.recording_context, seg.slot_names[slot].data);
    return closed;
}

// Looks at the edges decided since the last look and cuts where one is the
// numbered edge of a second that is a multiple of the duration, or where a
// recording has run its nominal length and the grace after it with no such
// edge; then gives the flags of the pages no cut can fall before any more
// to the current recording. False, with the reason printed, when a cut failed.
bool make_cuts(segmenter_t &seg, bool ended)
{
    const edge_timeline_t &line = stream_decoder_timeline(*seg.decoder);
    const edge_timing_t *t = nullptr;
    for (const marker_edge_t *edge; (edge = timeline_decided_edge(line, seg.next_edge, &t)) != nullptr;) {
        ++seg.next_edge;
        if (!is_numbered(*t))
            continue;
        seg.numbered_any = true;
        const double utc = seg.has_pps ? static_cast<double>(seg.pps.seconds + t->second)
                                       : std::round(nominal_utc(seg, edge_position(*edge)));
        // The placed PPS times the stream from here on, should it be lost.
        if (seg.has_pps)
            seg.base_utc = utc - edge_position(*edge) / seg.rate;
        const int64_t second = static_cast<int64_t>(utc);
        const uint64_t page = edge->pair / page_pairs;
        if (second % static_cast<int64_t>(seg.duration) == 0 && page > seg.first_page && page <= seg.pages) {
            if (!cut_at(seg, page, utc))
                return false;
            seg.nominal_anchor = edge_position(*edge);
        }
    }
    const uint64_t decided = ended ? seg.pages * page_pairs : stream_decoder_decided_before(*seg.decoder);
    // Nominal cuts keep to their own grid, DURATION apart from the last
    // cut's second, so that page boundaries do not add up.
    for (;;) {
        const double nominal_end = seg.nominal_anchor + seg.duration * seg.rate;
        const uint64_t page = static_cast<uint64_t>(nominal_end) / page_pairs;
        const bool due = static_cast<double>(decided) > nominal_end + nominal_grace_seconds * seg.rate ||
                         (ended && page < seg.pages);
        if (!due || page <= seg.first_page || page > seg.pages)
            break;
        if (!cut_at(seg, page, nominal_utc(seg, nominal_end)))
            return false;
        seg.nominal_anchor = nominal_end;
    }
    const double nominal_end = seg.nominal_anchor + seg.duration * seg.rate;
    const uint64_t bound = std::min<uint64_t>(decided / page_pairs, static_cast<uint64_t>(nominal_end) / page_pairs);
    const char *failed = ended ? nullptr : release_flags(seg, bound);
    if (failed != nullptr)
        return fail(failed);
    return true;
}

} // namespace

bool segmenter_prepare(segmenter_t &seg, const settings_t &settings)
{
    seg = segmenter_t{};
    seg.settings = &settings;
    seg.current = nullptr;
    seg.duration = settings.segment_seconds;
    seg.rate = settings.sample_rate;
    seg.record_bytes = settings.output_kind == output_text   ? text_page_bytes
                       : settings.output_kind == output_cf32 ? float_page_bytes
                                                             : page_bytes;
    seg.header_bytes = settings.output_kind == output_wav ? wav_header_bytes : 0;
    seg.has_pps = settings.pps_time != nullptr && parse_utc_time(settings.pps_time, &seg.pps);
    utc_time_t start{};
    if (settings.datetime != nullptr && parse_utc_time(settings.datetime, &start)) {
        seg.base_utc = static_cast<double>(start.seconds) + start.nanoseconds * 1e-9;
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seg.base_utc = static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
    }
    seg.move_buffer = static_cast<char *>(malloc(move_buffer_bytes));
    if (seg.move_buffer == nullptr)
        return fail("cannot allocate buffers");
    if (settings.output_kind == output_sigmf &&
        !collection_path(settings.output_name, seg.collection, sizeof seg.collection)) {
        errno = ENAMETOOLONG;
        return fail(settings.output_name);
    }
    return name_slot(seg, 0, 0, seg.base_utc, 0, true, 0);
}

const settings_t &segmenter_first_settings(const segmenter_t &seg)
{
    return seg.slot_settings[0];
}

const char *segmenter_first_aside(const segmenter_t &seg)
{
    return seg.slot_names[0].aside;
}

void segmenter_begin(segmenter_t &seg, outputs_t &outputs, stream_decoder_t &decoder)
{
    seg.outputs = &outputs;
    seg.decoder = &decoder;
    seg.current = &outputs.recording;
    for (int k = 0; k < side_roles; ++k) {
        seg.cleanup_files[k] = &outputs.recording.side[k].file;
        seg.cleanup_files[side_roles + k] = &seg.spare.side[k].file;
    }
    seg.spare.data_fd = -1;
    for (int k = 0; k < side_roles; ++k)
        seg.spare.side[k].file.fd = seg.spare.side[k].file.folder_fd = -1;
    seg.cleanup = stop_cleanup_t{seg.cleanup_files, 2 * side_roles};
    set_stop_cleanup(&seg.cleanup);
    if (seg.recording_opened != nullptr)
        seg.recording_opened(seg.recording_context, seg.slot_names[0].data);
}

const char *segmenter_append(void *context, const char *data, size_t bytes, uint64_t first_page, size_t pages,
                             size_t *put)
{
    segmenter_t &seg = *static_cast<segmenter_t *>(context);
    if (seg.failed) {
        *put = 0;
        errno = EIO;
        return seg.settings->output_name;
    }
    seg.pages = first_page + pages;
    return recording_append(seg.current, data, bytes, first_page - seg.first_page, pages, put);
}

const char *segmenter_take_flags(void *context, const flag_group_t *groups, size_t group_count, size_t pages,
                                 uint64_t first_page)
{
    segmenter_t &seg = *static_cast<segmenter_t *>(context);
    if (!stream_decoder_take(*seg.decoder, groups, group_count, pages, first_page))
        return "cannot keep the marker edges";
    if (seg.held_count + group_count > seg.held_room) {
        const size_t room = std::max(seg.held_count + group_count, 2 * seg.held_room + 1024);
        void *grown = realloc(seg.held, room * sizeof(held_group_t));
        if (grown != nullptr)
            seg.held = static_cast<held_group_t *>(grown);
        void *scratch = grown != nullptr ? realloc(seg.scratch, room * sizeof(flag_group_t)) : nullptr;
        if (scratch == nullptr) {
            errno = ENOMEM;
            return "cannot keep the marker edges";
        }
        seg.scratch = static_cast<flag_group_t *>(scratch);
        seg.held_room = room;
    }
    for (size_t k = 0; k < group_count; ++k) {
        flag_group_t g = groups[k];
        const uint64_t page = first_page + g.index / 64;
        g.index %= 64;
        seg.held[seg.held_count++] = held_group_t{page, g};
    }
    if (!make_cuts(seg, false)) {
        seg.failed = true;
        errno = EIO;
        return seg.settings->output_name;
    }
    return nullptr;
}

uint64_t segmenter_current_bytes(const segmenter_t &seg)
{
    return seg.header_bytes + (seg.pages - seg.first_page) * seg.record_bytes;
}

bool segmenter_numbered_any(const segmenter_t &seg)
{
    return seg.numbered_any;
}

bool segmenter_close(segmenter_t &seg, bool complete, uint64_t bytes_out)
{
    close(seg.outputs->input_fd);
    // A run that did not time its edges has not finished the timeline.
    timeline_finish(stream_decoder_timeline(*seg.decoder));
    bool ok = !seg.failed && (!complete || make_cuts(seg, true));
    const uint64_t bytes = bytes_out > seg.bytes_before ? bytes_out - seg.bytes_before : 0;
    ok = close_recording(seg, seg.pages, bytes, complete && ok) && ok;
    set_stop_cleanup(nullptr);
    return ok;
}

void segmenter_release(segmenter_t &seg)
{
    recording_release(seg.outputs->recording);
    recording_release(seg.spare);
    free(seg.held);
    free(seg.scratch);
    free(seg.move_buffer);
    free(seg.streams);
    seg.held = nullptr;
    seg.move_buffer = nullptr;
    seg.streams = nullptr;
}
