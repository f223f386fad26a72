// Checks the stream decoder and the per-page decode that feeds it against
// captures built word by word. A page's flag groups, listed from its
// decoded flags or straight from its coded words, are the ones built, under
// either polarity of the pair and of the marker line. A capture of pulses,
// a glitch and a lost byte gives the same edges, seconds and slip page,
// known from how it was built, whether its pages come in one call or in
// chunks of 1 or 7 pages, decoded or coded; the edges decided so far only
// grow, and all of them are once the stream ends. The live clock a decoder
// keeps measures the rate a capture was made at, lost pages or not, and the
// PPS it tells follows where the pulses are and where they stop. A watcher
// of the decided edges is told each one once, in order, however the pages
// come, from when it starts watching, and however eagerly the edges it was
// told are let go.

#include "coded_stream.h"
#include "run_process.h"

#include "format/coded_groups.h"
#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "timing/edge_timeline.h"
#include "timing/stream_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr size_t page_groups = coded::page_pairs / flag_group_pairs;

// What a pair of a built page carries, its words in stream order.
struct pair_marks_t {
    bool first_marked = false;
    bool second_marked = false;
    bool first_invalid = false;
    bool second_invalid = false;
};

// How the words are read: the Q word first in each pair, and the level of
// bit 15 that marks.
struct reading_t {
    const char *name;
    bool q_first;
    unsigned pps_level;
};

// The keys of a reading, with the valid FLAG code 3 under the full mask.
decode_keys_t keys_of(const reading_t &r)
{
    return make_decode_keys(static_cast<uint16_t>(r.pps_level), r.q_first ? 1 : 0, 3, 3);
}

// The coded word of a sample as the reading lays it out: its select bit
// that of its place in the pair, FLAG 1 when invalid, bit 15 at the level
// that marks when marked.
uint16_t reading_word(const reading_t &r, bool first, int sample, bool marked, bool invalid)
{
    const unsigned select = first == r.q_first ? 1 : 0;
    const unsigned pps = marked ? r.pps_level : 1 - r.pps_level;
    return coded::make_word(sample, select, invalid ? 1 : coded::valid_flag, pps);
}

// A page of marks as the reading codes it, with samples that vary.
std::vector<uint16_t> marked_page(const reading_t &r, const std::vector<pair_marks_t> &marks)
{
    return coded::make_page([&](size_t p, uint16_t &first, uint16_t &second) {
        const pair_marks_t &m = marks[p];
        first = reading_word(r, true, static_cast<int>(p * 5 % 4096) - 2048, m.first_marked, m.first_invalid);
        second = reading_word(r, false, static_cast<int>(p * 11 % 4096) - 2048, m.second_marked, m.second_invalid);
    });
}

// The groups of a page of marks, worked out pair by pair, the page's first
// group being number first.
std::vector<flag_group_t> expected_groups(const std::vector<pair_marks_t> &marks, uint32_t first)
{
    std::vector<flag_group_t> groups;
    for (size_t g = 0; g < page_groups; ++g) {
        unsigned marked = 0, invalid = 0, marked_first = 0;
        for (size_t i = 0; i < flag_group_pairs; ++i) {
            const pair_marks_t &m = marks[g * flag_group_pairs + i];
            marked |= static_cast<unsigned>(m.first_marked || m.second_marked) << i;
            invalid |= static_cast<unsigned>(m.first_invalid || m.second_invalid) << i;
            marked_first |= static_cast<unsigned>(m.first_marked) << i;
        }
        if (marked != 0 || invalid != 0)
            groups.push_back({first + static_cast<uint32_t>(g), static_cast<uint16_t>(marked),
                              static_cast<uint16_t>(invalid), static_cast<uint16_t>(marked_first)});
    }
    return groups;
}

// Checks two lists of groups field by field.
void expect_same_groups(const std::vector<flag_group_t> &got, const std::vector<flag_group_t> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].index, want[k].index) << "group " << k;
        EXPECT_EQ(got[k].marked, want[k].marked) << "group " << k;
        EXPECT_EQ(got[k].invalid, want[k].invalid) << "group " << k;
        EXPECT_EQ(got[k].marked_first, want[k].marked_first) << "group " << k;
    }
}

const reading_t readings[] = {
    {"I first, marker high", false, 1},
    {"Q first, marker high", true, 1},
    {"I first, marker low", false, 0},
    {"Q first, marker low", true, 0},
};

TEST(decode_page, lists_the_groups_and_counts_the_flags_a_page_was_built_with)
{
    struct page_case_t {
        const char *name;
        std::vector<pair_marks_t> marks;
    };
    std::vector<page_case_t> cases;
    cases.push_back({"no flag", std::vector<pair_marks_t>(coded::page_pairs)});
    {
        // A run over a group's end, one on the second word alone, the last
        // pair of the page, and invalid words with and without a marker.
        std::vector<pair_marks_t> m(coded::page_pairs);
        for (size_t p = 14; p < 19; ++p)
            m[p].first_marked = m[p].second_marked = true;
        m[200].second_marked = true;
        m[201].first_marked = true;
        m[1023].first_marked = true;
        m[500].first_invalid = true;
        m[777].second_invalid = true;
        m[16].second_invalid = true;
        cases.push_back({"markers and invalid words", m});
    }
    {
        std::vector<pair_marks_t> m(coded::page_pairs);
        m[0].first_invalid = true;
        m[640].second_invalid = m[641].first_invalid = true;
        cases.push_back({"invalid words alone", m});
    }
    {
        std::vector<pair_marks_t> m(coded::page_pairs);
        for (pair_marks_t &pair : m)
            pair.first_marked = pair.second_invalid = true;
        cases.push_back({"every pair flagged", m});
    }
    constexpr uint32_t first_group = 3 * page_groups;
    for (const reading_t &r : readings)
        for (const page_case_t &c : cases) {
            SCOPED_TRACE(std::string(r.name) + ", " + c.name);
            const decode_keys_t keys = keys_of(r);
            const std::vector<uint16_t> coded_words = marked_page(r, c.marks);
            const std::vector<flag_group_t> want = expected_groups(c.marks, first_group);
            uint64_t marked = 0, invalid = 0;
            for (const pair_marks_t &m : c.marks) {
                marked += (m.first_marked ? 1 : 0) + (m.second_marked ? 1 : 0);
                invalid += (m.first_invalid ? 1 : 0) + (m.second_invalid ? 1 : 0);
            }

            std::vector<uint16_t> words = coded_words;
            std::vector<uint8_t> otm(coded::page_words), xcc(coded::page_words);
            std::vector<flag_group_t> groups(page_groups + 1);
            page_flags_t flags;
            const flag_group_t *end =
                decode_page(keys, words.data(), otm.data(), xcc.data(), first_group, groups.data(), flags);
            groups.resize(static_cast<size_t>(end - groups.data()));
            expect_same_groups(groups, want);
            EXPECT_EQ(flags.marked, marked);
            EXPECT_EQ(flags.invalid, invalid);
            // Decoded in place: I at 2p and Q at 2p + 1, whichever came first.
            for (size_t p = 0; p < coded::page_pairs; p += 101) {
                const int first_sample = static_cast<int>(p * 5 % 4096) - 2048;
                const int second_sample = static_cast<int>(p * 11 % 4096) - 2048;
                EXPECT_EQ(static_cast<int16_t>(words[2 * p]), r.q_first ? second_sample : first_sample) << "pair " << p;
                EXPECT_EQ(static_cast<int16_t>(words[2 * p + 1]), r.q_first ? first_sample : second_sample)
                    << "pair " << p;
            }

            // Without a list, the counts all the same and nothing written.
            std::vector<uint16_t> again = coded_words;
            page_flags_t unlisted;
            EXPECT_EQ(decode_page(keys, again.data(), otm.data(), xcc.data(), first_group, nullptr, unlisted),
                      nullptr);
            EXPECT_EQ(unlisted.marked, marked);
            EXPECT_EQ(unlisted.invalid, invalid);

            // From the coded words, numbered from the page.
            std::vector<flag_group_t> coded_groups(page_groups + 1);
            const flag_group_t *coded_end = list_coded_groups(coded_words.data(), 1, keys, coded_groups.data());
            coded_groups.resize(static_cast<size_t>(coded_end - coded_groups.data()));
            std::vector<flag_group_t> from_zero = want;
            for (flag_group_t &g : from_zero)
                g.index -= first_group;
            expect_same_groups(coded_groups, from_zero);
        }
}

// A capture of marker pulses at the nominal rate of pulse_period pairs a
// second, each pulse_pairs long: pulse 1 crosses from page 6 into page 7,
// where a chunk of 7 pages ends too; pulse 3 rises on its first pair's
// second word; a glitch lies half a period after pulse 12.
constexpr size_t capture_pages = 96;
constexpr uint64_t pulse_period = 4100;
constexpr uint64_t pulse_first = 7166 - pulse_period;
constexpr uint64_t pulse_pairs = 5;
constexpr uint64_t glitch_pair = pulse_first + 12 * pulse_period + 2050;

// An edge as the test knows it.
struct edge_truth_t {
    uint64_t pair;
    uint64_t run_pairs;
    bool second_word;
    edge_kind_t kind;
    int64_t second;
};

// The pulses and the glitch that lie before pair end, in stream order.
std::vector<edge_truth_t> capture_truth(uint64_t end)
{
    std::vector<edge_truth_t> edges;
    for (int64_t k = 0; pulse_first + static_cast<uint64_t>(k) * pulse_period < end; ++k) {
        const uint64_t pair = pulse_first + static_cast<uint64_t>(k) * pulse_period;
        if (glitch_pair > (edges.empty() ? 0 : edges.back().pair) && glitch_pair < pair)
            edges.push_back({glitch_pair, 1, false, edge_spurious, -1});
        edges.push_back({pair, pulse_pairs, k == 3, edge_numbered, k});
    }
    return edges;
}

// The capture's bytes, I word first and the marker high, with the byte at
// lost_byte left out, or none when it lies past the end.
std::string pulse_capture(uint64_t lost_byte)
{
    std::vector<std::vector<uint16_t>> pages;
    for (size_t page = 0; page < capture_pages; ++page)
        pages.push_back(coded::make_page([&](size_t k, uint16_t &first, uint16_t &second) {
            const uint64_t p = page * coded::page_pairs + k;
            const uint64_t since = (p + pulse_period - pulse_first) % pulse_period;
            const bool pulse = p >= pulse_first && since < pulse_pairs;
            const bool rise_on_q = p == pulse_first + 3 * pulse_period;
            first = coded::i_word(static_cast<int>((p * 7) % 4096) - 2048, (pulse && !rise_on_q) || p == glitch_pair);
            second = coded::q_word(static_cast<int>((p * 13 + 5) % 4096) - 2048, pulse);
        }));
    std::string bytes = coded::pages_bytes(pages);
    if (lost_byte < bytes.size())
        bytes.erase(lost_byte, 1);
    return bytes;
}

// How the pages reach the decoder.
struct feed_t {
    const char *name;
    size_t chunk_pages;  // pages a call; capture_pages for one call
    bool coded;          // the groups listed from the coded words, else from the decoded page
};

// What a stream decoder made of a capture.
struct decoded_t {
    std::vector<marker_edge_t> edges;
    std::vector<edge_timing_t> timing;
    bool slip_found = false;
    uint64_t slip_page = 0;
    uint64_t taken_pages = 0;
    uint64_t decided = 0;  // after the end
};

// Feeds the whole pages of bytes to a decoder as feed says, timed or not,
// and checks on the way that the pairs decided only grow and never pass
// those taken.
decoded_t run_decoder(const std::string &bytes, const feed_t &feed, bool timed)
{
    decoded_t got;
    const decode_keys_t keys = make_decode_keys(1, 0, 3, 3);
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, keys, static_cast<double>(pulse_period), timed);
    const size_t pages = bytes.size() / coded::page_bytes;
    std::vector<uint16_t> words(pages * coded::page_words);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = coded::word_at(bytes, 2 * w);
    std::vector<uint8_t> otm(coded::page_words), xcc(coded::page_words);
    std::vector<flag_group_t> groups(feed.chunk_pages * page_groups);
    uint64_t decided = 0;
    for (size_t first = 0; first < pages; first += feed.chunk_pages) {
        const size_t count = std::min(feed.chunk_pages, pages - first);
        uint16_t *chunk = words.data() + first * coded::page_words;
        flag_group_t *end = groups.data();
        if (feed.coded) {
            end = list_coded_groups(chunk, count, keys, end);
        } else {
            for (size_t p = 0; p < count; ++p) {
                page_flags_t flags;
                end = decode_page(keys, chunk + p * coded::page_words, otm.data(), xcc.data(),
                                  static_cast<uint32_t>(p * page_groups), end, flags);
            }
        }
        EXPECT_TRUE(stream_decoder_take(decoder, groups.data(), static_cast<size_t>(end - groups.data()), count,
                                        first));
        const uint64_t now = stream_decoder_decided_before(decoder);
        EXPECT_GE(now, decided) << "after page " << first + count;
        EXPECT_LE(now, (first + count) * coded::page_pairs) << "after page " << first + count;
        decided = now;
    }
    stream_decoder_finish(decoder);
    got.decided = stream_decoder_decided_before(decoder);
    got.taken_pages = stream_decoder_taken_pages(decoder);
    const edge_timing_t *timing = nullptr;
    for (const marker_edge_t *edge;
         (edge = timeline_decided_edge(stream_decoder_timeline(decoder), got.edges.size(), &timing)) != nullptr;) {
        got.edges.push_back(*edge);
        got.timing.push_back(*timing);
    }
    got.slip_found = stream_decoder_slip(decoder).found;
    got.slip_page = stream_decoder_slip(decoder).page;
    stream_decoder_end(decoder);
    return got;
}

const feed_t feeds[] = {
    {"decoded, in one call", capture_pages, false},
    {"decoded, page by page", 1, false},
    {"decoded, 7 pages a call", 7, false},
    {"coded, in one call", capture_pages, true},
    {"coded, page by page", 1, true},
    {"coded, 7 pages a call", 7, true},
};

TEST(stream_decoder, gives_the_edges_and_seconds_built_however_the_pages_come)
{
    const std::string bytes = pulse_capture(UINT64_MAX);
    const std::vector<edge_truth_t> truth = capture_truth(capture_pages * coded::page_pairs);
    ASSERT_GT(truth.size(), 20u);
    for (const feed_t &feed : feeds) {
        SCOPED_TRACE(feed.name);
        const decoded_t got = run_decoder(bytes, feed, true);
        EXPECT_EQ(got.taken_pages, capture_pages);
        EXPECT_EQ(got.decided, capture_pages * coded::page_pairs);
        EXPECT_FALSE(got.slip_found);
        ASSERT_EQ(got.edges.size(), truth.size());
        for (size_t k = 0; k < truth.size(); ++k) {
            EXPECT_EQ(got.edges[k].pair, truth[k].pair) << "edge " << k;
            EXPECT_EQ(got.edges[k].run_pairs, truth[k].run_pairs) << "edge " << k;
            EXPECT_EQ(got.edges[k].second_word, truth[k].second_word) << "edge " << k;
            EXPECT_EQ(got.timing[k].kind, truth[k].kind) << "edge " << k;
            EXPECT_EQ(got.timing[k].second, truth[k].second) << "edge " << k;
        }
    }
}

TEST(stream_decoder, finds_a_lost_byte_at_the_same_page_however_the_pages_come)
{
    struct slip_case_t {
        const char *name;
        uint64_t lost_byte;
        uint64_t slip_page;  // the first page most of whose pairs are misread
    };
    const slip_case_t cases[] = {
        {"at a page's start", 60 * coded::page_bytes, 60},
        {"a quarter into a page", 60 * coded::page_bytes + 1000, 60},
        {"three quarters into a page", 60 * coded::page_bytes + 3000, 61},
    };
    for (const slip_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pulse_capture(c.lost_byte);
        // The pulses before the lost byte are as built, whatever the
        // misread words after it make of the line.
        const std::vector<edge_truth_t> truth = capture_truth(c.lost_byte / 4);
        const decoded_t whole = run_decoder(bytes, feeds[0], true);
        for (const feed_t &feed : feeds) {
            SCOPED_TRACE(feed.name);
            const decoded_t got = run_decoder(bytes, feed, true);
            EXPECT_EQ(got.taken_pages, capture_pages - 1);
            EXPECT_EQ(got.decided, (capture_pages - 1) * coded::page_pairs);
            EXPECT_TRUE(got.slip_found);
            EXPECT_EQ(got.slip_page, c.slip_page);
            ASSERT_GE(got.edges.size(), truth.size());
            for (size_t k = 0; k < truth.size(); ++k) {
                EXPECT_EQ(got.edges[k].pair, truth[k].pair) << "edge " << k;
                EXPECT_EQ(got.timing[k].second, truth[k].second) << "edge " << k;
            }
            ASSERT_EQ(got.edges.size(), whole.edges.size());
            for (size_t k = 0; k < got.edges.size(); ++k) {
                EXPECT_EQ(got.edges[k].pair, whole.edges[k].pair) << "edge " << k;
                EXPECT_EQ(got.edges[k].run_pairs, whole.edges[k].run_pairs) << "edge " << k;
                EXPECT_EQ(got.edges[k].second_word, whole.edges[k].second_word) << "edge " << k;
                EXPECT_EQ(got.timing[k].kind, whole.timing[k].kind) << "edge " << k;
                EXPECT_EQ(got.timing[k].second, whole.timing[k].second) << "edge " << k;
            }
        }
    }
}

TEST(stream_decoder, an_untimed_run_counts_its_pages_and_neither_numbers_nor_watches)
{
    const std::string bytes = pulse_capture(60 * coded::page_bytes);
    for (const feed_t &feed : {feeds[1], feeds[5]}) {
        SCOPED_TRACE(feed.name);
        const decoded_t got = run_decoder(bytes, feed, false);
        EXPECT_EQ(got.taken_pages, capture_pages - 1);
        EXPECT_EQ(got.decided, (capture_pages - 1) * coded::page_pairs);
        EXPECT_TRUE(got.edges.empty());
        EXPECT_FALSE(got.slip_found);
    }
}

TEST(stream_decoder, starts_over_as_new_when_rewound)
{
    const std::string bytes = pulse_capture(UINT64_MAX);
    const decode_keys_t keys = make_decode_keys(1, 0, 3, 3);
    std::vector<uint16_t> words(capture_pages * coded::page_words);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = coded::word_at(bytes, 2 * w);
    std::vector<flag_group_t> groups(capture_pages * page_groups);
    const size_t count = static_cast<size_t>(
        list_coded_groups(words.data(), capture_pages, keys, groups.data()) - groups.data());
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, keys, static_cast<double>(pulse_period), true);
    // The whole capture, then the whole of it again from its first page.
    ASSERT_TRUE(stream_decoder_take(decoder, groups.data(), count, capture_pages, 0));
    stream_decoder_rewind(decoder);
    EXPECT_EQ(stream_decoder_taken_pages(decoder), 0u);
    EXPECT_EQ(stream_decoder_decided_before(decoder), 0u);
    const edge_timing_t *timing = nullptr;
    EXPECT_EQ(timeline_decided_edge(stream_decoder_timeline(decoder), 0, &timing), nullptr);
    ASSERT_TRUE(stream_decoder_take(decoder, groups.data(), count, capture_pages, 0));
    stream_decoder_finish(decoder);
    const std::vector<edge_truth_t> truth = capture_truth(capture_pages * coded::page_pairs);
    for (size_t k = 0; k < truth.size(); ++k) {
        const marker_edge_t *edge = timeline_decided_edge(stream_decoder_timeline(decoder), k, &timing);
        ASSERT_NE(edge, nullptr) << "edge " << k;
        EXPECT_EQ(edge->pair, truth[k].pair) << "edge " << k;
        EXPECT_EQ(timing->second, truth[k].second) << "edge " << k;
    }
    EXPECT_EQ(timeline_decided_edge(stream_decoder_timeline(decoder), truth.size(), &timing), nullptr);
    stream_decoder_end(decoder);
}

// The words of bytes, a capture in whole pages.
std::vector<uint16_t> words_of(const std::string &bytes)
{
    std::vector<uint16_t> words(bytes.size() / coded::page_bytes * coded::page_words);
    for (size_t w = 0; w < words.size(); ++w)
        words[w] = coded::word_at(bytes, 2 * w);
    return words;
}

// Feeds a decoder pages of words from page first on, chunk_pages pages a call.
void feed_words(stream_decoder_t &decoder, const std::vector<uint16_t> &words, size_t first, size_t pages,
                size_t chunk_pages)
{
    const decode_keys_t keys = make_decode_keys(1, 0, 3, 3);
    std::vector<flag_group_t> groups(chunk_pages * page_groups);
    for (size_t at = first; at < first + pages; at += chunk_pages) {
        const size_t count = std::min(chunk_pages, first + pages - at);
        const flag_group_t *end = list_coded_groups(words.data() + at * coded::page_words, count, keys, groups.data());
        ASSERT_TRUE(stream_decoder_take(decoder, groups.data(), static_cast<size_t>(end - groups.data()), count, at));
    }
}

// iqgen's capture at 20,000 pairs a second nominal with the clock 50 ppm
// fast: pulses exactly 20,001 pairs apart, and their first marked words
// ceil(2 x) all the same 0.4 of a word after the pulses' places, so the
// edges lie on one line of exactly that slope.
std::string fast_clock_capture(const std::string &lose_pages)
{
    run_request_t gen;
    gen.args = {"--pulse-period", "20000", "--rate", "20000", "--ppm", "50", "--pulse-first", "700.2",
                "--invalid", "0", "--bytes", std::to_string(400 * coded::page_bytes)};
    if (!lose_pages.empty())
        gen.args.insert(gen.args.end(), {"--lose-pages", lose_pages});
    const run_result_t made = run_program(IQGEN_PATH, gen);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out;
}

TEST(stream_decoder_clock, measures_the_rate_of_a_fast_clock_however_the_pages_come)
{
    struct clock_case_t {
        const char *name;
        const char *lose_pages;  // iqgen's --lose-pages, or empty
        size_t chunk_pages;
        size_t kept_after;       // pages taken before the clock is kept, at most all
    };
    const clock_case_t cases[] = {
        {"in one call", "", 400, 0},
        {"page by page", "", 1, 0},
        {"7 pages a call, kept after 123 pages", "", 7, 123},
        {"two pages lost, page by page", "100,251", 1, 0},
        {"two pages lost, in one call, kept at the end", "100,251", 400, SIZE_MAX},
    };
    for (const clock_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> words = words_of(fast_clock_capture(c.lose_pages));
        const size_t pages = words.size() / coded::page_words;
        stream_decoder_t decoder;
        const size_t kept_after = std::min(c.kept_after, pages);
        stream_decoder_begin(decoder, make_decode_keys(1, 0, 3, 3), 20000, true);
        feed_words(decoder, words, 0, kept_after, c.chunk_pages);
        EXPECT_EQ(stream_decoder_clock(decoder), nullptr);
        stream_decoder_keep_clock(decoder);
        feed_words(decoder, words, kept_after, pages - kept_after, c.chunk_pages);
        stream_decoder_finish(decoder);
        const live_clock_t *clock = stream_decoder_clock(decoder);
        ASSERT_NE(clock, nullptr);
        EXPECT_TRUE(clock->fitted);
        EXPECT_NEAR(clock->slope, 20001.0, 1e-6);
        // Every pulse of the capture's 20.5 seconds is in it, the lost
        // pages put back before the last.
        EXPECT_EQ(clock->sums.n, 21);
        EXPECT_EQ(clock->last_second, 20);
        EXPECT_EQ(clock->last_lost, c.lose_pages[0] != '\0' ? 2 * coded::page_pairs : 0u);
        stream_decoder_end(decoder);
    }
}

TEST(stream_decoder_clock, is_kept_across_a_rewind_and_starts_over)
{
    const std::vector<uint16_t> words = words_of(fast_clock_capture(""));
    const size_t pages = words.size() / coded::page_words;
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, make_decode_keys(1, 0, 3, 3), 20000, true);
    stream_decoder_keep_clock(decoder);
    feed_words(decoder, words, 0, pages, 16);
    stream_decoder_rewind(decoder);
    const live_clock_t *clock = stream_decoder_clock(decoder);
    ASSERT_NE(clock, nullptr);
    EXPECT_FALSE(clock->sums.has_origin);
    EXPECT_FALSE(clock->fitted);
    // Half the capture, taken again from its first page: eleven pulses.
    feed_words(decoder, words, 0, 200, 16);
    clock = stream_decoder_clock(decoder);
    EXPECT_NEAR(clock->slope, 20001.0, 1e-6);
    EXPECT_EQ(clock->sums.n, 11);
    EXPECT_EQ(clock->last_second, 10);
    stream_decoder_end(decoder);
}

// Pulses of one pair, its first word marked, at the given pairs: the groups
// of pages pages from first_page on.
std::vector<flag_group_t> pulse_groups(const std::vector<uint64_t> &pulses, uint64_t first_page, size_t pages)
{
    std::vector<flag_group_t> groups;
    const uint64_t base = first_page * coded::page_pairs;
    for (const uint64_t p : pulses) {
        if (p < base || p >= base + pages * coded::page_pairs)
            continue;
        const uint16_t bit = static_cast<uint16_t>(1u << (p % flag_group_pairs));
        groups.push_back({static_cast<uint32_t>((p - base) / flag_group_pairs), bit, 0, bit});
    }
    return groups;
}

// The PPS state after each page of a stream of pulses, fed page by page to
// a decoder that keeps its clock.
std::vector<pps_health_t> pps_by_page(const std::vector<uint64_t> &pulses, double nominal_rate, size_t pages)
{
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, make_decode_keys(1, 0, 3, 3), nominal_rate, true);
    stream_decoder_keep_clock(decoder);
    std::vector<pps_health_t> states;
    for (size_t page = 0; page < pages; ++page) {
        const std::vector<flag_group_t> groups = pulse_groups(pulses, page, 1);
        EXPECT_TRUE(stream_decoder_take(decoder, groups.data(), groups.size(), 1, page));
        states.push_back(stream_decoder_pps(decoder));
    }
    stream_decoder_end(decoder);
    return states;
}

TEST(stream_decoder_pps, follows_the_pulses_from_the_first_to_long_after_the_last)
{
    // Twenty pulses a second apart at 20,480 pairs a second (20 pages),
    // then none for ten seconds. Without a rate the lock is tried at the
    // eighth pulse and holds for good at the sixteenth.
    const uint64_t rate = 20480, first = 5000;
    std::vector<uint64_t> pulses;
    for (uint64_t k = 0; k < 20; ++k)
        pulses.push_back(first + k * rate);
    const uint64_t last = pulses.back();
    const size_t pages = 600;
    for (const double nominal : {20480.0, 0.0}) {
        SCOPED_TRACE(nominal > 0 ? "with the nominal rate" : "without a rate");
        const std::vector<pps_health_t> states = pps_by_page(pulses, nominal, pages);
        bool locked_once = false;
        for (size_t page = 0; page < pages; ++page) {
            SCOPED_TRACE("after page " + std::to_string(page));
            const uint64_t end = (page + 1) * coded::page_pairs;
            const pps_health_t &got = states[page];
            if (end <= first) {
                EXPECT_EQ(got.state, pps_none);
            } else if (end <= last + rate * 3 / 2) {
                // Searching until the lock, then locked while the pulses come.
                if (got.state == pps_locked)
                    locked_once = true;
                EXPECT_EQ(got.state, locked_once ? pps_locked : pps_searching);
            } else {
                EXPECT_EQ(got.state, pps_lost);
                EXPECT_EQ(got.lost_seconds, (end - last) / rate);
            }
        }
        EXPECT_TRUE(locked_once);
        EXPECT_EQ(states.back().lost_seconds, 10u);
    }
    // With a rate, the lock comes within three periods of the first pulse.
    const std::vector<pps_health_t> timed = pps_by_page(pulses, 20480, 100);
    EXPECT_EQ(timed[(first + 3 * rate + 1024) / coded::page_pairs + 1].state, pps_locked);
}

TEST(stream_decoder_pps, tells_no_pps_without_an_edge_and_searching_for_one_that_never_locks)
{
    // Nothing marked; a run marked from the stream's first pair, which began
    // before the capture; a lone edge, which never makes a lock.
    EXPECT_EQ(pps_by_page({}, 20480, 60).back().state, pps_none);
    EXPECT_EQ(pps_by_page({0}, 20480, 60).back().state, pps_none);
    EXPECT_EQ(pps_by_page({0, 3000}, 20480, 60).back().state, pps_searching);
    // Without a kept clock nothing is ever numbered for it.
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, make_decode_keys(1, 0, 3, 3), 20480, true);
    std::vector<uint64_t> pulses;
    for (uint64_t k = 0; k < 10; ++k)
        pulses.push_back(5000 + k * 20480);
    const std::vector<flag_group_t> groups = pulse_groups(pulses, 0, 200);
    ASSERT_TRUE(stream_decoder_take(decoder, groups.data(), groups.size(), 200, 0));
    EXPECT_EQ(stream_decoder_pps(decoder).state, pps_searching);
    stream_decoder_end(decoder);
}

// An edge as a watcher was told it.
struct told_t {
    uint64_t pair;
    edge_kind_t kind;
    int64_t second;
};

// Keeps what the watcher is told.
void tell(void *context, const marker_edge_t &edge, const edge_timing_t &timing)
{
    static_cast<std::vector<told_t> *>(context)->push_back({edge.pair, timing.kind, timing.second});
}

TEST(stream_decoder_watch, tells_each_decided_edge_once_in_order_however_the_pages_come)
{
    const std::string bytes = pulse_capture(UINT64_MAX);
    const decoded_t whole = run_decoder(bytes, feeds[0], true);
    ASSERT_GT(whole.edges.size(), 20u);
    const std::vector<uint16_t> words = words_of(bytes);
    const decode_keys_t keys = make_decode_keys(1, 0, 3, 3);
    struct case_t {
        const char *name;
        size_t chunk_pages;
        size_t watch_from;  // pages taken before the watcher starts
        size_t forget_least; // 0: the told edges are kept
    };
    const case_t cases[] = {
        {"page by page, watched from the start, kept", 1, 0, 0},
        {"7 pages a call, watched after 40 pages, kept", 7, 40, 0},
        {"page by page, every told edge let go at once", 1, 0, 1},
        {"13 pages a call, watched after 30 pages, let go four at a time", 13, 30, 4},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        stream_decoder_t decoder;
        stream_decoder_begin(decoder, keys, static_cast<double>(pulse_period), true);
        std::vector<told_t> told;
        std::vector<flag_group_t> groups(c.chunk_pages * page_groups);
        size_t forgotten = 0;
        for (size_t first = 0; first < capture_pages; first += c.chunk_pages) {
            if (first >= c.watch_from && decoder.edge_decided == nullptr)
                stream_decoder_watch_edges(decoder, tell, &told);
            const size_t count = std::min(c.chunk_pages, capture_pages - first);
            std::vector<uint16_t> chunk(words.begin() + first * coded::page_words,
                                        words.begin() + (first + count) * coded::page_words);
            const flag_group_t *end = list_coded_groups(chunk.data(), count, keys, groups.data());
            ASSERT_TRUE(stream_decoder_take(decoder, groups.data(), static_cast<size_t>(end - groups.data()), count,
                                            first));
            if (c.forget_least > 0)
                forgotten += stream_decoder_forget_followed(decoder, c.forget_least);
        }
        stream_decoder_finish(decoder);
        ASSERT_EQ(told.size(), whole.edges.size());
        for (size_t k = 0; k < told.size(); ++k) {
            EXPECT_EQ(told[k].pair, whole.edges[k].pair) << "edge " << k;
            EXPECT_EQ(told[k].kind, whole.timing[k].kind) << "edge " << k;
            EXPECT_EQ(told[k].second, whole.timing[k].second) << "edge " << k;
        }
        // Let go of, they are gone from the timeline, and only then.
        if (c.forget_least > 0)
            EXPECT_GT(forgotten, whole.edges.size() / 2);
        else
            EXPECT_EQ(stream_decoder_timeline(decoder).forgotten, 0u);
        EXPECT_EQ(stream_decoder_timeline(decoder).forgotten, forgotten);
        stream_decoder_end(decoder);
    }
}

TEST(stream_decoder_pps, tells_the_time_since_the_last_numbered_edge_in_periods)
{
    const uint64_t rate = 20480, first = 5000;
    std::vector<uint64_t> pulses;
    for (uint64_t k = 0; k < 6; ++k)
        pulses.push_back(first + k * rate);
    const std::vector<pps_health_t> states = pps_by_page(pulses, 20480, 200);
    size_t shown = 0;
    for (size_t page = 0; page < states.size(); ++page) {
        const pps_health_t &got = states[page];
        if (got.state != pps_locked && got.state != pps_lost) {
            EXPECT_EQ(got.since_seconds, 0) << "after page " << page;
            continue;
        }
        // The last pulse decided by the end of this page.
        const uint64_t end = (page + 1) * coded::page_pairs;
        uint64_t last = 0;
        for (const uint64_t p : pulses)
            if (p < end)
                last = p;
        const double since = static_cast<double>(end - last) / rate;
        // A pulse is decided within a hundredth of a period of its place.
        if (end - last > rate / 100 + coded::page_pairs) {
            EXPECT_NEAR(got.since_seconds, since, 1e-6) << "after page " << page;
        }
        ++shown;
    }
    EXPECT_GT(shown, 100u);
    EXPECT_NEAR(states.back().since_seconds, static_cast<double>(200 * coded::page_pairs - pulses.back()) / rate, 1e-6);
}

} // namespace
