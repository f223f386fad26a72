#include "run_process.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Moves fd onto target in the child, or ends the child.
void move_fd(int fd, int target)
{
    if (fd != target && (dup2(fd, target) < 0 || close(fd) < 0))
        _exit(126);
}

} // namespace

// Runs the program at path and waits for it; a child that outlives 60 s is killed.
run_result_t run_program(const std::string &path, const run_request_t &request)
{
    run_result_t result;
    // A child that stops reading early must fail the feeding write, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    const bool feed_stdin = request.stdin_path.empty();
    if ((feed_stdin && pipe(in_pipe) != 0) || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return result;

    std::vector<std::string> argv_text;
    argv_text.push_back(request.argv0.empty() ? path : request.argv0);
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string threads = std::to_string(request.threads);

    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (feed_stdin) {
            close(in_pipe[1]);
            move_fd(in_pipe[0], 0);
        } else {
            const int fd = open(request.stdin_path.c_str(), O_RDONLY);
            if (fd < 0)
                _exit(126);
            move_fd(fd, 0);
        }
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (!request.stdout_path.empty()) {
            const int fd = open(request.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0)
                _exit(126);
            move_fd(fd, 1);
            close(out_pipe[1]);
        } else {
            move_fd(out_pipe[1], 1);
        }
        move_fd(err_pipe[1], 2);
        if (request.threads > 0)
            setenv("OMP_NUM_THREADS", threads.c_str(), 1);
        // After the redirections, so relative stream paths stay the caller's.
        if (!request.cwd.empty() && chdir(request.cwd.c_str()) != 0)
            _exit(126);
        execv(path.c_str(), argv.data());
        _exit(127);
    }

    if (feed_stdin)
        close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    size_t fed = 0;
    int in_fd = feed_stdin ? in_pipe[1] : -1;
    if (in_fd >= 0 && request.stdin_data.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    if (in_fd >= 0)
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[65536];
    // Feed and drain together so a child that writes a lot never blocks on a full pipe.
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int count = 0;
        if (in_fd >= 0)
            fds[count++] = {in_fd, POLLOUT, 0};
        if (out_fd >= 0)
            fds[count++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[count++] = {err_fd, POLLIN, 0};
        if (poll(fds, count, 1000) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_fd) {
                const ssize_t put = write(in_fd, request.stdin_data.data() + fed,
                                          request.stdin_data.size() - fed);
                if (put > 0)
                    fed += static_cast<size_t>(put);
                if ((put < 0 && errno != EAGAIN) || fed == request.stdin_data.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            std::string &sink = fds[i].fd == out_fd ? result.out : result.err;
            if (got > 0) {
                sink.append(chunk, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Returns the whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes bytes to a file, replacing it.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

std::vector<std::string> temp_dirs;

// Removes one entry of a directory tree, children first.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Removes every directory made for the tests when the test program ends.
void remove_temp_dirs()
{
    for (const std::string &dir : temp_dirs)
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

// Returns a fresh empty directory for one test, removed when the program ends.
std::string make_temp_dir()
{
    std::string pattern = "/tmp/iqconv-test-XXXXXX";
    const char *dir = mkdtemp(pattern.data());
    if (dir == nullptr)
        return std::string("/tmp");
    if (temp_dirs.empty())
        atexit(remove_temp_dirs);
    temp_dirs.push_back(dir);
    return temp_dirs.back();
}

// Splits text into its lines, without the line feeds.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Tells whether a path exists, without following a final symlink.
bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs the converter under an address-space limit, with two workers.
run_result_t run_limited(const std::string &dir, uint64_t limit_kib,
                         const std::vector<std::string> &args)
{
    run_request_t request;
    request.threads = 2;
    request.args = {"-c", "ulimit -v \"$1\" && shift && exec \"$@\"", "sh",
                    std::to_string(limit_kib), IQCONV_PATH};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.cwd = dir;
    return run_program("/bin/sh", request);
}

// Returns the smallest limit under which a run succeeds, or 0.
uint64_t smallest_working_limit(const std::string &dir, const std::vector<std::string> &args,
                                uint64_t resolution_kib)
{
    uint64_t low = 0, high = uint64_t{4} << 20;  // 4 GiB
    if (run_limited(dir, high, args).status != 0)
        return 0;
    while (high - low > resolution_kib) {
        const uint64_t middle = low + (high - low) / 2;
        (run_limited(dir, middle, args).status == 0 ? high : low) = middle;
    }
    return high;
}
