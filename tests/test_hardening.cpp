// End-to-end runs of the converter in a hostile process environment: closed
// standard descriptors, a file-size limit, stop signals in the middle of a
// SigMF recording, an old recording beside the new one, a metadata path that
// cannot be used, and shell redirections of standard output onto the input.
//
// Each case is a shell command with its redirections, run in a fresh folder
// with a file-size limit when it has one; the command ends by exec'ing the
// converter, so the child's process id is the converter's. Standard input is
// a pipe the test holds: a case that is stopped by a signal gets its pages
// through it, and the signal is sent once the output shows all of them, so
// the run is mid-way and waiting for more. Every run is under a watchdog.

#include "child_process.h"
#include "preview/picture.h"
#include "coded_stream.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr size_t page_bytes = coded::page_bytes;
constexpr size_t input_pages = 4;
constexpr auto watchdog = std::chrono::seconds(60);

// Every pair of the input is the valid pair +291, -2048 without a marker.
const std::string input_unit = coded::to_bytes({coded::i_word(291), coded::q_word(-2048)});
// Its binary output, little-endian int16 I then Q.
const std::string binary_unit("\x23\x01\x00\xf8", 4);
// Its CSV line.
const std::string text_unit = " +291,-2048,  \r\n";

// The metadata of a recording without markers or invalid samples.
const std::string golden_metadata = "{\n"
                                    "  \"global\": {\n"
                                    "    \"core:datatype\": \"ci16_le\",\n"
                                    "    \"core:version\": \"1.2.0\",\n"
                                    "    \"core:recorder\": \"iqconv " IQCONV_VERSION "\"\n"
                                    "  },\n"
                                    "  \"captures\": [\n"
                                    "    {\"core:sample_start\": 0}\n"
                                    "  ],\n"
                                    "  \"annotations\": []\n"
                                    "}\n";

const std::string old_data = "old data\n";
const std::string old_metadata = "old metadata\n";

// Returns the first bytes of an endless repetition of a unit.
std::string repeated(const std::string &unit, size_t bytes)
{
    std::string out;
    while (out.size() < bytes)
        out += unit;
    out.resize(bytes);
    return out;
}

// What the case folder holds besides in.raw before the run.
enum fixture_t {
    plain,
    old_recording,   // rec.sigmf-data and rec.sigmf-meta of an earlier run
    metadata_dir,    // an old rec.sigmf-data, and a directory at rec.sigmf-meta
    locked_folder,   // locked/rec.sigmf-data of an earlier run, in a folder that takes no new file
};

// What a file of the folder must hold after the run.
enum content_t {
    no_file,
    directory,
    binary,    // the first `bytes` of the binary conversion of the input
    text,      // the first `bytes` of its CSV lines
    input,     // the first `bytes` of the input itself
    metadata,  // golden_metadata
    old,       // the earlier run's file of that name, untouched
};

struct file_check_t {
    const char *path;  // relative to the case folder
    content_t content;
    size_t bytes;
};

struct fault_case_t {
    const char *name;
    fixture_t fixture;
    const char *command;  // sh script run in the case folder; $IQCONV is the converter
    rlim_t file_limit;    // RLIMIT_FSIZE in bytes for the run; 0 for none
    int stop_signal;      // sent once `watched` holds all input pages, then the pipe is closed; 0: closed at once
    bool hide_proc_fd;    // the run has no /proc/self/fd, so its metadata cannot be unnamed
    const char *watched;  // the output file that shows progress before the signal
    int status;           // exit status, or 128 + the signal that ended the run
    const char *err;      // all of standard error; "{locked}" stands for the locked folder's error
    std::vector<file_check_t> files;  // with in.raw, unchanged unless listed, all the folder must hold
};

// Names the case in test output.
void PrintTo(const fault_case_t &c, std::ostream *os) { *os << c.name; }

constexpr size_t all_pages = input_pages * page_bytes;

const fault_case_t fault_cases[] = {
    // A closed standard descriptor: a needed one is an error, an unused one
    // changes nothing, and no file of the run takes its number.
    {"stdin_closed_file_output", plain, "exec \"$IQCONV\" -o out.raw <&-", 0, 0, false, nullptr,
     1, "stdin: Bad file descriptor\n", {{"out.raw", no_file, 0}}},
    {"stdin_closed_stdout_output", plain, "exec \"$IQCONV\" <&- > out.raw", 0, 0, false, nullptr,
     1, "stdin: Bad file descriptor\n", {{"out.raw", binary, 0}}},
    {"stdin_closed_sigmf_output", plain, "exec \"$IQCONV\" -o rec.sigmf-data <&-", 0, 0, false,
     nullptr, 1, "stdin: Bad file descriptor\n",
     {{"rec.sigmf-data", no_file, 0}, {"rec.sigmf-meta", no_file, 0}}},
    {"stdin_closed_named_input_sigmf", plain,
     "exec \"$IQCONV\" -i in.raw -o rec.sigmf-data <&-", 0, 0, false, nullptr, 0,
     "4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"stdout_closed_file_output", plain, "exec \"$IQCONV\" -o out.raw < in.raw >&-", 0, 0, false,
     nullptr, 0, "4 records in\n4 records out\n", {{"out.raw", binary, all_pages}}},
    {"stdout_closed_stdout_output", plain, "exec \"$IQCONV\" < in.raw >&-", 0, 0, false, nullptr,
     1, "stdout: Bad file descriptor\n", {}},
    {"stdout_closed_sigmf_output", plain, "exec \"$IQCONV\" -o rec.sigmf-data < in.raw >&-", 0, 0,
     false, nullptr, 0, "4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"stderr_closed_file_output", plain, "exec \"$IQCONV\" -o out.raw < in.raw 2>&-", 0, 0, false,
     nullptr, 0, "", {{"out.raw", binary, all_pages}}},
    {"stderr_closed_stdout_output", plain, "exec \"$IQCONV\" < in.raw > out.raw 2>&-", 0, 0, false,
     nullptr, 0, "", {{"out.raw", binary, all_pages}}},
    {"stderr_closed_sigmf_output", plain, "exec \"$IQCONV\" -o rec.sigmf-data < in.raw 2>&-", 0,
     0, false, nullptr, 0, "",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"stderr_closed_failing_run", plain, "exec \"$IQCONV\" -i missing.raw -o out.raw 2>&-", 0, 0,
     false, nullptr, 1, "", {{"out.raw", no_file, 0}}},
    {"all_closed_named_files", plain, "exec \"$IQCONV\" -i in.raw -o out.raw <&- >&- 2>&-", 0, 0,
     false, nullptr, 0, "", {{"out.raw", binary, all_pages}}},
    {"version_stdout_closed", plain, "exec \"$IQCONV\" --version >&-", 0, 0, false, nullptr, 1,
     "stdout: Bad file descriptor\n", {}},
    {"version_full_device", plain, "exec \"$IQCONV\" --version > /dev/full", 0, 0, false, nullptr,
     1, "stdout: No space left on device\n", {}},

    // SIGINT, SIGTERM or SIGHUP in the middle of a recorded stream ends the
    // stream there, and the recording is finished as at any end: the data of
    // every whole page and its metadata, the same with a named temporary
    // file, and exit 0.
    {"sigint_sigmf_run", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGINT, false,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGINT: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sigterm_sigmf_run", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGTERM, false,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGTERM: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sighup_sigmf_run", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGHUP, false,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGHUP: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sigint_named_temporary", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGINT, true,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGINT: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sigterm_named_temporary", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGTERM, true,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGTERM: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sighup_named_temporary", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGHUP, true,
     "rec.sigmf-data", 0, "iqconv: stopped by SIGHUP: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    // Every other signal that ends a run leaves the partial data and no
    // metadata, temporary or old: a FIFO's reader that stops, timers, user
    // signals.
    {"sigpipe_named_temporary", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGPIPE, true,
     "rec.sigmf-data", 128 + SIGPIPE, "", {{"rec.sigmf-data", binary, all_pages}}},
    {"sigusr1_named_temporary", plain, "exec \"$IQCONV\" -o rec.sigmf-data", 0, SIGUSR1, true,
     "rec.sigmf-data", 128 + SIGUSR1, "", {{"rec.sigmf-data", binary, all_pages}}},
    {"sigalrm_named_temporaries_with_picture", plain,
     "exec \"$IQCONV\" -o rec.sigmf-data --preview p.png", 0, SIGALRM, true, "rec.sigmf-data",
     128 + SIGALRM, "", {{"rec.sigmf-data", binary, all_pages}}},
    {"sigusr2_over_old_recording", old_recording, "exec \"$IQCONV\" -o rec.sigmf-data", 0,
     SIGUSR2, false, "rec.sigmf-data", 128 + SIGUSR2, "",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", no_file, 0}}},
    {"sigterm_over_old_recording", old_recording, "exec \"$IQCONV\" -o rec.sigmf-data", 0,
     SIGTERM, false, "rec.sigmf-data", 0,
     "iqconv: stopped by SIGTERM: the recording ends with the last whole page read\n4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"sighup_ignored_on_entry", plain, "trap '' HUP; exec \"$IQCONV\" -o rec.sigmf-data", 0,
     SIGHUP, false, "rec.sigmf-data", 0, "4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},

    // A file-size limit fails the write like any write error.
    {"file_limit_binary", plain, "exec \"$IQCONV\" -i in.raw -o out.raw", 10000, 0, false,
     nullptr, 1, "out.raw: File too large\n4 records in\n2 records out\n",
     {{"out.raw", binary, 10000}}},
    {"file_limit_csv", plain, "exec \"$IQCONV\" -i in.raw -o out.csv", 20000, 0, false, nullptr,
     1, "out.csv: File too large\n4 records in\n1 records out\n", {{"out.csv", text, 20000}}},
    {"file_limit_stdout", plain, "exec \"$IQCONV\" -i in.raw > out.raw", 10000, 0, false,
     nullptr, 1, "stdout: File too large\n4 records in\n2 records out\n",
     {{"out.raw", binary, 10000}}},
    {"file_limit_over_old_recording", old_recording, "exec \"$IQCONV\" -i in.raw -o rec.sigmf-data",
     10000, 0, false, nullptr, 1, "rec.sigmf-data: File too large\n4 records in\n2 records out\n",
     {{"rec.sigmf-data", binary, 10000}, {"rec.sigmf-meta", no_file, 0}}},

    // The metadata path: replaced after a complete run; when it cannot be
    // used, found before the old data is touched.
    {"complete_run_over_old_recording", old_recording,
     "exec \"$IQCONV\" -i in.raw -o rec.sigmf-data", 0, 0, false, nullptr, 0,
     "4 records in\n4 records out\n",
     {{"rec.sigmf-data", binary, all_pages}, {"rec.sigmf-meta", metadata, 0}}},
    {"directory_at_metadata_path", metadata_dir, "exec \"$IQCONV\" -i in.raw -o rec.sigmf-data", 0,
     0, false, nullptr, 1, "cannot open metadata file: Is a directory\n",
     {{"rec.sigmf-data", old, 0}, {"rec.sigmf-meta", directory, 0}}},
    {"folder_takes_no_metadata", locked_folder,
     "exec \"$IQCONV\" -i in.raw -o locked/rec.sigmf-data", 0, 0, false, nullptr, 1,
     "cannot open metadata file: {locked}\n",
     {{"locked", directory, 0}, {"locked/rec.sigmf-data", old, 0}}},

    // Standard output onto the input, by the shell.
    {"stdout_appends_to_input", plain, "exec \"$IQCONV\" -i in.raw >> in.raw", 0, 0, false,
     nullptr, 1, "cannot open output file: input and output are the same file\n",
     {{"in.raw", input, all_pages}}},
    {"stdout_read_write_on_input", plain, "exec \"$IQCONV\" < in.raw 1<> in.raw", 0, 0, false,
     nullptr, 1, "cannot open output file: input and output are the same file\n",
     {{"in.raw", input, all_pages}}},
    {"stdout_truncates_input", plain, "exec \"$IQCONV\" < in.raw > in.raw", 0, 0, false, nullptr,
     1, "cannot open output file: input and output are the same file\n",
     {{"in.raw", input, 0}}},
};

// Gives the calling process a mount namespace of its own in which
// /proc/self/fd is empty; false when it cannot. Only async-signal-safe calls.
bool hide_own_proc_fd()
{
    // Private first, so that the mount never reaches the test's namespace.
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc/self/fd", "tmpfs", 0, nullptr) == 0;
}

// Tells whether a child may hide its /proc/self/fd (it needs the right to mount).
bool can_hide_proc_fd()
{
    static const int verdict = [] {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(hide_own_proc_fd() && access("/proc/self/fd/0", F_OK) != 0 ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }();
    return verdict == 1;
}

// Starts `sh -c command` in folder with three pipes, a file-size limit and,
// when asked, no /proc/self/fd.
child_t start_shell(const std::string &folder, const fault_case_t &c)
{
    child_t child;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the parent's ends out of the child.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0)
        return child;

    // Everything the child needs is built before the fork, so that between
    // fork and exec it only calls async-signal-safe functions.
    std::vector<std::string> argv_text{"sh", "-c", c.command};
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "OMP_NUM_THREADS=", 16) != 0 && strncmp(*e, "IQCONV=", 7) != 0)
            env_text.push_back(*e);
    env_text.push_back("OMP_NUM_THREADS=2");
    env_text.push_back(std::string("IQCONV=") + IQCONV_PATH);
    std::vector<char *> envp;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const rlimit limit{c.file_limit, c.file_limit};

    const pid_t pid = fork();
    if (pid == 0) {
        // The test's own dispositions and mask must not reach the converter.
        for (const int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(126);
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        if (c.file_limit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        if (c.hide_proc_fd && !hide_own_proc_fd())
            _exit(126);
        execve("/bin/sh", argv.data(), envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    child.pid = pid;
    child.in_fd = in_pipe[1];
    child.out_fd = out_pipe[0];
    child.err_fd = err_pipe[0];
    return child;
}

// Returns the exit status of a waitpid status, or 128 + the ending signal.
int status_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Returns the size of a file, or -1 when it does not exist.
long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Returns the paths under a folder, relative to it, directories included.
std::set<std::string> folder_entries(const std::string &folder)
{
    std::set<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        found.insert(std::filesystem::relative(it->path(), folder).string());
    return found;
}

// Tells whether a folder holds a temporary metadata file of the converter.
bool holds_temporary(const std::string &folder)
{
    for (const std::string &entry : folder_entries(folder))
        if (std::filesystem::path(entry).filename().string().rfind(".iqconv-meta.", 0) == 0)
            return true;
    return false;
}

// Gives each case a fresh folder with the input, and unlocks and removes it afterwards.
class hardening : public ::testing::TestWithParam<fault_case_t> {
protected:
    std::string dir;
    std::string locked_dir;  // set while a folder is locked
    bool locked_immutable = false;

    void SetUp() override
    {
        // A converter that is gone must fail the feeding write, not kill the test.
        signal(SIGPIPE, SIG_IGN);
        dir = make_temp_dir();
    }

    void TearDown() override
    {
        unlock();
        // make_temp_dir falls back to /tmp itself, which must never be emptied.
        if (dir.rfind("/tmp/iqconv-test-", 0) != 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Makes a folder take no new entry: immutable for root, whom modes do not
    // stop, read-only for anyone else. Returns the errno a new file then
    // meets, or 0 when the folder cannot be locked here.
    int lock(const std::string &folder)
    {
        if (geteuid() != 0) {
            if (chmod(folder.c_str(), 0555) != 0)
                return 0;
            locked_dir = folder;
            return EACCES;
        }
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        const bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0)
            close(fd);
        if (!done)
            return 0;
        locked_dir = folder;
        locked_immutable = true;
        return EPERM;
    }

    // Undoes lock, so that the folder can be removed.
    void unlock()
    {
        if (locked_dir.empty())
            return;
        if (locked_immutable) {
            const int fd = open(locked_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int flags = 0;
            if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0)
                close(fd);
        } else {
            chmod(locked_dir.c_str(), 0755);
        }
        locked_dir.clear();
        locked_immutable = false;
    }
};

// Checks the standard error, the exit status and every file the run leaves.
TEST_P(hardening, leaves_the_expected_status_messages_and_files)
{
    const fault_case_t &c = GetParam();
    if (c.hide_proc_fd && !can_hide_proc_fd())
        GTEST_SKIP() << "no right to give the run a mount namespace without /proc/self/fd";
    if (strstr(c.command, "--preview") != nullptr && !picture_available())
        GTEST_SKIP() << "this build draws no picture";
    const std::string input_bytes = repeated(input_unit, all_pages);
    write_file(dir + "/in.raw", input_bytes);
    std::string expected_err = c.err;
    std::string data_path = "rec.sigmf-data";
    if (c.fixture == old_recording || c.fixture == metadata_dir) {
        write_file(dir + "/rec.sigmf-data", old_data);
        if (c.fixture == old_recording)
            write_file(dir + "/rec.sigmf-meta", old_metadata);
        else
            ASSERT_EQ(mkdir((dir + "/rec.sigmf-meta").c_str(), 0755), 0);
    }
    if (c.fixture == locked_folder) {
        ASSERT_EQ(mkdir((dir + "/locked").c_str(), 0755), 0);
        write_file(dir + "/locked/rec.sigmf-data", old_data);
        const int error = lock(dir + "/locked");
        if (error == 0)
            GTEST_SKIP() << "this file system cannot lock a folder";
        expected_err.replace(expected_err.find("{locked}"), 8, strerror(error));
    }

    child_t child = start_shell(dir, c);
    ASSERT_GT(child.pid, 0);
    std::string out, err;
    std::thread out_reader([&] { out = read_all(child.out_fd); });
    std::thread err_reader([&] { err = read_all(child.err_fd); });

    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    bool timed_out = false, exited = false, temporary_mid_run = false;
    int status = 0;
    if (c.stop_signal != 0) {
        // A pipe holds 64 KiB, so the pages go in at once, and the run then
        // waits for more.
        const std::string pages = repeated(input_unit, all_pages);
        EXPECT_EQ(write(child.in_fd, pages.data(), pages.size()),
                  static_cast<ssize_t>(pages.size()));
        const std::string watched = dir + "/" + c.watched;
        while (file_size(watched) < static_cast<long long>(all_pages)) {
            if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
                exited = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                timed_out = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_FALSE(exited) << "the run ended before the signal, status " << status_of(status);
        temporary_mid_run = holds_temporary(dir);
        if (!exited && !timed_out)
            kill(child.pid, c.stop_signal);
    }
    close_fd(child.in_fd);
    while (!exited) {
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out_reader.join();
    err_reader.join();
    unlock();

    ASSERT_FALSE(timed_out) << "still running after the watchdog's " << watchdog.count() << " s";
    EXPECT_EQ(status_of(status), c.status);
    EXPECT_EQ(err, expected_err);
    EXPECT_EQ(out, "");
    if (c.stop_signal != 0) {
        EXPECT_EQ(temporary_mid_run, c.hide_proc_fd)
            << "a named temporary metadata file is expected exactly when the run cannot have an "
               "unnamed one";
    }

    std::set<std::string> expected_entries{"in.raw"};
    bool input_listed = false;
    for (const file_check_t &f : c.files) {
        const std::string path = dir + "/" + f.path;
        input_listed = input_listed || strcmp(f.path, "in.raw") == 0;
        if (f.content == no_file) {
            EXPECT_EQ(file_size(path), -1) << f.path << " should not exist";
            continue;
        }
        expected_entries.insert(f.path);
        if (f.content == directory) {
            EXPECT_TRUE(std::filesystem::is_directory(path)) << f.path;
            continue;
        }
        std::string expected;
        switch (f.content) {
        case binary: expected = repeated(binary_unit, f.bytes); break;
        case text: expected = repeated(text_unit, f.bytes); break;
        case input: expected = repeated(input_unit, f.bytes); break;
        case metadata: expected = golden_metadata; break;
        case old: expected = strstr(f.path, "sigmf-meta") ? old_metadata : old_data; break;
        default: break;
        }
        const std::string got = read_file(path);
        EXPECT_EQ(file_size(path), static_cast<long long>(expected.size())) << f.path;
        EXPECT_TRUE(got == expected) << f.path << " differs from what it should hold";
    }
    if (!input_listed) {
        EXPECT_TRUE(read_file(dir + "/in.raw") == input_bytes) << "the input was changed";
    }
    // Nothing else: no temporary metadata, no stray output.
    EXPECT_EQ(folder_entries(dir), expected_entries);
}

INSTANTIATE_TEST_SUITE_P(cases, hardening, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case_t> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
