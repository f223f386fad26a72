// A recording of a stream ends cleanly at a stop signal: the first SIGINT,
// SIGTERM or SIGHUP ends the stream where it stands, and every file is what
// a run over the same whole pages from a file makes of them: the data, the
// metadata, the table, a WAV file's sizes. A second stop signal ends the
// run at once, as every stop signal did before, and a regular-file input is
// a conversion, which a signal still fails. The captures come from iqgen,
// with a PPS, and end in a partial page that the stop must drop.

#include "child_process.h"
#include "run_process.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t page_bytes = 4096;
constexpr size_t whole_pages = 600;
constexpr size_t partial_bytes = 100;
constexpr auto watchdog = std::chrono::seconds(60);
const std::string stopped_line = "iqconv: stopped by SIG%s: the recording ends with the last whole page read\n";

// Returns the whole of a file, or "" when there is none.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Returns a file's size, or -1 when there is none.
long long size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The folder's files and their contents.
std::map<std::string, std::string> folder_files(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = file_text(entry.path().string());
    return files;
}

// Makes a capture of whole pages with a PPS every 24,000 pairs, then a partial page.
std::string make_capture(const std::string &dir)
{
    const std::string path = dir + "/capture.raw";
    run_request_t request;
    request.args = {"--bytes", std::to_string(whole_pages * page_bytes + partial_bytes), "--pulse-period", "24000",
                    "--rate", "24000", "--invalid", "40"};
    request.stdout_path = path;
    EXPECT_EQ(run_program(IQGEN_PATH, request).status, 0);
    return file_text(path);
}

// Starts the converter in the folder through a shell, its input a pipe
// unless the arguments name a file.
child_t start_in(const std::string &dir, const std::vector<std::string> &args, const wiring_t &wiring)
{
    std::string command = "cd '" + dir + "' && exec '" + std::string(IQCONV_PATH) + "'";
    for (const std::string &a : args)
        command += " '" + a + "'";
    return start_child("/bin/sh", {"-c", command}, wiring);
}

// One recording stopped by a signal, and the output it names.
struct stop_case_t {
    const char *name;
    int signal;
    std::vector<std::string> args;  // after -i; the data file is first in the folder's listing
    const char *data;               // the data file, watched until it holds every whole page
    long long data_bytes;           // what it holds then
};

class clean_stop : public scratch_folder_test, public testing::WithParamInterface<stop_case_t> {};

// Feeds the capture through a pipe that then stays open and silent, stops
// the run once every whole page is written, and compares every file and
// the messages with a run over the whole pages from a file.
TEST_P(clean_stop, finishes_every_file_as_a_run_over_the_whole_pages)
{
    const stop_case_t &c = GetParam();
    const std::string capture = make_capture(dir);
    std::filesystem::create_directory(dir + "/live");
    std::filesystem::create_directory(dir + "/file");
    {
        std::ofstream(dir + "/file/whole.raw", std::ios::binary) << capture.substr(0, whole_pages * page_bytes);
    }

    std::vector<std::string> live_args = {"-i", "-"};
    live_args.insert(live_args.end(), c.args.begin(), c.args.end());
    const std::string live = dir + "/live";
    child_t child = start_in(live, live_args, with_threads(2));
    ASSERT_GT(child.pid, 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(child.err_fd); });
    std::thread feeder([&] { write_all(child.in_fd, capture.data(), capture.size()); });
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    while (size_of(live + "/" + c.data) < c.data_bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    feeder.join();
    const auto signalled = std::chrono::steady_clock::now();
    kill(child.pid, c.signal);
    bool timed_out = false;
    const int status = wait_child(child.pid, watchdog, &timed_out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    close_fd(child.in_fd);
    err_reader.join();
    close_fd(child.out_fd);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(status, 0) << err;
    // The reader waits on the silent pipe and the stop together; a stop
    // that waited for more input would hang here until the watchdog.
    EXPECT_LT(seconds, 5.0);

    run_request_t request;
    request.args = {"-i", "whole.raw"};
    request.args.insert(request.args.end(), c.args.begin(), c.args.end());
    request.cwd = dir + "/file";
    request.threads = 2;
    const run_result_t from_file = run_program(IQCONV_PATH, request);
    ASSERT_EQ(from_file.status, 0) << from_file.err;

    std::map<std::string, std::string> expected = folder_files(dir + "/file");
    expected.erase("whole.raw");
    EXPECT_EQ(folder_files(live), expected);
    // The stop is told before the summary, and nothing else differs.
    std::string expected_err = from_file.err;
    char line[160];
    snprintf(line, sizeof line, stopped_line.c_str(), sigabbrev_np(c.signal));
    expected_err.insert(expected_err.rfind(std::to_string(whole_pages) + " records in"), line);
    EXPECT_EQ(err, expected_err);
}

const stop_case_t stop_cases[] = {
    {"sigint_sigmf_timed", SIGINT,
     {"-o", "rec.sigmf-data", "--sample-rate", "24000", "--timing", "--markers", "rec.csv", "--pps-time",
      "2026-12-22T04:39:47Z"},
     "rec.sigmf-data", static_cast<long long>(whole_pages * page_bytes)},
    {"sigterm_wav", SIGTERM, {"-o", "rec.wav", "--sample-rate", "24000"}, "rec.wav",
     static_cast<long long>(80 + whole_pages * page_bytes)},
    {"sighup_csv_markers", SIGHUP, {"-o", "rec.csv", "--markers", "m.csv", "--sample-rate", "24000"}, "rec.csv",
     static_cast<long long>(whole_pages * 4 * page_bytes)},
};

INSTANTIATE_TEST_SUITE_P(signals, clean_stop, testing::ValuesIn(stop_cases),
                         [](const testing::TestParamInfo<stop_case_t> &info) { return info.param.name; });

class stop_aborts : public scratch_folder_test {};

// A second stop signal while the first is taken ends the run by that
// signal, and leaves the partial data with no side file, temporary or not.
TEST_F(stop_aborts, at_a_second_signal)
{
    const std::string capture = make_capture(dir);
    child_t child = start_in(dir, {"-i", "-", "-o", "rec.sigmf-data", "--markers", "m.csv"}, with_threads(2));
    ASSERT_GT(child.pid, 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(child.err_fd); });
    std::thread feeder([&] { write_all(child.in_fd, capture.data(), capture.size()); });
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    while (size_of(dir + "/rec.sigmf-data") < static_cast<long long>(whole_pages * page_bytes) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    feeder.join();
    // Both wait while the run is stopped, and the lower-numbered SIGINT is
    // taken first, so SIGTERM always comes while SIGINT is being taken.
    kill(child.pid, SIGSTOP);
    kill(child.pid, SIGINT);
    kill(child.pid, SIGTERM);
    kill(child.pid, SIGCONT);
    bool timed_out = false;
    const int status = wait_child(child.pid, watchdog, &timed_out);
    close_fd(child.in_fd);
    err_reader.join();
    close_fd(child.out_fd);
    ASSERT_FALSE(timed_out);
    std::map<std::string, std::string> files = folder_files(dir);
    files.erase("capture.raw");
    // The finish may have begun before the second signal, or not: either
    // way no side file is in place or left behind, and the status is the signal's.
    EXPECT_EQ(status, 128 + SIGTERM) << err;
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.count("rec.sigmf-data"), 1u);
}

// A conversion from a regular file that a stop signal ends has failed, as
// it always has: the status is the signal's, and no metadata goes in place.
TEST_F(stop_aborts, a_conversion_from_a_file)
{
    // More than the pipe to the test holds, so the run waits for the test to read.
    const std::string capture = make_capture(dir) + std::string(16u << 20, '\0');
    std::ofstream(dir + "/in.raw", std::ios::binary) << capture;
    child_t child = start_in(dir, {"-i", "in.raw", "--markers", "m.csv"}, with_threads(2));
    ASSERT_GT(child.pid, 0);
    std::string err;
    std::thread err_reader([&] { err = read_all(child.err_fd); });
    std::string out;
    // Some output shows the run under way; the rest stays unread.
    ASSERT_TRUE(read_at_least(child.out_fd, 65536, out, watchdog));
    kill(child.pid, SIGTERM);
    bool timed_out = false;
    const int status = wait_child(child.pid, watchdog, &timed_out);
    close_fd(child.out_fd);
    close_fd(child.in_fd);
    err_reader.join();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(status, 128 + SIGTERM) << err;
    EXPECT_EQ(err, "");
    std::map<std::string, std::string> files = folder_files(dir);
    EXPECT_EQ(files.size(), 2u) << "only capture.raw and in.raw";
}

} // namespace
