// The monitor's state and its thread. Three sides, each with its own data:
//
//   the writer  the engine's writer thread, through watch_write after each
//               write and the decoder's edge hook: it sets the figures from
//               what it is told and from the decoder's PPS and clock, and
//               copies them, and eight times a second the write's last page
//               of samples, into the shared record under the lock, which
//               nothing holds for longer than a copy. It never waits on a
//               client, nor computes anything for one;
//   the monitor's thread, eight times a second: takes the shared record,
//               makes the page's spectrum into a row of the waterfall with
//               the picture's transform, scales the colours from the recent
//               rows as the picture does from all of its own, writes the
//               update and hands it, with the figures, to the server;
//   the server  serves the page, the figures and the updates on its own
//               thread (monitor_server.cpp).
//
// Every buffer is allocated by monitor_start, before the run; the memory
// stays the same however long the run lasts and however many clients came
// and went.

#include "monitor/monitor.h"

#include "monitor/monitor_parts.h"
#include "preview/page_power.h"
#include "preview/palette.h"
#include "system/threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

constexpr double tick_seconds = 0.125;     // an update to the clients
constexpr double page_seconds = 0.125;     // a page of samples for a row
constexpr size_t history_rows = 256;       // the rows the colours are scaled over
constexpr size_t forget_least_edges = 256; // decided edges let go of together
constexpr double stop_wait_seconds = 1.0;  // for the clients to read the last update
constexpr size_t hello_room = 16384;
constexpr int listen_backlog = 32;
// A row's value: the power in half decibels below full scale, 0 to 255.
constexpr double row_step_db = 0.5;
constexpr double power_floor = 1e-20;

} // namespace

struct monitor_state_t {
    const settings_t *settings;
    monitor_server_t *server;
    page_power_t spectrum;

    // The writer's side, touched only on its thread.
    monitor_figures_t figures;
    monitor_lists_t lists;
    double next_page;           // monotonic seconds from which the next page is copied
    stream_decoder_t *decoder;  // whose PPS and clock are shown; null for none
    bool forget_edges;          // the run keeps no edge: the decided ones are let go
    const segmenter_t *segments;
    int64_t last_second;        // of the last numbered edge, for a spurious one's mark

    // Shared under the lock.
    pthread_mutex_t lock;
    pthread_cond_t wake;
    monitor_figures_t shared_figures;
    monitor_lists_t shared_lists;
    sample_t page[page_words];
    bool page_fresh;
    uint64_t page_index;
    bool quit;

    // The monitor thread's own.
    pthread_t thread;
    bool thread_started;
    monitor_lists_t row_lists;  // the lists as the last update showed them
    sample_t row_page[page_words];
    uint16_t frame[power_bins];
    uint8_t *history;           // history_rows rows of power_bins values
    uint64_t rows_made;
    uint32_t counts[256];       // of the values in the rows kept
    char *event;                // event_room bytes
    char *history_text;         // history_room bytes: the recent rows for a new client
    uint64_t events_made;
};

namespace {

// Returns a clock's reading in seconds.
double clock_seconds(clockid_t id)
{
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

// Counts a decided edge and marks its second; on the writer's thread.
void take_edge(void *context, const marker_edge_t &, const edge_timing_t &timing)
{
    monitor_state_t &m = *static_cast<monitor_state_t *>(context);
    monitor_figures_t &f = m.figures;
    pps_mark_t mark{timing.second, 1, mark_numbered};
    switch (timing.kind) {
    case edge_numbered:
        break;
    case edge_gap:
        mark.kind = mark_gap;
        mark.count = timing.missing;
        f.missing += timing.missing;
        break;
    case edge_spurious:
        mark = pps_mark_t{m.last_second, 1, mark_spurious};
        ++f.spurious;
        break;
    case edge_start:
        return;
    }
    if (is_numbered(timing)) {
        ++f.numbered;
        f.lost_pages += timing.lost_pages;
        m.last_second = timing.second;
    }
    m.lists.marks[m.lists.mark_count % monitor_marks] = mark;
    ++m.lists.mark_count;
}

// Sets the figures after a write and hands them, and now and then the
// write's last page, to the monitor's thread.
void watch_write(void *context, const write_view_t &view)
{
    monitor_state_t &m = *static_cast<monitor_state_t *>(context);
    monitor_figures_t &f = m.figures;
    f.pages_read = view.pages_read;
    f.pages_written = view.pages_written;
    f.bytes_written = view.bytes_written;
    f.marked = view.marked_written;
    f.invalid = view.invalid_written;
    if (m.decoder != nullptr) {
        f.pps = stream_decoder_pps(*m.decoder);
        const live_clock_t *clock = stream_decoder_clock(*m.decoder);
        f.rate_measured = clock != nullptr && clock->fitted;
        f.measured_rate = f.rate_measured ? clock->slope : 0;
        f.offset_known = clock != nullptr && live_clock_offset_ppm(*clock, m.settings->sample_rate, f.offset_ppm);
        if (m.forget_edges)
            stream_decoder_forget_followed(*m.decoder, forget_least_edges);
    }
    if (m.segments != nullptr) {
        f.recording_index = m.segments->index;
        f.recording_bytes = segmenter_current_bytes(*m.segments);
    }
    const double now = clock_seconds(CLOCK_MONOTONIC);
    pthread_mutex_lock(&m.lock);
    m.shared_figures = f;
    if (m.shared_lists.mark_count != m.lists.mark_count || m.shared_lists.recording_count != m.lists.recording_count)
        m.shared_lists = m.lists;
    if (now >= m.next_page) {
        memcpy(m.page, view.last_page, sizeof m.page);
        m.page_index = view.last_page_index;
        m.page_fresh = true;
        m.next_page = now + page_seconds;
    }
    pthread_mutex_unlock(&m.lock);
}

// Makes the page's spectrum into the next row, keeps it among the recent
// rows and their counts, and returns it.
const uint8_t *make_row(monitor_state_t &m)
{
    page_power_frame(m.spectrum, m.row_page, m.frame);
    uint8_t *row = m.history + m.rows_made % history_rows * power_bins;
    if (m.rows_made >= history_rows)
        for (size_t k = 0; k < power_bins; ++k)
            --m.counts[row[k]];
    for (size_t k = 0; k < power_bins; ++k) {
        const double power = std::bit_cast<float>(static_cast<uint32_t>(m.frame[k]) << 16);
        const double below = -10.0 * log10(std::max(power, power_floor)) / row_step_db;
        row[k] = static_cast<uint8_t>(std::clamp(std::lround(below), 0L, 255L));
        ++m.counts[row[k]];
    }
    ++m.rows_made;
    return row;
}

// Finds the colour scale of the recent rows as the picture finds its own:
// the 2nd and the 99.5th percentile of their values, in dB.
void scale_of_rows(const monitor_state_t &m, double &lo_db, double &hi_db)
{
    const uint64_t count = std::min<uint64_t>(m.rows_made, history_rows) * power_bins;
    const uint64_t low_rank = (count - 1) * 20 / 1000, high_rank = (count - 1) * 995 / 1000;
    uint64_t seen = 0;
    bool low_found = false;
    lo_db = hi_db = 0;
    // From the weakest power up: the most half decibels below full scale first.
    for (int value = 255; value >= 0; --value) {
        seen += m.counts[value];
        if (!low_found && seen > low_rank) {
            lo_db = -value * row_step_db;
            low_found = true;
        }
        if (seen > high_rank) {
            hi_db = -value * row_step_db;
            break;
        }
    }
    if (hi_db <= lo_db)
        hi_db = lo_db + row_step_db;
}

// Returns the bin of a row's strongest power, the first of equals.
size_t peak_bin(const uint8_t *row)
{
    size_t peak = 0;
    for (size_t k = 1; k < power_bins; ++k)
        if (row[k] < row[peak])
            peak = k;
    return peak;
}

// Writes an update: its number, the figures, the new row if there is one,
// the colour scale and the lists.
size_t write_event(monitor_state_t &m, const monitor_figures_t &figures, const monitor_lists_t &lists,
                   const uint8_t *row, uint64_t row_page)
{
    text_out_t out{m.event, event_room, 0, false};
    text_printf(out, "data: {\"seq\":%" PRIu64 ",\"time\":%.3f,\"figures\":", ++m.events_made,
                clock_seconds(CLOCK_REALTIME));
    write_figures_json(out, figures);
    if (row != nullptr) {
        const size_t peak = peak_bin(row);
        double lo_db = 0, hi_db = 0;
        scale_of_rows(m, lo_db, hi_db);
        text_printf(out, ",\"row_page\":%" PRIu64 ",\"peak_bin\":%zu,\"scale\":[%.1f,%.1f],\"row\":\"", row_page,
                    peak, lo_db, hi_db);
        text_base64(out, row, power_bins);
        text_printf(out, "\"");
    }
    text_printf(out, ",");
    write_lists_json(out, lists);
    text_printf(out, "}\n\n");
    return out.overflow ? 0 : out.length;
}

// Writes the recent rows, oldest first, with the colour scale of the newest.
size_t write_history(monitor_state_t &m)
{
    text_out_t out{m.history_text, history_room, 0, false};
    double lo_db = 0, hi_db = 0;
    scale_of_rows(m, lo_db, hi_db);
    text_printf(out, "event: rows\ndata: {\"scale\":[%.1f,%.1f],\"rows\":[", lo_db, hi_db);
    const uint64_t shown = std::min<uint64_t>({m.rows_made, history_rows, history_shown});
    for (uint64_t n = m.rows_made - shown; n < m.rows_made; ++n) {
        text_printf(out, "%s\"", n == m.rows_made - shown ? "" : ",");
        text_base64(out, m.history + n % history_rows * power_bins, power_bins);
        text_printf(out, "\"");
    }
    text_printf(out, "],\"peak_bin\":%zu}\n\n", shown > 0 ? peak_bin(m.history + (m.rows_made - 1) % history_rows * power_bins) : 0);
    return out.overflow ? 0 : out.length;
}

// Makes and publishes an update every tick until asked to quit, then the last one.
void *monitor_main(void *argument)
{
    monitor_state_t &m = *static_cast<monitor_state_t *>(argument);
    monitor_figures_t figures{};
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (bool quit = false; !quit;) {
        next.tv_nsec += static_cast<long>(tick_seconds * 1e9);
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        pthread_mutex_lock(&m.lock);
        while (!m.quit && pthread_cond_timedwait(&m.wake, &m.lock, &next) != ETIMEDOUT) {
        }
        quit = m.quit;
        figures = m.shared_figures;
        if (m.row_lists.mark_count != m.shared_lists.mark_count ||
            m.row_lists.recording_count != m.shared_lists.recording_count)
            m.row_lists = m.shared_lists;
        const bool fresh = m.page_fresh;
        const uint64_t row_page = m.page_index;
        if (fresh)
            memcpy(m.row_page, m.page, sizeof m.row_page);
        m.page_fresh = false;
        pthread_mutex_unlock(&m.lock);
        const uint8_t *row = fresh ? make_row(m) : nullptr;
        server_client_counts(*m.server, figures.clients, figures.clients_dropped);
        const size_t bytes = write_event(m, figures, m.row_lists, row, row_page);
        const size_t history_bytes = row != nullptr ? write_history(m) : 0;
        server_publish(*m.server, figures, m.event, bytes, history_bytes > 0 ? m.history_text : nullptr,
                       history_bytes);
    }
    return nullptr;
}

// Writes the text every client is sent first: how to read the updates.
size_t write_hello(char *text, size_t size, const settings_t &settings)
{
    text_out_t out{text, size, 0, false};
    rgb_t palette[256];
    palette_colours(palette);
    text_printf(out, "retry: 2000\nevent: hello\ndata: {\"bins\":%zu,\"levels\":%d,\"db_step\":%.2f,\"palette\":\"",
                power_bins, palette_levels, row_step_db);
    for (int k = 0; k < palette_levels; ++k)
        text_printf(out, "%02x%02x%02x", palette[k].r, palette[k].g, palette[k].b);
    text_printf(out, "\",\"sample_rate\":%.17g,\"frequency\":%.17g,\"frequency_given\":%s,\"segmented\":%s",
                settings.sample_rate, settings.frequency, settings.frequency_given ? "true" : "false",
                settings.segment_seconds > 0 ? "true" : "false");
    text_printf(out, ",\"input\":\"");
    text_json_string(out, settings.input_name);
    text_printf(out, "\",\"output\":\"");
    text_json_string(out, settings.output_name);
    text_printf(out, "\"}\n\n");
    return out.overflow ? 0 : out.length;
}

// Gives back what the state holds, its threads stopped.
void free_state(monitor_state_t *m)
{
    if (m == nullptr)
        return;
    free(m->history);
    free(m->event);
    free(m->history_text);
    page_power_release(m->spectrum);
    pthread_mutex_destroy(&m->lock);
    pthread_cond_destroy(&m->wake);
    delete m;
}

// Returns where the monitor listens, as a message names it.
void describe_address(const settings_t &settings, char *text, size_t size)
{
    const bool ipv6 = strchr(settings.monitor_host, ':') != nullptr;
    snprintf(text, size, ipv6 ? "[%s]:%u" : "%s:%u", settings.monitor_host, settings.monitor_port);
}

} // namespace

bool monitor_listen(monitor_t &monitor, const settings_t &settings)
{
    if (settings.monitor_text == nullptr)
        return true;
    char where[80];
    describe_address(settings, where, sizeof where);
    char error[512];
    monitor.library = load_http_library(error, sizeof error);
    if (monitor.library == nullptr) {
        fprintf(stderr, "cannot serve the monitor at %s: %s\n", where, error);
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    const bool ipv6 = strchr(settings.monitor_host, ':') != nullptr;
    if (ipv6) {
        sockaddr_in6 &a = reinterpret_cast<sockaddr_in6 &>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(settings.monitor_port);
        inet_pton(AF_INET6, settings.monitor_host, &a.sin6_addr);
        length = sizeof a;
    } else {
        sockaddr_in &a = reinterpret_cast<sockaddr_in &>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(settings.monitor_port);
        inet_pton(AF_INET, settings.monitor_host, &a.sin_addr);
        length = sizeof a;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // A port left in TIME_WAIT by a run just before can be taken again; one
    // that another program listens on still cannot.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (ipv6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, listen_backlog) != 0) {
        const int error_number = errno;
        if (fd >= 0)
            close(fd);
        fprintf(stderr, "cannot serve the monitor at %s: %s\n", where, strerror(error_number));
        return false;
    }
    // A port of 0 is the one the system picked.
    length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    const unsigned port =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 &>(address).sin6_port : reinterpret_cast<sockaddr_in &>(address).sin_port);
    fprintf(stderr, ipv6 ? "iqconv: monitor at http://[%s]:%u/\n" : "iqconv: monitor at http://%s:%u/\n",
            settings.monitor_host, port);
    monitor.listen_fd = fd;
    return true;
}

bool monitor_start(monitor_t &monitor, const settings_t &settings)
{
    if (monitor.listen_fd < 0)
        return true;
    monitor_state_t *m = new (std::nothrow) monitor_state_t();
    char *hello = static_cast<char *>(malloc(hello_room));
    const size_t hello_bytes = hello != nullptr ? write_hello(hello, hello_room, settings) : 0;
    bool made = m != nullptr && hello_bytes > 0;
    int error = ENOMEM;
    if (m != nullptr) {
        pthread_mutex_init(&m->lock, nullptr);
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&m->wake, &attributes);
        pthread_condattr_destroy(&attributes);
        m->settings = &settings;
        m->history = static_cast<uint8_t *>(malloc(history_rows * power_bins));
        m->event = static_cast<char *>(malloc(event_room));
        m->history_text = static_cast<char *>(malloc(history_room));
        m->last_second = -1;
        m->figures.start_time = clock_seconds(CLOCK_REALTIME);
        m->figures.segmented = settings.segment_seconds > 0;
        m->shared_figures = m->figures;
        made = made && m->history != nullptr && m->event != nullptr && m->history_text != nullptr &&
               page_power_prepare(m->spectrum, false) && (m->server = server_create(hello, hello_bytes)) != nullptr;
    }
    free(hello);
    if (made && !server_start(*m->server, monitor.library, monitor.listen_fd,
                              strchr(settings.monitor_host, ':') != nullptr)) {
        made = false;
        error = errno != 0 ? errno : EIO;
    } else if (made) {
        // The server closes the socket it was given.
        monitor.listen_fd = -1;
        made = m->thread_started = start_thread(&m->thread, monitor_main, m, small_thread_stack_bytes, true);
        error = errno;
    }
    if (!made) {
        errno = error;
        perror("cannot start the monitor");
        if (m != nullptr) {
            server_stop(m->server, 0);
            free_state(m);
        }
        if (monitor.listen_fd >= 0)
            close(monitor.listen_fd);
        monitor.listen_fd = -1;
        return false;
    }
    monitor.state = m;
    return true;
}

void monitor_set_hooks(monitor_t &monitor, engine_hooks_t &hooks)
{
    if (monitor.state == nullptr)
        return;
    hooks.watch_write = watch_write;
    hooks.watch_context = monitor.state;
}

void monitor_follow_decoder(monitor_t &monitor, stream_decoder_t &decoder, bool keeps_edges)
{
    if (monitor.state == nullptr)
        return;
    monitor.state->decoder = &decoder;
    monitor.state->forget_edges = !keeps_edges;
    stream_decoder_watch_edges(decoder, take_edge, monitor.state);
}

void monitor_follow_segments(monitor_t &monitor, const segmenter_t &segments)
{
    if (monitor.state != nullptr)
        monitor.state->segments = &segments;
}

void monitor_set_recording(monitor_t &monitor, const char *name)
{
    monitor_state_t *m = monitor.state;
    if (m == nullptr || name == nullptr)
        return;
    // The folder stays the same from one recording to the next: its last
    // component tells them apart, and its end when it is long.
    const char *slash = strrchr(name, '/');
    if (slash != nullptr && slash[1] != '\0')
        name = slash + 1;
    size_t length = strlen(name);
    if (length >= monitor_name_bytes) {
        name += length - (monitor_name_bytes - 1);
        while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80)
            ++name;
        length = strlen(name);
    }
    char *slot = m->lists.recordings[m->lists.recording_count % monitor_recordings];
    memcpy(slot, name, length + 1);
    ++m->lists.recording_count;
}

void monitor_finish(monitor_t &monitor, const run_totals_t &totals, uint64_t outliers)
{
    monitor_state_t *m = monitor.state;
    if (m == nullptr)
        return;
    // The edges the end decided were counted as the decoder finished.
    monitor_figures_t &f = m->figures;
    f.pages_read = totals.records_in;
    f.pages_written = totals.records_out;
    f.bytes_written = totals.bytes_out;
    f.marked = totals.otm_total;
    f.invalid = totals.invalid_total;
    f.outliers = outliers;
    f.ended = true;
    if (m->decoder != nullptr)
        f.pps = stream_decoder_pps(*m->decoder);
    if (m->segments != nullptr) {
        f.recording_index = m->segments->index;
        f.recording_bytes = segmenter_current_bytes(*m->segments);
    }
    pthread_mutex_lock(&m->lock);
    m->shared_figures = f;
    m->shared_lists = m->lists;
    pthread_mutex_unlock(&m->lock);
}

void monitor_stop(monitor_t &monitor)
{
    if (monitor.listen_fd >= 0)
        close(monitor.listen_fd);
    monitor.listen_fd = -1;
    monitor_state_t *m = monitor.state;
    if (m == nullptr)
        return;
    // The thread publishes the last update as it quits.
    pthread_mutex_lock(&m->lock);
    m->quit = true;
    pthread_cond_signal(&m->wake);
    pthread_mutex_unlock(&m->lock);
    if (m->thread_started)
        pthread_join(m->thread, nullptr);
    server_stop(m->server, stop_wait_seconds);
    free_state(m);
    monitor.state = nullptr;
}
