#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

// Reads from a descriptor into text until done(text) or the stream ends or
// the watchdog runs out; tells whether done(text) came true.
template <class done_fn>
bool read_while(int fd, std::string &text, std::chrono::seconds watchdog, done_fn done)
{
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    char chunk[65536];
    while (!done(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{fd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        text.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

} // namespace

// Reads from a descriptor until text holds at least count bytes.
bool read_at_least(int fd, size_t count, std::string &text, std::chrono::seconds watchdog)
{
    return read_while(fd, text, watchdog, [count](const std::string &t) { return t.size() >= count; });
}

// Reads from a descriptor until text contains needle.
bool read_until(int fd, const std::string &needle, std::string &text, std::chrono::seconds watchdog)
{
    return read_while(fd, text, watchdog, [&needle](const std::string &t) {
        return t.find(needle) != std::string::npos;
    });
}

// Closes a descriptor if it is open and marks it closed.
void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Starts a program with the given wiring; its standard error is always a pipe.
child_t start_child(const std::string &path, const std::vector<std::string> &args,
                    const wiring_t &wiring)
{
    child_t child;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the parent's ends out of the child, so end-of-file
    // and broken pipes reach each side as soon as the other lets go.
    if ((wiring.stdin_fd < 0 && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (wiring.stdout_fd < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        pipe2(err_pipe, O_CLOEXEC) != 0)
        return child;

    // Everything the child needs is built before the fork, so that between
    // fork and exec it only calls async-signal-safe functions.
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    const bool set_threads = wiring.threads > 0 || !wiring.threads_text.empty();
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "OMP_NUM_THREADS=", 16) != 0 || !set_threads)
            env_text.push_back(*e);
    if (!wiring.threads_text.empty())
        env_text.push_back("OMP_NUM_THREADS=" + wiring.threads_text);
    else if (wiring.threads > 0)
        env_text.push_back("OMP_NUM_THREADS=" + std::to_string(wiring.threads));
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int child_in = wiring.stdin_fd >= 0 ? wiring.stdin_fd : in_pipe[0];
    const int child_out = wiring.stdout_fd >= 0 ? wiring.stdout_fd : out_pipe[1];
    const pid_t pid = fork();
    if (pid == 0) {
        // An ignored SIGPIPE would survive the exec; the converter must see the default.
        signal(SIGPIPE, SIG_DFL);
        if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (wiring.file_size_limit != RLIM_INFINITY) {
            const rlimit limit{wiring.file_size_limit, wiring.file_size_limit};
            signal(SIGXFSZ, SIG_IGN);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    child.pid = pid;
    child.in_fd = in_pipe[1];
    child.out_fd = out_pipe[0];
    child.err_fd = err_pipe[0];
    return child;
}

// Reads a descriptor to its end and closes it.
std::string read_all(int &fd)
{
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0)
            text.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            break;
    }
    close_fd(fd);
    return text;
}

// Writes all bytes to a descriptor; false once the reader has gone.
bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Writes the bytes in pieces with pauses, then closes the descriptor.
void feed_in_pieces(int &fd, const char *data, size_t size, const std::vector<size_t> &pieces,
                    std::chrono::microseconds pause)
{
    size_t at = 0;
    for (size_t k = 0; at < size; ++k) {
        const size_t n = std::min(pieces[k % pieces.size()], size - at);
        if (!write_all(fd, data + at, n))
            break;
        at += n;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
    }
    close_fd(fd);
}

// Waits for a child up to a watchdog; kills it when the watchdog fires. Run on
// its own thread from the start, the kill also ends any read or write that
// the test is blocked in. Returns the exit status, or 128 + the ending signal.
int wait_child(pid_t pid, std::chrono::seconds watchdog, bool *timed_out)
{
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    *timed_out = false;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            *timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}


// Reads both output streams of a child to their ends while waiting for it under a watchdog.
finished_t finish_child(child_t &child, std::chrono::seconds watchdog)
{
    finished_t end;
    std::thread reaper([&] { end.status = wait_child(child.pid, watchdog, &end.timed_out); });
    std::thread err_reader([&] { end.err = read_all(child.err_fd); });
    if (child.out_fd >= 0)
        end.out = read_all(child.out_fd);
    err_reader.join();
    reaper.join();
    return end;
}
