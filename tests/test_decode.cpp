// Checks how coded words become samples and flags: single pairs under each
// setting that changes the reading, through the page decoder that ships and
// through the plain reference the fuzzer compares it with, whole pages decoded
// in place, the flag count, and runs of pages with their per-pair flags. Every expectation is written out from the bits
// the test words were built from.

#include "coded_stream.h"
#include "format/coded_word.h"
#include "format/pair_flags.h"
#include "reference_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The settings a pair is decoded under; the defaults are the starting values.
using reference::reading_t;

// One pair of coded words and what it must decode to.
struct pair_case_t {
    const char *name;
    reading_t reading;
    uint16_t a, b;
    int i, q;
    int i_xcc, i_otm, q_xcc, q_otm;
};

// Names the case in failure messages.
void PrintTo(const pair_case_t &c, std::ostream *os)
{
    *os << c.name;
}

// Returns the decoder's keys for a reading.
decode_keys_t keys_of(const reading_t &r)
{
    return make_decode_keys(r.pps_polarity, r.iq_polarity, r.flag_mask, r.flag_value);
}

constexpr reading_t starting{};
constexpr reading_t q_first{1, 1, 3, 3};
constexpr reading_t active_low{0, 0, 3, 3};
constexpr reading_t no_flag_test{0, 1, 0, 0};
constexpr reading_t value_four{0, 1, 3, 4};
constexpr reading_t low_bit_only{0, 1, 1, 1};
constexpr reading_t mask_two_value_three{0, 1, 2, 3};

const std::vector<pair_case_t> pair_cases = {
    // The worked pairs of the format.
    {"valid_then_q_marker", starting, 0x6123, 0xF800, 291, -2048, 0, 0, 0, 1},
    {"i_flag_zero", starting, 0x0123, 0x7800, 291, -2048, 1, 0, 0, 0},
    {"i_with_q_select", starting, 0x77FF, 0x7000, 2047, 0, 1, 0, 0, 0},
    {"both_markers", starting, 0xE005, 0xFFFF, 5, -1, 0, 1, 0, 1},
    // Q word with the I select bit, and Q with a wrong FLAG code.
    {"q_with_i_select", starting, 0x6001, 0x6002, 1, 2, 0, 0, 1, 0},
    {"q_flag_two", starting, 0x6001, 0x5002, 1, 2, 0, 0, 1, 0},
    {"i_flag_one_q_flag_one", starting, 0x2010, 0x3020, 16, 32, 1, 0, 1, 0},
    // Sample bits decide the value whatever the upper four bits hold.
    {"extremes_in_zero_words", starting, 0x0800, 0x07FF, -2048, 2047, 1, 0, 1, 0},
    {"extremes_in_marked_words", starting, 0xF7FF, 0xE800, 2047, -2048, 1, 1, 1, 1},
    {"all_zero", starting, 0x0000, 0x0000, 0, 0, 1, 0, 1, 0},
    // The Q word first.
    {"q_first_swaps", q_first, 0x7000, 0x6123, 291, 0, 0, 0, 0, 0},
    {"q_first_marker_follows_its_word", q_first, 0xF00A, 0x6FFF, -1, 10, 0, 0, 0, 1},
    {"q_first_reads_i_word_as_q", q_first, 0x6123, 0x7000, 0, 291, 1, 0, 1, 0},
    // Markers active low.
    {"active_low_marks_low_bit", active_low, 0x6005, 0x7FFF, 5, -1, 0, 1, 0, 1},
    {"active_low_ignores_high_bit", active_low, 0xE005, 0xFFFF, 5, -1, 0, 0, 0, 0},
    {"active_low_all_zero", active_low, 0x0000, 0x0000, 0, 0, 1, 1, 1, 1},
    // Mask 0, value 0: only the select bit decides.
    {"no_flag_test_any_flag", no_flag_test, 0x0123, 0x5456, 291, 1110, 0, 0, 0, 0},
    {"no_flag_test_select_still_counts", no_flag_test, 0x1000, 0x0000, 0, 0, 1, 0, 1, 0},
    // A value above 3 can never match, so every sample is invalid.
    {"value_four_fails_valid_words", value_four, 0x6123, 0x7123, 291, 291, 1, 0, 1, 0},
    {"value_four_fails_flag_zero", value_four, 0x0123, 0x1123, 291, 291, 1, 0, 1, 0},
    // Mask 1, value 1: the low FLAG bit alone decides.
    {"low_bit_accepts_flag_one", low_bit_only, 0x2001, 0x3001, 1, 1, 0, 0, 0, 0},
    {"low_bit_refuses_flag_two", low_bit_only, 0x4001, 0x5001, 1, 1, 1, 0, 1, 0},
    // The value is compared unmasked: mask 2 and value 3 never match.
    {"unmasked_value", mask_two_value_three, 0x6001, 0x7001, 1, 1, 1, 0, 1, 0},
};

class decode_pair_test : public testing::TestWithParam<pair_case_t> {};

// The decoder that ships, on a page holding the pair at every position.
TEST_P(decode_pair_test, page_decoder_decodes_values_and_flags)
{
    const pair_case_t &c = GetParam();
    std::vector<uint16_t> words = coded::filled_page(c.a, c.b);
    // Stale flags from an earlier page must not survive.
    std::vector<uint8_t> otm(page_words, 0xA5), xcc(page_words, 0x5A);
    decode_words(words.data(), otm.data(), xcc.data(), keys_of(c.reading));
    for (size_t p = 0; p < page_pairs; ++p) {
        const size_t k = 2 * p;
        ASSERT_EQ(static_cast<int16_t>(words[k]), c.i) << "pair " << p;
        ASSERT_EQ(static_cast<int16_t>(words[k + 1]), c.q) << "pair " << p;
        ASSERT_EQ(xcc[k], c.i_xcc) << "pair " << p;
        ASSERT_EQ(otm[k], c.i_otm) << "pair " << p;
        ASSERT_EQ(xcc[k + 1], c.q_xcc) << "pair " << p;
        ASSERT_EQ(otm[k + 1], c.q_otm) << "pair " << p;
    }
}

// The reference the fuzzer holds the page decoder to.
TEST_P(decode_pair_test, reference_decodes_values_and_flags)
{
    const pair_case_t &c = GetParam();
    const reference::pair_t r = reference::decode_pair(c.a, c.b, c.reading);
    EXPECT_EQ(r.i, c.i);
    EXPECT_EQ(r.q, c.q);
    EXPECT_EQ(r.i_xcc, c.i_xcc);
    EXPECT_EQ(r.i_otm, c.i_otm);
    EXPECT_EQ(r.q_xcc, c.q_xcc);
    EXPECT_EQ(r.q_otm, c.q_otm);
}

INSTANTIATE_TEST_SUITE_P(pairs, decode_pair_test, testing::ValuesIn(pair_cases),
                         [](const testing::TestParamInfo<pair_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Every decodable value, in I and in Q position, round-trips from its 12 bits:
// four pages of 1,024 pairs hold the 4,096 values once each.
TEST(decode_pair_values, every_sample_value_sign_extends)
{
    const decode_keys_t keys = keys_of(starting);
    for (int first = -2048; first < 2048; first += static_cast<int>(page_pairs)) {
        std::vector<uint16_t> words = coded::make_page([&](size_t p, uint16_t &a, uint16_t &b) {
            a = coded::i_word(first + static_cast<int>(p));
            b = coded::q_word(first + static_cast<int>(p));
        });
        std::vector<uint8_t> otm(page_words, 1), xcc(page_words, 1);
        decode_words(words.data(), otm.data(), xcc.data(), keys);
        for (size_t p = 0; p < page_pairs; ++p) {
            const int v = first + static_cast<int>(p);
            ASSERT_EQ(static_cast<int16_t>(words[2 * p]), v);
            ASSERT_EQ(static_cast<int16_t>(words[2 * p + 1]), v);
            ASSERT_EQ(otm[2 * p] + otm[2 * p + 1] + xcc[2 * p] + xcc[2 * p + 1], 0) << v;
            const reference::pair_t r =
                reference::decode_pair(coded::i_word(v), coded::q_word(v), starting);
            ASSERT_EQ(r.i, v);
            ASSERT_EQ(r.q, v);
            ASSERT_EQ(r.i_xcc + r.q_xcc + r.i_otm + r.q_otm, 0) << v;
        }
    }
}

// A coded word of a page with the flags it must leave.
struct cell_t {
    uint16_t word;
    int16_t value;
    uint8_t otm;
    uint8_t xcc;
};

// Builds the 2,048 cells of a page, pair by pair.
std::vector<cell_t> make_page(const std::function<void(size_t, cell_t &, cell_t &)> &pair_of)
{
    std::vector<cell_t> cells(page_words);
    for (size_t p = 0; p < page_pairs; ++p)
        pair_of(p, cells[2 * p], cells[2 * p + 1]);
    return cells;
}

// Fills a cell from its fields; bad says the word does not fit its place.
void set_cell(cell_t &c, int value, unsigned iqsel, unsigned flag, unsigned pps, bool otm, bool bad)
{
    c.word = coded::make_word(value, iqsel, flag, pps);
    c.value = static_cast<int16_t>(value);
    c.otm = otm;
    c.xcc = bad;
}

// Returns a page whose every pair differs and which holds each kind of fault somewhere.
std::vector<cell_t> mixed_page()
{
    return make_page([](size_t p, cell_t &i, cell_t &q) {
        const int iv = static_cast<int>((p * 37) % 4096) - 2048;
        const int qv = 2047 - static_cast<int>((p * 11) % 4096);
        const unsigned i_pps = p % 9 == 0;
        const unsigned q_pps = p % 14 == 3;
        // I faults: FLAG 0, FLAG 1, the Q select bit; Q faults: FLAG 2, the I select bit.
        const unsigned i_fault = p % 17 == 1 ? 1 : p % 19 == 2 ? 2 : p % 23 == 4 ? 3 : 0;
        const unsigned q_fault = p % 13 == 5 ? 1 : p % 29 == 6 ? 2 : 0;
        set_cell(i, iv, i_fault == 3, i_fault == 1 ? 0 : i_fault == 2 ? 1 : 3, i_pps, i_pps,
                 i_fault != 0);
        set_cell(q, qv, q_fault != 2, q_fault == 1 ? 2 : 3, q_pps, q_pps, q_fault != 0);
    });
}

// Decodes the page through decode_words and compares it with its cells.
void expect_page_decodes(const std::vector<cell_t> &cells, const reading_t &reading = starting)
{
    std::vector<uint16_t> words(page_words);
    for (size_t k = 0; k < page_words; ++k)
        words[k] = cells[k].word;
    // Stale flags from an earlier page must not survive.
    std::vector<uint8_t> otm(page_words, 1), xcc(page_words, 1);
    decode_words(words.data(), otm.data(), xcc.data(), keys_of(reading));
    for (size_t k = 0; k < page_words; ++k) {
        ASSERT_EQ(static_cast<int16_t>(words[k]), cells[k].value) << "position " << k;
        ASSERT_EQ(otm[k], cells[k].otm) << "position " << k;
        ASSERT_EQ(xcc[k], cells[k].xcc) << "position " << k;
    }
}

class decode_page_test : public testing::Test {};

TEST_F(decode_page_test, mixed_page_in_place)
{
    expect_page_decodes(mixed_page());
}

TEST_F(decode_page_test, all_zero_page_flags_every_sample)
{
    expect_page_decodes(make_page([](size_t, cell_t &i, cell_t &q) {
        set_cell(i, 0, 0, 0, 0, false, true);
        set_cell(q, 0, 0, 0, 0, false, true);
    }));
}

TEST_F(decode_page_test, all_zero_page_active_low_marks_every_sample)
{
    expect_page_decodes(make_page([](size_t, cell_t &i, cell_t &q) {
        set_cell(i, 0, 0, 0, 0, true, true);
        set_cell(q, 0, 0, 0, 0, true, true);
    }),
                        active_low);
}

TEST_F(decode_page_test, q_first_page)
{
    // The Q word comes first as read, and the decoded page still puts I first.
    std::vector<cell_t> cells = make_page([](size_t p, cell_t &i, cell_t &q) {
        const int v = static_cast<int>(p) - 512;
        set_cell(i, v, 0, 3, p % 5 == 0, p % 5 == 0, false);
        set_cell(q, -v, 1, 3, 0, false, false);
    });
    std::vector<uint16_t> words(page_words);
    for (size_t p = 0; p < page_pairs; ++p) {
        words[2 * p] = cells[2 * p + 1].word;
        words[2 * p + 1] = cells[2 * p].word;
    }
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    decode_words(words.data(), otm.data(), xcc.data(), keys_of(q_first));
    for (size_t k = 0; k < page_words; ++k) {
        ASSERT_EQ(static_cast<int16_t>(words[k]), cells[k].value) << "position " << k;
        ASSERT_EQ(otm[k], cells[k].otm) << "position " << k;
        ASSERT_EQ(xcc[k], cells[k].xcc) << "position " << k;
    }
}

// The counts add to the sums given, and a page full of flags (2,048 of each)
// does not wrap the byte-wide partial sums the count is built from.
TEST(count_flags, adds_each_page_to_the_sums)
{
    struct count_case_t {
        const char *name;
        uint8_t (*otm_at)(size_t);
        uint8_t (*xcc_at)(size_t);
        uint64_t otm, xcc;
    };
    const count_case_t cases[] = {
        {"none", [](size_t) -> uint8_t { return 0; }, [](size_t) -> uint8_t { return 0; }, 0, 0},
        {"every_position", [](size_t) -> uint8_t { return 1; }, [](size_t) -> uint8_t { return 1; },
         2048, 2048},
        {"first_and_last_only", [](size_t k) -> uint8_t { return k == 0 || k == 2047; },
         [](size_t k) -> uint8_t { return k == 2047; }, 2, 1},
        {"every_third_and_every_q",
         [](size_t k) -> uint8_t { return k % 3 == 0; }, [](size_t k) -> uint8_t { return k % 2; },
         683, 1024},
        {"one_block_of_128_full", [](size_t k) -> uint8_t { return k >= 128 && k < 256; },
         [](size_t k) -> uint8_t { return k < 1920; }, 128, 1920},
    };
    for (const count_case_t &c : cases) {
        std::vector<uint8_t> otm(page_words), xcc(page_words);
        for (size_t k = 0; k < page_words; ++k) {
            otm[k] = c.otm_at(k);
            xcc[k] = c.xcc_at(k);
        }
        uint64_t otm_sum = 5, xcc_sum = uint64_t{1} << 40;
        count_flags(otm.data(), xcc.data(), otm_sum, xcc_sum);
        EXPECT_EQ(otm_sum, 5 + c.otm) << c.name;
        EXPECT_EQ(xcc_sum, (uint64_t{1} << 40) + c.xcc) << c.name;
    }
}

// Two pages, the mixed one and an all-zero one, decoded as a run: each
// pair's flag is set when either of its samples has it, the counts add the
// samples, and the floats are the samples over 2,048.
TEST(decode_pages, pairs_take_the_flags_of_either_sample)
{
    std::vector<cell_t> cells = mixed_page();
    const std::vector<cell_t> zero = make_page([](size_t, cell_t &i, cell_t &q) {
        set_cell(i, 0, 0, 0, 0, false, true);
        set_cell(q, 0, 0, 0, 0, false, true);
    });
    cells.insert(cells.end(), zero.begin(), zero.end());
    std::vector<uint16_t> coded(cells.size());
    for (size_t k = 0; k < cells.size(); ++k)
        coded[k] = cells[k].word;
    uint64_t otm_total = 0, xcc_total = 0;
    for (const cell_t &c : cells) {
        otm_total += c.otm;
        xcc_total += c.xcc;
    }
    ASSERT_GT(otm_total, 0u);

    for (const bool floats : {false, true}) {
        std::vector<uint16_t> words = coded;
        std::vector<float> out(2 * page_words, 9.0f);
        std::vector<uint8_t> marker(2 * page_pairs, 7), invalid(2 * page_pairs, 7);
        std::vector<uint8_t> otm(page_words, 1), xcc(page_words, 1);
        flag_counts_t counts{3, 4};
        if (floats)
            decode_pages_to_floats(words.data(), 2, keys_of(starting), out.data(), marker.data(),
                                   invalid.data(), otm.data(), xcc.data(), counts);
        else
            decode_pages(words.data(), 2, keys_of(starting), marker.data(), invalid.data(), otm.data(),
                         xcc.data(), counts);
        EXPECT_EQ(counts.marker_samples, 3 + otm_total) << floats;
        EXPECT_EQ(counts.invalid_samples, 4 + xcc_total) << floats;
        for (size_t p = 0; p < 2 * page_pairs; ++p) {
            ASSERT_EQ(marker[p], cells[2 * p].otm | cells[2 * p + 1].otm) << "pair " << p;
            ASSERT_EQ(invalid[p], cells[2 * p].xcc | cells[2 * p + 1].xcc) << "pair " << p;
        }
        for (size_t k = 0; k < cells.size(); ++k) {
            ASSERT_EQ(static_cast<int16_t>(words[k]), cells[k].value) << "position " << k;
            if (floats) {
                ASSERT_EQ(out[k], static_cast<float>(cells[k].value) / 2048.0f) << "position " << k;
            }
        }
    }
}

} // namespace
