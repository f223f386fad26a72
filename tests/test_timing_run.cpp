// End-to-end checks of the time taken from the markers: the edges found across
// page, block and batch boundaries at every worker count and input chunking,
// the --timing report and the --markers table of a capture with a known
// truth, the SigMF captures that --pps-time places, the captures that give
// no timing, the refusals, and what a failed run leaves behind.

#include "child_process.h"
#include "coded_stream.h"
#include "preview/picture.h"
#include "run_process.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using coded::i_word;
using coded::marker_bit;
using coded::q_word;
constexpr size_t page_pairs = coded::page_pairs;
// The engine converts and writes the stream in blocks of 128 pages.
constexpr size_t block_pairs = 128 * page_pairs;

// Returns pages of clean pairs without a marker.
std::vector<uint16_t> clean_pages(size_t pages)
{
    std::vector<uint16_t> words(pages * page_pairs * 2);
    for (size_t p = 0; p < pages * page_pairs; ++p) {
        words[2 * p] = i_word(static_cast<int>((p * 37) % 4096) - 2048);
        words[2 * p + 1] = q_word(static_cast<int>((p * 91 + 5) % 4096) - 2048);
    }
    return words;
}

// Sets the marker on the I word ('i'), the Q word ('q') or both ('b') of the pairs first to last.
void mark(std::vector<uint16_t> &words, size_t first, size_t last, char which)
{
    for (size_t p = first; p <= last; ++p) {
        if (which == 'i' || which == 'b')
            words[2 * p] |= marker_bit;
        if (which == 'q' || which == 'b')
            words[2 * p + 1] |= marker_bit;
    }
}

// Returns the first n comma-separated fields of a line, and its last, joined by commas.
std::string fields(const std::string &line, size_t n)
{
    std::vector<std::string> all;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        all.push_back(field);
    if (!line.empty() && line.back() == ',')
        all.push_back("");
    std::string out;
    for (size_t k = 0; k < n && k < all.size(); ++k)
        out += all[k] + ",";
    return out + (all.empty() ? "" : all.back());
}

// Returns the lines of standard error that the timing printed.
std::vector<std::string> timing_lines(const std::string &err)
{
    std::vector<std::string> out;
    for (const std::string &line : lines_of(err))
        if (line.rfind("timing: ", 0) == 0 || line.rfind("iqconv: ", 0) == 0)
            out.push_back(line);
    return out;
}

// Returns the names in a folder.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class timing_run : public scratch_folder_test {
protected:
    // Writes raw to dir/in.raw and converts it with the arguments after "-i in.raw".
    run_result_t convert(const std::string &raw, const std::vector<std::string> &args, int threads = 2)
    {
        write_file(dir + "/in.raw", raw);
        run_request_t request;
        request.args = {"-i", dir + "/in.raw"};
        request.args.insert(request.args.end(), args.begin(), args.end());
        request.threads = threads;
        return run_program(IQCONV_PATH, request);
    }

    // Converts raw read from a pipe of one page fed in odd pieces, so reads end inside pages.
    finished_t convert_piped(const std::string &raw, const std::vector<std::string> &args, int threads)
    {
        child_t child = start_child(IQCONV_PATH, args, with_threads(threads));
        if (child.pid <= 0)
            return {};
        fcntl(child.in_fd, F_SETPIPE_SZ, 4096);
        std::thread feeder([&child, &raw] {
            feed_in_pieces(child.in_fd, raw.data(), raw.size(), {1, 4095, 4097, 9000, 2, 8191, 777, 3},
                           std::chrono::microseconds(0));
        });
        finished_t done = finish_child(child, std::chrono::seconds(120));
        feeder.join();
        return done;
    }
};

// A run of markers is one edge wherever it lies: across a page (Q only
// first), a batch of three pages, a block, and over whole pages; a run at
// pair 0 is the capture's start. The table and the report are the same at
// every worker count, and from a file or a pipe.
TEST_F(timing_run, edges_are_found_once_across_boundaries_at_any_worker_count_and_chunking)
{
    std::vector<uint16_t> words = clean_pages(260);
    mark(words, 0, 2, 'i');
    mark(words, 1023, 1023, 'q');
    mark(words, 1024, 1024, 'b');
    mark(words, 3 * page_pairs - 1, 3 * page_pairs, 'i');
    mark(words, block_pairs - 1, block_pairs, 'b');
    mark(words, 200000, 201100, 'i');
    mark(words, 250000, 250000, 'q');
    const std::string raw = coded::to_bytes(words);
    // edge, pair, sample, run_pairs ... flag. The median of the intervals
    // 2,047.5, 128,000, 68,929 and 50,000.5 is 59,464.75 pairs, so edge 3
    // comes too soon after edge 2 and edge 4 two pulses after it.
    const std::vector<std::string> want = {
        "1,0,0,3,start",
        "2,1023,2047,2,",
        "3,3071,6142,2,spurious",
        "4,131071,262142,2,gap",
        "5,200000,400000,1101,",
        "6,250000,500001,1,",
    };
    std::string first_table, first_report;
    for (const int threads : {1, 2, 3, 15}) {
        SCOPED_TRACE("W=" + std::to_string(threads));
        const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--timing", "--markers", dir + "/m.csv"}, threads);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> table = lines_of(read_file(dir + "/m.csv"));
        ASSERT_EQ(table.size(), want.size() + 1);
        EXPECT_EQ(table[0], "edge,pair,sample,run_pairs,interval_pairs,second,residual_pairs,time_s,utc,flag");
        for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(fields(table[k + 1], 4), want[k]);
        if (first_table.empty()) {
            first_table = read_file(dir + "/m.csv");
            first_report = r.err;
        }
        EXPECT_EQ(read_file(dir + "/m.csv"), first_table);
        EXPECT_EQ(r.err, first_report);
    }
    for (const int threads : {1, 3}) {
        SCOPED_TRACE("piped, W=" + std::to_string(threads));
        const finished_t f = convert_piped(raw, {"-o", dir + "/piped.raw", "--timing", "--markers", dir + "/p.csv"}, threads);
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(read_file(dir + "/p.csv"), first_table);
        EXPECT_EQ(f.err, first_report);
    }
}

// Pulses every 1,000 pairs from pair 700 at 1,000 pairs a second, pulse 10
// dropped and one extra 250 pairs after pulse 20: the report, the table and
// the SigMF captures as worked out by hand.
class known_pulses : public timing_run {
protected:
    std::string raw;
    void SetUp() override
    {
        timing_run::SetUp();
        std::vector<uint16_t> words = clean_pages(30);
        for (size_t k = 0; k < 30; ++k)
            if (k != 10)
                mark(words, 700 + 1000 * k, 700 + 1000 * k, 'i');
        mark(words, 20950, 20951, 'q');
        raw = coded::to_bytes(words);
    }
};

TEST_F(known_pulses, report_lists_the_clock_the_gap_and_the_spurious_edge)
{
    const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--timing", "--sample-rate", "1000",
                                         "--pps-time", "2026-12-22T04:00:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = {
        "timing: 30 marker edges, 29 numbered, 1 spurious, 1 gap (1 missing pulse)",
        "timing: interval median 1000.00 pairs, min 250.5, max 2000.0",
        "timing: measured rate 1000.000 pairs/s, +0.000 ppm from 1000",
        "timing: residuals RMS 0.000 pairs (0 ns), largest 0.000 pairs (0 ns)",
        "timing: first sample at 2026-12-22T03:59:59.3Z",
        "timing: gap of 1 missing pulse before edge 11 (pair 11700, second 11)",
        "timing: spurious edge 21 at pair 20950, 250.5 pairs after the last pulse",
    };
    EXPECT_EQ(timing_lines(r.err), want) << r.err;
    // The report comes before the summary, which ends standard error.
    const std::vector<std::string> all = lines_of(r.err);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "30 records in");
    EXPECT_EQ(all.back(), "30 records out");
}

TEST_F(known_pulses, table_numbers_the_seconds_and_stamps_them_in_utc)
{
    const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--markers", dir + "/m.csv", "--sample-rate",
                                         "1000", "--pps-time", "2026-12-22T04:00:00.25Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(timing_lines(r.err), std::vector<std::string>{}) << "no report without --timing";
    const std::vector<std::string> table = lines_of(read_file(dir + "/m.csv"));
    ASSERT_EQ(table.size(), 31u);
    EXPECT_EQ(table[1], "1,700,1400,1,,0,0.000,0.700000000,2026-12-22T04:00:00.25Z,");
    EXPECT_EQ(table[2], "2,1700,3400,1,1000.0,1,0.000,1.700000000,2026-12-22T04:00:01.25Z,");
    EXPECT_EQ(table[11], "11,11700,23400,1,2000.0,11,0.000,11.700000000,2026-12-22T04:00:11.25Z,gap");
    EXPECT_EQ(table[21], "21,20950,41901,2,250.5,,,20.950500000,,spurious");
    EXPECT_EQ(table[22], "22,21700,43400,1,749.5,21,0.000,21.700000000,2026-12-22T04:00:21.25Z,");
    EXPECT_EQ(table[30], "30,29700,59400,1,1000.0,29,0.000,29.700000000,2026-12-22T04:00:29.25Z,");
}

TEST_F(known_pulses, sigmf_gets_a_capture_segment_at_each_numbered_edge)
{
    const run_result_t r = convert(raw, {"-o", dir + "/rec.sigmf-data", "--sample-rate", "1000", "--frequency",
                                         "100M", "--pps-time", "2026-12-22T04:00:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
    ASSERT_FALSE(meta.is_discarded()) << read_file(dir + "/rec.sigmf-meta");
    const json &captures = meta["captures"];
    ASSERT_EQ(captures.size(), 30u);
    EXPECT_EQ(captures[0]["core:sample_start"], 0);
    EXPECT_EQ(captures[0]["core:datetime"], "2026-12-22T03:59:59.3Z");
    EXPECT_EQ(captures[1]["core:sample_start"], 700);
    EXPECT_EQ(captures[1]["core:datetime"], "2026-12-22T04:00:00Z");
    EXPECT_EQ(captures[11]["core:sample_start"], 11700);  // after the dropped pulse
    EXPECT_EQ(captures[11]["core:datetime"], "2026-12-22T04:00:11Z");
    uint64_t previous = 0;
    for (size_t k = 0; k < captures.size(); ++k) {
        EXPECT_EQ(captures[k]["core:frequency"], 100e6);
        if (k > 0) {
            EXPECT_GT(captures[k]["core:sample_start"].get<uint64_t>(), previous);
        }
        previous = captures[k]["core:sample_start"].get<uint64_t>();
    }
    EXPECT_FALSE(meta["global"].contains("core:datetime"));
    EXPECT_EQ(meta["annotations"].size(), 30u);  // the markers' annotations stay
}

// A three-hour capture's 10,800 pulses, here one every 100 pairs: the
// metadata stays JSON, with one capture per numbered edge after the first
// sample's, their starts strictly increasing and each a whole second on.
TEST_F(timing_run, sigmf_captures_stay_sorted_and_unique_at_ten_thousand_edges)
{
    constexpr size_t pulses = 10800;
    std::vector<uint16_t> words = clean_pages((pulses * 100 + 50) / page_pairs + 1);
    for (size_t k = 0; k < pulses; ++k)
        mark(words, 50 + 100 * k, 50 + 100 * k, 'i');
    const run_result_t r = convert(coded::to_bytes(words), {"-o", dir + "/rec.sigmf-data", "--sample-rate", "100",
                                                            "--pps-time", "2026-12-22T00:00:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
    ASSERT_FALSE(meta.is_discarded());
    const json &captures = meta["captures"];
    ASSERT_EQ(captures.size(), pulses + 1);
    EXPECT_EQ(captures[0]["core:datetime"], "2026-12-21T23:59:59.5Z");
    for (size_t k = 1; k < captures.size(); ++k) {
        ASSERT_EQ(captures[k]["core:sample_start"].get<uint64_t>(), 50 + 100 * (k - 1));
        EXPECT_GT(captures[k]["core:sample_start"].get<uint64_t>(),
                  captures[k - 1]["core:sample_start"].get<uint64_t>());
    }
    EXPECT_EQ(captures[pulses]["core:datetime"], "2026-12-22T02:59:59Z");
}

// Runs the generator into the converter through a pipe, the converter with the arguments given.
run_result_t generate_and_convert(const std::string &generator_args, const std::string &converter_args)
{
    run_request_t request;
    request.args = {"-c", std::string("set -o pipefail 2>/dev/null; \"") + IQGEN_PATH + "\" " + generator_args +
                              " | \"" + IQCONV_PATH + "\" -i - " + converter_args};
    request.threads = 3;
    return run_program("/bin/bash", request);
}

// Returns the number after text in the first line of lines that holds it, or NaN.
double number_after(const std::string &lines, const std::string &text)
{
    const size_t at = lines.find(text);
    return at == std::string::npos ? std::nan("") : std::strtod(lines.c_str() + at + text.size(), nullptr);
}

// A sample clock 3.7 ppm fast, 60 s at 2.4 MHz without jitter: the fit
// finds the offset to within 0.01 ppm, each pulse a second.
TEST_F(timing_run, a_clock_offset_is_recovered_from_a_generated_capture)
{
    const run_result_t r = generate_and_convert("--bytes 585600000 --pulse-period 2400000 --ppm 3.7",
                                                "-o /dev/null --timing --sample-rate 2.4M");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("timing: 61 marker edges, 61 numbered, 0 spurious, 0 gaps (0 missing pulses)\n"),
              std::string::npos)
        << r.err;
    const double ppm = number_after(r.err, " pairs/s, ");
    EXPECT_NEAR(ppm, 3.7, 0.01) << r.err;
    EXPECT_NEAR(number_after(r.err, "timing: measured rate "), 2.4e6 * (1 + 3.7e-6), 0.024) << r.err;
}

// With jitter the fit is the least-squares line of the edges, as worked out
// here from the generator's own list of where it put each pulse; a dropped
// pulse is one gap of one, and an extra one a spurious edge.
TEST_F(timing_run, with_jitter_the_fit_is_the_least_squares_line_of_the_edges)
{
    const std::string truth = dir + "/truth.txt";
    const run_result_t r = generate_and_convert(
        "--bytes 58560000 --pulse-period 240000 --pulse-first 1000.25 --ppm -2.5 --jitter 300 --rate 240000"
        " --drop 17 --extra 30:0.3 --truth " + truth,
        "-o /dev/null --timing --sample-rate 240k --markers " + dir + "/m.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("timing: 61 marker edges, 60 numbered, 1 spurious, 1 gap (1 missing pulse)\n"),
              std::string::npos)
        << r.err;
    // The pulses written, and the second each stands for: its number.
    std::vector<long double> seconds, positions;
    std::istringstream in(read_file(truth));
    for (std::string k, x, sample; in >> k >> x >> sample;)
        if (k != "extra") {
            seconds.push_back(std::stold(k));
            positions.push_back(std::stold(sample) / 2);
        }
    ASSERT_EQ(seconds.size(), 60u);
    long double mx = 0, my = 0;
    for (size_t k = 0; k < seconds.size(); ++k) {
        mx += seconds[k];
        my += positions[k];
    }
    mx /= seconds.size();
    my /= seconds.size();
    long double sxx = 0, sxy = 0;
    for (size_t k = 0; k < seconds.size(); ++k) {
        sxx += (seconds[k] - mx) * (seconds[k] - mx);
        sxy += (seconds[k] - mx) * (positions[k] - my);
    }
    const long double slope = sxy / sxx, intercept = my - slope * mx;
    EXPECT_NEAR(number_after(r.err, "timing: measured rate "), static_cast<double>(slope), 0.0005 + 1e-9 * 240000);
    // Each numbered line of the table: its second and its residual.
    const std::vector<std::string> table = lines_of(read_file(dir + "/m.csv"));
    ASSERT_EQ(table.size(), 62u);
    size_t numbered = 0;
    for (size_t line = 1; line < table.size(); ++line) {
        std::vector<std::string> f;
        std::string field;
        std::istringstream fields_in(table[line]);
        while (std::getline(fields_in, field, ','))
            f.push_back(field);
        if (f.size() < 7 || f[5].empty())
            continue;
        ASSERT_LT(numbered, seconds.size());
        EXPECT_EQ(std::stold(f[5]), seconds[numbered]) << table[line];
        const long double residual = positions[numbered] - (intercept + slope * seconds[numbered]);
        EXPECT_NEAR(std::stod(f[6]), static_cast<double>(residual), 0.0005 + 1e-9) << table[line];
        ++numbered;
    }
    EXPECT_EQ(numbered, 60u);
}

// Captures that give no clock: never a NaN, an infinity or a failure, and
// --pps-time that cannot be placed says so and writes no time.
TEST_F(timing_run, captures_without_a_clock_give_a_sensible_report)
{
    struct case_t {
        const char *name;
        void (*marks)(std::vector<uint16_t> &);
        std::vector<std::string> report;
    };
    const case_t cases[] = {
        {"no markers", [](std::vector<uint16_t> &) {},
         {"iqconv: --pps-time could not be placed: no marker edge was numbered",
          "timing: 0 marker edges, 0 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: no fit: fewer than two timed edges"}},
        {"markers on every pair", [](std::vector<uint16_t> &w) { mark(w, 0, 4 * page_pairs - 1, 'b'); },
         {"iqconv: --pps-time could not be placed: no marker edge was numbered",
          "timing: 1 marker edge, 0 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: edge 1 is a run at the capture's start, 4096 pairs long, and is not timed",
          "timing: no fit: fewer than two timed edges"}},
        {"a single edge", [](std::vector<uint16_t> &w) { mark(w, 10, 12, 'i'); },
         {"timing: 1 marker edge, 1 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: no fit: fewer than two timed edges",
          "timing: first sample at 2026-12-22T03:59:59.99Z"}},
        {"pulses of a tenth of the rate",
         [](std::vector<uint16_t> &w) {
             for (size_t p = 50; p < 4 * page_pairs; p += 100)
                 mark(w, p, p, 'i');
         },
         {"iqconv: the markers come every 100.0 pairs, more than 1% from --sample-rate 1000: the rate or "
          "the pulse period may be wrong",
          "timing: 41 marker edges, 41 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: interval median 100.00 pairs, min 100.0, max 100.0",
          "timing: measured rate 100.000 pairs/s, -900000.000 ppm from 1000",
          "timing: residuals RMS 0.000 pairs (0 ns), largest 0.000 pairs (0 ns)",
          "timing: first sample at 2026-12-22T03:59:59.5Z"}},
        {"irregular pulses",
         [](std::vector<uint16_t> &w) {
             for (const size_t p : {100, 1100, 2300, 3100})
                 mark(w, p, p, 'i');
         },
         {"timing: 4 marker edges, 4 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: interval median 1000.00 pairs, min 800.0, max 1200.0",
          "timing: no fit: the markers are not periodic (intervals beyond 1% of the median)",
          "timing: first sample at 2026-12-22T03:59:59.9Z"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> words = clean_pages(4);
        c.marks(words);
        const run_result_t r = convert(coded::to_bytes(words),
                                       {"-o", dir + "/rec.sigmf-data", "--timing", "--markers", dir + "/m.csv",
                                        "--sample-rate", "1000", "--pps-time", "2026-12-22T04:00:00Z"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(timing_lines(r.err), c.report) << r.err;
        const std::string table = read_file(dir + "/m.csv");
        for (const char *bad : {"nan", "inf", "NaN"}) {
            EXPECT_EQ(table.find(bad), std::string::npos) << table;
            EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;
        }
        const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
        ASSERT_FALSE(meta.is_discarded());
        ASSERT_GE(meta["captures"].size(), 1u);
        EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
    }
}

// Every refusal comes before any file is touched: the old output stays,
// and nothing new appears in the folder.
TEST_F(timing_run, refusals_leave_every_file_as_it_was)
{
    const std::string raw = coded::to_bytes(clean_pages(2));
    struct case_t {
        std::vector<std::string> args;  // after "-i in.raw"; "@" stands for the folder
        std::string message;
    };
    const case_t cases[] = {
        {{"-o", "@/out.raw", "--datetime", "2026-12-22T04:00:00Z", "--pps-time", "2026-12-22T04:00:00Z"},
         "--datetime and --pps-time cannot be used together (--pps-time places the first sample from the markers)\n"},
        {{"-o", "@/out.raw", "--pps-time", "2026-12-22 04:00:00Z"},
         "invalid pps time: 2026-12-22 04:00:00Z (expected the UTC second of the first pulse, such as "
         "2026-12-22T04:39:47Z)\n"},
        {{"-o", "@/out.raw", "--pps-time=0000-01-01T00:00:00Z"},
         "invalid pps time: 0000-01-01T00:00:00Z (expected the UTC second of the first pulse, such as "
         "2026-12-22T04:39:47Z)\n"},
        {{"-o", "@/out.raw", "--markers", "@/out.raw"}, "cannot open markers file: output and markers are the same file\n"},
        {{"-o", "@/out.raw", "--markers", "@/in.raw"}, "cannot open markers file: input and markers are the same file\n"},
        {{"-o", "@/out.raw", "--preview", "@/p.png", "--markers", "@/p.png"},
         "cannot open markers file: preview and markers are the same file\n"},
        {{"-o", "@/out.sigmf-data", "--markers", "@/out.sigmf-meta"},
         "cannot open markers file: metadata and markers are the same file\n"},
        {{"-o", "@/out.raw", "--markers="}, "cannot open markers file: No such file or directory\n"},
        {{"-o", "@/out.raw", "--markers", "@/none/m.csv"}, "@/none/m.csv: No such file or directory\n"},
        {{"-o", "@/out.raw", "--markers", "@"}, "@: Is a directory\n"},
    };
    for (const case_t &c : cases) {
        std::vector<std::string> args;
        for (std::string a : c.args) {
            for (size_t at; (at = a.find('@')) != std::string::npos;)
                a.replace(at, 1, dir);
            args.push_back(a);
        }
        std::string message = c.message;
        for (size_t at; (at = message.find('@')) != std::string::npos;)
            message.replace(at, 1, dir);
        // A build without the picture refuses --preview first, just as early.
        if (std::find(args.begin(), args.end(), "--preview") != args.end() && !picture_available())
            message = "--preview is not available: this iqconv was built without the picture's libraries\n";
        SCOPED_TRACE(message);
        write_file(dir + "/out.raw", "old");
        write_file(dir + "/out.sigmf-data", "old");
        write_file(dir + "/p.png", "old");
        const std::vector<std::string> before = {"in.raw", "out.raw", "out.sigmf-data", "p.png"};
        const run_result_t r = convert(raw, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(read_file(dir + "/out.raw"), "old");
        EXPECT_EQ(read_file(dir + "/out.sigmf-data"), "old");
        EXPECT_EQ(read_file(dir + "/p.png"), "old");
        EXPECT_EQ(entries(dir), before);
    }
}

// A run whose output fails leaves no table and no temporary file, and the older table stays.
TEST_F(known_pulses, a_failed_output_leaves_the_older_table)
{
    if (!path_exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    write_file(dir + "/m.csv", "older table\n");
    const run_result_t r = convert(raw, {"-o", "/dev/full", "--markers", dir + "/m.csv", "--timing",
                                         "--pps-time", "2026-12-22T04:00:00Z"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/full: No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("timing: "), std::string::npos) << "no report of a failed run: " << r.err;
    EXPECT_EQ(read_file(dir + "/m.csv"), "older table\n");
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"in.raw", "m.csv"}));
}

// Without any of the timing's options a run says nothing of the timing.
TEST_F(known_pulses, runs_that_do_not_ask_say_nothing_of_the_timing)
{
    const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--sample-rate", "1000"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "iqconv: --sample-rate is ignored for this output (only .sigmf-data and .wav outputs use it)\n"
              "30 records in\n30 records out\n");
    const run_result_t p = convert(raw, {"-o", dir + "/out.raw", "--pps-time", "2026-12-22T04:00:00Z"});
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.err,
              "iqconv: --pps-time is ignored for this output (only .sigmf-data outputs, --markers, --timing "
              "and --preview use it)\n30 records in\n30 records out\n");
}

} // namespace
