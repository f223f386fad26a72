// Runs the capture generator with timed marker pulses and reads bit 15 of
// every little-endian word back, checking the marked samples against
// positions worked out here from the rule the generator documents: pulse k
// lies at x_k = F + k * P * (1 + X * 1e-6) pairs and marks samples
// ceil(2 x_k) .. ceil(2 x_k) + 2N - 1, sample 2p being pair p's I word and
// 2p + 1 its Q word. The old options are held to checksums taken from the
// generator before timed pulses existed.

#include "run_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A marked run in samples, end exclusive.
using run_t = std::pair<int64_t, int64_t>;

// Returns the generator's output for the arguments, expecting a clean run.
std::string generate(const std::vector<std::string> &args)
{
    run_request_t request;
    request.args = args;
    const run_result_t r = run_program(IQGEN_PATH, request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// Returns the runs of words with bit 15 set; a trailing odd byte is no word.
std::vector<run_t> marked_runs(const std::string &bytes)
{
    std::vector<run_t> runs;
    const int64_t words = static_cast<int64_t>(bytes.size() / 2);
    int64_t start = -1;
    for (int64_t w = 0; w < words; ++w) {
        const bool marked = (static_cast<unsigned char>(bytes[2 * w + 1]) & 0x80) != 0;
        if (marked && start < 0)
            start = w;
        if (!marked && start >= 0) {
            runs.push_back({start, w});
            start = -1;
        }
    }
    if (start >= 0)
        runs.push_back({start, words});
    return runs;
}

// Returns the runs that pulses at the positions, width pairs each, leave in
// an output of words whole words: merged where they touch, cut at the ends.
std::vector<run_t> expected_runs(std::vector<double> positions, int64_t width, int64_t words)
{
    std::vector<run_t> spans;
    for (double x : positions) {
        const int64_t first = static_cast<int64_t>(std::ceil(2 * x));
        const int64_t from = std::max<int64_t>(first, 0);
        const int64_t to = std::min<int64_t>(first + 2 * width, words);
        if (from < to)
            spans.push_back({from, to});
    }
    std::sort(spans.begin(), spans.end());
    std::vector<run_t> runs;
    for (const run_t &s : spans) {
        if (!runs.empty() && s.first <= runs.back().second)
            runs.back().second = std::max(runs.back().second, s.second);
        else
            runs.push_back(s);
    }
    return runs;
}

// Returns the positions of pulses 0 .. count-1 of a train on a clock fast by ppm.
std::vector<double> train(double first, double period, double ppm, int count)
{
    const double scaled = period * (1 + ppm * 1e-6);
    std::vector<double> positions;
    for (int k = 0; k < count; ++k)
        positions.push_back(first + k * scaled);
    return positions;
}

// Returns the two position lists as one.
std::vector<double> joined(std::vector<double> a, const std::vector<double> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Prints runs for a failure message.
std::string show(const std::vector<run_t> &runs)
{
    std::ostringstream out;
    for (size_t i = 0; i < runs.size() && i < 8; ++i)
        out << '[' << runs[i].first << ',' << runs[i].second << ") ";
    if (runs.size() > 8)
        out << "... (" << runs.size() << " runs)";
    return out.str();
}

// 64-bit FNV-1a of the bytes, the checksum the golden values were taken with.
uint64_t fnv1a(const std::string &bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

struct marker_case_t {
    const char *name;
    std::vector<std::string> args;
    uint64_t bytes;
    std::vector<double> positions;  // every pulse that may land in the output
    int64_t width;
};

const marker_case_t marker_cases[] = {
    // Default first pulse at P/2: samples 1000, 3000 ... 19000.
    {"plain_period", {"--pulse-period", "1000"}, 40000, train(500, 1000, 0, 10), 1},
    // 3.7 ppm over 520 pulses drifts the last by about 4.6 pairs.
    {"fast_clock", {"--pulse-period", "2400", "--ppm", "3.7"}, 5000000,
     train(1200, 2400, 3.7, 530), 1},
    {"slow_clock_off_grid",
     {"--pulse-period", "2400000.5", "--ppm", "-12.5", "--pulse-first", "0.75"}, 40000000,
     train(0.75, 2400000.5, -12.5, 6), 1},
    // x.5 lands on the Q word: samples 201, 2201, 4201.
    {"q_word_first", {"--pulse-period", "1000", "--pulse-first", "100.5"}, 12000,
     train(100.5, 1000, 0, 3), 1},
    // Quarters round up to the next word: 21, 42, 63, 84 ...
    {"quarter_positions",
     {"--pulse-period", "10.5", "--pulse-first", "10.25", "--pulse-width", "2"}, 4000,
     train(10.25, 10.5, 0, 100), 2},
    // Runs over the 4,096-byte page boundaries at samples 2048 and 4096; the
    // last begins on the final word and is cut there.
    {"page_boundary",
     {"--pulse-period", "1024", "--pulse-first", "1023.5", "--pulse-width", "2"}, 3 * 4096,
     train(1023.5, 1024, 0, 4), 2},
    // Runs over the generator's 1 MiB write unit: one sample on each side,
    // three pairs, and one wider than the unit.
    {"write_unit_boundary", {"--pulse-period", "262144", "--pulse-first", "262143.5"}, 3 << 20,
     train(262143.5, 262144, 0, 4), 1},
    {"write_unit_boundary_width_three",
     {"--pulse-period", "262144", "--pulse-first", "262142", "--pulse-width", "3"}, 3 << 20,
     train(262142, 262144, 0, 4), 3},
    {"run_wider_than_write_unit",
     {"--pulse-period", "1000000", "--pulse-first", "100000", "--pulse-width", "600000"},
     (4 << 20) + 2, train(100000, 1000000, 0, 3), 600000},
    // A run that the capture starts inside of.
    {"start_of_capture",
     {"--pulse-period", "100", "--pulse-first", "0", "--pulse-width", "5"}, 4000,
     train(0, 100, 0, 21), 5},
    {"width_three_odd_start",
     {"--pulse-period", "50", "--pulse-first", "7.5", "--pulse-width", "3"}, 4000,
     train(7.5, 50, 0, 21), 3},
    // Pulses wider than their gap merge into one run to the end.
    {"merged_runs", {"--pulse-period", "10", "--pulse-first", "3", "--pulse-width", "12"}, 4000,
     train(3, 10, 0, 101), 12},
    // The trailing odd byte holds no bit 15; the last whole word does.
    {"odd_byte_end", {"--pulse-period", "500", "--pulse-first", "1000"}, 4003,
     train(1000, 500, 0, 3), 1},
    {"drop", {"--pulse-period", "100", "--drop", "1,3", "--drop", "4"}, 4000,
     {50, 250, 550, 650, 750, 850, 950}, 1},
    // Extras 0.25 after pulse 0, half a period before pulse 2, and one past the end.
    {"extra", {"--pulse-period", "100", "--extra", "0:0.25,2:-0.5", "--extra", "9:0.75"}, 4000,
     joined(train(50, 100, 0, 11), {75, 200, 1025}), 1},
    // An extra on a dropped pulse's place stands in for it.
    {"extra_on_dropped", {"--pulse-period", "100", "--drop", "2", "--extra", "2:0"}, 4000,
     {50, 150, 250, 350, 450, 550, 650, 750, 850, 950}, 1},
    // Bursts a quarter after pulse 1, a quarter pair apart on the Q word
    // (samples 1000, 1001, merged), and one cut by the end after two edges.
    {"burst",
     {"--pulse-period", "100", "--burst", "1:0.25:3:7.5", "--burst", "5:-0.5:2:0.25,9:0.25:3:20"},
     4000, joined(train(50, 100, 0, 11), {175, 182.5, 190, 500, 500.25, 975, 995}), 1},
    // Edges 2.5 pairs apart, each 4 pairs wide, run into one.
    {"burst_wider_than_gap", {"--pulse-period", "1000", "--pulse-width", "4", "--burst", "0:0.5:5:2.5"},
     8000, joined(train(500, 1000, 0, 4), {1000, 1002.5, 1005, 1007.5, 1010}), 4},
    // A burst over the 1 MiB write unit, at sample 524288.
    {"burst_over_write_unit",
     {"--pulse-period", "262144", "--pulse-first", "131070", "--burst", "0:0.5:6:1.25"}, 3 << 20,
     joined(train(131070, 262144, 0, 3), {262142, 262143.25, 262144.5, 262145.75, 262147, 262148.25}),
     1},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const marker_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class marker_test : public testing::TestWithParam<marker_case_t> {};

// Every marked word of the output is one the documented rule marks.
TEST_P(marker_test, marks_the_documented_samples)
{
    const marker_case_t &c = GetParam();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--bytes", std::to_string(c.bytes)});
    const std::string out = generate(args);
    ASSERT_EQ(out.size(), c.bytes);
    const std::vector<run_t> got = marked_runs(out);
    const std::vector<run_t> want =
        expected_runs(c.positions, c.width, static_cast<int64_t>(c.bytes / 2));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want) << "got  " << show(got) << "\nwant " << show(want);
}

INSTANTIATE_TEST_SUITE_P(iqgen, marker_test, testing::ValuesIn(marker_cases),
                         [](const testing::TestParamInfo<marker_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Returns the 16-bit word at sample w.
unsigned word_at(const std::string &bytes, size_t w)
{
    return static_cast<unsigned char>(bytes[2 * w]) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[2 * w + 1])) << 8;
}

// Hand arithmetic, not the rule's code above, fixes a few edges exactly.
TEST(iqgen_markers, edges_at_hand_worked_samples)
{
    // Pulse 500 on a clock 3.7 ppm fast: 1200 + 500 * 2400.00888 = 1201204.44.
    const std::vector<run_t> fast =
        marked_runs(generate({"--pulse-period", "2400", "--ppm", "3.7", "--bytes", "5000000"}));
    ASSERT_GT(fast.size(), 500u);
    EXPECT_EQ(fast[500], run_t(2402409, 2402411));

    // Pulse 4 at 12.5 ppm slow: 0.75 + 4 * 2399970.49999375 = 9599882.749975.
    const std::vector<run_t> slow = marked_runs(generate({"--pulse-period", "2400000.5", "--ppm",
                                                          "-12.5", "--pulse-first", "0.75",
                                                          "--bytes", "40000000"}));
    ASSERT_EQ(slow.size(), 5u);
    EXPECT_EQ(slow[4], run_t(19199766, 19199768));

    // At 100.5 the Q word of pair 100 rises alone and the I word of pair 101 ends the run.
    const std::string q = generate(
        {"--pulse-period", "1000", "--pulse-first", "100.5", "--bytes", "4000", "--invalid", "0"});
    EXPECT_EQ(word_at(q, 200) & 0x8000, 0u);
    EXPECT_EQ(word_at(q, 201) & 0x9000, 0x9000u);  // marker, Q select
    EXPECT_EQ(word_at(q, 202) & 0x9000, 0x8000u);  // marker, I select
    EXPECT_EQ(word_at(q, 203) & 0x8000, 0u);
}

// The truth file lists the written pulses, then the written extras.
TEST(iqgen_markers, truth_file_lists_written_pulses)
{
    const std::string dir = make_temp_dir();
    const std::string truth = dir + "/truth.txt";
    // 6,000 words: pulse 1 dropped, pulse 3 (sample 7000) and the second
    // extra (2.5 periods after pulse 2, sample 10000) past the end.
    const std::string out = generate({"--pulse-period", "1000", "--bytes", "12000", "--drop", "1",
                                      "--extra", "0:0.25,2:2.5", "--truth", truth});
    EXPECT_EQ(read_file(truth),
              "# pulse x sample\n"
              "0 500.000000 1000\n"
              "2 2500.000000 5000\n"
              "-1 750.000000 1500\n");
    EXPECT_EQ(marked_runs(out), (std::vector<run_t>{{1000, 1002}, {1500, 1502}, {5000, 5002}}));

    // An off-grid train prints its fractions.
    generate({"--pulse-period", "333.3", "--pulse-first", "0.3", "--bytes", "4000", "--truth",
              truth});
    EXPECT_EQ(read_file(truth),
              "# pulse x sample\n"
              "0 0.300000 1\n"
              "1 333.600000 668\n"
              "2 666.900000 1334\n");
}

// Bursts, the stuck line and extras come after the pulses, by kind in that
// order whatever the order on the command line; nothing that would begin
// on or after the stuck line's first sample is written or listed.
TEST(iqgen_markers, truth_file_lists_bursts_and_the_stuck_line_as_extras)
{
    const std::string dir = make_temp_dir();
    const std::string truth = dir + "/truth.txt";
    // 20,000 words, pulses at samples 1000, 3000 ... The burst starts a
    // quarter period after pulse 2 at 2750 and steps 2.75 pairs: samples
    // 5500, ceil(5505.5), 5511, ceil(5516.5). The stuck line rises at 7250,
    // sample 14500, so pulses 7 to 9 and the extra at 8000 leave no mark.
    const std::vector<std::string> args = {"--pulse-period", "1000", "--bytes", "40001",
                                           "--stuck", "6:0.75", "--burst", "2:0.25:4:2.75",
                                           "--extra", "7:0.5,0:0.125", "--truth", truth};
    const std::string out = generate(args);
    EXPECT_EQ(read_file(truth),
              "# pulse x sample\n"
              "0 500.000000 1000\n"
              "1 1500.000000 3000\n"
              "2 2500.000000 5000\n"
              "3 3500.000000 7000\n"
              "4 4500.000000 9000\n"
              "5 5500.000000 11000\n"
              "6 6500.000000 13000\n"
              "-1 625.000000 1250\n"
              "-1 2750.000000 5500\n"
              "-1 2752.750000 5506\n"
              "-1 2755.500000 5511\n"
              "-1 2758.250000 5517\n"
              "-1 7250.000000 14500\n");
    EXPECT_EQ(marked_runs(out), (std::vector<run_t>{{1000, 1002},
                                                    {1250, 1252},
                                                    {3000, 3002},
                                                    {5000, 5002},
                                                    {5500, 5502},
                                                    {5506, 5508},
                                                    {5511, 5513},
                                                    {5517, 5519},
                                                    {7000, 7002},
                                                    {9000, 9002},
                                                    {11000, 11002},
                                                    {13000, 13002},
                                                    {14500, 20000}}));

    // A line stuck since before the capture marks every word and leaves
    // only itself in the list; with page 0 lost its first marked word is
    // gone, and so is its line.
    const std::string all_high = generate(
        {"--pulse-period", "1000", "--bytes", "12000", "--stuck", "0:-1", "--truth", truth});
    EXPECT_EQ(marked_runs(all_high), (std::vector<run_t>{{0, 6000}}));
    EXPECT_EQ(read_file(truth), "# pulse x sample\n-1 -500.000000 -1000\n");
    generate({"--pulse-period", "1000", "--bytes", "12000", "--stuck", "0:-1", "--lose-pages", "0",
              "--truth", truth});
    EXPECT_EQ(read_file(truth), "# pulse x sample\n");
}

// The stuck line sets bit 15 from its first sample to the last whole word
// and changes nothing else: not the pulses' words after it, not the
// trailing odd byte.
TEST(iqgen_markers, stuck_line_is_high_to_the_end)
{
    const std::vector<std::string> common = {"--pulse-period", "1000", "--pulse-width", "3",
                                             "--invalid", "20", "--sweep", "--bytes", "20001"};
    const std::string base = generate(common);
    std::vector<std::string> args = common;
    // At 2750, sample 5500, between pulse 2's run (5000 to 5005) and pulse 3's.
    args.insert(args.end(), {"--stuck", "2:0.25"});
    const std::string stuck = generate(args);
    ASSERT_EQ(stuck.size(), base.size());
    std::string want = base;
    for (size_t w = 5500; w < 10000; ++w)
        want[2 * w + 1] = static_cast<char>(static_cast<unsigned char>(want[2 * w + 1]) | 0x80);
    EXPECT_TRUE(stuck == want);
    EXPECT_EQ(marked_runs(stuck), (std::vector<run_t>{{1000, 1006}, {3000, 3006}, {5000, 5006},
                                                      {5500, 10000}}));
    EXPECT_EQ(stuck.back(), base.back());
}

// Returns the bytes with the spans [first, end) cut out; the spans are
// sorted and apart.
std::string cut(const std::string &bytes, const std::vector<std::pair<uint64_t, uint64_t>> &spans)
{
    std::string kept;
    uint64_t at = 0;
    for (const auto &[first, end] : spans) {
        kept += bytes.substr(at, first - at);
        at = end;
    }
    return kept + bytes.substr(std::min<uint64_t>(at, bytes.size()));
}

constexpr uint64_t page = 4096;
// 512 whole pages, two 1 MiB write units, and 1,000 bytes of page 512.
constexpr uint64_t loss_bytes = (2 << 20) + 1000;

struct loss_case_t {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<uint64_t, uint64_t>> cuts;  // bytes of the whole capture not written
};

const loss_case_t loss_cases[] = {
    {"one_page", {"--lose-pages", "3"}, {{3 * page, 4 * page}}},
    {"first_page", {"--lose-pages", "0"}, {{0, page}}},
    {"pages_unsorted_and_repeated",
     {"--lose-pages", "7,2", "--lose-pages", "2"},
     {{2 * page, 3 * page}, {7 * page, 8 * page}}},
    {"pages_over_the_write_unit", {"--lose-pages", "255,256"}, {{255 * page, 257 * page}}},
    {"short_last_page", {"--lose-pages", "512"}, {{512 * page, loss_bytes}}},
    {"pages_past_the_end", {"--lose-pages", "513,18446744073709551615"}, {}},
    {"byte", {"--lose-byte", "4101"}, {{4101, 4102}}},
    {"first_byte", {"--lose-byte", "0"}, {{0, 1}}},
    {"last_byte", {"--lose-byte", std::to_string(loss_bytes - 1)}, {{loss_bytes - 1, loss_bytes}}},
    {"byte_past_the_end", {"--lose-byte", std::to_string(loss_bytes)}, {}},
    {"byte_in_a_lost_page", {"--lose-pages", "1", "--lose-byte", "5000"}, {{page, 2 * page}}},
    {"byte_before_a_lost_page",
     {"--lose-byte", "4095", "--lose-pages", "1,300"},
     {{4095, 2 * page}, {300 * page, 301 * page}}},
    {"byte_in_the_second_write_unit",
     {"--lose-byte", "1048577", "--lose-pages", "2"},
     {{2 * page, 3 * page}, {1048577, 1048578}}},
};

// A lost page or byte is exactly that span of the capture without losses
// cut out, everything after it moved up: a lost byte leaves every later
// word made of the high byte of one and the low byte of the next.
TEST(iqgen_markers, losses_cut_their_bytes_out_of_the_stream)
{
    const std::vector<std::string> common = {"--pulse-period", "1000.5", "--pulse-width", "3",
                                             "--sweep", "--invalid", "40", "--seed", "6",
                                             "--bytes", std::to_string(loss_bytes)};
    const std::string base = generate(common);
    ASSERT_EQ(base.size(), loss_bytes);
    for (const loss_case_t &c : loss_cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string lost = generate(args);
        const std::string want = cut(base, c.cuts);
        ASSERT_EQ(lost.size(), want.size());
        const auto differ = std::mismatch(lost.begin(), lost.end(), want.begin());
        EXPECT_TRUE(differ.first == lost.end()) << "first difference at byte " << differ.first - lost.begin();
    }
    // The word after a lost byte 4101 (in word 2050) is the high byte of
    // word 2051 and the low byte of word 2052.
    const std::string shifted = generate(
        [&] {
            std::vector<std::string> args = common;
            args.insert(args.end(), {"--lose-byte", "4101"});
            return args;
        }());
    EXPECT_EQ(static_cast<unsigned char>(shifted[4102]), static_cast<unsigned char>(base[4103]));
    EXPECT_EQ(static_cast<unsigned char>(shifted[4103]), static_cast<unsigned char>(base[4104]));
}

// After lost pages the truth file counts samples in the words written and
// leaves out the edges whose first marked word was lost, even where the
// run goes on into the next page; a lost byte changes no line of it.
TEST(iqgen_markers, truth_file_counts_the_words_written_after_lost_pages)
{
    const std::string dir = make_temp_dir();
    const std::string truth = dir + "/truth.txt";
    // Eight pages of 2,048 words; pulses of 200 samples from 1000, 3000 ...
    // Page 1 (words 2048 to 4095) takes pulse 1 and the extra at sample
    // 4000, whose run shows again at the start of page 2; page 4 (words
    // 8192 to 10239) takes pulse 4 and the end of the extra at 8125.
    const std::vector<std::string> args = {"--pulse-period", "1000", "--pulse-width", "100",
                                           "--bytes", "32768", "--lose-pages", "4,1",
                                           "--extra", "1:0.5,3:0.5625", "--truth", truth};
    const std::string out = generate(args);
    const std::string listed = read_file(truth);
    EXPECT_EQ(listed,
              "# pulse x sample\n"
              "0 500.000000 1000\n"
              "2 2500.000000 2952\n"
              "3 3500.000000 4952\n"
              "5 5500.000000 6904\n"
              "6 6500.000000 8904\n"
              "7 7500.000000 10904\n"
              "-1 4062.500000 6077\n");
    EXPECT_EQ(out.size(), 6 * page);
    EXPECT_EQ(marked_runs(out), (std::vector<run_t>{{1000, 1200},
                                                    {2048, 2152},
                                                    {2952, 3152},
                                                    {4952, 5152},
                                                    {6077, 6144},
                                                    {6904, 7104},
                                                    {8904, 9104},
                                                    {10904, 11104}}));

    std::vector<std::string> with_byte = args;
    with_byte.insert(with_byte.end(), {"--lose-byte", "5"});
    EXPECT_NE(generate(with_byte), out);
    EXPECT_EQ(read_file(truth), listed);
}

// Parses the truth lines "k x sample" of pulses.
std::vector<std::pair<double, int64_t>> read_truth(const std::string &path)
{
    std::vector<std::pair<double, int64_t>> pulses;
    std::istringstream in(read_file(path));
    std::string heading;
    std::getline(in, heading);
    EXPECT_EQ(heading, "# pulse x sample");
    unsigned long long k = 0;
    double x = 0;
    long long sample = 0;
    while (in >> k >> x >> sample) {
        EXPECT_EQ(k, pulses.size());
        pulses.push_back({x, sample});
    }
    return pulses;
}

struct jitter_case_t {
    const char *name;
    std::vector<std::string> args;
    double sd_pairs;  // NS * 1e-9 * HZ
};

const jitter_case_t jitter_cases[] = {
    // 1 ms at one pulse a second of 2,400 pairs.
    {"default_rate", {"--jitter", "1000000"}, 2.4},
    {"given_rate", {"--jitter", "1000000", "--rate", "24000"}, 24.0},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const jitter_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class jitter_test : public testing::TestWithParam<jitter_case_t> {};

// Jittered edges scatter around the nominal places with the asked spread,
// never past five deviations, and the truth file gives each one.
TEST_P(jitter_test, spreads_edges_as_asked)
{
    const jitter_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const std::string truth = dir + "/truth.txt";
    // 1.2 M pairs hold 500 pulses.
    std::vector<std::string> args = {"--pulse-period", "2400", "--bytes", "4800000",
                                     "--seed", "3", "--truth", truth};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = generate(args);
    const std::vector<run_t> runs = marked_runs(out);
    const auto pulses = read_truth(truth);
    ASSERT_EQ(runs.size(), 500u);
    ASSERT_EQ(pulses.size(), 500u);
    double sum = 0;
    double squares = 0;
    double widest = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_EQ(runs[k].first, pulses[k].second) << "pulse " << k;
        EXPECT_EQ(runs[k].second - runs[k].first, 2) << "pulse " << k;
        EXPECT_EQ(static_cast<int64_t>(std::ceil(2 * pulses[k].first)), pulses[k].second);
        const double d = pulses[k].first - (1200.0 + 2400.0 * static_cast<double>(k));
        sum += d;
        squares += d * d;
        widest = std::max(widest, std::fabs(d));
    }
    const double n = static_cast<double>(runs.size());
    const double mean = sum / n;
    const double sd = std::sqrt(squares / n - mean * mean);
    // Loose bounds: 500 draws give the mean to about sd / 22 and the spread to about 3 %.
    EXPECT_LT(std::fabs(mean), 0.25 * c.sd_pairs);
    EXPECT_GT(sd, 0.88 * c.sd_pairs);
    EXPECT_LT(sd, 1.12 * c.sd_pairs);
    EXPECT_LE(widest, 5 * c.sd_pairs);
    EXPECT_GT(widest, 2 * c.sd_pairs);

    // The jitter comes from the seed alone.
    std::vector<std::string> again = args;
    again[std::find(again.begin(), again.end(), "--truth") - again.begin() + 1] = dir + "/t2";
    EXPECT_EQ(generate(again), out);

    // A dropped pulse still takes its draw: the others keep their places.
    again.insert(again.end(), {"--drop", "3,4"});
    std::vector<run_t> kept = runs;
    kept.erase(kept.begin() + 3, kept.begin() + 5);
    EXPECT_EQ(marked_runs(generate(again)), kept);
}

INSTANTIATE_TEST_SUITE_P(iqgen, jitter_test, testing::ValuesIn(jitter_cases),
                         [](const testing::TestParamInfo<jitter_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Pulses change bit 15 and nothing else: samples, noise and invalid words are
// those of --otm-every 0, and an invalid word inside a run keeps its marker.
TEST(iqgen_markers, pulses_touch_only_the_marker_bit)
{
    const std::vector<std::string> common = {"--sweep", "--invalid", "3000", "--seed", "4",
                                             "--bytes", "1200001"};
    std::vector<std::string> plain = common;
    plain.insert(plain.end(), {"--otm-every", "0"});
    const std::string base = generate(plain);
    const std::string dir = make_temp_dir();
    for (const std::vector<std::string> &extra :
         {std::vector<std::string>{"--pulse-period", "777.25", "--pulse-width", "40"},
          std::vector<std::string>{"--pulse-period", "777.25", "--pulse-width", "40", "--jitter",
                                   "20000000", "--truth", dir + "/t"}}) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string pulsed = generate(args);
        ASSERT_EQ(pulsed.size(), base.size());
        size_t other = 0;
        for (size_t i = 0; i < base.size(); ++i) {
            const unsigned diff =
                static_cast<unsigned char>(base[i]) ^ static_cast<unsigned char>(pulsed[i]);
            if (diff != 0 && (i % 2 == 0 || diff != 0x80))
                ++other;
        }
        EXPECT_EQ(other, 0u) << extra.size();
        EXPECT_TRUE(marked_runs(base).empty());
    }
    // Without jitter the runs are exact even where invalid words fall in them.
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--pulse-period", "777.25", "--pulse-width", "40"});
    EXPECT_EQ(marked_runs(generate(args)), expected_runs(train(388.625, 777.25, 0, 800), 40, 600000));
}

struct golden_case_t {
    std::vector<std::string> args;
    uint64_t bytes;
    uint64_t fnv;
};

// Taken from the generator as it was before timed pulses.
const golden_case_t golden_cases[] = {
    {{}, 65536, 0xa4db981b42643a51ull},
    {{"--sweep", "--bytes", "200000"}, 200000, 0x261b09fc5d4cf6cbull},
    {{"--otm-every", "7", "--invalid", "50", "--seed", "9", "--bytes", "100001"}, 100001,
     0xa3fe0fe7e53e44abull},
    {{"--zero", "--bytes", "5000"}, 5000, 0xa55ccd8b52a7bfc5ull},
    {{"--otm-every", "0", "--bytes", "3"}, 3, 0xda4d561c639d7434ull},
    {{"--seed", "5", "--invalid", "40", "--bytes", "2200002"}, 2200002, 0xe1352e26fe2be0dfull},
};

// The old options write the same bytes as before timed pulses existed.
TEST(iqgen_markers, old_options_write_the_same_bytes)
{
    for (const golden_case_t &c : golden_cases) {
        const std::string out = generate(c.args);
        EXPECT_EQ(out.size(), c.bytes);
        EXPECT_EQ(fnv1a(out), c.fnv) << testing::PrintToString(c.args);
    }
    EXPECT_EQ(generate({}), read_file(SAMPLE_CAPTURE));
}

struct bad_case_t {
    std::vector<std::string> args;
    const char *message;  // a piece of the one-line complaint
};

const bad_case_t bad_cases[] = {
    {{"--pulse-period", "0"}, "bad value '0' for '--pulse-period'"},
    {{"--pulse-period", "0.5"}, "bad value '0.5' for '--pulse-period'"},
    {{"--pulse-period", "-2400"}, "bad value '-2400' for '--pulse-period'"},
    {{"--pulse-period", "12x"}, "bad value '12x' for '--pulse-period'"},
    {{"--pulse-period", "nan"}, "bad value 'nan' for '--pulse-period'"},
    {{"--pulse-period", "inf"}, "bad value 'inf' for '--pulse-period'"},
    {{"--pulse-period", ""}, "bad value '' for '--pulse-period'"},
    {{"--pulse-period", "100", "--pulse-first", "-0.5"}, "bad value '-0.5' for '--pulse-first'"},
    {{"--pulse-period", "100", "--pulse-width", "0"}, "bad value '0' for '--pulse-width'"},
    {{"--pulse-period", "100", "--pulse-width", "1.5"}, "bad value '1.5' for '--pulse-width'"},
    {{"--pulse-period", "100", "--ppm", "100001"}, "bad value '100001' for '--ppm'"},
    {{"--pulse-period", "100", "--jitter", "-1"}, "bad value '-1' for '--jitter'"},
    {{"--pulse-period", "100", "--rate", "0"}, "bad value '0' for '--rate'"},
    {{"--pulse-period", "100", "--drop", "1,,2"}, "bad value '1,,2' for '--drop'"},
    {{"--pulse-period", "100", "--drop", "3,"}, "bad value '3,' for '--drop'"},
    {{"--pulse-period", "100", "--drop", "-1"}, "bad value '-1' for '--drop'"},
    {{"--pulse-period", "100", "--extra", "3"}, "bad value '3' for '--extra'"},
    {{"--pulse-period", "100", "--extra", "x:1"}, "bad value 'x:1' for '--extra'"},
    {{"--pulse-period", "100", "--extra", "1:"}, "bad value '1:' for '--extra'"},
    {{"--pulse-period", "100", "--extra", "1:0.5,2"}, "bad value '1:0.5,2' for '--extra'"},
    {{"--pulse-period", "100", "--truth", ""}, "bad value '' for '--truth'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:3"}, "bad value '1:0.5:3' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:3:2:1"}, "bad value '1:0.5:3:2:1' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:0:2"}, "bad value '1:0.5:0:2' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:1048577:2"},
     "bad value '1:0.5:1048577:2' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:3:0"}, "bad value '1:0.5:3:0' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:3:-2"}, "bad value '1:0.5:3:-2' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:2.5:2"}, "bad value '1:0.5:2.5:2' for '--burst'"},
    {{"--pulse-period", "100", "--burst", "1:0.5:3:2,"}, "bad value '1:0.5:3:2,' for '--burst'"},
    {{"--pulse-period", "100", "--stuck", "1"}, "bad value '1' for '--stuck'"},
    {{"--pulse-period", "100", "--stuck", "1:x"}, "bad value '1:x' for '--stuck'"},
    {{"--pulse-period", "100", "--stuck", "1:0.5,2:0"}, "bad value '1:0.5,2:0' for '--stuck'"},
    // 1e16 periods of 100 pairs before pulse 0 is 2e18 samples.
    {{"--pulse-period", "100", "--stuck", "0:-1e16"}, "bad value for '--stuck'"},
    {{"--pulse-period", "100", "--lose-pages", "1,,2"}, "bad value '1,,2' for '--lose-pages'"},
    {{"--pulse-period", "100", "--lose-pages", "-1"}, "bad value '-1' for '--lose-pages'"},
    {{"--pulse-period", "100", "--lose-pages", "1.5"}, "bad value '1.5' for '--lose-pages'"},
    {{"--pulse-period", "100", "--lose-byte", "-1"}, "bad value '-1' for '--lose-byte'"},
    {{"--pulse-period", "100", "--lose-byte", "1,2"}, "bad value '1,2' for '--lose-byte'"},
    {{"--pulse-period", "100", "--lose-byte"}, "option '--lose-byte' needs a value"},
    {{"--pulse-period", "100", "--drop"}, "option '--drop' needs a value"},
    // Over one period: 1 ms at 2,400,000 pairs a second is 2,400 pairs.
    {{"--pulse-period", "2000", "--jitter", "1000000", "--rate", "2400000"},
     "bad value for '--jitter'"},
    {{"--ppm", "3.7"}, "'--ppm' needs '--pulse-period'"},
    {{"--truth", "t.txt", "--drop", "1"}, "'--truth' needs '--pulse-period'"},
    {{"--lose-pages", "1"}, "'--lose-pages' needs '--pulse-period'"},
    {{"--lose-byte", "7", "--truth", "t.txt"}, "'--lose-byte' needs '--pulse-period'"},
    {{"--burst", "1:0:2:3"}, "'--burst' needs '--pulse-period'"},
    {{"--stuck", "1:0"}, "'--stuck' needs '--pulse-period'"},
    {{"--pulse-period", "100", "--zero"}, "cannot be used with '--zero'"},
    {{"--otm-every", "300", "--pulse-period", "100"}, "replaces '--otm-every'"},
};

// Each bad value or clash stops with status 2, one complaint and no output.
TEST(iqgen_markers, refuses_bad_values)
{
    const std::string dir = make_temp_dir();
    for (const bad_case_t &c : bad_cases) {
        run_request_t request;
        request.args = c.args;
        request.cwd = dir;
        const run_result_t r = run_program(IQGEN_PATH, request);
        const std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("iqgen: ", 0), 0u) << shown << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    }
    // Nothing was written, not even a truth file.
    EXPECT_FALSE(std::ifstream(dir + "/t.txt").good());

    // A truth file that cannot be made is a failure of its own.
    run_request_t request;
    request.args = {"--pulse-period", "100", "--truth", dir + "/missing/t.txt"};
    const run_result_t r = run_program(IQGEN_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("iqgen: cannot open"), std::string::npos) << r.err;
}

} // namespace
