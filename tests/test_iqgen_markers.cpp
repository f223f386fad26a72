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
    {{"--pulse-period", "100", "--drop"}, "option '--drop' needs a value"},
    // Over one period: 1 ms at 2,400,000 pairs a second is 2,400 pairs.
    {{"--pulse-period", "2000", "--jitter", "1000000", "--rate", "2400000"},
     "bad value for '--jitter'"},
    {{"--ppm", "3.7"}, "'--ppm' needs '--pulse-period'"},
    {{"--truth", "t.txt", "--drop", "1"}, "'--truth' needs '--pulse-period'"},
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
