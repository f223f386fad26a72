// The picture's pure parts, apart from any picture: the axes' ticks and
// labels for extreme rates, frequencies and capture lengths, the numbers'
// writing, and the exact percentiles against std::nth_element. The expected
// ticks are worked out by hand from the rules in the README (steps of 1, 2
// or 5 times a power of ten, at least 90 or 40 pixels apart, the tick of f
// in column 512 + round((f - centre) / bin width), the tick of t in the row
// t falls in); the dates come from date(1).

#include "preview/axis_plan.h"
#include "preview/drawing_crew.h"
#include "preview/percentiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns an axes record for a sample rate and, when absolute, a centre.
picture_axes_t axes_of(double sample_rate, bool absolute, double centre)
{
    picture_axes_t axes{};
    axes.sample_rate = sample_rate;
    axes.absolute = absolute;
    axes.centre = centre;
    return axes;
}

// Returns the labels of a plan's ticks.
std::vector<std::string> labels_of(const tick_plan_t &plan)
{
    std::vector<std::string> labels;
    for (int k = 0; k < plan.count; ++k) {
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        labels.push_back(label);
    }
    return labels;
}

// Returns the places of a plan's ticks.
std::vector<int> places_of(const tick_plan_t &plan)
{
    return std::vector<int>(plan.place, plan.place + plan.count);
}

// ---------------------------------------------------------------------------
// The frequency axis.

struct frequency_case_t {
    const char *name;
    picture_axes_t axes;
    bool from_centre;
    std::vector<int> places;
    std::vector<std::string> labels;
};

// Prints a case by its name.
void PrintTo(const frequency_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class frequency_ticks : public ::testing::TestWithParam<frequency_case_t> {};

TEST_P(frequency_ticks, sit_in_the_columns_of_their_values_with_their_labels)
{
    const frequency_case_t &c = GetParam();
    const frequency_axis_t axis = plan_frequency_axis(c.axes);
    EXPECT_EQ(axis.from_centre, c.from_centre);
    EXPECT_EQ(places_of(axis.ticks), c.places);
    EXPECT_EQ(labels_of(axis.ticks), c.labels);
}

// 2.4 MHz: bins of 2,343.75 Hz, 90 of them 210.9 kHz, so a step of 500 kHz,
// 213 columns; 99.0 MHz is 1.1 MHz below the centre, 469.3 bins, column 43.
// 1 Hz: bins of 1/1,024 Hz, a step of 0.1 Hz, 102.4 columns, from -0.5 Hz
// at column 0. 1.024 GHz: bins of 1 MHz, a step of 100 MHz, 100 columns.
// At 10^18 Hz an absolute label would need 14 digits, so offsets are shown.
// A centre of 0 Hz gives the offsets too. Without a rate: bins, a step of 100.
// At 10^-300 Hz a label would need 301 decimals, so it has an exponent.
const frequency_case_t frequency_cases[] = {
    {"fm_band_absolute", axes_of(2.4e6, true, 100.1e6), false, {43, 256, 469, 683, 896},
     {"99.0 MHz", "99.5 MHz", "100.0 MHz", "100.5 MHz", "101.0 MHz"}},
    {"fm_band_offsets", axes_of(2.4e6, false, 100.1e6), false, {85, 299, 512, 725, 939},
     {"\u22121.0 MHz", "\u22120.5 MHz", "0.0 MHz", "0.5 MHz", "1.0 MHz"}},
    {"one_hertz", axes_of(1, false, 0), false, {0, 102, 205, 307, 410, 512, 614, 717, 819, 922},
     {"\u22120.5 Hz", "\u22120.4 Hz", "\u22120.3 Hz", "\u22120.2 Hz", "\u22120.1 Hz", "0.0 Hz", "0.1 Hz", "0.2 Hz",
      "0.3 Hz", "0.4 Hz"}},
    {"a_gigahertz", axes_of(1.024e9, false, 0), false, {12, 112, 212, 312, 412, 512, 612, 712, 812, 912, 1012},
     {"\u2212500 MHz", "\u2212400 MHz", "\u2212300 MHz", "\u2212200 MHz", "\u2212100 MHz", "0 MHz", "100 MHz",
      "200 MHz", "300 MHz", "400 MHz", "500 MHz"}},
    {"centre_beyond_twelve_digits", axes_of(2.4e6, true, 1e18), true, {85, 299, 512, 725, 939},
     {"\u22121.0 MHz", "\u22120.5 MHz", "0.0 MHz", "0.5 MHz", "1.0 MHz"}},
    {"zero_centre_absolute", axes_of(2.4e6, true, 0), false, {85, 299, 512, 725, 939},
     {"\u22121.0 MHz", "\u22120.5 MHz", "0.0 MHz", "0.5 MHz", "1.0 MHz"}},
    {"no_rate_in_bins", axes_of(0, false, 0), false, {12, 112, 212, 312, 412, 512, 612, 712, 812, 912, 1012},
     {"\u2212500", "\u2212400", "\u2212300", "\u2212200", "\u2212100", "0", "100", "200", "300", "400", "500"}},
    {"a_tiny_rate_with_exponents", axes_of(1e-300, false, 0), false,
     {0, 102, 205, 307, 410, 512, 614, 717, 819, 922},
     {"\u22125e\u2212301 Hz", "\u22124e\u2212301 Hz", "\u22123e\u2212301 Hz", "\u22122e\u2212301 Hz",
      "\u22121e\u2212301 Hz", "0 Hz", "1e\u2212301 Hz", "2e\u2212301 Hz", "3e\u2212301 Hz", "4e\u2212301 Hz"}},
};

INSTANTIATE_TEST_SUITE_P(rates, frequency_ticks, ::testing::ValuesIn(frequency_cases),
                         [](const ::testing::TestParamInfo<frequency_case_t> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The time axis, from 0.

struct time_case_t {
    const char *name;
    double sample_rate;
    uint64_t frames;
    uint64_t span;
    size_t rows;
    int repeat;
    std::vector<int> places;  // of the first ticks, or all of them when count is 0
    std::vector<std::string> labels;  // likewise
    int count;                // ticks in all, when only the first are listed
    const char *unit;         // what the caption names, with a rate
};

// Prints a case by its name.
void PrintTo(const time_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class time_ticks : public ::testing::TestWithParam<time_case_t> {};

TEST_P(time_ticks, sit_in_the_rows_of_their_times_with_their_labels_and_unit)
{
    const time_case_t &c = GetParam();
    const waterfall_view_t view{nullptr, nullptr, c.rows, c.span, c.frames};
    const tick_plan_t plan = plan_time_axis(view, c.repeat, axes_of(c.sample_rate, false, 0));
    const int count = c.count > 0 ? c.count : static_cast<int>(c.places.size());
    ASSERT_EQ(plan.count, count);
    std::vector<int> places = places_of(plan);
    std::vector<std::string> labels = labels_of(plan);
    places.resize(c.places.size());
    labels.resize(c.labels.size());
    EXPECT_EQ(places, c.places);
    EXPECT_EQ(labels, c.labels);
    if (c.sample_rate > 0) {
        EXPECT_STREQ(time_axis_unit(plan), c.unit);
    }
}

// Ten pages are 26 pixel rows each, 1,024 / 26 pairs a row. At 2.4 MHz that
// is 16.4 us, 40 rows 656 us, so a step of 1 ms, 60.94 rows, over 260 rows.
// At 1 GHz a row is 39.4 ns, a step of 2 us, 50.78 rows; at 1 Hz 39.4 s, a
// step of 2,000 s; without a rate 39.4 pairs, a step of 2,000 pairs. A
// capture of 16,384 pages in rows of 16 at 2.4 MHz: 6.83 ms a row, a step
// of 0.5 s, 73.24 rows, 14 ticks to 6.5 s. A TiB, 2^28 pages in rows of
// 2^18: 111.8 s a row, a step of 5,000 s, 44.70 rows, 23 ticks to 110,000 s.
const time_case_t time_cases[] = {
    {"a_few_pages", 2.4e6, 10, 1, 10, 26, {0, 60, 121, 182, 243}, {"0 ms", "1 ms", "2 ms", "3 ms", "4 ms"}, 0, "ms"},
    {"a_few_pages_at_a_gigahertz", 1e9, 10, 1, 10, 26, {0, 50, 101, 152, 203, 253},
     {"0 \u00b5s", "2 \u00b5s", "4 \u00b5s", "6 \u00b5s", "8 \u00b5s", "10 \u00b5s"}, 0, "\u00b5s"},
    {"a_few_pages_at_one_hertz", 1, 10, 1, 10, 26, {0, 50, 101, 152, 203, 253},
     {"0 s", "2000 s", "4000 s", "6000 s", "8000 s", "10000 s"}, 0, "s"},
    {"a_few_pages_in_pairs", 0, 10, 1, 10, 26, {0, 50, 101, 152, 203, 253}, {"0k", "2k", "4k", "6k", "8k", "10k"}, 0,
     ""},
    {"sixty_four_mebibytes", 2.4e6, 16384, 16, 1024, 1,
     {0, 73, 146, 219, 292, 366, 439, 512, 585, 659, 732, 805, 878, 952},
     {"0.0 s", "0.5 s", "1.0 s", "1.5 s", "2.0 s", "2.5 s", "3.0 s", "3.5 s", "4.0 s", "4.5 s", "5.0 s", "5.5 s",
      "6.0 s", "6.5 s"},
     0, "s"},
    {"a_tebibyte", 2.4e6, uint64_t{1} << 28, uint64_t{1} << 18, 1024, 1, {0, 44, 89, 134},
     {"0 s", "5000 s", "10000 s", "15000 s"}, 23, "s"},
};

INSTANTIATE_TEST_SUITE_P(lengths, time_ticks, ::testing::ValuesIn(time_cases),
                         [](const ::testing::TestParamInfo<time_case_t> &info) {
                             return std::string(info.param.name);
                         });

// The tebibyte's last tick: 22 steps, 983.48 rows down, 110,000 s.
TEST(time_ticks_end, the_last_tick_of_a_tebibyte_is_inside_it)
{
    const waterfall_view_t view{nullptr, nullptr, 1024, uint64_t{1} << 18, uint64_t{1} << 28};
    const tick_plan_t plan = plan_time_axis(view, 1, axes_of(2.4e6, false, 0));
    ASSERT_EQ(plan.count, 23);
    EXPECT_EQ(plan.place[22], 983);
    EXPECT_EQ(labels_of(plan).back(), "110000 s");
}

// The UTC axis of 16,384 pages in rows of 16 at 2.4 MHz, the first sample
// at 04:39:47.25 on 2026-12-22: 146.5 rows a second, so a tick a second,
// from 04:39:48, 0.75 s in, row 109.9, to 04:39:54, row 988.8; one that
// starts at 23:59:58 goes on past midnight.
TEST(clock_ticks, whole_seconds_from_the_first_sample_on_across_midnight)
{
    const waterfall_view_t view{nullptr, nullptr, 1024, 16, 16384};
    picture_axes_t axes = axes_of(2.4e6, true, 100.1e6);
    axes.utc = true;
    axes.utc_second = 1797914387;  // 2026-12-22T04:39:47Z
    axes.utc_fraction = 0.25;
    axes.clock_rate = 2.4e6;
    tick_plan_t plan = plan_clock_axis(view, 1, axes);
    EXPECT_EQ(places_of(plan), (std::vector<int>{109, 256, 402, 549, 695, 842, 988}));
    EXPECT_EQ(labels_of(plan), (std::vector<std::string>{"04:39:48", "04:39:49", "04:39:50", "04:39:51",
                                                         "04:39:52", "04:39:53", "04:39:54"}));
    axes.utc_second = 1798761598;  // 2026-12-31T23:59:58Z
    axes.utc_fraction = 0;
    plan = plan_clock_axis(view, 1, axes);
    EXPECT_EQ(places_of(plan), (std::vector<int>{0, 146, 292, 439, 585, 732, 878}));
    EXPECT_EQ(labels_of(plan), (std::vector<std::string>{"23:59:58", "23:59:59", "00:00:00", "00:00:01",
                                                         "00:00:02", "00:00:03", "00:00:04"}));
}

// ---------------------------------------------------------------------------
// The numbers of the captions.

// Checks that a caption's formatter writes each value of a table as its text.
template <typename Value>
void expect_formatted(void (*format)(char *, size_t, Value),
                      std::initializer_list<std::pair<Value, const char *>> cases)
{
    for (const auto &[value, text] : cases) {
        char out[64] = {};  // an unwritten buffer reads "", which no case expects
        format(out, sizeof out, value);
        EXPECT_STREQ(out, text) << value;
    }
}

TEST(caption_numbers, counts_levels_centres_and_dates)
{
    expect_formatted<uint64_t>(format_count, {{0, "0"},
                                              {999, "999"},
                                              {1000, "1,000"},
                                              {16384, "16,384"},
                                              {1234567, "1,234,567"},
                                              {UINT64_MAX, "18,446,744,073,709,551,615"}});
    expect_formatted<double>(format_decibels, {{-77.84, "\u221277.8"},
                                               {-22.5, "\u221222.5"},
                                               {-0.04, "0.0"},
                                               {0.04, "0.0"},
                                               {3, "3.0"}});
    expect_formatted<double>(format_centre,
                             {{100.1e6, "100100000"}, {1e18, "1e18"}, {123456789012345.0, "1.23456789012e14"}});
    // Seconds since 1970 from date -u -d DATE +%s.
    expect_formatted<int64_t>(format_date, {{0, "1970-01-01"},
                                            {-1, "1969-12-31"},
                                            {951782400, "2000-02-29"},
                                            {951868800, "2000-03-01"},
                                            {1797914387, "2026-12-22"},
                                            {1798761599, "2026-12-31"},
                                            {1798761600, "2027-01-01"},
                                            {4107542400, "2100-03-01"},
                                            {-2203934400, "1900-02-28"},
                                            {-62135596800, "0001-01-01"},
                                            {253402300799, "9999-12-31"}});
}

// ---------------------------------------------------------------------------
// The percentiles.

// A crew of so many threads, started once for the process, as the picture's is.
drawing_crew_t &crew_of(int threads)
{
    static drawing_crew_t *crews[most_drawing_threads + 1] = {};
    if (crews[threads] == nullptr) {
        crews[threads] = new drawing_crew_t();
        crew_start(*crews[threads], threads);
    }
    return *crews[threads];
}

// Returns the value std::nth_element puts at a rank.
float nth_value(std::vector<float> values, size_t rank)
{
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

struct values_case_t {
    const char *name;
    std::vector<float> (*make)();
};

// Powers over 24 decades, as a waterfall's are, and more than a task's share.
std::vector<float> random_powers()
{
    std::mt19937 generator(12345);
    std::uniform_real_distribution<double> decades(-20, 4);
    std::vector<float> values(100003);
    for (float &value : values)
        value = static_cast<float>(pow(10.0, decades(generator)));
    return values;
}

// Values that share their upper 16 bits and differ in the lower ones, so
// that the lower bytes decide the ranks.
std::vector<float> close_values()
{
    std::mt19937 generator(99);
    std::vector<float> values(70000);
    for (float &value : values)
        value = std::bit_cast<float>(0x3F800000u | (static_cast<uint32_t>(generator()) & 0xFFFFu));
    return values;
}

const values_case_t values_cases[] = {
    {"random", random_powers},
    {"sharing_upper_bits", close_values},
    {"all_equal", [] { return std::vector<float>(50000, 0.125f); }},
    {"one_value", [] { return std::vector<float>{3.5f}; }},
    {"two_values",
     [] {
         std::vector<float> values(40000, 1e-3f);
         std::fill(values.begin() + 1000, values.end(), 2e-3f);
         return values;
     }},
    {"extremes",
     [] {
         std::vector<float> values;
         for (int k = 0; k < 5000; ++k)
             for (const float v : {0.0f, std::numeric_limits<float>::denorm_min(), FLT_MIN, 1.0f, FLT_MAX,
                                   std::numeric_limits<float>::infinity()})
                 values.push_back(v);
         return values;
     }},
    {"zeros_and_one", [] {
         std::vector<float> values(1000, 0.0f);
         values[500] = 1.0f;
         return values;
     }},
};

// Prints a case by its name.
void PrintTo(const values_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class percentiles : public ::testing::TestWithParam<values_case_t> {};

// At the picture's ranks, the ends and the middle, on 1 and on 4 threads.
TEST_P(percentiles, are_the_values_nth_element_puts_at_the_ranks)
{
    const std::vector<float> values = GetParam().make();
    const size_t n = values.size();
    const std::pair<size_t, size_t> ranks[] = {
        {(n - 1) * 20 / 1000, (n - 1) * 995 / 1000}, {0, n - 1}, {n / 2, n / 2}, {n - 1, 0}};
    for (const int threads : {1, 4}) {
        drawing_crew_t &crew = crew_of(threads);
        std::vector<uint32_t> counts(percentile_buckets), thread_counts(most_drawing_threads * percentile_buckets);
        ranking_t ranking{};
        ranking.crew = &crew;
        ranking.counts = counts.data();
        ranking.thread_counts = thread_counts.data();
        for (const auto &[rank_a, rank_b] : ranks) {
            float a = -1, b = -1;
            ASSERT_TRUE(find_ranks(ranking, values.data(), n, rank_a, rank_b, a, b));
            EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(nth_value(values, rank_a)))
                << threads << " threads, rank " << rank_a;
            EXPECT_EQ(std::bit_cast<uint32_t>(b), std::bit_cast<uint32_t>(nth_value(values, rank_b)))
                << threads << " threads, rank " << rank_b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(data, percentiles, ::testing::ValuesIn(values_cases),
                         [](const ::testing::TestParamInfo<values_case_t> &info) {
                             return std::string(info.param.name);
                         });

// No values, or a rank past the last, have no percentile: the call says so
// and leaves the results alone.
TEST(percentiles_refused, without_a_value_at_the_rank)
{
    std::vector<uint32_t> counts(percentile_buckets), thread_counts(most_drawing_threads * percentile_buckets);
    ranking_t ranking{};
    ranking.crew = &crew_of(1);
    ranking.counts = counts.data();
    ranking.thread_counts = thread_counts.data();
    const std::vector<float> values(10, 1.0f);
    float a = -1, b = -2;
    EXPECT_FALSE(find_ranks(ranking, values.data(), 0, 0, 0, a, b));
    EXPECT_FALSE(find_ranks(ranking, values.data(), 10, 0, 10, a, b));
    EXPECT_FALSE(find_ranks(ranking, values.data(), 10, 10, 0, a, b));
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -2);
}

} // namespace
