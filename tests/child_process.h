// Starts a program as a child process whose standard streams the test drives
// itself, a piece at a time, under a watchdog: for runs that must be watched
// while they go on, where run_program only gives the end result.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// A started child with the parent's ends of its standard streams (-1 when not piped).
struct child_t {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// How a child's standard streams are wired: a file descriptor to hand over, or a pipe.
struct wiring_t {
    int stdin_fd = -1;   // -1: a pipe the parent writes
    int stdout_fd = -1;  // -1: a pipe the parent reads
    int threads = 0;     // above 0: OMP_NUM_THREADS for the child
    // When set, the largest file the child may write, with SIGXFSZ ignored so
    // that a write past it fails with EFBIG instead of ending the child.
    rlim_t file_size_limit = RLIM_INFINITY;
    // When set, OMP_NUM_THREADS for the child as written, in place of threads.
    std::string threads_text;
};

// Returns the wiring of a child with both streams piped and the given worker
// count, and a file-size limit when one is given.
inline wiring_t with_threads(int threads, rlim_t file_size_limit = RLIM_INFINITY)
{
    wiring_t wiring;
    wiring.threads = threads;
    wiring.file_size_limit = file_size_limit;
    return wiring;
}

// Returns the wiring of a child whose standard output is the given descriptor.
inline wiring_t to_descriptor(int stdout_fd, int threads)
{
    wiring_t wiring = with_threads(threads);
    wiring.stdout_fd = stdout_fd;
    return wiring;
}

// Closes a descriptor if it is open and marks it closed.
void close_fd(int &fd);

// Starts a program with the given wiring; its standard error is always a pipe.
child_t start_child(const std::string &path, const std::vector<std::string> &args,
                    const wiring_t &wiring);

// Reads a descriptor to its end and closes it.
std::string read_all(int &fd);

// Reads from a descriptor until text holds at least count bytes; false when
// the stream ends or the watchdog runs out first.
bool read_at_least(int fd, size_t count, std::string &text, std::chrono::seconds watchdog);

// Reads from a descriptor until text contains needle; false when the stream
// ends or the watchdog runs out first.
bool read_until(int fd, const std::string &needle, std::string &text, std::chrono::seconds watchdog);

// Writes all bytes to a descriptor; false once the reader has gone.
bool write_all(int fd, const char *data, size_t size);

// Writes size bytes to fd in pieces of the sizes given, taken in turn, with a
// pause after each (none when it is 0), then closes fd; stops early once the
// reader has gone.
void feed_in_pieces(int &fd, const char *data, size_t size, const std::vector<size_t> &pieces,
                    std::chrono::microseconds pause);

// Waits for a child up to a watchdog; kills it when the watchdog fires. Run on
// its own thread from the start, the kill also ends any read or write that
// the test is blocked in. Returns the exit status, or 128 + the ending signal.
int wait_child(pid_t pid, std::chrono::seconds watchdog, bool *timed_out);

// What a child left when it ended.
struct finished_t {
    int status = -1;         // exit status, or 128 + the ending signal
    bool timed_out = false;  // the watchdog fired and the child was killed
    std::string out;         // its standard output, when that was a pipe
    std::string err;         // its standard error
};

// Reads both output streams of a child to their ends while waiting for it
// under a watchdog; whatever feeds its standard input must run on its own.
finished_t finish_child(child_t &child, std::chrono::seconds watchdog);
