// The files a run writes beside its data, at the two ends of a run that the
// other tests do not reach: a data file whose close fails, after every
// sample went out, must leave the older picture, marker table and metadata
// as the data's loss leaves them, with no temporary file and one message;
// and a run started with standard descriptors closed must give the numbers
// 0 to 2 to /dev/null, so that neither its messages nor its stop signal's
// wake-up byte ever land in a file it writes, and its files are the ones an
// ordinary run writes.

#include "child_process.h"
#include "coded_stream.h"
#include "preview/picture.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t capture_pages = 6;

// Returns sample k's I value of pair p on page n: a ramp that differs by page.
int i_value(size_t n, size_t p)
{
    return static_cast<int>((p + 37 * n) % 256) * 8 - 1024;
}

// Returns its Q value.
int q_value(size_t n, size_t p)
{
    return 700 - static_cast<int>((3 * p + n) % 512) * 2;
}

// Returns a capture of valid pages with a marker on the first pair of each,
// so the marker table has an edge a page.
std::string capture()
{
    std::vector<std::vector<uint16_t>> pages;
    for (size_t n = 0; n < capture_pages; ++n)
        pages.push_back(coded::make_page([n](size_t p, uint16_t &a, uint16_t &b) {
            a = coded::i_word(i_value(n, p), p == 0);
            b = coded::q_word(q_value(n, p));
        }));
    return coded::pages_bytes(pages);
}

// Returns the binary output of capture(), little-endian int16 I then Q.
std::string capture_binary()
{
    std::string out;
    for (size_t n = 0; n < capture_pages; ++n)
        for (size_t p = 0; p < coded::page_pairs; ++p)
            for (const int v : {i_value(n, p), q_value(n, p)}) {
                const uint16_t u = static_cast<uint16_t>(static_cast<int16_t>(v));
                out += static_cast<char>(u & 0xff);
                out += static_cast<char>(u >> 8);
            }
    return out;
}

const std::string summary = std::to_string(capture_pages) + " records in\n" +
                            std::to_string(capture_pages) + " records out\n";

// Returns a file's bytes as a failure message can show them: short text as
// it is, anything else by its size and a hash, so that equal means equal.
std::string described(const std::string &bytes)
{
    bool text = bytes.size() <= 200;
    for (const char ch : bytes)
        text = text && (ch == '\n' || (ch >= ' ' && ch <= '~'));
    if (text)
        return bytes;
    uint64_t hash = 14695981039346656037u;  // FNV-1a
    for (const char ch : bytes)
        hash = (hash ^ static_cast<uint8_t>(ch)) * 1099511628211u;
    char out[64];
    snprintf(out, sizeof out, "%zu bytes, hash %016llx", bytes.size(),
             static_cast<unsigned long long>(hash));
    return out;
}

// Returns every entry of a folder with its bytes, as described().
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::directory_iterator(dir))
        entries[entry.path().filename().string()] = described(read_file(entry.path().string()));
    return entries;
}

// Runs `sh -c script` in dir with two workers, the converter as $IQCONV.
run_result_t run_shell(const std::string &dir, const std::string &script)
{
    run_request_t request;
    request.args = {"-c", "IQCONV=\"$0\"; " + script, IQCONV_PATH};
    request.cwd = dir;
    request.threads = 2;
    return run_program("/bin/sh", request);
}

// A side file of the run, and what an earlier run left at its path.
struct side_t {
    const char *option;  // the option that asks for it, or null for the metadata
    const char *path;
    const char *old;     // an earlier run's content
};

const side_t picture_file = {"--preview", "p.png", "an older picture\n"};
const side_t markers_file = {"--markers", "m.csv", "edge,an older table\n"};
const side_t metadata_file = {nullptr, "rec.sigmf-meta", "{\"older\": \"metadata\"}\n"};

struct close_case_t {
    const char *name;
    const char *data;            // the data file, whose close fails
    std::vector<side_t> sides;
    bool older;                  // the side files' paths hold an earlier run's files
};

// Names the case in test output.
void PrintTo(const close_case_t &c, std::ostream *os) { *os << c.name; }

const close_case_t close_cases[] = {
    {"picture_over_older", "out.raw", {picture_file}, true},
    {"picture_new", "out.raw", {picture_file}, false},
    {"markers_over_older", "out.raw", {markers_file}, true},
    {"markers_new", "out.raw", {markers_file}, false},
    {"metadata_over_older", "rec.sigmf-data", {metadata_file}, true},
    {"metadata_new", "rec.sigmf-data", {metadata_file}, false},
    {"all_three_over_older", "rec.sigmf-data", {picture_file, markers_file, metadata_file}, true},
    {"all_three_new", "rec.sigmf-data", {picture_file, markers_file, metadata_file}, false},
};

// Returns the command line of a case's run, with the shim's setting when asked.
[[maybe_unused]] std::string close_command(const close_case_t &c, bool failing)
{
    std::string command = failing ? std::string("IQCONV_FAIL_CLOSE=") + c.data + " LD_PRELOAD='" +
                                        CLOSE_FAILURE_SHIM + "' "
                                  : std::string();
    command += std::string("exec \"$IQCONV\" -i in.raw -o ") + c.data;
    for (const side_t &side : c.sides)
        if (side.option != nullptr)
            command += std::string(" ") + side.option + " " + side.path;
    return command;
}

// Tells whether a case draws a picture.
[[maybe_unused]] bool draws_picture(const close_case_t &c)
{
    for (const side_t &side : c.sides)
        if (side.option == picture_file.option)
            return true;
    return false;
}

class data_close_fails : public testing::TestWithParam<close_case_t> {};

// The data's close fails once every sample is out: the run fails with that
// one message before the summary, and no new side file goes in place. An
// older picture or table stays byte for byte; older metadata went with the
// older data when the data file was emptied, and none comes back.
TEST_P(data_close_fails, leaves_no_new_side_file_in_place)
{
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "the close shim cannot be loaded ahead of AddressSanitizer's runtime";
#else
    const close_case_t &c = GetParam();
    if (draws_picture(c) && !picture_available())
        GTEST_SKIP() << "this build draws no picture";
    const std::string raw = capture();
    const std::string data = capture_binary();

    // Without the failure the same run puts every side file in place.
    const std::string good = make_temp_dir();
    write_file(good + "/in.raw", raw);
    for (const side_t &side : c.sides)
        if (c.older)
            write_file(good + "/" + side.path, side.old);
    const run_result_t ok = run_shell(good, close_command(c, false));
    ASSERT_EQ(ok.status, 0) << ok.err;
    ASSERT_EQ(ok.err, summary);
    for (const side_t &side : c.sides) {
        const std::string made = read_file(good + "/" + side.path);
        EXPECT_FALSE(made.empty()) << side.path;
        EXPECT_NE(made, side.old) << side.path;
    }

    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", raw);
    std::map<std::string, std::string> want = {{"in.raw", described(raw)},
                                               {c.data, described(data)}};
    for (const side_t &side : c.sides) {
        if (!c.older)
            continue;
        write_file(dir + "/" + side.path, side.old);
        if (side.option != nullptr)
            want[side.path] = described(side.old);
    }
    const run_result_t r = run_shell(dir, close_command(c, true));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(c.data) + ": Input/output error\n" + summary);
    EXPECT_EQ(r.out, "");
    // Nothing else either: no temporary file, no new side file.
    EXPECT_EQ(snapshot(dir), want);
#endif
}

INSTANTIATE_TEST_SUITE_P(side_files, data_close_fails, testing::ValuesIn(close_cases),
                         [](const testing::TestParamInfo<close_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Every file of a full run: data, metadata, table and picture, with -v so
// that there are messages to misplace.
const char full_run[] = "-v -o rec.sigmf-data --markers m.csv --preview p.png";

struct closed_case_t {
    const char *name;
    bool piped;           // the input comes through a pipe, else it is named with -i
    const char *closing;  // the redirections that close standard descriptors
    bool err_open;        // standard error stays open, so its messages can be compared
};

// Names the case in test output.
void PrintTo(const closed_case_t &c, std::ostream *os) { *os << c.name; }

// Input through a pipe makes the reader wait on the stop pipe too, whose
// two ends would take the closed numbers if nothing else did.
const closed_case_t closed_cases[] = {
    {"stderr_file_input", false, "2>&-", false},
    {"stderr_pipe_input", true, "2>&-", false},
    {"stdout_stderr_pipe_input", true, ">&- 2>&-", false},
    {"stdout_pipe_input", true, ">&-", true},
    {"stdin_file_input", false, "<&-", true},
    {"stdout_file_input", false, ">&-", true},
    {"stdin_stdout_file_input", false, "<&- >&-", true},
    {"stdin_stderr_file_input", false, "<&- 2>&-", false},
    {"all_three_file_input", false, "<&- >&- 2>&-", false},
};

// Returns the shell script of a case's run, its standard descriptors closed when asked.
std::string closed_script(const closed_case_t &c, bool closed)
{
    const std::string run = std::string("exec \"$IQCONV\" ") + full_run;
    const std::string closing = closed ? std::string(" ") + c.closing : std::string();
    return c.piped ? "cat in.raw | " + run + closing : run + " -i in.raw" + closing;
}

class closed_standard_streams : public testing::TestWithParam<closed_case_t> {};

// With standard descriptors closed the run writes the files an ordinary
// run writes, byte for byte, the data as known from the capture, and
// nothing else; its messages, where standard error is still open, are the
// ordinary run's too.
TEST_P(closed_standard_streams, change_no_file_of_the_run)
{
    if (!picture_available())
        GTEST_SKIP() << "this build draws no picture";
    const closed_case_t &c = GetParam();
    const std::string raw = capture();

    const std::string plain = make_temp_dir();
    write_file(plain + "/in.raw", raw);
    const run_result_t ordinary = run_shell(plain, closed_script(c, false));
    ASSERT_EQ(ordinary.status, 0) << ordinary.err;
    const std::map<std::string, std::string> want = snapshot(plain);
    ASSERT_EQ(want.size(), 5u);
    ASSERT_EQ(want.at("rec.sigmf-data"), described(capture_binary()));
    ASSERT_EQ(read_file(plain + "/m.csv").substr(0, 5), "edge,");
    ASSERT_EQ(read_file(plain + "/p.png").substr(1, 3), "PNG");

    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", raw);
    const run_result_t r = run_shell(dir, closed_script(c, true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(dir), want);
    EXPECT_EQ(r.out, "");
    if (c.err_open)
        EXPECT_EQ(r.err, ordinary.err);
    else
        EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(side_files, closed_standard_streams, testing::ValuesIn(closed_cases),
                         [](const testing::TestParamInfo<closed_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Returns where a descriptor of a process points and its access mode
// (O_RDONLY, O_WRONLY or O_RDWR), or an empty path when it is closed.
std::string descriptor_of(pid_t pid, int fd, int &mode)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code error;
    const fs::path target = fs::read_symlink(base + "/fd/" + std::to_string(fd), error);
    mode = -1;
    if (error)
        return "";
    const std::string info = read_file(base + "/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    if (at != std::string::npos)
        mode = static_cast<int>(std::stoul(info.substr(at + 6), nullptr, 8)) & O_ACCMODE;
    return target.string();
}

// Each closed standard descriptor is /dev/null, readable as standard input
// and writable as standard output and error, by the time the converter
// opens its input: no file of the run can take one of their numbers.
TEST(closed_standard_streams, are_taken_by_dev_null_before_the_input_opens)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/in.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const child_t started =
        start_child("/bin/sh",
                    {"-c", "cd \"$1\" && exec \"$0\" -v -i in.fifo -o out.raw --markers m.csv <&- >&- 2>&-",
                     IQCONV_PATH, dir},
                    with_threads(2));
    child_t child = started;
    close_fd(child.in_fd);
    // The open returns once the converter has opened the FIFO to read it,
    // which it does only after the standard descriptors are seen to.
    int feed = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(feed, 0);
    for (int fd = 0; fd <= 2; ++fd) {
        int mode = -1;
        EXPECT_EQ(descriptor_of(child.pid, fd, mode), "/dev/null") << "descriptor " << fd;
        EXPECT_EQ(mode, fd == 0 ? O_RDONLY : O_WRONLY) << "descriptor " << fd;
    }
    const std::string raw = capture();
    std::thread feeder([&] {
        write_all(feed, raw.data(), raw.size());
        close_fd(feed);
    });
    const finished_t end = finish_child(child, std::chrono::seconds(60));
    feeder.join();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(read_file(dir + "/out.raw"), capture_binary());
    EXPECT_EQ(read_file(dir + "/m.csv").substr(0, 5), "edge,");
}

} // namespace
