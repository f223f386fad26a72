// The monitor's HTTP server: libmicrohttpd, loaded when a run asks for a
// monitor, since linking it would load it and GnuTLS beneath it, and run
// their set-up, at every start of the converter, which is most of a short
// run's time. Its one polling thread answers every request:
//
//   GET /         the page, built into the program;
//   GET /metrics  the newest figures in the Prometheus text format;
//   GET /events   the page's updates as Server-Sent Events;
//
// 404 for any other path, 405 with "Allow: GET" for any other method, and
// 503 while more than monitor_clients connections are open, counted here
// so that the client is told (the library's own limit, set higher, closes
// the socket). No file is ever read from disk. A request's headers get at
// most request_room bytes, and a connection that sends or takes nothing
// for idle_seconds is closed.
//
// The updates are kept, whole, in a ring of the last event_ring. A new
// client of /events is sent the text every client gets first, then its own
// copy of the recent rows of the waterfall as they stood when it came, then
// the updates from the newest on: each client is a place in the ring: a reader that falls a whole ring
// behind is dropped, so what a client costs is bounded, and a client that
// stops reading stops being written to once its socket's small buffer is
// full, and is closed after idle_seconds. A client that has read every
// update is suspended until the next one is published, so the thread
// never spins. The lock over the ring is held only to copy: the monitor's
// thread publishes under it, and resumes the suspended clients once it is
// let go, since the library takes locks of its own there.

#include "monitor/monitor_parts.h"

#include <dlfcn.h>
#include <microhttpd.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr unsigned idle_seconds = 10;
constexpr size_t request_room = 32768;
// The library's own limit on connections, past which it closes the socket
// without a word: far above the clients served, so that they get 503 first.
constexpr unsigned hard_connection_limit = 64;
// What the kernel buffers for a client, so that one that stops reading is
// soon found stuck.
constexpr int send_buffer_bytes = 65536;
constexpr size_t metrics_room = 8192;
constexpr size_t event_block = 8192;

// The library's calls the server makes, looked up once it is loaded.
struct http_calls_t {
    decltype(&MHD_start_daemon) start_daemon;
    decltype(&MHD_stop_daemon) stop_daemon;
    decltype(&MHD_create_response_from_buffer) response_from_buffer;
    decltype(&MHD_create_response_from_callback) response_from_callback;
    decltype(&MHD_add_response_header) add_header;
    decltype(&MHD_queue_response) queue_response;
    decltype(&MHD_destroy_response) destroy_response;
    decltype(&MHD_suspend_connection) suspend_connection;
    decltype(&MHD_resume_connection) resume_connection;
    decltype(&MHD_get_connection_info) connection_info;
};

// Looks up every call; false, with the missing one's name in error, when one is not there.
bool find_calls(void *library, http_calls_t &calls, char *error, size_t size)
{
    struct entry_t {
        const char *name;
        void **slot;
    };
    const entry_t entries[] = {
        {"MHD_start_daemon", reinterpret_cast<void **>(&calls.start_daemon)},
        {"MHD_stop_daemon", reinterpret_cast<void **>(&calls.stop_daemon)},
        {"MHD_create_response_from_buffer", reinterpret_cast<void **>(&calls.response_from_buffer)},
        {"MHD_create_response_from_callback", reinterpret_cast<void **>(&calls.response_from_callback)},
        {"MHD_add_response_header", reinterpret_cast<void **>(&calls.add_header)},
        {"MHD_queue_response", reinterpret_cast<void **>(&calls.queue_response)},
        {"MHD_destroy_response", reinterpret_cast<void **>(&calls.destroy_response)},
        {"MHD_suspend_connection", reinterpret_cast<void **>(&calls.suspend_connection)},
        {"MHD_resume_connection", reinterpret_cast<void **>(&calls.resume_connection)},
        {"MHD_get_connection_info", reinterpret_cast<void **>(&calls.connection_info)},
    };
    for (const entry_t &entry : entries) {
        *entry.slot = dlsym(library, entry.name);
        if (*entry.slot == nullptr) {
            snprintf(error, size, "%s: no %s", IQCONV_MHD_LIBRARY, entry.name);
            return false;
        }
    }
    return true;
}

// One client of /events: where it stands in the updates.
struct event_client_t {
    struct monitor_server_t *server;
    MHD_Connection *connection;
    bool in_use;
    bool suspended;      // waits for the next update
    size_t hello_sent;   // bytes of the first text sent
    char *history;       // history_room bytes: the recent rows as they were when it came
    size_t history_bytes;
    size_t history_sent;
    uint64_t next;       // the update it is sending or is to send next
    size_t offset;       // bytes of it sent
};

} // namespace

struct monitor_server_t {
    http_calls_t calls;
    MHD_Daemon *daemon;
    pthread_mutex_t lock;  // over what follows, up to the counts
    monitor_figures_t figures;
    char *events;          // event_ring updates of event_room bytes
    size_t lengths[event_ring];
    uint64_t newest;       // the newest update's number, from 1; 0 before any
    bool ended;            // no more will come: clients end once they have them all
    event_client_t clients[monitor_clients];
    char *hello;           // sent to every client first
    size_t hello_bytes;
    char *history;         // the recent rows, sent next; history_room bytes
    size_t history_bytes;
    char *client_history;  // monitor_clients x history_room, each client's copy
    std::atomic<uint64_t> open;     // connections
    std::atomic<uint64_t> dropped;  // clients dropped
    std::atomic<uint64_t> streams;  // clients of /events, until their response is freed
};

namespace {

// Counts the connections, and keeps each one's kernel buffer small.
void on_connection(void *context, MHD_Connection *connection, void **, MHD_ConnectionNotificationCode code)
{
    monitor_server_t &server = *static_cast<monitor_server_t *>(context);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        server.open.fetch_add(1);
        const MHD_ConnectionInfo *info = server.calls.connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr)
            setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes, sizeof send_buffer_bytes);
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        server.open.fetch_sub(1);
    }
}

// Counts a client of /events closed for sending and taking nothing.
void on_completed(void *context, MHD_Connection *, void **request, MHD_RequestTerminationCode code)
{
    monitor_server_t &server = *static_cast<monitor_server_t *>(context);
    if (request != nullptr && *request != nullptr && code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED)
        server.dropped.fetch_add(1);
}

// Sends what the client has not had yet, as much as fits in max; suspends
// it once it has every update, ends it when no more will come, and drops
// it when it has fallen a whole ring behind.
ssize_t read_events(void *context, uint64_t, char *buffer, size_t max)
{
    event_client_t &client = *static_cast<event_client_t *>(context);
    monitor_server_t &server = *client.server;
    pthread_mutex_lock(&server.lock);
    size_t put = 0;
    while (put < max) {
        if (client.hello_sent < server.hello_bytes) {
            const size_t n = std::min(max - put, server.hello_bytes - client.hello_sent);
            memcpy(buffer + put, server.hello + client.hello_sent, n);
            client.hello_sent += n;
            put += n;
            continue;
        }
        if (client.history_sent < client.history_bytes) {
            const size_t n = std::min(max - put, client.history_bytes - client.history_sent);
            memcpy(buffer + put, client.history + client.history_sent, n);
            client.history_sent += n;
            put += n;
            continue;
        }
        if (client.next > server.newest)
            break;
        if (server.newest - client.next >= event_ring) {
            pthread_mutex_unlock(&server.lock);
            server.dropped.fetch_add(1);
            return MHD_CONTENT_READER_END_WITH_ERROR;
        }
        const size_t slot = client.next % event_ring;
        const size_t n = std::min(max - put, server.lengths[slot] - client.offset);
        memcpy(buffer + put, server.events + slot * event_room + client.offset, n);
        put += n;
        client.offset += n;
        if (client.offset == server.lengths[slot]) {
            ++client.next;
            client.offset = 0;
        }
    }
    if (put == 0 && server.ended) {
        pthread_mutex_unlock(&server.lock);
        return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (put == 0) {
        client.suspended = true;
        server.calls.suspend_connection(client.connection);
    }
    pthread_mutex_unlock(&server.lock);
    return static_cast<ssize_t>(put);
}

// Gives the client's place back once its response is done with.
void free_client(void *context)
{
    event_client_t &client = *static_cast<event_client_t *>(context);
    monitor_server_t &server = *client.server;
    pthread_mutex_lock(&server.lock);
    client.in_use = false;
    client.suspended = false;
    pthread_mutex_unlock(&server.lock);
    server.streams.fetch_sub(1);
}

// Queues a response of text, with a content type and maybe one more header.
MHD_Result answer(monitor_server_t &server, MHD_Connection *connection, unsigned status, const char *type,
                  const char *body, size_t bytes, bool copy, const char *header = nullptr,
                  const char *value = nullptr)
{
    MHD_Response *response = server.calls.response_from_buffer(
        bytes, const_cast<char *>(body), copy ? MHD_RESPMEM_MUST_COPY : MHD_RESPMEM_PERSISTENT);
    if (response == nullptr)
        return MHD_NO;
    server.calls.add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    server.calls.add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    server.calls.add_header(response, "X-Content-Type-Options", "nosniff");
    if (header != nullptr)
        server.calls.add_header(response, header, value);
    const MHD_Result queued = server.calls.queue_response(connection, status, response);
    server.calls.destroy_response(response);
    return queued;
}

// Answers a plain-text refusal.
MHD_Result refuse(monitor_server_t &server, MHD_Connection *connection, unsigned status, const char *text,
                  const char *header = nullptr, const char *value = nullptr)
{
    return answer(server, connection, status, "text/plain; charset=utf-8", text, strlen(text), false, header,
                  value);
}

// Starts a client of /events in a free place, or refuses it.
MHD_Result start_events(monitor_server_t &server, MHD_Connection *connection, void **request)
{
    pthread_mutex_lock(&server.lock);
    event_client_t *client = nullptr;
    for (event_client_t &c : server.clients)
        if (!c.in_use) {
            client = &c;
            break;
        }
    if (client != nullptr) {
        // The recent rows and the newest update first, so the page shows the run at once.
        char *history = server.client_history + (client - server.clients) * history_room;
        memcpy(history, server.history, server.history_bytes);
        *client = event_client_t{&server, connection, true, false, 0, history, server.history_bytes, 0,
                                 std::max<uint64_t>(server.newest, 1), 0};
    }
    pthread_mutex_unlock(&server.lock);
    if (client == nullptr)
        return refuse(server, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many clients\n", "Retry-After", "5");
    MHD_Response *response =
        server.calls.response_from_callback(MHD_SIZE_UNKNOWN, event_block, read_events, client, free_client);
    if (response == nullptr) {
        pthread_mutex_lock(&server.lock);
        client->in_use = false;
        pthread_mutex_unlock(&server.lock);
        return MHD_NO;
    }
    server.streams.fetch_add(1);
    *request = client;
    server.calls.add_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream; charset=utf-8");
    server.calls.add_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = server.calls.queue_response(connection, MHD_HTTP_OK, response);
    server.calls.destroy_response(response);
    return queued;
}

// Answers the newest figures, the connections counted as they stand now.
MHD_Result answer_metrics(monitor_server_t &server, MHD_Connection *connection)
{
    pthread_mutex_lock(&server.lock);
    monitor_figures_t figures = server.figures;
    pthread_mutex_unlock(&server.lock);
    figures.clients = server.open.load();
    figures.clients_dropped = server.dropped.load();
    char text[metrics_room];
    text_out_t out{text, sizeof text, 0, false};
    write_metrics(out, figures);
    return answer(server, connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", text, out.length,
                  true);
}

// Answers a request: the first call for it, before any body is read, decides.
MHD_Result on_request(void *context, MHD_Connection *connection, const char *url, const char *method,
                      const char *, const char *, size_t *, void **request)
{
    monitor_server_t &server = *static_cast<monitor_server_t *>(context);
    // Only a request's first call comes here: the answer is queued at once.
    if (server.open.load() > monitor_clients)
        return refuse(server, connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many clients\n", "Retry-After", "5");
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return refuse(server, connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET is served\n", MHD_HTTP_HEADER_ALLOW,
                      "GET");
    if (strcmp(url, "/") == 0)
        return answer(server, connection, MHD_HTTP_OK, "text/html; charset=utf-8", monitor_page_html,
                      monitor_page_bytes, false, "Content-Security-Policy",
                      "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                      "connect-src 'self'; img-src data:");
    if (strcmp(url, "/metrics") == 0)
        return answer_metrics(server, connection);
    if (strcmp(url, "/events") == 0)
        return start_events(server, connection, request);
    return refuse(server, connection, MHD_HTTP_NOT_FOUND, "not found\n");
}

// Lets every suspended client go on, outside the lock.
void resume_clients(monitor_server_t &server, bool end)
{
    MHD_Connection *waiting[monitor_clients];
    size_t count = 0;
    pthread_mutex_lock(&server.lock);
    if (end)
        server.ended = true;
    for (event_client_t &client : server.clients)
        if (client.in_use && client.suspended) {
            client.suspended = false;
            waiting[count++] = client.connection;
        }
    pthread_mutex_unlock(&server.lock);
    // A suspended connection is neither read nor closed by the library, so
    // it is still there to resume.
    for (size_t k = 0; k < count; ++k)
        server.calls.resume_connection(waiting[k]);
}

// Returns the monotonic clock in seconds.
double now_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

} // namespace

void *load_http_library(char *error, size_t size)
{
    void *library = dlopen(IQCONV_MHD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        snprintf(error, size, "%s", dlerror());
        return nullptr;
    }
    http_calls_t calls;
    if (!find_calls(library, calls, error, size))
        return nullptr;
    return library;
}

monitor_server_t *server_create(const char *hello, size_t hello_bytes)
{
    monitor_server_t *server = new (std::nothrow) monitor_server_t();
    if (server == nullptr)
        return nullptr;
    server->events = static_cast<char *>(malloc(event_ring * event_room));
    server->hello = static_cast<char *>(malloc(hello_bytes));
    server->history = static_cast<char *>(malloc(history_room));
    server->client_history = static_cast<char *>(malloc(monitor_clients * history_room));
    if (server->events == nullptr || server->hello == nullptr || server->history == nullptr ||
        server->client_history == nullptr) {
        free(server->events);
        free(server->hello);
        free(server->history);
        free(server->client_history);
        delete server;
        return nullptr;
    }
    memcpy(server->hello, hello, hello_bytes);
    server->hello_bytes = hello_bytes;
    pthread_mutex_init(&server->lock, nullptr);
    return server;
}

bool server_start(monitor_server_t &server, void *library, int listen_fd, bool ipv6)
{
    char error[256];
    if (!find_calls(library, server.calls, error, sizeof error))
        return false;
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                           (ipv6 ? MHD_USE_IPv6 : 0);
    server.daemon = server.calls.start_daemon(
        flags, 0, nullptr, nullptr, on_request, &server, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listen_fd),
        MHD_OPTION_CONNECTION_TIMEOUT, idle_seconds, MHD_OPTION_CONNECTION_LIMIT, hard_connection_limit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, request_room, MHD_OPTION_NOTIFY_CONNECTION, on_connection, &server,
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, &server, MHD_OPTION_END);
    return server.daemon != nullptr;
}

void server_publish(monitor_server_t &server, const monitor_figures_t &figures, const char *event, size_t bytes,
                    const char *history, size_t history_bytes)
{
    pthread_mutex_lock(&server.lock);
    server.figures = figures;
    if (history != nullptr && history_bytes <= history_room) {
        memcpy(server.history, history, history_bytes);
        server.history_bytes = history_bytes;
    }
    if (bytes > 0 && bytes <= event_room) {
        const uint64_t number = server.newest + 1;
        memcpy(server.events + number % event_ring * event_room, event, bytes);
        server.lengths[number % event_ring] = bytes;
        server.newest = number;
    }
    pthread_mutex_unlock(&server.lock);
    resume_clients(server, false);
}

void server_client_counts(monitor_server_t &server, uint64_t &open, uint64_t &dropped)
{
    open = server.open.load();
    dropped = server.dropped.load();
}

void server_stop(monitor_server_t *server, double seconds)
{
    if (server == nullptr)
        return;
    if (server->daemon != nullptr) {
        resume_clients(*server, true);
        // The clients that read get the last updates; one that does not is
        // closed with the rest.
        const double until = now_seconds() + seconds;
        while (server->streams.load() > 0 && now_seconds() < until) {
            const timespec pause{0, 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        server->calls.stop_daemon(server->daemon);
    }
    pthread_mutex_destroy(&server->lock);
    free(server->events);
    free(server->hello);
    free(server->history);
    free(server->client_history);
    delete server;
}
