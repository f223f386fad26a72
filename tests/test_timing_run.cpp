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
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

// Reads a run's marker table, dir/m.csv, and the captures of its recording,
// dir/rec.sigmf-meta, failing unless each has the given number of lines: the
// table's header and one row per edge, the first sample's capture and one
// per numbered edge.
void read_table_and_captures(const std::string &dir, size_t lines, std::vector<std::string> &table,
                             json &captures)
{
    table = lines_of(read_file(dir + "/m.csv"));
    ASSERT_EQ(table.size(), lines);
    const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
    ASSERT_FALSE(meta.is_discarded());
    captures = meta["captures"];
    ASSERT_EQ(captures.size(), lines);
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

// Returns the comma-separated fields of a line of the table, empty ones included.
std::vector<std::string> split_line(const std::string &line)
{
    std::vector<std::string> all;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ','))
        all.push_back(field);
    if (!line.empty() && line.back() == ',')
        all.push_back("");
    return all;
}

// The table's columns, by name.
enum table_column_t {
    col_edge, col_pair, col_sample, col_run_pairs, col_interval, col_second, col_residual, col_time,
    col_utc, col_flag, col_position, table_columns
};
constexpr char table_header[] =
    "edge,pair,sample,run_pairs,interval_pairs,second,residual_pairs,time_s,utc,flag,position_pairs";

// Returns the first n fields of a line of the table, then its flag and its
// position, joined by commas.
std::string fields(const std::string &line, size_t n)
{
    const std::vector<std::string> all = split_line(line);
    if (all.size() != table_columns)
        return "(" + std::to_string(all.size()) + " fields) " + line;
    std::string out;
    for (size_t k = 0; k < n; ++k)
        out += all[k] + ",";
    return out + all[col_flag] + "," + all[col_position];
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
    // edge, pair, sample, run_pairs, then flag and position, (sample - 1/2)
    // / 2. Five timed edges hold no chain of three a period apart, so the
    // numbering starts at the first, edge 2, with the median 68,929 pairs of
    // the intervals 128,000, 68,929 and 50,000.5 (2,047.5 is under an eighth
    // of the largest): edges 3 to 6 lie 0.03, 1.89, 2.89 and 3.61 of it
    // after edge 2, none within 1% of a whole number, so all are spurious.
    const std::vector<std::string> want = {
        "1,0,0,3,start,",
        "2,1023,2047,2,,1023.25",
        "3,3071,6142,2,spurious,3070.75",
        "4,131071,262142,2,spurious,131070.75",
        "5,200000,400000,1101,spurious,199999.75",
        "6,250000,500001,1,spurious,250000.25",
    };
    std::string first_table, first_report;
    for (const int threads : {1, 2, 3, 15}) {
        SCOPED_TRACE("W=" + std::to_string(threads));
        const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--timing", "--markers", dir + "/m.csv"}, threads);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> table = lines_of(read_file(dir + "/m.csv"));
        ASSERT_EQ(table.size(), want.size() + 1);
        EXPECT_EQ(table[0], table_header);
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
// the SigMF captures as worked out by hand. Each pulse marks its pair's I
// word, so its line rose in the half pair before: pulse k lies at 699.75 +
// 1,000 k pairs, and the extra one, on the Q word of pair 20,950 alone, at
// 20,950.25.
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
        // Reading the line once a half pair alone: 0.5 / sqrt(12) pairs, 144,338 ns.
        "timing: residuals RMS 0.000 pairs (0 ns), largest 0.000 pairs (0 ns), "
        "half-pair steps alone 0.144 pairs (144338 ns)",
        "timing: first sample at 2026-12-22T03:59:59.30025Z",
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
    EXPECT_EQ(table[0], table_header);
    EXPECT_EQ(table[1], "1,700,1400,1,,0,0.000,0.699750000,2026-12-22T04:00:00.25Z,,699.75");
    EXPECT_EQ(table[2], "2,1700,3400,1,1000.0,1,0.000,1.699750000,2026-12-22T04:00:01.25Z,,1699.75");
    EXPECT_EQ(table[11], "11,11700,23400,1,2000.0,11,0.000,11.699750000,2026-12-22T04:00:11.25Z,gap,11699.75");
    EXPECT_EQ(table[21], "21,20950,41901,2,250.5,,,20.950250000,,spurious,20950.25");
    EXPECT_EQ(table[22], "22,21700,43400,1,749.5,21,0.000,21.699750000,2026-12-22T04:00:21.25Z,,21699.75");
    EXPECT_EQ(table[30], "30,29700,59400,1,1000.0,29,0.000,29.699750000,2026-12-22T04:00:29.25Z,,29699.75");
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
    // The first sample lies 699.75 pairs before second 0; each segment's
    // pair starts a quarter pair, 250 us, after the rise of its pulse.
    EXPECT_EQ(captures[0]["core:sample_start"], 0);
    EXPECT_EQ(captures[0]["core:datetime"], "2026-12-22T03:59:59.30025Z");
    EXPECT_EQ(captures[1]["core:sample_start"], 700);
    EXPECT_EQ(captures[1]["core:datetime"], "2026-12-22T04:00:00.00025Z");
    EXPECT_EQ(captures[11]["core:sample_start"], 11700);  // after the dropped pulse
    EXPECT_EQ(captures[11]["core:datetime"], "2026-12-22T04:00:11.00025Z");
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
// The lines rose at 49.75 + 100 k pairs: the first sample is 0.4975 s
// before second 0, and each segment's pair starts 2.5 ms after its second.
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
    EXPECT_EQ(captures[0]["core:datetime"], "2026-12-21T23:59:59.5025Z");
    for (size_t k = 1; k < captures.size(); ++k) {
        ASSERT_EQ(captures[k]["core:sample_start"].get<uint64_t>(), 50 + 100 * (k - 1));
        EXPECT_GT(captures[k]["core:sample_start"].get<uint64_t>(),
                  captures[k - 1]["core:sample_start"].get<uint64_t>());
    }
    EXPECT_EQ(captures[pulses]["core:datetime"], "2026-12-22T02:59:59.0025Z");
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
    std::string heading;
    std::getline(in, heading);
    for (std::string k, x, sample; in >> k >> x >> sample;)
        if (k != "-1") {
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

// Captures that give little or no clock: never a NaN, an infinity or a
// failure, and --pps-time that cannot be placed says so and writes no time.
// The lines rise a quarter pair before each marked I word, and the first
// sample's time is that much earlier.
TEST_F(timing_run, captures_without_a_clock_give_a_sensible_report)
{
    struct case_t {
        const char *name;
        void (*marks)(std::vector<uint16_t> &);
        std::vector<std::string> report;
        size_t pages = 4;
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
        // Rose at 2,999.75 pairs, less than two periods before the end, and
        // placed at the nominal rate: 2.99975 s before the second.
        {"a single edge", [](std::vector<uint16_t> &w) { mark(w, 3000, 3002, 'i'); },
         {"timing: 1 marker edge, 1 numbered, 0 spurious, 0 gaps (0 missing pulses)",
          "timing: no fit: fewer than two timed edges",
          "timing: first sample at 2026-12-22T03:59:57.00025Z"}},
        // Two periods and a window pass after it with no other edge: no
        // chain can hold it, and it is left out rather than locked alone.
        {"a single edge that waits out its time", [](std::vector<uint16_t> &w) { mark(w, 10, 12, 'i'); },
         {"iqconv: --pps-time could not be placed: no marker edge was numbered",
          "timing: 1 marker edge, 0 numbered, 1 spurious, 0 gaps (0 missing pulses)",
          "timing: no fit: fewer than two timed edges"}},
        // Markers at ten times the rate are a wrong setting, not a clock:
        // no period within 1% of the rate, so no seconds and no time.
        {"pulses of a tenth of the rate",
         [](std::vector<uint16_t> &w) {
             for (size_t p = 50; p < 4 * page_pairs; p += 100)
                 mark(w, p, p, 'i');
         },
         {"iqconv: the markers come every 100.0 pairs, more than 1% from --sample-rate 1000: the rate or "
          "the pulse period may be wrong",
          "iqconv: --pps-time could not be placed: no marker edge was numbered",
          "timing: 41 marker edges, 0 numbered, 41 spurious, 0 gaps (0 missing pulses)",
          "timing: interval median 100.00 pairs, min 100.0, max 100.0",
          "timing: no seconds: the markers come every 100.0 pairs, and no train of them within 1% of "
          "--sample-rate 1000"}},
        // Four edges end the stream before a lock. The chain from pair 100
        // at 1,000 pairs holds 1,100 and, two periods on, 3,100, and no other
        // chain holds two: 2,300 lies 1.2 periods after 1,100 and is
        // spurious, 3,100 a gap, and R the median of 1,000 and 2,000 / 2.
        {"irregular pulses",
         [](std::vector<uint16_t> &w) {
             for (const size_t p : {100, 1100, 2300, 3100})
                 mark(w, p, p, 'i');
         },
         {"timing: 4 marker edges, 3 numbered, 1 spurious, 1 gap (1 missing pulse)",
          "timing: interval median 1000.00 pairs, min 800.0, max 1200.0",
          "timing: measured rate 1000.000 pairs/s, +0.000 ppm from 1000",
          "timing: residuals RMS 0.000 pairs (0 ns), largest 0.000 pairs (0 ns), "
          "half-pair steps alone 0.144 pairs (144338 ns)",
          "timing: first sample at 2026-12-22T03:59:59.90025Z",
          "timing: gap of 1 missing pulse before edge 4 (pair 3100, second 3)",
          "timing: spurious edge 3 at pair 2300, 1200.0 pairs after the last pulse"}},
        // Fifteen intervals of 992 pairs, then twenty growing by 2 pairs each
        // up to 1,032. The period is tracked over the last eight edges but
        // never beyond 1% of the rate, 1,010 pairs: the intervals up to
        // 1,008 keep the first 30 edges numbered, and the six after them,
        // each 1,010 + 1% or more from the last pulse's place, are
        // spurious. The 29 intervals have the median 992, and 1,008 lies
        // 1.6% from it: no fit, and the first edge, at 99.75 pairs, placed at
        // R, 99.75 / 992 s before the second.
        {"a pulse period that drifts beyond the rate",
         [](std::vector<uint16_t> &w) {
             size_t p = 100;
             mark(w, p, p, 'i');
             for (size_t k = 1; k <= 35; ++k) {
                 p += 992 + (k > 15 ? 2 * (k - 15) : 0);
                 mark(w, p, p, 'i');
             }
         },
         {"timing: 36 marker edges, 30 numbered, 6 spurious, 0 gaps (0 missing pulses)",
          "timing: interval median 992.00 pairs, min 992.0, max 1032.0",
          "timing: no fit: the markers are not periodic (intervals beyond 1% of the median)",
          "timing: first sample at 2026-12-22T03:59:59.899445565Z",
          "timing: spurious edge 31 at pair 30100, 1022.0 pairs after the last pulse",
          "timing: spurious edge 32 at pair 31124, 2046.0 pairs after the last pulse",
          "timing: spurious edge 33 at pair 32150, 3072.0 pairs after the last pulse",
          "timing: spurious edge 34 at pair 33178, 4100.0 pairs after the last pulse",
          "timing: spurious edge 35 at pair 34208, 5130.0 pairs after the last pulse",
          "timing: spurious edge 36 at pair 35240, 6162.0 pairs after the last pulse"},
         35},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> words = clean_pages(c.pages);
        c.marks(words);
        const run_result_t r = convert(coded::to_bytes(words),
                                       {"-o", dir + "/rec.sigmf-data", "--timing", "--markers", dir + "/m.csv",
                                        "--sample-rate", "1000", "--pps-time", "2026-12-22T04:00:00Z"});
        // A --pps-time that cannot be placed is time asked for and not given.
        const bool unplaced = std::find(c.report.begin(), c.report.end(),
                                        "iqconv: --pps-time could not be placed: no marker edge was numbered") !=
                              c.report.end();
        ASSERT_EQ(r.status, unplaced ? 1 : 0) << r.err;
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
    // One digit more than the 42 a written time keeps.
    const std::string pps_43 = "2026-12-22T04:00:00." + std::string(42, '1') + "2Z";
    const std::string datetime_43 = "2026-12-22T04:00:00." + std::string(43, '5') + "Z";
    const case_t cases[] = {
        {{"-o", "@/out.sigmf-data", "--markers", "@/m.csv", "--timing", "--pps-time", pps_43},
         "invalid pps time: " + pps_43 + " (a fraction of at most 42 digits is taken)\n"},
        {{"-o", "@/out.sigmf-data", "--markers", "@/m.csv", "--datetime", datetime_43},
         "invalid datetime: " + datetime_43 + " (a fraction of at most 42 digits is taken)\n"},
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

// A pulse the generator wrote, from its --truth list.
struct true_pulse_t {
    int64_t k;        // its number; -1 for an extra pulse
    double x;         // its position in pairs
    uint64_t sample;  // its first marked sample
};

// Runs the generator with the arguments into path, and returns the pulses
// that its --truth list says it wrote, in the list's order.
std::vector<true_pulse_t> generate_with_truth(const std::vector<std::string> &args, const std::string &path)
{
    run_request_t request;
    request.args = args;
    request.args.insert(request.args.end(), {"--truth", path + ".truth"});
    request.stdout_path = path;
    const run_result_t r = run_program(IQGEN_PATH, request);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<true_pulse_t> pulses;
    std::istringstream in(read_file(path + ".truth"));
    std::string heading;
    std::getline(in, heading);
    EXPECT_EQ(heading, "# pulse x sample");
    for (std::string k, x, sample; in >> k >> x >> sample;)
        pulses.push_back({std::stoll(k), std::stod(x), std::stoull(sample)});
    return pulses;
}

// Returns the lines of a table after its header, each split into its
// fields, by the edge's first marked sample; an empty map when the header
// is not the table's.
std::map<uint64_t, std::vector<std::string>> table_by_sample(const std::string &text)
{
    std::map<uint64_t, std::vector<std::string>> rows;
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_FALSE(lines.empty());
    if (lines.empty() || lines[0] != table_header)
        return rows;
    for (size_t k = 1; k < lines.size(); ++k) {
        std::vector<std::string> f = split_line(lines[k]);
        EXPECT_EQ(f.size(), static_cast<size_t>(table_columns)) << lines[k];
        if (f.size() == table_columns)
            rows[std::stoull(f[col_sample])] = f;
    }
    EXPECT_EQ(rows.size(), lines.size() - 1) << "two lines for one sample";
    return rows;
}

// Where the line rose before a first marked sample, as the table prints it.
std::string position_text(uint64_t sample)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", (static_cast<double>(sample) - 0.5) / 2);
    return text;
}

// Returns prefix, the two digits of a second under 60, then the rest.
std::string with_second(const std::string &prefix, int64_t second, const std::string &rest)
{
    EXPECT_TRUE(second >= 0 && second < 60) << second;
    char digits[8];
    snprintf(digits, sizeof digits, "%02d", static_cast<int>(second));
    return prefix + digits + rest;
}

// The extension that a timed recording names.
const json iqconv_extension =
    json::parse(R"([{"name": "iqconv", "version": "1.0.0", "optional": true}])");

// 480,000 pairs with a pulse every 24,000 (default first at 12,000), one a
// second at 24,000 pairs a second: pulses 0 to 19, pulse k at 12,000 +
// 24,000 k pairs on its I word, so the line rose 11,999.75 + 24,000 k pairs
// in, and the pair of each starts 0.25 / 24,000 s, 10,417 ns, after it.
const std::vector<std::string> second_pulses = {"--bytes", "1920000", "--pulse-period", "24000"};
const std::vector<std::string> timed_sigmf = {"-o", "rec.sigmf-data", "--sample-rate", "24000", "--timing",
                                              "--markers", "m.csv"};

// Runs the converter in dir with the arguments, and the pps time, on dir/in.raw.
run_result_t convert_in(const std::string &dir, std::vector<std::string> args, const std::string &pps)
{
    run_request_t request;
    request.args = {"-i", "in.raw"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    request.args.insert(request.args.end(), {"--pps-time", pps});
    request.threads = 2;
    request.cwd = dir;
    return run_program(IQCONV_PATH, request);
}

// Glitches before the first pulse and between two pulses at any fraction
// of a period, and ringing a few pairs after every pulse, take no pulse's
// second: every pulse the generator lists gets its own second and UTC time,
// every extra one is spurious, and the fit over the pulses alone is exact.
TEST_F(timing_run, glitches_and_ringing_never_take_a_pulse_second)
{
    std::string ringing;
    for (int k = 0; k < 20; ++k)
        ringing += (k == 0 ? "" : ",") + std::to_string(k) + ":0.0002";
    struct case_t {
        const char *name;
        std::vector<std::string> args;
    };
    const case_t cases[] = {
        {"a glitch 0.3 periods after pulse 5", {"--extra", "5:0.3"}},
        {"a glitch halfway between pulses 5 and 6", {"--extra", "5:0.5"}},
        {"a glitch 0.7 periods after pulse 5", {"--extra", "5:0.7"}},
        {"a glitch 16,800 pairs before the first pulse", {"--pulse-first", "36000", "--extra", "0:-0.7"}},
        {"ringing 4.8 pairs after every pulse", {"--extra", ringing}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = second_pulses;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::vector<true_pulse_t> truth = generate_with_truth(args, dir + "/in.raw");
        size_t pulses = 0;
        for (const true_pulse_t &t : truth)
            pulses += t.k >= 0;
        ASSERT_GE(pulses, 19u);
        const size_t extras = truth.size() - pulses;
        ASSERT_GE(extras, 1u);

        const run_result_t r = convert_in(dir, timed_sigmf, "2026-01-01T00:00:00Z");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string counts = "timing: " + std::to_string(truth.size()) + " marker edges, " +
                                   std::to_string(pulses) + " numbered, " + std::to_string(extras) +
                                   " spurious, 0 gaps (0 missing pulses)\n";
        EXPECT_NE(r.err.find(counts), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("timing: measured rate 24000.000 pairs/s, +0.000 ppm from 24000\n"
                             "timing: residuals RMS 0.000 pairs (0 ns), largest 0.000 pairs (0 ns), "
                             "half-pair steps alone 0.144 pairs (6014 ns)\n"),
                  std::string::npos)
            << r.err;

        const auto rows = table_by_sample(read_file(dir + "/m.csv"));
        ASSERT_EQ(rows.size(), truth.size());
        for (const true_pulse_t &t : truth) {
            SCOPED_TRACE("sample " + std::to_string(t.sample));
            ASSERT_EQ(rows.count(t.sample), 1u);
            const std::vector<std::string> &f = rows.at(t.sample);
            EXPECT_EQ(f[col_pair], std::to_string(t.sample / 2));
            EXPECT_EQ(f[col_position], position_text(t.sample));
            if (t.k >= 0) {
                EXPECT_EQ(f[col_flag], "");
                EXPECT_EQ(f[col_second], std::to_string(t.k));
                EXPECT_EQ(f[col_utc], with_second("2026-01-01T00:00:", t.k, "Z"));
            } else {
                EXPECT_EQ(f[col_flag], "spurious");
                EXPECT_EQ(f[col_second], "");
                EXPECT_EQ(f[col_utc], "");
            }
        }

        const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
        ASSERT_FALSE(meta.is_discarded());
        const json &global = meta["global"];
        EXPECT_EQ(global["core:extensions"], iqconv_extension);
        ASSERT_TRUE(global["iqconv:measured_sample_rate"].is_number());
        EXPECT_NEAR(global["iqconv:measured_sample_rate"].get<double>(), 24000, 1e-6);
        ASSERT_TRUE(global["iqconv:clock_ppm"].is_number());
        EXPECT_NEAR(global["iqconv:clock_ppm"].get<double>(), 0, 1e-6);
        const json &captures = meta["captures"];
        ASSERT_EQ(captures.size(), pulses + 1);
        size_t at = 1;
        for (const true_pulse_t &t : truth) {
            if (t.k < 0)
                continue;
            EXPECT_EQ(captures[at]["core:sample_start"], t.sample / 2);
            EXPECT_EQ(captures[at]["core:datetime"], with_second("2026-01-01T00:00:", t.k, ".000010417Z"));
            ++at;
        }
    }
}

// With --iq-polarity 1 each pair's Q word comes first in the stream. An
// edge's sample is its first marked word in stream order: 2p when the Q
// word is marked, alone or with the I word, and 2p + 1 when only the I word
// is. The line rose a quarter pair before p or after it, so a segment's pair
// starts 250 us after its second in the first case and before it in the
// other. Pulses every 1,000 pairs from pair 700, the marked words the same
// for pulse k and pulse 19 - k, so that the fit's slope is 1,000 exactly.
TEST_F(timing_run, with_the_q_word_first_an_edge_is_its_first_marked_word_in_the_stream)
{
    std::vector<uint16_t> words(20 * page_pairs * 2);
    for (size_t p = 0; p < 20 * page_pairs; ++p) {
        words[2 * p] = q_word(static_cast<int>((p * 91 + 5) % 4096) - 2048);
        words[2 * p + 1] = i_word(static_cast<int>((p * 37) % 4096) - 2048);
    }
    enum marked_t { first_word, second_word, both_words };
    const auto marked = [](size_t k) { return static_cast<marked_t>(std::min(k, 19 - k) % 3); };
    for (size_t k = 0; k < 20; ++k) {
        const size_t p = 700 + 1000 * k;
        if (marked(k) != second_word)
            words[2 * p] |= marker_bit;
        if (marked(k) != first_word)
            words[2 * p + 1] |= marker_bit;
    }
    const run_result_t r = convert(coded::to_bytes(words),
                                   {"-o", dir + "/rec.sigmf-data", "--iq-polarity", "1", "--sample-rate", "1000",
                                    "--markers", dir + "/m.csv", "--pps-time", "2026-12-22T04:00:00Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> table;
    json captures;
    ASSERT_NO_FATAL_FAILURE(read_table_and_captures(dir, 21, table, captures));
    // The line rose a quarter pair before p where the Q word, first, is
    // marked, and a quarter after it where only the I word is: 14 and 6 of
    // the 20, so the fitted line puts second k at 699.9 + 1000 k pairs, and
    // every segment's pair starts 0.1 pair, 100 us, after its second.
    for (size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE("pulse " + std::to_string(k));
        const size_t p = 700 + 1000 * k;
        const bool late = marked(k) == second_word;
        const uint64_t sample = 2 * p + (late ? 1 : 0);
        const std::vector<std::string> f = split_line(table[k + 1]);
        ASSERT_EQ(f.size(), static_cast<size_t>(table_columns)) << table[k + 1];
        EXPECT_EQ(f[col_pair], std::to_string(p));
        EXPECT_EQ(f[col_sample], std::to_string(sample));
        EXPECT_EQ(f[col_position], position_text(sample));
        EXPECT_EQ(f[col_second], std::to_string(k));
        EXPECT_EQ(f[col_utc], with_second("2026-12-22T04:00:", static_cast<int64_t>(k), "Z"));
        EXPECT_EQ(f[col_flag], "");
        EXPECT_EQ(captures[k + 1]["core:sample_start"], p);
        EXPECT_EQ(captures[k + 1]["core:datetime"], with_second("2026-12-22T04:00:", static_cast<int64_t>(k), ".0001Z"));
    }
}

// An edge's position is the middle of the half pair in which the line rose:
// within a quarter pair of where the generator put the pulse, and over 200
// pulses jittered by 2 pairs at 1 MHz no bias (a sample's own place, the end
// of that half pair, would be a quarter pair late on average).
TEST_F(timing_run, positions_lie_at_the_middle_of_the_half_pair_in_which_the_line_rose)
{
    const std::vector<true_pulse_t> truth =
        generate_with_truth({"--bytes", "8000000", "--pulse-period", "10000", "--jitter", "2000", "--rate",
                             "1000000", "--seed", "5"},
                            dir + "/in.raw");
    ASSERT_EQ(truth.size(), 200u);
    const run_result_t r = convert(read_file(dir + "/in.raw"), {"-o", "/dev/null", "--markers", dir + "/m.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = table_by_sample(read_file(dir + "/m.csv"));
    ASSERT_EQ(rows.size(), truth.size());
    double sum = 0;
    for (const true_pulse_t &t : truth) {
        SCOPED_TRACE("pulse " + std::to_string(t.k));
        ASSERT_EQ(rows.count(t.sample), 1u);
        const std::vector<std::string> &f = rows.at(t.sample);
        EXPECT_EQ(f[col_second], std::to_string(t.k));
        const double off = std::stod(f[col_position]) - t.x;
        EXPECT_LE(std::fabs(off), 0.25 + 1e-6);
        sum += off;
    }
    EXPECT_NEAR(sum / static_cast<double>(truth.size()), 0, 0.05);
}

// A --pps-time or --datetime fraction of 42 digits is kept exactly: each
// numbered edge's UTC time in the table is its second with those digits,
// and the recording's datetime is the text given.
TEST_F(known_pulses, fractions_of_42_digits_are_kept_exactly)
{
    const std::string digits = "123456789012345678901234567890123456789012";
    ASSERT_EQ(digits.size(), 42u);
    const run_result_t r = convert(raw, {"-o", dir + "/out.raw", "--markers", dir + "/m.csv", "--pps-time",
                                         "2026-12-22T04:00:00." + digits + "Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> table = lines_of(read_file(dir + "/m.csv"));
    ASSERT_EQ(table.size(), 31u);
    EXPECT_EQ(split_line(table[1])[col_utc], "2026-12-22T04:00:00." + digits + "Z");
    EXPECT_EQ(split_line(table[11])[col_utc], "2026-12-22T04:00:11." + digits + "Z");
    EXPECT_EQ(split_line(table[30])[col_utc], "2026-12-22T04:00:29." + digits + "Z");

    const run_result_t d = convert(raw, {"-o", dir + "/rec.sigmf-data", "--datetime",
                                         "2026-12-22T04:00:00." + digits + "Z"});
    ASSERT_EQ(d.status, 0) << d.err;
    const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
    ASSERT_FALSE(meta.is_discarded());
    EXPECT_EQ(meta["captures"][0]["core:datetime"], "2026-12-22T04:00:00." + digits + "Z");
}

// Times worked out from a --pps-time round to the nanosecond as its digits
// would, those below the nanosecond included: the first sample lies 699.75
// pairs at 1000 pairs/s before the first pulse, 0.69975 s, and the first
// pulse's pair starts a quarter pair, 0.25 ms, after its rise.
TEST_F(known_pulses, times_round_with_the_digits_below_the_nanosecond)
{
    const run_result_t r = convert(raw, {"-o", dir + "/rec.sigmf-data", "--timing", "--sample-rate", "1000",
                                         "--pps-time", "2026-12-22T04:00:00.0000000009Z"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("timing: first sample at 2026-12-22T03:59:59.300250001Z\n"), std::string::npos) << r.err;
    const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
    ASSERT_FALSE(meta.is_discarded());
    EXPECT_EQ(meta["captures"][0]["core:datetime"], "2026-12-22T03:59:59.300250001Z");
    EXPECT_EQ(meta["captures"][1]["core:sample_start"], 700);
    EXPECT_EQ(meta["captures"][1]["core:datetime"], "2026-12-22T04:00:00.000250001Z");
}

// Times past 9999-12-31T23:59:59Z or before 0001-01-01T00:00:00Z cannot be
// written: the edges and the first sample that fall there have no UTC time
// in the table, the report or the captures, a warning counts them, and the
// run succeeds. The first sample lies 11,999.75 pairs, about half a second,
// before the first pulse.
TEST_F(timing_run, times_outside_years_0001_to_9999_are_left_out_with_a_warning)
{
    ASSERT_EQ(generate_with_truth(second_pulses, dir + "/in.raw").size(), 20u);
    struct case_t {
        const char *pps;
        const char *minute;          // the minute that pulse 0's second lies in
        int64_t second;              // pulse 0's second in it
        int64_t last_written;        // the last pulse with a time
        bool first_sample_written;
        std::vector<std::string> warnings;
    };
    const case_t cases[] = {
        {"9999-12-31T23:59:50Z", "9999-12-31T23:59:", 50, 9, true,
         {"iqconv: 10 numbered marker edges fall outside years 0001 to 9999 and have no UTC time"}},
        {"9999-12-31T23:59:41Z", "9999-12-31T23:59:", 41, 18, true,
         {"iqconv: 1 numbered marker edge falls outside years 0001 to 9999 and has no UTC time"}},
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:", 0, 19, false,
         {"iqconv: the first sample falls outside years 0001 to 9999 and has no UTC time"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.pps);
        const run_result_t r = convert_in(dir, timed_sigmf, c.pps);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> warnings;
        for (const std::string &line : lines_of(r.err))
            if (line.rfind("iqconv: ", 0) == 0)
                warnings.push_back(line);
        EXPECT_EQ(warnings, c.warnings) << r.err;
        EXPECT_EQ(r.err.find("timing: first sample at ") != std::string::npos, c.first_sample_written) << r.err;

        std::vector<std::string> table;
        json captures;
        ASSERT_NO_FATAL_FAILURE(read_table_and_captures(dir, 21, table, captures));
        EXPECT_EQ(captures[0].contains("core:datetime"), c.first_sample_written) << captures[0];
        for (int64_t k = 0; k < 20; ++k) {
            SCOPED_TRACE("pulse " + std::to_string(k));
            const bool written = k <= c.last_written;
            const std::vector<std::string> f = split_line(table[static_cast<size_t>(k) + 1]);
            ASSERT_EQ(f.size(), static_cast<size_t>(table_columns));
            EXPECT_EQ(f[col_second], std::to_string(k));
            EXPECT_EQ(f[col_utc], written ? with_second(c.minute, c.second + k, "Z") : "");
            const json &capture = captures[static_cast<size_t>(k) + 1];
            EXPECT_EQ(capture["core:sample_start"], 12000 + 24000 * k);
            if (written)
                EXPECT_EQ(capture["core:datetime"], with_second(c.minute, c.second + k, ".000010417Z"));
            else
                EXPECT_FALSE(capture.contains("core:datetime")) << capture;
        }
    }
}

// Whether the file at path holds exactly text; a file of another size is not read.
[[maybe_unused]] bool holds(const std::string &path, const std::string &text)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return !error && size == text.size() && read_file(path) == text;
}

// Under address-space limits a little short of what a run over a million
// edges needs, the run fails, whether the edges' memory runs out while the
// stream goes by or only when they are timed at its end, and it puts no
// new recording metadata and no new table in place: the older table stays,
// and so does no metadata but the older one.
TEST_F(timing_run, metadata_and_table_stay_as_they_were_when_the_edges_cannot_be_timed)
{
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    // A marker on every other pair: 1,000,000 edges, all numbered.
    run_request_t request;
    request.args = {"--bytes", "8000000", "--otm-every", "2"};
    request.stdout_path = dir + "/in.raw";
    ASSERT_EQ(run_program(IQGEN_PATH, request).status, 0);
    const std::vector<std::string> args = {"-i", "in.raw", "-o", "rec.sigmf-data", "--markers", "m.csv",
                                           "--pps-time", "2026-01-01T00:00:00Z"};
    const uint64_t works = smallest_working_limit(dir, args, 1024);
    ASSERT_GT(works, 0u);
    const std::string old_meta = "{\"earlier\": true}\n", old_table = "earlier table\n";
    const std::string no_memory = strerror(ENOMEM);
    bool failed_timing = false, failed_keeping = false;
    for (uint64_t under = 1024; under <= 32768 && under < works; under *= 2) {
        const uint64_t limit = works - under;
        SCOPED_TRACE(std::to_string(limit) + " KiB, " + std::to_string(under) + " KiB under what works");
        write_file(dir + "/rec.sigmf-meta", old_meta);
        write_file(dir + "/m.csv", old_table);
        const run_result_t r = run_limited(dir, limit, args);
        if (r.status == 0)
            continue;
        EXPECT_EQ(r.status, 1) << r.err;
        failed_timing |= r.err.find("cannot time the marker edges: " + no_memory + "\n") != std::string::npos;
        failed_keeping |= r.err.find("cannot keep the marker edges: " + no_memory + "\n") != std::string::npos;
        EXPECT_TRUE(!path_exists(dir + "/rec.sigmf-meta") || holds(dir + "/rec.sigmf-meta", old_meta))
            << "new metadata put in place: " << r.err;
        EXPECT_TRUE(holds(dir + "/m.csv", old_table)) << "new table put in place: " << r.err;
        std::vector<std::string> left = entries(dir);
        left.erase(std::remove(left.begin(), left.end(), "rec.sigmf-meta"), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"in.raw", "m.csv", "rec.sigmf-data"})) << r.err;
    }
    EXPECT_TRUE(failed_timing) << "no limit was short only of the memory that times the edges";
    EXPECT_TRUE(failed_keeping) << "no limit was short of the memory that keeps the edges";
#endif
}

} // namespace

// The measured clock goes into the metadata only where there is one: no fit,
// no measured rate; no --sample-rate, no offset from it. Neither is ever
// written as a 0 that a reader would take for a measure.
TEST_F(timing_run, the_metadata_carries_only_the_clock_that_was_measured)
{
    struct case_t {
        const char *name;
        std::vector<size_t> pulses;  // pairs of the marked I words
        std::vector<std::string> args;
        bool rate, ppm;
    };
    const std::vector<size_t> train = {100, 1100, 2100, 3100};
    const case_t cases[] = {
        {"a fit with a rate", train, {"--sample-rate", "1000"}, true, true},
        {"a fit without a rate", train, {}, true, false},
        {"a single edge: no fit", {3000}, {"--sample-rate", "1000"}, false, false},
        {"markers at another rate: no fit", train, {"--sample-rate", "2000"}, false, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> words = clean_pages(4);
        for (size_t p : c.pulses)
            mark(words, p, p, 'i');
        std::vector<std::string> args = {"-o", dir + "/rec.sigmf-data", "--timing"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result_t r = convert(coded::to_bytes(words), args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json meta = json::parse(read_file(dir + "/rec.sigmf-meta"), nullptr, false);
        ASSERT_FALSE(meta.is_discarded());
        const json &global = meta["global"];
        EXPECT_EQ(global.contains("iqconv:measured_sample_rate"), c.rate) << global.dump();
        EXPECT_EQ(global.contains("iqconv:clock_ppm"), c.ppm) << global.dump();
        if (c.rate) {
            EXPECT_NEAR(global["iqconv:measured_sample_rate"].get<double>(), 1000, 1e-9);
        }
    }
}
