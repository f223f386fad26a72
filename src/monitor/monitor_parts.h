// What the monitor's files share: the figures of a run as the monitor shows
// them, the text written from them (the Prometheus exposition and the
// page's updates), and the server's side of the monitor's state.
#pragma once

#include "timing/stream_decoder.h"

#include <cstddef>
#include <cstdint>

// Recent seconds of the PPS the page is shown, and recordings it lists.
constexpr size_t monitor_marks = 64;
constexpr size_t monitor_recordings = 8;
// Bytes kept of a recording's name: the end of its last component.
constexpr size_t monitor_name_bytes = 96;

// What the PPS line said of one decided edge, for the page's row of seconds.
enum mark_kind_t : uint8_t {
    mark_numbered,  // the pulse of its second
    mark_gap,       // the pulse of its second, after count missing ones
    mark_spurious,  // no second: after the pulse of second, or before any (-1)
};

struct pps_mark_t {
    int64_t second;
    uint64_t count;  // pulses missing before a gap's; 1 otherwise
    mark_kind_t kind;
};

// The run's figures at one moment.
struct monitor_figures_t {
    double start_time;         // Unix seconds of the run's start
    uint64_t pages_read;       // complete pages
    uint64_t pages_written;
    uint64_t bytes_written;    // the output's data
    uint64_t marked;           // samples with a marker, of the pages written
    uint64_t invalid;          // invalid samples, of the pages written
    uint64_t numbered;         // decided edges with a second, gaps' too
    uint64_t spurious;         // decided edges without one
    uint64_t outliers;         // numbered edges the run's fit left out, known only at its end
    uint64_t missing;          // pulses missing before gap edges
    uint64_t lost_pages;       // whole pages found lost before numbered edges
    pps_health_t pps;
    bool rate_measured;        // the live clock has a fit
    double measured_rate;      // its rate, pairs a second
    bool offset_known;         // and --sample-rate was given
    double offset_ppm;         // its offset from that rate
    bool segmented;            // the run is cut into recordings
    uint64_t recording_index;  // the current recording's
    uint64_t recording_bytes;  // its data so far
    bool ended;                // the run is over: these are its totals
    uint64_t clients;          // connections open to the monitor
    uint64_t clients_dropped;  // clients dropped for not reading
};

// The recent seconds of the PPS and the recordings, newest last.
struct monitor_lists_t {
    pps_mark_t marks[monitor_marks];  // mark n at n % monitor_marks
    uint64_t mark_count;              // marks ever made
    char recordings[monitor_recordings][monitor_name_bytes];  // likewise
    uint64_t recording_count;
};

// A growing text of bounded room, which notes when it ran out.
struct text_out_t {
    char *data;
    size_t size;    // room, the terminating NUL included
    size_t length;
    bool overflow;
};

// Appends formatted text, cut at the room; the overflow is noted.
__attribute__((format(printf, 2, 3))) void text_printf(text_out_t &out, const char *format, ...);

// Appends text as the inside of a JSON string: quotes, backslashes and
// control characters escaped, bytes that are not UTF-8 as U+FFFD.
void text_json_string(text_out_t &out, const char *text);

// Appends bytes in base64.
void text_base64(text_out_t &out, const uint8_t *bytes, size_t count);

// Writes the Prometheus text exposition of the figures.
void write_metrics(text_out_t &out, const monitor_figures_t &figures);

// Writes the figures as a JSON object whose keys are the metrics' names and
// whose values are theirs, the labelled ones as iqconv_marker_edges_total_numbered
// and so on, and the PPS state as its word.
void write_figures_json(text_out_t &out, const monitor_figures_t &figures);

// Writes the marks and recordings as the JSON members "marks" and "recordings".
void write_lists_json(text_out_t &out, const monitor_lists_t &lists);

// Returns the word the page and the figures use for a PPS state.
const char *pps_state_word(pps_state_t state);

// The page the monitor serves at /, built into the program.
extern const char monitor_page_html[];
extern const size_t monitor_page_bytes;

// The server's side: the newest figures, the last updates sent and the
// clients reading them (monitor_server.cpp).
struct monitor_server_t;

// An update: one Server-Sent Event, whole.
constexpr size_t event_room = 16384;
// Updates kept for the clients: one that falls this far behind is dropped.
constexpr size_t event_ring = 64;
// Clients served at once; more get 503.
constexpr size_t monitor_clients = 16;
// The recent rows of the waterfall, which a new client is sent before the updates.
constexpr size_t history_shown = 64;
constexpr size_t history_room = 98304;

// Allocates the server's side, with the text every client is sent first;
// null when memory cannot be had.
monitor_server_t *server_create(const char *hello, size_t hello_bytes);

// Starts serving on the listening socket through the loaded library; false
// when the library will not.
bool server_start(monitor_server_t &server, void *library, int listen_fd, bool ipv6);

// Publishes the newest figures and an update, and the recent rows when
// history is not null, and wakes the clients waiting for an update.
void server_publish(monitor_server_t &server, const monitor_figures_t &figures, const char *event, size_t bytes,
                    const char *history, size_t history_bytes);

// Counts the connections open and the clients dropped, for the figures.
void server_client_counts(monitor_server_t &server, uint64_t &open, uint64_t &dropped);

// Lets the clients read what was published up to now, then end; waits at
// most seconds for them, then stops the server and frees it.
void server_stop(monitor_server_t *server, double seconds);

// Loads the HTTP library and checks it has every call the server makes; null, with why in error, when not.
void *load_http_library(char *error, size_t size);
