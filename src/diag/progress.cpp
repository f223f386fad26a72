// The line is drawn from the writer thread after a write, at most ten times
// a second, as "\r", erase to the end of the line, then the text, with the
// cursor left at its end. Its figures are read then and there, all on that
// thread: the pages and invalid samples written, the PPS and the clock from
// the stream decoder, which the writer has just fed those pages, and the
// name the recording's code set last. The writer also prints the batch
// reports and the read and write errors, so those erase the line first (the
// reports through wrapped hooks, the errors through the engine's
// before_message hook), and the line is drawn again at the next write. The
// line fits the terminal's width, read at every draw, since an erase
// reaches only the last row of a line that wrapped: the parts least needed
// give way first.

#include "diag/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

constexpr double redraw_seconds = 0.1;
constexpr double first_rate_seconds = 1.0;
constexpr double megabyte = 1e6;

// Returns the monotonic clock in seconds.
double now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Writes a time left as seconds, minutes and seconds, or hours and minutes.
void format_time_left(char *out, size_t size, double seconds)
{
    const long s = static_cast<long>(seconds + 0.5);
    if (s < 60)
        snprintf(out, size, "%ld s left", s);
    else if (s < 3600)
        snprintf(out, size, "%ld min %02ld s left", s / 60, s % 60);
    else
        snprintf(out, size, "%ld h %02ld min left", s / 3600, s / 60 % 60);
}

// The parts of the line, in the order they are shown.
enum line_part_kind_t {
    part_recording,  // "rec.raw: "
    part_pages,      // "400 pages, 1.6 of 1.6 MB (100.0%)"
    part_rate,       // ", 12.3 MB/s"
    part_left,       // ", 5 s left"
    part_pps,        // "; PPS locked"
    part_ppm,        // ", +1.52 ppm"
    part_invalid,    // "; 0 invalid"
    part_count,
};

// The parts that give way when the line is too wide, the first first: the
// speed, then the recording's name (shortened before it goes), then the
// clock, the invalid count and the PPS. The pages' part stays, cut at the
// width as a last resort.
constexpr line_part_kind_t give_way[] = {part_rate, part_left, part_recording, part_ppm, part_invalid, part_pps};

// A shortened name keeps at least this many of its last characters after "...".
constexpr size_t name_least = 8;

struct line_part_t {
    char text[300];
    size_t length;  // bytes
    size_t width;   // columns
    bool kept;
};

// Returns the columns a string takes: one a character, UTF-8's continuation bytes taking none.
size_t columns_of(const char *text, size_t length)
{
    size_t width = 0;
    for (size_t k = 0; k < length; ++k)
        width += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    return width;
}

// Fills a part with formatted text.
__attribute__((format(printf, 2, 3))) void set_part(line_part_t &part, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(part.text, sizeof part.text, format, args);
    va_end(args);
    part.length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof part.text - 1);
    part.width = columns_of(part.text, part.length);
    part.kept = part.length > 0;
}

// Sets the recording's part from its name, its control characters shown as "?".
void set_recording_part(line_part_t &part, const char *name)
{
    set_part(part, "%s: ", name);
    for (size_t k = 0; k < part.length; ++k) {
        const unsigned char c = static_cast<unsigned char>(part.text[k]);
        if (c < 0x20 || c == 0x7F)
            part.text[k] = '?';
    }
}

// Shortens the recording's part to width columns, keeping the name's end
// after "...", where the names of a run's recordings differ.
void shorten_recording_part(line_part_t &part, size_t width)
{
    const size_t name_length = part.length - 2;
    const size_t keep = width - 5;  // "..." and ": "
    size_t from = name_length, taken = 0;
    while (from > 0 && taken < keep) {
        --from;
        taken += (static_cast<unsigned char>(part.text[from]) & 0xC0) != 0x80;
    }
    char shortened[sizeof part.text];
    snprintf(shortened, sizeof shortened, "...%.*s: ", static_cast<int>(name_length - from), part.text + from);
    memcpy(part.text, shortened, sizeof part.text);
    part.length = strlen(part.text);
    part.width = columns_of(part.text, part.length);
}

// Writes what the PPS part says.
void set_pps_part(line_part_t &part, const pps_health_t &pps)
{
    switch (pps.state) {
    case pps_none:
        set_part(part, "; no PPS");
        break;
    case pps_searching:
        set_part(part, "; PPS searching");
        break;
    case pps_locked:
        set_part(part, "; PPS locked");
        break;
    case pps_lost:
        set_part(part, "; PPS lost for %" PRIu64 " s", pps.lost_seconds);
        break;
    }
}

// Returns the columns the kept parts take.
size_t kept_width(const line_part_t *parts)
{
    size_t width = 0;
    for (size_t k = 0; k < part_count; ++k)
        width += parts[k].kept ? parts[k].width : 0;
    return width;
}

// Draws the line for the pages written so far.
void draw_line(progress_t &progress, uint64_t pages, uint64_t invalid, double now)
{
    status_figures_t figures{};
    figures.pages = pages;
    figures.input_bytes = progress.input_bytes;
    const double elapsed = now - progress.start;
    // Over the first second the rate says more about the pipe's buffer than
    // about the stream, so it is shown only after that.
    figures.rate = elapsed >= first_rate_seconds ? static_cast<double>(pages) * page_bytes / elapsed : 0;
    figures.invalid = invalid;
    if (progress.decoder != nullptr) {
        figures.pps_shown = true;
        figures.pps = stream_decoder_pps(*progress.decoder);
        const live_clock_t *clock = stream_decoder_clock(*progress.decoder);
        figures.ppm_shown = clock != nullptr && live_clock_offset_ppm(*clock, progress.sample_rate, figures.ppm);
    }
    figures.recording = progress.recording;
    // The width is read at every draw, so a resized terminal is followed.
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        progress.columns = size.ws_col;
    char line[1024];
    const size_t length = status_line(line, sizeof line, figures, progress.columns);
    fprintf(stderr, "\r\033[K%.*s", static_cast<int>(length), line);
    progress.shown = true;
    progress.last_draw = now;
    progress.drawn_once = true;
}

// Redraws the line after a write, unless it was drawn less than a tenth of a second ago.
void report_progress(void *context, uint64_t pages_written, uint64_t invalid_written)
{
    progress_t &progress = *static_cast<progress_t *>(context);
    const double now = now_seconds();
    if (progress.drawn_once && now - progress.last_draw < redraw_seconds)
        return;
    draw_line(progress, pages_written, invalid_written, now);
}

// Erases the line before a batch report takes its place.
void erase_then_report_batch(void *context, const batch_view_t *batch)
{
    progress_t &progress = *static_cast<progress_t *>(context);
    progress_end(progress);
    progress.report_batch(progress.report_context, batch);
}

// Erases the line before the short-read notice takes its place.
void erase_then_report_short_read(void *context)
{
    progress_t &progress = *static_cast<progress_t *>(context);
    progress_end(progress);
    progress.report_short_read(progress.report_context);
}

// Erases the line before the engine's own message.
void erase_before_message(void *context)
{
    progress_end(*static_cast<progress_t *>(context));
}

} // namespace

void progress_set_hooks(progress_t &progress, const settings_t &settings, int input_fd, engine_hooks_t &hooks)
{
    if (!settings.progress || isatty(STDERR_FILENO) != 1)
        return;
    // What is left of a regular file from where the input stands now.
    struct stat st;
    if (fstat(input_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = lseek(input_fd, 0, SEEK_CUR);
        if (at >= 0 && st.st_size > at)
            progress.input_bytes = static_cast<uint64_t>(st.st_size - at);
    }
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        progress.columns = size.ws_col;
    progress.start = now_seconds();
    progress.active = true;
    // A run cut into recordings numbers its edges for the cuts, so its PPS is shown too.
    progress.timed = timing_wanted(settings) || settings.segment_seconds > 0;
    progress.sample_rate = settings.sample_rate;
    hooks.report_progress = report_progress;
    progress.report_batch = hooks.report_batch;
    progress.report_short_read = hooks.report_short_read;
    progress.report_context = hooks.report_context;
    hooks.report_batch = erase_then_report_batch;
    hooks.report_short_read = erase_then_report_short_read;
    hooks.before_message = erase_before_message;
    hooks.report_context = &progress;
}

void progress_end(progress_t &progress)
{
    if (progress.shown)
        fputs("\r\033[K", stderr);
    progress.shown = false;
}

void progress_follow_decoder(progress_t &progress, stream_decoder_t &decoder)
{
    if (!progress.active || !progress.timed)
        return;
    stream_decoder_keep_clock(decoder);
    progress.decoder = &decoder;
}

void progress_set_recording(progress_t &progress, const char *name)
{
    progress.recording[0] = '\0';
    if (name == nullptr)
        return;
    // The folder stays the same from one recording to the next: its last
    // component tells them apart.
    const char *slash = strrchr(name, '/');
    if (slash != nullptr && slash[1] != '\0')
        name = slash + 1;
    size_t length = strlen(name);
    // A name longer than the room keeps its end, from a character's start.
    if (length >= sizeof progress.recording) {
        name += length - (sizeof progress.recording - 1);
        while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80)
            ++name;
        length = strlen(name);
    }
    memcpy(progress.recording, name, length + 1);
}

size_t status_line(char *out, size_t size, const status_figures_t &figures, size_t columns)
{
    line_part_t parts[part_count] = {};
    if (figures.recording != nullptr && figures.recording[0] != '\0')
        set_recording_part(parts[part_recording], figures.recording);
    const double done = static_cast<double>(figures.pages) * page_bytes;
    if (figures.input_bytes > 0) {
        const double total = static_cast<double>(figures.input_bytes);
        set_part(parts[part_pages], "%" PRIu64 " pages, %.1f of %.1f MB (%.1f%%)", figures.pages,
                 done / megabyte, total / megabyte, 100.0 * done / total);
    } else {
        set_part(parts[part_pages], "%" PRIu64 " pages, %.1f MB", figures.pages, done / megabyte);
    }
    if (figures.rate > 0) {
        set_part(parts[part_rate], ", %.1f MB/s", figures.rate / megabyte);
        if (figures.input_bytes > 0) {
            const double total = static_cast<double>(figures.input_bytes);
            char left[48];
            format_time_left(left, sizeof left, (done < total ? total - done : 0) / figures.rate);
            set_part(parts[part_left], ", %s", left);
        }
    }
    if (figures.pps_shown) {
        set_pps_part(parts[part_pps], figures.pps);
        // An offset that rounds to nothing is shown without a sign of its own.
        if (figures.ppm_shown)
            set_part(parts[part_ppm], ", %+.2f ppm", std::fabs(figures.ppm) < 0.005 ? 0.0 : figures.ppm);
    }
    set_part(parts[part_invalid], "; %" PRIu64 " invalid", figures.invalid);

    // One column is left free, so the cursor never wraps past the last one:
    // a terminal of one column shows nothing.
    const size_t room = columns > 0 ? columns - 1 : SIZE_MAX;
    for (const line_part_kind_t kind : give_way) {
        const size_t width = kept_width(parts);
        if (width <= room)
            break;
        line_part_t &part = parts[kind];
        if (!part.kept)
            continue;
        const size_t over = width - room;
        if (kind == part_recording && part.width > over && part.width - over >= name_least + 5) {
            shorten_recording_part(part, part.width - over);
            break;
        }
        part.kept = false;
    }
    size_t length = 0, width = 0;
    for (size_t k = 0; k < part_count; ++k) {
        const line_part_t &part = parts[k];
        for (size_t b = 0; part.kept && b < part.length && length + 1 < size; ++b) {
            const bool starts = (static_cast<unsigned char>(part.text[b]) & 0xC0) != 0x80;
            if (starts && width == room)
                break;
            width += starts;
            out[length++] = part.text[b];
        }
    }
    if (size > 0)
        out[length] = '\0';
    return length;
}
