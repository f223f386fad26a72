// End-to-end runs of the converter under hostile conditions: a full device, a
// directory where a file should be, a capture that trickles in through a pipe,
// a consumer that goes away, a stream past 2^32 samples, and a memory check.

#include "child_process.h"
#include "coded_stream.h"
#include "run_process.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t page_bytes = 4096;
constexpr size_t text_page_bytes = 16384;

// Returns the bytes of a synthetic capture with markers and invalid words.
std::string make_capture(uint64_t bytes)
{
    run_request_t request;
    request.args = {"--bytes", std::to_string(bytes), "--otm-every", "97", "--invalid", "40"};
    const run_result_t r = run_program(IQGEN_PATH, request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), bytes);
    return r.out;
}

// Returns the first n bytes of the bundled sample capture.
std::string sample_bytes(size_t n)
{
    const std::string sample = read_file(SAMPLE_CAPTURE);
    EXPECT_GE(sample.size(), n);
    return sample.substr(0, n);
}

// Returns the lines of a text, each without its line feed.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Returns the lines of valgrind's own reports ("==PID== ...") in a standard error text.
std::string valgrind_lines(const std::string &err)
{
    std::string found;
    for (const std::string &line : split_lines(err)) {
        const size_t digits_end = line.find_first_not_of("0123456789", 2);
        if (line.rfind("==", 0) == 0 && digits_end != std::string::npos && digits_end > 2 &&
            line.compare(digits_end, 2, "==") == 0)
            found += line + "\n";
    }
    return found;
}

// Finds a program on PATH, or returns an empty string.
std::string find_on_path(const char *name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// Gives each test a scratch folder that is removed afterwards.
class faults : public scratch_folder_test {};

// ---------------------------------------------------------------------------
// A device that refuses every byte.

// Reading may run ahead of a failing write by at most the converter's ring of
// 8 blocks of 128 pages.
constexpr uint64_t ring_pages = 1024;

// Returns the count of a "<count> records in/out" line, or -1 when the line is not one.
int64_t records_count(const std::string &line, const std::string &suffix)
{
    if (line.size() <= suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return -1;
    const std::string count = line.substr(0, line.size() - suffix.size());
    if (count.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return static_cast<int64_t>(std::stoull(count));
}

struct full_case_t {
    const char *name;
    const char *target;  // "file", "csv" (a symlink named x.csv) or "stdout"
    size_t pages;
    int threads;
};

// Names the case in test output.
void PrintTo(const full_case_t &c, std::ostream *os) { *os << c.name; }

class full_device : public faults, public ::testing::WithParamInterface<full_case_t> {};

// Checks that a full device gives one perror line, the summary, and status 1.
TEST_P(full_device, reports_the_write_error_and_fails)
{
    const full_case_t c = GetParam();
    const std::string input = dir + "/in.raw";
    // The many-page inputs are far longer than the ring, so that a run which
    // read on after the failure would show.
    write_file(input, c.pages <= 16 ? sample_bytes(c.pages * page_bytes)
                                    : make_capture(c.pages * page_bytes));
    run_request_t request;
    request.threads = c.threads;
    request.args = {"-i", input};
    std::string name;
    if (strcmp(c.target, "file") == 0) {
        name = "/dev/full";
        request.args.insert(request.args.end(), {"-o", name});
    } else if (strcmp(c.target, "csv") == 0) {
        // The text format is chosen by the name, so the device needs a .csv name.
        name = dir + "/x.csv";
        ASSERT_EQ(symlink("/dev/full", name.c_str()), 0);
        request.args.insert(request.args.end(), {"-o", name});
    } else {
        name = "stdout";
        request.stdout_path = "/dev/full";
    }
    const run_result_t r = run_program(IQCONV_PATH, request);

    EXPECT_EQ(r.status, 1) << r.err;
    // The device took nothing; reading stops at most a ring of pages ahead of
    // what was written, and read at least the page whose write failed.
    const std::vector<std::string> lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], name + ": No space left on device");
    const int64_t in = records_count(lines[1], " records in");
    const int64_t out = records_count(lines[2], " records out");
    EXPECT_EQ(out, 0) << lines[2];
    EXPECT_GE(in, std::max<int64_t>(out, 1)) << lines[1];
    EXPECT_LE(in, std::min<int64_t>(static_cast<int64_t>(c.pages), out + ring_pages)) << lines[1];
    EXPECT_EQ(r.err.back(), '\n');
}

INSTANTIATE_TEST_SUITE_P(
    targets, full_device,
    ::testing::Values(full_case_t{"binary_one_page", "file", 1, 4},
                      full_case_t{"binary_many_pages_w1", "file", 3000, 1},
                      full_case_t{"binary_many_pages_w15", "file", 3000, 15},
                      full_case_t{"csv_one_page", "csv", 1, 4},
                      full_case_t{"csv_many_pages_w1", "csv", 3000, 1},
                      full_case_t{"csv_many_pages_w15", "csv", 3000, 15},
                      full_case_t{"stdout_one_page", "stdout", 1, 4},
                      full_case_t{"stdout_many_pages_w1", "stdout", 3000, 1},
                      full_case_t{"stdout_many_pages_w15", "stdout", 3000, 15}),
    [](const ::testing::TestParamInfo<full_case_t> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A device that takes part of the output and then refuses: a file-size limit.

struct partial_case_t {
    const char *name;
    bool text;
    int threads;
};

// Names the case in test output.
void PrintTo(const partial_case_t &c, std::ostream *os) { *os << c.name; }

class partial_device : public faults, public ::testing::WithParamInterface<partial_case_t> {};

// Checks that records out counts the whole records the device took, that the
// file holds exactly those bytes of the right output, and that reading ran at
// most a ring ahead of them.
TEST_P(partial_device, counts_what_the_device_took)
{
    const partial_case_t c = GetParam();
    constexpr size_t pages = 3000;
    // Valid unmarked pairs; values from the pair index, so each record differs.
    std::string raw, want;
    for (size_t n = 0; n < pages * coded::page_pairs; ++n) {
        const int i = static_cast<int>(n % 4096) - 2048;
        const int q = 2047 - static_cast<int>((n * 7) % 4096);
        coded::put_word(raw, coded::i_word(i));
        coded::put_word(raw, coded::q_word(q));
        if (c.text) {
            char line[17];
            snprintf(line, sizeof line, "%+5d,%+5d,  \r\n", i, q);
            want.append(line, 16);
        } else {
            coded::put_word(want, static_cast<uint16_t>(i));
            coded::put_word(want, static_cast<uint16_t>(q));
        }
    }
    // 700 whole records and part of the next.
    const size_t record = c.text ? text_page_bytes : page_bytes;
    const uint64_t taken_records = 700;
    const rlim_t limit = taken_records * record + 100;
    const std::string input = dir + "/in.raw";
    const std::string output = dir + (c.text ? "/out.csv" : "/out.raw");
    write_file(input, raw);

    // The limit must not apply to the test's own files, so it is set in the child only.
    child_t child = start_child(IQCONV_PATH, {"-i", input, "-o", output},
                                with_threads(c.threads, limit));
    ASSERT_GT(child.pid, 0);
    close_fd(child.in_fd);
    const finished_t run = finish_child(child, std::chrono::seconds(60));

    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = split_lines(run.err);
    ASSERT_EQ(lines.size(), 3u) << run.err;
    EXPECT_EQ(lines[0], output + ": " + strerror(EFBIG));
    const int64_t in = records_count(lines[1], " records in");
    const int64_t out = records_count(lines[2], " records out");
    EXPECT_EQ(out, static_cast<int64_t>(taken_records)) << lines[2];
    EXPECT_GE(in, out + 1) << lines[1];
    EXPECT_LE(in, out + static_cast<int64_t>(ring_pages)) << lines[1];
    const std::string written = read_file(output);
    EXPECT_EQ(written.size(), limit);
    EXPECT_TRUE(written == want.substr(0, limit)) << "the file is not the start of the output";
}

// After a write failure at -v, the marker, invalid and total counts are of
// every page read, the ones read ahead of the failing write included: the
// total is records in times 2,048, not records out.
TEST_F(faults, counts_after_a_write_failure_cover_every_page_read)
{
    constexpr size_t pages = 3000;
    // Each page: one marker on its first I sample, one invalid Q sample.
    std::string raw;
    for (size_t k = 0; k < pages; ++k)
        raw += coded::to_bytes(coded::make_page([](size_t p, uint16_t &i, uint16_t &q) {
            i = coded::i_word(static_cast<int>(p) - 512, p == 0);
            q = p == 5 ? coded::make_word(0, 1, 0, 0) : coded::q_word(7);
        }));
    const std::string input = dir + "/in.raw";
    write_file(input, raw);
    for (int threads : {1, 15}) {
        child_t child = start_child(IQCONV_PATH, {"-i", input, "-o", dir + "/out.raw", "-v"},
                                    with_threads(threads, 700 * page_bytes + 100));
        ASSERT_GT(child.pid, 0);
        close_fd(child.in_fd);
        const finished_t run = finish_child(child, std::chrono::seconds(60));
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 1) << run.err;
        const std::vector<std::string> lines = split_lines(run.err);
        ASSERT_EQ(lines.size(), 9u) << run.err;  // three of the echo, the error, five counts
        const int64_t in = records_count(lines[4], " records in");
        EXPECT_EQ(records_count(lines[5], " records out"), 700) << lines[5];
        EXPECT_GT(in, 700) << lines[4];
        EXPECT_EQ(lines[6], std::to_string(in) + " On-Time-Markers");
        EXPECT_EQ(lines[7], std::to_string(in) + " Invalid Samples");
        EXPECT_EQ(lines[8], std::to_string(in * 2048) + " Total Samples");
    }
}

// A read error in the middle of a stream ends the batch it falls in and is
// printed before that batch's report, at every level that reports batches;
// the stream goes on after it.
TEST_F(faults, a_read_error_comes_before_the_report_of_its_batch)
{
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "the read shim cannot be loaded ahead of AddressSanitizer's runtime";
#else
    // Twelve pages, each with a marker on its first I sample, so that every
    // batch report names its first page ("block=N,i0000=...,OTM").
    std::string raw;
    for (size_t k = 0; k < 12; ++k)
        raw += coded::to_bytes(coded::make_page([k](size_t p, uint16_t &i, uint16_t &q) {
            i = coded::i_word(static_cast<int>(k), p == 0);
            q = coded::q_word(0);
        }));
    for (const char *level : {"2", "3", "4"}) {
        SCOPED_TRACE(std::string("level ") + level);
        run_request_t request;
        request.args = {"-c", "IQCONV_FAIL_AFTER=$((5 * 4096)) LD_PRELOAD=\"$1\" exec \"$2\" -o /dev/null --verbose \"$3\"",
                        "sh", READ_FAILURE_SHIM, IQCONV_PATH, level};
        request.stdin_data = raw;
        request.threads = 4;
        const run_result_t r = run_program("/bin/sh", request);
        EXPECT_EQ(r.status, 1) << r.err;
        // Batches: pages 0-3; page 4, which the error ends; then 5-8 and 9-11.
        const size_t first = r.err.find("block=0,i0000=");
        const size_t error = r.err.find("stdin: Input/output error\n");
        const size_t ended = r.err.find("block=4,i0000=");
        const size_t after = r.err.find("block=5,i0000=");
        ASSERT_NE(error, std::string::npos) << r.err;
        ASSERT_NE(first, std::string::npos) << r.err;
        ASSERT_NE(ended, std::string::npos) << r.err;
        ASSERT_NE(after, std::string::npos) << r.err;
        EXPECT_LT(first, error) << r.err;
        EXPECT_LT(error, ended) << r.err;
        EXPECT_LT(ended, after) << r.err;
        EXPECT_NE(r.err.find("12 records in\n12 records out\n"), std::string::npos) << r.err;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    limits, partial_device,
    ::testing::Values(partial_case_t{"binary_w1", false, 1}, partial_case_t{"binary_w15", false, 15},
                      partial_case_t{"text_w1", true, 1}, partial_case_t{"text_w15", true, 15}),
    [](const ::testing::TestParamInfo<partial_case_t> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A directory where a file is expected.

// Checks that a directory named as the input is a read error: reported, summary, status 1.
TEST_F(faults, directory_as_input_file_is_a_read_error)
{
    const std::string output = dir + "/out.raw";
    run_request_t request;
    request.args = {"-i", dir, "-o", output};
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, dir + ": Is a directory\n0 records in\n0 records out\n");
    struct stat st;
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

// Checks that a directory on standard input is reported under the name "stdin".
TEST_F(faults, directory_on_standard_input_is_a_read_error)
{
    run_request_t request;
    request.stdin_path = dir;
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stdin: Is a directory\n0 records in\n0 records out\n");
    EXPECT_EQ(r.out, "");
}

// Checks that a directory named as the output cannot be opened.
TEST_F(faults, directory_as_output_cannot_be_opened)
{
    const std::string input = dir + "/in.raw";
    write_file(input, sample_bytes(page_bytes));
    const std::string output = dir + "/sub.csv";
    ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    run_request_t request;
    request.args = {"-i", input, "-o", output};
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open output file: Is a directory\n");
}

// ---------------------------------------------------------------------------
// A live capture that arrives in odd-sized pieces.

struct live_case_t {
    int threads;
    bool csv;
};

// Names the case in test output.
void PrintTo(const live_case_t &c, std::ostream *os)
{
    *os << (c.csv ? "csv" : "binary") << " with " << c.threads << " threads";
}

class live_capture : public faults, public ::testing::WithParamInterface<live_case_t> {};

// Checks that pieces of any size through a pipe convert exactly as the same bytes from a file.
TEST_P(live_capture, matches_the_same_bytes_from_a_file)
{
    const live_case_t c = GetParam();
    // Twenty pages and a partial one, which is dropped.
    constexpr size_t pages = 20;
    const std::string capture = make_capture(pages * page_bytes + 1234);
    const std::string input = dir + "/capture.raw";
    write_file(input, capture);
    const std::string output = dir + "/live.csv";
    std::vector<std::string> args = {"--verbose", "2"};
    if (c.csv)
        args.insert(args.end(), {"-o", output});

    // Fed through a pipe, piece by piece with pauses, so reads come back short.
    child_t child = start_child(IQCONV_PATH, args, with_threads(c.threads));
    ASSERT_GT(child.pid, 0);
    std::thread feeder([&child, &capture] {
        feed_in_pieces(child.in_fd, capture.data(), capture.size(),
                       {1, 4095, 4097, 9000, 2, 8191, 1, 16385, 777}, std::chrono::milliseconds(3));
    });
    finished_t live = finish_child(child, std::chrono::seconds(60));
    feeder.join();
    ASSERT_FALSE(live.timed_out) << "still running after 60 s";
    if (c.csv) {
        live.out = read_file(output);
        std::filesystem::remove(output);
    }

    // The same bytes from a file, through standard input as well, so that the
    // settings echo names the input the same way.
    run_request_t request;
    request.args = args;
    request.threads = c.threads;
    request.stdin_path = input;
    const run_result_t from_file = run_program(IQCONV_PATH, request);
    const std::string file_out = c.csv ? read_file(output) : from_file.out;

    EXPECT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(file_out.size(), pages * (c.csv ? text_page_bytes : page_bytes));
    EXPECT_TRUE(live.out == file_out) << "outputs differ: " << live.out.size() << " bytes live, "
                                      << file_out.size() << " bytes from the file";
    EXPECT_EQ(live.err, from_file.err);
}

INSTANTIATE_TEST_SUITE_P(
    pieces, live_capture,
    ::testing::Values(live_case_t{1, false}, live_case_t{4, false}, live_case_t{1, true},
                      live_case_t{4, true}),
    [](const ::testing::TestParamInfo<live_case_t> &info) {
        return std::string(info.param.csv ? "csv" : "binary") + "_threads_" +
               std::to_string(info.param.threads);
    });

// ---------------------------------------------------------------------------
// A consumer that goes away while the converter is still reading.

class vanishing_consumer : public faults, public ::testing::WithParamInterface<int> {};

// Checks that a closed output pipe ends a run on an endless input promptly, and not with success.
TEST_P(vanishing_consumer, ends_the_run)
{
    child_t child = start_child(IQCONV_PATH, {}, with_threads(GetParam()));
    ASSERT_GT(child.pid, 0);
    const std::string block = sample_bytes(16 * page_bytes);
    std::atomic<bool> stop{false};
    // Endless input: stops only when the converter is gone or the test gives up.
    std::thread feeder([&child, &block, &stop] {
        while (!stop && write_all(child.in_fd, block.data(), block.size())) {
        }
        close_fd(child.in_fd);
    });
    bool timed_out = false;
    int status = -1;
    std::thread reaper(
        [&] { status = wait_child(child.pid, std::chrono::seconds(30), &timed_out); });
    std::string err;
    std::thread err_reader([&child, &err] { err = read_all(child.err_fd); });

    // The consumer takes ten bytes and leaves.
    char head[10];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = read(child.out_fd, head + got, sizeof head - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close_fd(child.out_fd);

    reaper.join();
    stop = true;
    feeder.join();
    err_reader.join();
    EXPECT_EQ(got, sizeof head);
    EXPECT_FALSE(timed_out) << "still running 30 s after its consumer left";
    EXPECT_TRUE(status == 128 + SIGPIPE || (status > 0 && status < 128))
        << "status " << status << "\n" << err;
}

INSTANTIATE_TEST_SUITE_P(threads, vanishing_consumer, ::testing::Values(1, 4));

// ---------------------------------------------------------------------------
// A stream longer than 2^32 samples.

// Checks that 9 GiB of zero words through a pipe are counted past 32 bits.
TEST_F(faults, counts_past_four_giga_samples)
{
    constexpr uint64_t total_bytes = 9ull << 30;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    child_t child = start_child(IQCONV_PATH, {"-v"}, to_descriptor(null_fd, 2));
    close(null_fd);
    ASSERT_GT(child.pid, 0);
    // A larger pipe means fewer wake-ups for this much data; failing to grow it only costs time.
    fcntl(child.in_fd, F_SETPIPE_SZ, 1 << 20);
    std::thread feeder([&child] {
        const std::vector<char> zeros(1 << 20, 0);
        for (uint64_t left = total_bytes; left > 0; left -= zeros.size())
            if (!write_all(child.in_fd, zeros.data(), zeros.size()))
                break;
        close_fd(child.in_fd);
    });
    const finished_t run = finish_child(child, std::chrono::seconds(280));
    feeder.join();

    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    // 9 GiB is 2,359,296 pages of 2,048 words; every zero word is invalid and none is a marker.
    EXPECT_EQ(run.err, "input=stdin\n"
                   "output=stdout, fmt=wb\n"
                   "CPU Threads=2\n"
                   "2359296 records in\n"
                   "2359296 records out\n"
                   "4831838208 Invalid Samples\n"
                   "4831838208 Total Samples\n");
}

// ---------------------------------------------------------------------------
// A memory check of whole conversions.

struct memcheck_case_t {
    const char *name;
    const char *output;
    size_t bytes_per_page;
};

// Names the case in test output.
void PrintTo(const memcheck_case_t &c, std::ostream *os) { *os << c.name; }

class memcheck : public faults, public ::testing::WithParamInterface<memcheck_case_t> {};

// Checks that a conversion at the highest verbosity has no memory errors and no definite leaks.
TEST_P(memcheck, finds_no_errors_and_no_definite_leaks)
{
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
    const std::string valgrind = find_on_path("valgrind");
    if (valgrind.empty())
        GTEST_SKIP() << "valgrind is not installed";
    const memcheck_case_t c = GetParam();
    const std::string output = dir + "/" + c.output;
    run_request_t request;
    // The OpenMP runtime keeps its thread pool to the end; those blocks are
    // possibly lost or still reachable, never definitely lost, so only
    // definite leaks count as errors.
    request.args = {"-q", "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=definite",
                 "--errors-for-leak-kinds=definite", "--track-origins=yes",
                 IQCONV_PATH, "--verbose", "4", "-i", SAMPLE_CAPTURE, "-o", output};
    request.threads = 2;
    const run_result_t r = run_program(valgrind, request);
    // Level 4 talks a lot; the end of standard error is where a failure shows.
    EXPECT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    EXPECT_EQ(valgrind_lines(r.err), "");
    EXPECT_EQ(read_file(output).size(), 16 * c.bytes_per_page);
}

INSTANTIATE_TEST_SUITE_P(
    formats, memcheck,
    ::testing::Values(memcheck_case_t{"csv", "out.csv", text_page_bytes},
                      memcheck_case_t{"binary", "out.raw", page_bytes}),
    [](const ::testing::TestParamInfo<memcheck_case_t> &info) {
        return std::string(info.param.name);
    });

} // namespace
