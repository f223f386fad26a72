// The line is drawn from the writer thread after a write, at most ten times
// a second, as "\r", erase to the end of the line, then the text, with the
// cursor left at its end. The writer also prints the batch reports and the
// read and write errors, so those erase the line first (the reports through
// wrapped hooks, the errors through the engine's before_message hook), and
// the line is drawn again at the next write. The line is cut to the
// terminal's width, read at every draw, since an erase reaches only the last
// row of a line that wrapped.

#include "diag/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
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

// Draws the line for the pages written so far.
void draw_line(progress_t &progress, uint64_t pages, double now)
{
    const double done = static_cast<double>(pages) * page_bytes;
    const double elapsed = now - progress.start;
    // Over the first second the rate says more about the pipe's buffer than
    // about the stream, so it is shown only after that.
    const double rate = elapsed >= first_rate_seconds ? done / elapsed : 0;
    char rate_text[48] = "";
    if (rate > 0)
        snprintf(rate_text, sizeof rate_text, ", %.1f MB/s", rate / megabyte);
    char line[160];
    if (progress.input_bytes > 0) {
        const double total = static_cast<double>(progress.input_bytes);
        const double left = done < total ? total - done : 0;
        char time_text[48] = "";
        if (rate > 0) {
            time_text[0] = ',';
            time_text[1] = ' ';
            format_time_left(time_text + 2, sizeof time_text - 2, left / rate);
        }
        snprintf(line, sizeof line, "%" PRIu64 " pages, %.1f of %.1f MB (%.1f%%)%s%s", pages,
                 done / megabyte, total / megabyte, 100.0 * done / total, rate_text, time_text);
    } else {
        snprintf(line, sizeof line, "%" PRIu64 " pages, %.1f MB%s", pages, done / megabyte, rate_text);
    }
    // The width is read at every draw, so a resized terminal is followed.
    // One column is left free, so the cursor never wraps past the last one:
    // a terminal of one column shows nothing.
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        progress.columns = size.ws_col;
    size_t length = strlen(line);
    if (progress.columns > 0)
        length = std::min(length, progress.columns - 1);
    fprintf(stderr, "\r\033[K%.*s", static_cast<int>(length), line);
    progress.shown = true;
    progress.last_draw = now;
    progress.drawn_once = true;
}

// Redraws the line after a write, unless it was drawn less than a tenth of a second ago.
void report_progress(void *context, uint64_t pages_written)
{
    progress_t &progress = *static_cast<progress_t *>(context);
    const double now = now_seconds();
    if (progress.drawn_once && now - progress.last_draw < redraw_seconds)
        return;
    draw_line(progress, pages_written, now);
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
