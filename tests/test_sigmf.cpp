// End-to-end checks of the SigMF metadata written beside ".sigmf-data" outputs:
// naming, the global and capture fields, the OTM and INVALID run annotations
// across pages and blocks, their band edges, the recording's options and the
// warnings when an output has no use for them, and what failed runs leave behind.

#include "coded_stream.h"
#include "format/sigmf_meta.h"
#include "output/descriptor_store.h"
#include "run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

using coded::i_word;
using coded::marker_bit;
using coded::q_word;
using coded::to_bytes;
using coded::word_at;
constexpr size_t pairs_per_page = coded::page_pairs;
// The engine converts and writes the stream in blocks of 128 pages.
constexpr size_t block_pairs = 128 * pairs_per_page;

// Invalid words, each with a known reason (sample bits 0x123).
constexpr uint16_t i_flag_0 = 0x0123;
constexpr uint16_t i_flag_1 = 0x2123;
constexpr uint16_t i_flag_2 = 0x4123;
constexpr uint16_t i_iqsel_1 = 0x7123;
constexpr uint16_t q_iqsel_0 = 0x6123;
constexpr uint16_t q_flag_1 = 0x3123;

struct annotation_t {
    uint64_t start;
    uint64_t count;
    std::string label;
    bool operator==(const annotation_t &) const = default;
};

// Prints an annotation in failure messages.
void PrintTo(const annotation_t &a, std::ostream *os)
{
    *os << "{" << a.start << ", " << a.count << ", " << a.label << "}";
}

// Returns the annotation of a run of marked pairs.
annotation_t otm(uint64_t start, uint64_t count = 1)
{
    return {start, count, "OTM"};
}

// Returns the annotation of an invalid run.
annotation_t invalid(uint64_t start, uint64_t count)
{
    return {start, count, "INVALID"};
}

// Returns the words of a clean stream of whole pages, samples varying pair by pair.
std::vector<uint16_t> clean_pages(size_t pages)
{
    std::vector<uint16_t> words(pages * pairs_per_page * 2);
    for (size_t p = 0; p < pages * pairs_per_page; ++p) {
        words[2 * p] = i_word(static_cast<int>((p * 37) % 4096) - 2048);
        words[2 * p + 1] = q_word(static_cast<int>((p * 91 + 5) % 4096) - 2048);
    }
    return words;
}

// Sets the marker bit on the I word ('i'), the Q word ('q') or both ('b') of a pair.
void mark(std::vector<uint16_t> &words, size_t pair, char which)
{
    if (which == 'i' || which == 'b')
        words[2 * pair] |= marker_bit;
    if (which == 'q' || which == 'b')
        words[2 * pair + 1] |= marker_bit;
}

// Replaces the I word of a pair with an invalid one, keeping its marker level.
void spoil_i(std::vector<uint16_t> &words, size_t pair, uint16_t bad = i_flag_0)
{
    words[2 * pair] = static_cast<uint16_t>((words[2 * pair] & marker_bit) | bad);
}

// Replaces the Q word of a pair with an invalid one, keeping its marker level.
void spoil_q(std::vector<uint16_t> &words, size_t pair, uint16_t bad = q_iqsel_0)
{
    words[2 * pair + 1] = static_cast<uint16_t>((words[2 * pair + 1] & marker_bit) | bad);
}

// Spoils the I word of every pair in [first, last].
void spoil_range(std::vector<uint16_t> &words, size_t first, size_t last)
{
    for (size_t p = first; p <= last; ++p)
        spoil_i(words, p, (p % 2) ? i_flag_0 : i_iqsel_1);
}

// Returns the expected binary output: each complete page's samples sign-extended to int16 LE.
std::string expected_binary(const std::string &raw)
{
    const size_t bytes = raw.size() / 4096 * 4096;
    std::string out(bytes, '\0');
    for (size_t k = 0; k < bytes; k += 2) {
        const uint16_t bits = word_at(raw, k) & 0xFFF;
        const uint16_t value = (bits & 0x800) ? static_cast<uint16_t>(bits | 0xF000) : bits;
        out[k] = static_cast<char>(value & 0xFF);
        out[k + 1] = static_cast<char>(value >> 8);
    }
    return out;
}

// Returns the runs of pairs for which has(p) holds, each as an annotation with the label.
template <class pair_test_t>
std::vector<annotation_t> runs_where(uint64_t pairs, const char *label, pair_test_t has)
{
    std::vector<annotation_t> runs;
    for (uint64_t p = 0; p < pairs; ++p) {
        if (!has(p))
            continue;
        const uint64_t start = p;
        while (p + 1 < pairs && has(p + 1))
            ++p;
        runs.push_back({start, p + 1 - start, label});
    }
    return runs;
}

// Merges the invalid and the marker runs in the metadata's order: by start,
// the invalid run first on a shared start.
std::vector<annotation_t> merge_runs(const std::vector<annotation_t> &invalid_runs,
                                     const std::vector<annotation_t> &marker_runs)
{
    std::vector<annotation_t> list = invalid_runs;
    list.insert(list.end(), marker_runs.begin(), marker_runs.end());
    std::stable_sort(list.begin(), list.end(), [](const annotation_t &a, const annotation_t &b) {
        return a.start < b.start;
    });
    return list;
}

// Computes the annotations straight from the raw words with the default settings.
std::vector<annotation_t> reference_annotations(const std::string &raw)
{
    const uint64_t pairs = raw.size() / 4096 * pairs_per_page;
    const auto bad = [&](uint64_t p) {
        const uint16_t i = word_at(raw, 4 * p);
        const uint16_t q = word_at(raw, 4 * p + 2);
        const bool i_bad = ((i >> 12) & 1) == 1 || ((i >> 13) & 3) != 3;
        const bool q_bad = ((q >> 12) & 1) == 0 || ((q >> 13) & 3) != 3;
        return i_bad || q_bad;
    };
    const auto marked = [&](uint64_t p) {
        return ((word_at(raw, 4 * p) | word_at(raw, 4 * p + 2)) & marker_bit) != 0;
    };
    return merge_runs(runs_where(pairs, "INVALID", bad), runs_where(pairs, "OTM", marked));
}

// Returns the sorted names in a directory.
std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes the stream to dir/in.raw and converts it to out_path with the given extra arguments.
run_result_t convert(const std::string &dir, const std::string &raw, const std::string &out_path,
                     int threads, const std::vector<std::string> &extra = {})
{
    write_file(dir + "/in.raw", raw);
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", out_path};
    request.args.insert(request.args.end(), extra.begin(), extra.end());
    request.threads = threads;
    return run_program(IQCONV_PATH, request);
}

// Parses a metadata file; a discarded value when it is missing or not JSON.
json load_metadata(const std::string &path)
{
    if (!path_exists(path))
        return json(json::value_t::discarded);
    return json::parse(read_file(path), nullptr, false);
}

// Tells whether an annotation carries both band edges as numbers.
bool has_edges(const json &entry)
{
    return entry.contains("core:freq_lower_edge") && entry["core:freq_lower_edge"].is_number() &&
           entry.contains("core:freq_upper_edge") && entry["core:freq_upper_edge"].is_number();
}

// Returns a count with a comma between groups of three digits.
std::string grouped(uint64_t count)
{
    std::string digits = std::to_string(count);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// Returns how a run's comment begins: what it is and its length in pairs.
std::string comment_words(const std::string &label, uint64_t count)
{
    return (label == "OTM" ? "on-time marker, " : "invalid samples, ") + grouped(count) +
           (count == 1 ? " pair" : " pairs");
}

// Tells whether an annotation's comment names its kind and its count, with
// or without a duration after them.
bool comment_fits(const json &entry)
{
    if (!entry.contains("core:comment") || !entry["core:comment"].is_string())
        return false;
    const std::string comment = entry["core:comment"].get<std::string>();
    const std::string words = comment_words(entry["core:label"].get<std::string>(),
                                            entry["core:sample_count"].get<uint64_t>());
    return comment == words ||
           (comment.starts_with(words + " (") && comment.ends_with(")") &&
            comment.find('(', words.size() + 2) == std::string::npos);
}

// Extracts the annotations, failing the test on any entry of the wrong shape:
// the four fields, a comment that tells the label and the count, and both
// band edges or neither.
std::vector<annotation_t> annotations_of(const json &meta)
{
    std::vector<annotation_t> list;
    if (!meta.is_object() || !meta.contains("annotations") || !meta["annotations"].is_array()) {
        ADD_FAILURE() << "no annotations array";
        return list;
    }
    for (const json &entry : meta["annotations"]) {
        const bool shaped = entry.is_object() &&
                            (entry.size() == 4 || (entry.size() == 6 && has_edges(entry))) &&
                            entry.contains("core:sample_start") &&
                            entry["core:sample_start"].is_number_unsigned() &&
                            entry.contains("core:sample_count") &&
                            entry["core:sample_count"].is_number_unsigned() &&
                            entry.contains("core:label") && entry["core:label"].is_string() &&
                            comment_fits(entry);
        if (!shaped) {
            ADD_FAILURE() << "malformed annotation: " << entry.dump();
            list.push_back({0, 0, "MALFORMED"});
            continue;
        }
        list.push_back({entry["core:sample_start"].get<uint64_t>(),
                        entry["core:sample_count"].get<uint64_t>(),
                        entry["core:label"].get<std::string>()});
    }
    return list;
}

// Converts a stream to dir/rec.sigmf-data and returns the parsed annotations.
std::vector<annotation_t> annotations_for(const std::string &raw, int threads,
                                          const std::vector<std::string> &extra = {})
{
    const std::string dir = make_temp_dir();
    const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", threads, extra);
    EXPECT_EQ(r.status, 0) << r.err;
    const json meta = load_metadata(dir + "/rec.sigmf-meta");
    EXPECT_FALSE(meta.is_discarded()) << "metadata missing or not JSON";
    return annotations_of(meta);
}

const int worker_counts[] = {1, 2, 4};

// The warnings for values that an output does not use.
const std::string rate_warning =
    "iqconv: --sample-rate is ignored for this output (only .sigmf-data and .wav outputs use it)\n";

// Returns the warning for a SigMF-only option given to another output.
std::string sigmf_only_warning(const std::string &option)
{
    return "iqconv: " + option + " is ignored for this output (only .sigmf-data outputs use it)\n";
}

} // namespace

TEST(sigmf_markers, one_entry_per_run_of_marked_pairs_in_i_q_or_both)
{
    std::vector<uint16_t> words = clean_pages(3);
    mark(words, 0, 'i');
    mark(words, 3, 'i');
    mark(words, 10, 'q');
    mark(words, 20, 'b');
    mark(words, 1023, 'q');  // last pair of page 0 and first of page 1: one run
    mark(words, 1024, 'b');
    mark(words, 2047, 'i');
    mark(words, 3071, 'q');  // last pair of the stream
    const std::vector<annotation_t> expected = {otm(0),       otm(3),    otm(10), otm(20),
                                                otm(1023, 2), otm(2047), otm(3071)};
    for (int threads : worker_counts)
        EXPECT_EQ(annotations_for(to_bytes(words), threads), expected) << "threads " << threads;
}

TEST(sigmf_markers, follow_the_pps_polarity_setting)
{
    // With active-low markers, only the words whose bit 15 is clear are markers.
    std::vector<uint16_t> words = clean_pages(1);
    for (uint16_t &w : words)
        w |= marker_bit;
    words[2 * 7] &= static_cast<uint16_t>(~marker_bit);
    words[2 * 900 + 1] &= static_cast<uint16_t>(~marker_bit);
    EXPECT_EQ(annotations_for(to_bytes(words), 2, {"--pps-polarity", "0"}),
              (std::vector<annotation_t>{otm(7), otm(900)}));
}

struct run_case_t {
    const char *name;
    size_t pages;
    void (*shape)(std::vector<uint16_t> &);
    std::string trailing;  // bytes after the last complete page
    std::vector<annotation_t> expected;
};

// Converts each case's stream at every worker count and compares its annotations.
void expect_runs(std::span<const run_case_t> cases)
{
    for (const run_case_t &c : cases) {
        std::vector<uint16_t> words = clean_pages(c.pages);
        c.shape(words);
        const std::string raw = to_bytes(words) + c.trailing;
        for (int threads : worker_counts)
            EXPECT_EQ(annotations_for(raw, threads), c.expected)
                << c.name << ", threads " << threads;
    }
}

TEST(sigmf_invalid, runs_of_pairs_across_pages_and_batches)
{
    const run_case_t cases[] = {
        {"either sample makes the pair invalid; neighbours merge", 2,
         [](std::vector<uint16_t> &w) {
             spoil_i(w, 3);
             spoil_q(w, 6);
             spoil_i(w, 7, i_iqsel_1);
             spoil_i(w, 9, i_flag_2);
             spoil_q(w, 9);
             spoil_i(w, 11, i_flag_1);
             spoil_q(w, 12, q_flag_1);
             spoil_q(w, 2047);
         },
         "",
         {invalid(3, 1), invalid(6, 2), invalid(9, 1), invalid(11, 2), invalid(2047, 1)}},
        {"runs crossing page and batch boundaries", 6,
         [](std::vector<uint16_t> &w) {
             spoil_range(w, 1020, 1030);  // pages 0-1
             spoil_range(w, 2040, 2055);  // pages 1-2
             spoil_range(w, 4090, 4100);  // pages 3-4
         },
         "",
         {invalid(1020, 11), invalid(2040, 16), invalid(4090, 11)}},
        {"runs starting and ending on batch edges", 12,
         [](std::vector<uint16_t> &w) {
             spoil_range(w, 0, 2);
             spoil_range(w, 2040, 2047);
             spoil_range(w, 4090, 4095);
             spoil_range(w, 5120, 6143);
             spoil_range(w, 8192, 8195);
         },
         "",
         {invalid(0, 3), invalid(2040, 8), invalid(4090, 6), invalid(5120, 1024),
          invalid(8192, 4)}},
        {"markers inside runs, and a run and a marker on the same pair", 4,
         [](std::vector<uint16_t> &w) {
             spoil_range(w, 500, 2600);
             mark(w, 500, 'q');
             mark(w, 1500, 'i');
             // Alternating I-only and Q-only invalid pairs still form one run.
             for (size_t p = 3000; p <= 3200; ++p) {
                 if (p % 2)
                     spoil_q(w, p);
                 else
                     spoil_i(w, p);
             }
             mark(w, 3100, 'b');
             mark(w, 3201, 'i');
         },
         "",
         {invalid(500, 2101), otm(500), otm(1500), invalid(3000, 201), otm(3100), otm(3201)}},
        {"every other pair invalid", 1,
         [](std::vector<uint16_t> &w) {
             for (size_t p = 0; p <= 8; p += 2)
                 spoil_q(w, p);
         },
         "",
         {invalid(0, 1), invalid(2, 1), invalid(4, 1), invalid(6, 1), invalid(8, 1)}},
        {"a run open until the last pair; the partial page does not count", 3,
         [](std::vector<uint16_t> &w) { spoil_range(w, 3000, 3071); },
         std::string(1000, '\0'),
         {invalid(3000, 72)}},
        {"a whole stream of zero words", 5,
         [](std::vector<uint16_t> &w) { std::fill(w.begin(), w.end(), 0); },
         std::string(100, '\0'),
         {invalid(0, 5120)}},
    };
    expect_runs(cases);
}

// Marks every pair in [first, last], on the I word, the Q word or both in turn.
void mark_range(std::vector<uint16_t> &words, size_t first, size_t last)
{
    static const char which[] = {'i', 'q', 'b'};
    for (size_t p = first; p <= last; ++p)
        mark(words, p, which[p % 3]);
}

TEST(sigmf_markers, runs_across_pages_and_blocks)
{
    const size_t last_of_260 = 260 * pairs_per_page - 1;
    const run_case_t cases[] = {
        {"a run per stretch of marked pairs, whichever sample carries the marker", 2,
         [](std::vector<uint16_t> &w) {
             mark(w, 5, 'i');
             mark(w, 6, 'q');
             mark(w, 7, 'b');
             mark(w, 8, 'i');
             mark(w, 10, 'q');
             mark(w, 12, 'b');
             mark(w, 13, 'i');
             for (size_t p = 100; p <= 110; p += 2)  // every other pair: no run
                 mark(w, p, 'q');
             // A single marker ending a group of 8 pairs, a clear group, then a
             // marker on the first pair of the next group.
             mark(w, 207, 'q');
             mark(w, 216, 'i');
             mark_range(w, 1022, 1025);  // across the page boundary
             mark_range(w, 2040, 2047);  // open until the end of the stream
         },
         "",
         {otm(5, 4), otm(10), otm(12, 2), otm(100), otm(102), otm(104), otm(106), otm(108),
          otm(110), otm(207), otm(216), otm(1022, 4), otm(2040, 8)}},
        {"runs across block boundaries", 260,
         [](std::vector<uint16_t> &w) {
             mark_range(w, block_pairs - 72, block_pairs + 28);
             // The last pair of a block and the first of the next.
             mark_range(w, 2 * block_pairs - 1, 2 * block_pairs);
         },
         "",
         {otm(block_pairs - 72, 101), otm(2 * block_pairs - 1, 2)}},
        {"single markers on block edges stay single", 257,
         [](std::vector<uint16_t> &w) {
             for (size_t p : {size_t{0}, block_pairs - 1, block_pairs + 1, 2 * block_pairs,
                              257 * pairs_per_page - 1})
                 mark(w, p, 'b');
         },
         "",
         {otm(0), otm(block_pairs - 1), otm(block_pairs + 1), otm(2 * block_pairs),
          otm(257 * pairs_per_page - 1)}},
        {"both kinds open at once, sorted by start, INVALID first on a shared start", 260,
         [](std::vector<uint16_t> &w) {
             spoil_range(w, 100, 200);
             mark_range(w, 150, 250);
             mark_range(w, 300, 400);
             spoil_range(w, 350, 450);
             spoil_range(w, 500, 520);
             mark_range(w, 500, 510);
             spoil_range(w, 600, 700);
             mark_range(w, 650, 660);
             // An invalid run starting on the pair after a marker run's start.
             mark(w, 800, 'i');
             spoil_range(w, 801, 805);
             mark_range(w, 900, 905);
             spoil_range(w, 901, 903);
             spoil_range(w, block_pairs - 100, block_pairs + 100);
             mark_range(w, block_pairs - 100, block_pairs + 200);
             spoil_range(w, 262000, 260 * pairs_per_page - 1);
             mark_range(w, 262100, 260 * pairs_per_page - 1);
         },
         "",
         {invalid(100, 101), otm(150, 101), otm(300, 101), invalid(350, 101), invalid(500, 21),
          otm(500, 11), invalid(600, 101), otm(650, 11), otm(800), invalid(801, 5), otm(900, 6),
          invalid(901, 3), invalid(block_pairs - 100, 201),
          otm(block_pairs - 100, 301), invalid(262000, last_of_260 - 262000 + 1),
          otm(262100, last_of_260 - 262100 + 1)}},
        {"runs and markers on the edges of the groups of 16 pairs the converters list", 2,
         [](std::vector<uint16_t> &w) {
             spoil_q(w, 15);  // the last flag of group 0, then the first of group 1
             spoil_i(w, 16);
             mark(w, 31, 'q');  // a marker ending group 1, group 2 clear
             mark(w, 48, 'i');
             mark(w, 63, 'q');  // pending at the end of group 3, group 4 clear
             spoil_range(w, 80, 127);  // whole groups 5 to 7, then a clear group
             mark_range(w, 144, 159);  // exactly group 9
             mark_range(w, 1008, 1039);  // the last group of page 0 and the first of page 1
             spoil_q(w, 2047);  // the last flag of the stream
         },
         "",
         {invalid(15, 2), otm(31), otm(48), otm(63), invalid(80, 48), otm(144, 16),
          otm(1008, 32), invalid(2047, 1)}},
        {"every pair marked; the partial page does not count", 3,
         [](std::vector<uint16_t> &w) { mark_range(w, 0, 3 * pairs_per_page - 1); },
         std::string(1000, '\xFF'),
         {otm(0, 3 * pairs_per_page)}},
    };
    expect_runs(cases);
}

TEST(sigmf_stream, runs_do_not_depend_on_how_the_pages_are_split_into_batches)
{
    // The writer is fed directly, so that batches end on every kind of pair:
    // inside runs, on a single marker whose entry still waits, and at the
    // stream's end with both kinds of run open.
    const size_t pages = 12;
    std::vector<uint8_t> otm_flags(pages * coded::page_words), xcc_flags(pages * coded::page_words);
    const auto set_marker = [&](size_t pair, size_t word) { otm_flags[2 * pair + word] = 1; };
    const auto set_invalid = [&](size_t first, size_t last) {
        for (size_t p = first; p <= last; ++p)
            xcc_flags[2 * p + p % 2] = 1;
    };
    set_marker(1023, 0);
    set_marker(1024, 1);
    set_marker(2047, 1);
    set_marker(3071, 0);
    set_marker(3072, 0);
    for (size_t p = 4090; p <= 4100; ++p) {
        set_marker(p, 0);
        set_marker(p, 1);
    }
    set_marker(6144, 0);
    for (size_t p = 12280; p < pages * pairs_per_page; ++p)
        set_marker(p, p % 2);
    set_invalid(4000, 5000);
    set_invalid(6144, 6146);
    set_invalid(8191, 8191);
    set_invalid(12285, pages * pairs_per_page - 1);
    const std::vector<annotation_t> expected = {
        otm(1023, 2),       otm(2047),     otm(3071, 2),      invalid(4000, 1001),
        otm(4090, 11),      invalid(6144, 3), otm(6144),      invalid(8191, 1),
        otm(12280, 8),      invalid(12285, 3)};

    // The groups of 16 pairs that hold a flag, as the converters list them.
    std::vector<flag_group_t> groups;
    for (uint32_t g = 0; g < pages * pairs_per_page / 16; ++g) {
        flag_group_t group{g, 0, 0, 0};
        for (unsigned i = 0; i < 16; ++i) {
            const size_t k = 2 * (16 * g + i);
            group.marked |= static_cast<uint16_t>((otm_flags[k] | otm_flags[k + 1]) << i);
            group.invalid |= static_cast<uint16_t>((xcc_flags[k] | xcc_flags[k + 1]) << i);
        }
        if (group.marked != 0 || group.invalid != 0)
            groups.push_back(group);
    }

    // Batches of pages, some with no flag at all: page 5 at rest, page 8 with
    // the invalid run of pair 8191 still open at its start.
    const std::vector<std::vector<size_t>> splits = {
        {12}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {5, 7}, {2, 3, 1, 4, 2}, {5, 1, 2, 1, 1, 2}};
    std::string first_text;
    for (const std::vector<size_t> &split : splits) {
        const std::string context = std::to_string(split.size()) + " batches";
        const std::string dir = make_temp_dir();
        const std::string path = dir + "/s.sigmf-meta";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0);
        metadata_writer_t meta{};
        ASSERT_TRUE(metadata_begin(meta, descriptor_store(fd), recording_info_t{0, false, 0, nullptr, nullptr, false, false}));
        size_t done = 0, listed = 0;
        for (size_t n : split) {
            // A batch's list numbers its groups from the batch's first pair.
            std::vector<flag_group_t> batch;
            for (; listed < groups.size() && groups[listed].index < (done + n) * 64; ++listed) {
                batch.push_back(groups[listed]);
                batch.back().index -= static_cast<uint32_t>(done * 64);
            }
            ASSERT_TRUE(metadata_add_pages(meta, batch.data(), batch.size(), n, done));
            done += n;
        }
        ASSERT_TRUE(metadata_finish(meta));
        metadata_release(meta);
        ASSERT_EQ(close(fd), 0);
        const std::string text = read_file(path);
        EXPECT_EQ(annotations_of(json::parse(text, nullptr, false)), expected) << context;
        if (first_text.empty())
            first_text = text;
        EXPECT_EQ(text, first_text) << context;
    }
}

TEST(sigmf_metadata, clean_stream_has_fixed_globals_and_empty_annotations)
{
    const std::string inputs[] = {"", to_bytes(clean_pages(3)), std::string(2000, '\x60')};
    for (const std::string &raw : inputs) {
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", 2);
        ASSERT_EQ(r.status, 0) << r.err;
        const json meta = load_metadata(dir + "/rec.sigmf-meta");
        ASSERT_FALSE(meta.is_discarded()) << "bytes " << raw.size();
        const json expected = {
            {"global",
             {{"core:datatype", "ci16_le"},
              {"core:version", "1.2.0"},
              {"core:recorder", "iqconv " IQCONV_VERSION}}},
            {"captures", json::array({{{"core:sample_start", 0}}})},
            {"annotations", json::array()},
        };
        EXPECT_EQ(meta, expected) << meta.dump(2);
    }
}

struct edge_case_t {
    std::vector<std::string> args;
    bool present;
    const char *lower;  // as written in the file
    const char *upper;
    double lower_hz;
    double upper_hz;
};

TEST(sigmf_metadata, band_edges_on_every_annotation_when_the_rate_is_known)
{
    const edge_case_t cases[] = {
        {{}, false, "", "", 0, 0},
        {{"--frequency", "433.92M"}, false, "", "", 0, 0},
        // Without a frequency the centre is 0: the band of a baseband recording.
        {{"--sample-rate", "2M"}, true, "-1000000", "1000000", -1e6, 1e6},
        {{"--sample-rate", "2.4M", "--frequency", "100.1M"}, true, "98900000", "101300000",
         98.9e6, 101.3e6},
        {{"--frequency", "0", "--sample-rate", "1"}, true, "-0.5", "0.5", -0.5, 0.5},
        {{"--sample-rate", "3", "--frequency", "1G"}, true, "999999998.5", "1000000001.5",
         999999998.5, 1000000001.5},
        {{"--sample-rate", "10M", "--frequency", "1M"}, true, "-4000000", "6000000", -4e6, 6e6},
    };
    // A single marker, a marker run and an invalid run: entries with and without blanks.
    std::vector<uint16_t> words = clean_pages(2);
    mark(words, 3, 'i');
    mark_range(words, 1000, 1100);
    spoil_range(words, 1050, 2047);
    const std::string raw = to_bytes(words);
    const std::vector<annotation_t> expected = {otm(3), otm(1000, 101), invalid(1050, 998)};
    for (const edge_case_t &c : cases) {
        const std::string label = c.args.empty() ? "no options" : c.args[0] + " " + c.args[1];
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", 2, c.args);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        const std::string text = read_file(dir + "/rec.sigmf-meta");
        const json meta = json::parse(text, nullptr, false);
        ASSERT_EQ(annotations_of(meta), expected) << label;
        for (const json &entry : meta["annotations"]) {
            ASSERT_EQ(has_edges(entry), c.present) << label << ": " << entry.dump();
            if (c.present) {
                EXPECT_EQ(entry["core:freq_lower_edge"].get<double>(), c.lower_hz) << label;
                EXPECT_EQ(entry["core:freq_upper_edge"].get<double>(), c.upper_hz) << label;
            }
        }
        if (c.present) {
            const std::string written = std::string("\"core:freq_lower_edge\": ") + c.lower +
                                        ", \"core:freq_upper_edge\": " + c.upper + "}";
            EXPECT_NE(text.find(written), std::string::npos) << label << ":\n" << text;
        }
    }
}

// Returns a run's count and comment as the metadata writes them once the run
// ends: in the field left blank at its start, 123 characters, room for the
// longest count (20 digits) and comment member (103 characters).
std::string run_field(uint64_t count, const std::string &comment)
{
    const std::string text = std::to_string(count) + ", \"core:comment\": \"" + comment + "\"";
    return text + std::string(123 - text.size(), ' ');
}

TEST(sigmf_metadata, text_matches_the_golden_files)
{
    // Single markers get their count and comment at once; runs of either
    // kind fill a blank field. The second file has every optional field,
    // and its rate gives durations that round and step up a unit.
    std::vector<uint16_t> words = clean_pages(1);
    mark(words, 2, 'i');
    spoil_range(words, 4, 5);
    spoil_q(words, 7);
    mark_range(words, 7, 9);
    const std::string head = "{\n  \"global\": {\n    \"core:datatype\": \"ci16_le\",\n"
                             "    \"core:version\": \"1.2.0\",\n"
                             "    \"core:recorder\": \"iqconv " IQCONV_VERSION "\"";
    const std::string plain =
        head + "\n  },\n  \"captures\": [\n    {\"core:sample_start\": 0}\n  ],\n"
               "  \"annotations\": [\n"
               "    {\"core:sample_start\": 2, \"core:sample_count\": 1, \"core:comment\": "
               "\"on-time marker, 1 pair\", \"core:label\": \"OTM\"},\n"
               "    {\"core:sample_start\": 4, \"core:sample_count\": " +
        run_field(2, "invalid samples, 2 pairs") + ", \"core:label\": \"INVALID\"},\n"
        "    {\"core:sample_start\": 7, \"core:sample_count\": " +
        run_field(1, "invalid samples, 1 pair") + ", \"core:label\": \"INVALID\"},\n"
        "    {\"core:sample_start\": 7, \"core:sample_count\": " +
        run_field(3, "on-time marker, 3 pairs") + ", \"core:label\": \"OTM\"}\n  ]\n}\n";
    const std::string edges =
        ", \"core:freq_lower_edge\": 2398500000, \"core:freq_upper_edge\": 2401500000}";
    const std::string full =
        head + ",\n    \"core:sample_rate\": 3000000,\n"
               "    \"core:description\": \"Roof \\\"A\\\" \\\\ \\u0009mast \xC3\xA9\"\n  },\n"
               "  \"captures\": [\n    {\"core:sample_start\": 0, \"core:frequency\": 2400000000, "
               "\"core:datetime\": \"2026-12-22T04:39:46.25Z\"}\n  ],\n"
               "  \"annotations\": [\n"
               "    {\"core:sample_start\": 2, \"core:sample_count\": 1, \"core:comment\": "
               "\"on-time marker, 1 pair (333 ns)\", \"core:label\": \"OTM\"" +
        edges + ",\n    {\"core:sample_start\": 4, \"core:sample_count\": " +
        run_field(2, "invalid samples, 2 pairs (667 ns)") + ", \"core:label\": \"INVALID\"" + edges +
        ",\n    {\"core:sample_start\": 7, \"core:sample_count\": " +
        run_field(1, "invalid samples, 1 pair (333 ns)") + ", \"core:label\": \"INVALID\"" + edges +
        ",\n    {\"core:sample_start\": 7, \"core:sample_count\": " +
        run_field(3, "on-time marker, 3 pairs (1 \xC2\xB5s)") + ", \"core:label\": \"OTM\"" + edges +
        "\n  ]\n}\n";
    struct golden_case_t {
        std::vector<std::string> args;
        std::string text;
    };
    const golden_case_t cases[] = {
        {{}, plain},
        {{"--sample-rate", "3M", "--frequency", "2.4G", "--datetime", "2026-12-22T04:39:46.25Z",
          "--description", "Roof \"A\" \\ \tmast \xC3\xA9"},
         full},
    };
    for (const golden_case_t &c : cases) {
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, to_bytes(words), dir + "/rec.sigmf-data", 2, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir + "/rec.sigmf-meta"), c.text) << c.args.size() << " arguments";
    }
}

struct comment_case_t {
    bool invalid;
    uint64_t count;
    double rate;
    const char *comment;
};

TEST(sigmf_metadata, comments_tell_the_kind_the_pairs_and_the_duration)
{
    const comment_case_t cases[] = {
        {false, 1, 0, "on-time marker, 1 pair"},
        {true, 1001, 0, "invalid samples, 1,001 pairs"},
        {false, 1, 2.4e6, "on-time marker, 1 pair (417 ns)"},
        {true, 1001, 2.4e6, "invalid samples, 1,001 pairs (417 \xC2\xB5s)"},
        {false, 1, 3e4, "on-time marker, 1 pair (33.3 \xC2\xB5s)"},
        {true, 999, 1e6, "invalid samples, 999 pairs (999 \xC2\xB5s)"},
        // 999.95 us rounds to 1.00 ms: the unit steps up and the zeros go.
        {true, 19999, 2e7, "invalid samples, 19,999 pairs (1 ms)"},
        {true, 1500000, 1e6, "invalid samples, 1,500,000 pairs (1.5 s)"},
        {true, 12345, 1e3, "invalid samples, 12,345 pairs (12.3 s)"},
        {true, 999400, 1e3, "invalid samples, 999,400 pairs (999 s)"},
        // From 1,000 s on, whole seconds, halves up.
        {true, 1000000, 1e3, "invalid samples, 1,000,000 pairs (1,000 s)"},
        {true, 3601499, 1e3, "invalid samples, 3,601,499 pairs (3,601 s)"},
        {true, 3601500, 1e3, "invalid samples, 3,601,500 pairs (3,602 s)"},
        {true, 999999999999999, 1, "invalid samples, 999,999,999,999,999 pairs (999,999,999,999,999 s)"},
        {true, 1000000000000000, 1, "invalid samples, 1,000,000,000,000,000 pairs (1,000,000,000,000,000 s or more)"},
        {false, 1, 2.4e9, "on-time marker, 1 pair (417 ps)"},
        {false, 1, 1e12, "on-time marker, 1 pair (1 ps)"},
        {false, 1, 2e12, "on-time marker, 1 pair (under 1 ps)"},
        {false, 1, 1.7e308, "on-time marker, 1 pair (under 1 ps)"},
        // Rates the options take that give durations past any double.
        {false, 1, 1e-300, "on-time marker, 1 pair (1,000,000,000,000,000 s or more)"},
        {true, UINT64_MAX, 5e-324,
         "invalid samples, 18,446,744,073,709,551,615 pairs (1,000,000,000,000,000 s or more)"},
    };
    for (const comment_case_t &c : cases) {
        char out[200];
        memset(out, '#', sizeof out);
        const size_t len = format_run_comment(c.invalid, c.count, c.rate, out);
        EXPECT_EQ(std::string(out, len), c.comment) << c.count << " pairs at " << c.rate;
        EXPECT_EQ(out[len], '#') << "written past the comment";
        // The blank field of a run has room for the longest comment.
        EXPECT_LE(len, 83u);
    }
}

TEST(sigmf_metadata, python_json_reads_the_comments)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    // A lone marker, a marker run and an invalid run closed after more than a
    // megabyte of later entries, whose field is filled in the file itself.
    std::vector<uint16_t> words = clean_pages(40);
    mark(words, 3, 'i');
    mark_range(words, 5, 6);
    spoil_range(words, 10, 30009);
    for (size_t p = 11; p <= 30009; p += 2)
        mark(words, p, 'q');
    const std::string dir = make_temp_dir();
    const run_result_t r = convert(dir, to_bytes(words), dir + "/rec.sigmf-data", 2,
                                   {"--sample-rate", "2.4M"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(read_file(dir + "/rec.sigmf-meta").size(), size_t{1} << 20);
    run_request_t request;
    request.args = {"-c",
                    "import json, sys\n"
                    "a = json.load(open(sys.argv[1], encoding='utf-8'))['annotations']\n"
                    "for e in a[:4]:\n"
                    "    print(e['core:sample_start'], e['core:label'], e['core:comment'])\n"
                    "print(len(a))\n",
                    dir + "/rec.sigmf-meta"};
    const run_result_t py = run_program("/usr/bin/python3", request);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "3 OTM on-time marker, 1 pair (417 ns)\n"
                      "5 OTM on-time marker, 2 pairs (833 ns)\n"
                      "10 INVALID invalid samples, 30,000 pairs (12.5 ms)\n"
                      "11 OTM on-time marker, 1 pair (417 ns)\n"
                      "15003\n");
}

struct rate_case_t {
    std::vector<std::string> args;
    bool present;
    double hertz;
};

TEST(sigmf_sample_rate, accepted_values_set_the_global_field)
{
    const rate_case_t cases[] = {
        {{"--sample-rate", "2.4e6"}, true, 2400000},
        {{"--sample-rate", "48000.5"}, true, 48000.5},
        // Every digit must survive: a short printed form would round this one.
        {{"--sample-rate", "12345678.25"}, true, 12345678.25},
        {{"--sample-rate", "1E3"}, true, 1000},
        {{"--sample-rate", "1e+2"}, true, 100},
        {{"--sample-rate", "2.5e-3"}, true, 0.0025},
        {{"--sample-rate", ".5"}, true, 0.5},
        {{"--sample-rate", "7."}, true, 7},
        {{"--sample-rate", "0010"}, true, 10},
        // The "=" form takes the value after it; the next argument is then an
        // unknown one, ignored.
        {{"--sample-rate=5", "10"}, true, 5},
        // Any other text after the option's name is ignored and the value is next.
        {{"--sample-rates", "10"}, true, 10},
        {{"--sample-rate", "5", "--sample-rate", "7"}, true, 7},
        {{}, false, 0},
        // A value option with nothing after it has no effect.
        {{"--sample-rate"}, false, 0},
        {{"--", "--sample-rate", "abc"}, false, 0},
    };
    const std::string raw = to_bytes(clean_pages(1));
    for (const rate_case_t &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += "[" + a + "]";
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", 2, c.args);
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        const json meta = load_metadata(dir + "/rec.sigmf-meta");
        ASSERT_TRUE(meta.is_object() && meta.contains("global")) << label;
        const json &global = meta["global"];
        ASSERT_EQ(global.contains("core:sample_rate"), c.present) << label << ": " << global.dump();
        if (c.present) {
            ASSERT_TRUE(global["core:sample_rate"].is_number()) << label;
            EXPECT_EQ(global["core:sample_rate"].get<double>(), c.hertz) << label;
        }
        EXPECT_EQ(global.size(), c.present ? 4u : 3u) << label << ": " << global.dump();
    }
}

TEST(sigmf_sample_rate, bad_values_are_refused_before_any_output)
{
    const std::vector<std::string> bad = {"0",   "-1", "abc", "0x10", "inf", "nan",  "",
                                          "1e",  ".",  "0.0", "-0",   "INF", "12abc", "1e+",
                                          "e5",  "1.5.2"};
    const std::string raw = to_bytes(clean_pages(1));
    const std::string outputs[] = {"rec.sigmf-data", "rec.dat", "-"};
    for (const std::string &value : bad) {
        for (const std::string &output : outputs) {
            const std::string dir = make_temp_dir();
            const std::string out_path = output == "-" ? output : dir + "/" + output;
            const run_result_t r = convert(dir, raw, out_path, 2, {"--sample-rate", value});
            EXPECT_EQ(r.status, 1) << "[" << value << "] " << output;
            EXPECT_EQ(r.err, "invalid sample rate: " + value +
                                 " (expected a positive number of hertz)\n")
                << output;
            EXPECT_EQ(r.out, "") << "[" << value << "] " << output;
            EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.raw"})
                << "[" << value << "] " << output;
        }
    }
    // The "=" form refuses the value after it, and the prefix form the next argument.
    const std::vector<std::string> forms[] = {{"--sample-rate=abc", "48000"},
                                              {"--sample-rates=48000", "abc"}};
    for (const std::vector<std::string> &args : forms) {
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", 2, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "invalid sample rate: abc (expected a positive number of hertz)\n");
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.raw"});
    }
}

struct option_case_t {
    std::vector<std::string> args;
    const char *section;  // "global" or "capture" for a value taken; null for one refused
    const char *key;
    json value;            // what the key holds once the file is parsed
    std::string written;   // for a value taken, its member as written in the file, when checked
    std::string error;     // for a value refused, the whole of standard error
};

// Returns the message for a refused value of an option.
std::string refusal(const std::string &what, const std::string &value, const std::string &why)
{
    return "invalid " + what + ": " + value + " (expected " + why + ")\n";
}

TEST(sigmf_options, each_value_is_taken_or_refused_before_any_output)
{
    const std::string rate_why = "a positive number of hertz";
    const std::string frequency_why = "a number of hertz from 0 to 1e18";
    const std::string time_why = "a UTC time such as 2026-12-22T04:39:46.25Z";
    const auto rate = [&](const std::string &v) { return refusal("sample rate", v, rate_why); };
    const auto frequency = [&](const std::string &v) { return refusal("frequency", v, frequency_why); };
    const auto time = [&](const std::string &v) { return refusal("datetime", v, time_why); };
    const auto not_utf8 = [](int byte) {
        return "invalid description: byte " + std::to_string(byte) + " is not valid UTF-8\n";
    };
    const char *g = "global";
    const char *c = "capture";
    const std::string sr = "\"core:sample_rate\": ";
    const std::string fq = "\"core:frequency\": ";
    const option_case_t cases[] = {
        // Multipliers, and plain decimals in the file whatever the form given.
        {{"--sample-rate", "2.4M"}, g, "core:sample_rate", 2400000, sr + "2400000\n", ""},
        {{"--sample-rate", "48k"}, g, "core:sample_rate", 48000, sr + "48000\n", ""},
        {{"--sample-rate", "0.5k"}, g, "core:sample_rate", 500, sr + "500\n", ""},
        {{"--sample-rate", "1G"}, g, "core:sample_rate", 1e9, sr + "1000000000\n", ""},
        {{"--sample-rate", "2.5e3k"}, g, "core:sample_rate", 2.5e6, sr + "2500000\n", ""},
        {{"--sample-rate", "1e6"}, g, "core:sample_rate", 1e6, sr + "1000000\n", ""},
        {{"--sample-rate", "2400000.5"}, g, "core:sample_rate", 2400000.5, sr + "2400000.5\n", ""},
        {{"--sample-rate", "2.5e-3"}, g, "core:sample_rate", 0.0025, sr + "0.0025\n", ""},
        {{"--sample-rate=2.4M"}, g, "core:sample_rate", 2400000, "", ""},
        {{"--sample-rate=48000", "abc"}, g, "core:sample_rate", 48000, "", ""},
        {{"--sample-rate", "1K"}, nullptr, "", nullptr, "", rate("1K")},
        {{"--sample-rate", "1m"}, nullptr, "", nullptr, "", rate("1m")},
        {{"--sample-rate", "k"}, nullptr, "", nullptr, "", rate("k")},
        {{"--sample-rate", "1kk"}, nullptr, "", nullptr, "", rate("1kk")},
        {{"--sample-rate", "1k5"}, nullptr, "", nullptr, "", rate("1k5")},
        {{"--sample-rate", "1 M"}, nullptr, "", nullptr, "", rate("1 M")},
        {{"--sample-rate", "0M"}, nullptr, "", nullptr, "", rate("0M")},
        {{"--sample-rate", "-2M"}, nullptr, "", nullptr, "", rate("-2M")},
        {{"--sample-rate", "1e308k"}, nullptr, "", nullptr, "", rate("1e308k")},
        {{"--sample-rate="}, nullptr, "", nullptr, "", rate("")},
        // The centre frequency: 0 is baseband; no sign, and no more than 1e18.
        {{"--frequency", "100.1M"}, c, "core:frequency", 100100000, fq + "100100000", ""},
        {{"--frequency", "433.92M"}, c, "core:frequency", 433920000, fq + "433920000", ""},
        {{"--frequency", "0"}, c, "core:frequency", 0, fq + "0}", ""},
        {{"--frequency", "1e18"}, c, "core:frequency", 1e18, fq + "1000000000000000000}", ""},
        {{"--frequency", "1000000000G"}, c, "core:frequency", 1e18, "", ""},
        {{"--frequency", "2.5"}, c, "core:frequency", 2.5, fq + "2.5}", ""},
        {{"--frequency=2.4G"}, c, "core:frequency", 2.4e9, fq + "2400000000}", ""},
        {{"--frequency", "-5"}, nullptr, "", nullptr, "", frequency("-5")},
        {{"--frequency", "+5"}, nullptr, "", nullptr, "", frequency("+5")},
        {{"--frequency", "1.1e18"}, nullptr, "", nullptr, "", frequency("1.1e18")},
        {{"--frequency", "2G5"}, nullptr, "", nullptr, "", frequency("2G5")},
        {{"--frequency", "5Hz"}, nullptr, "", nullptr, "", frequency("5Hz")},
        {{"--frequency", "inf"}, nullptr, "", nullptr, "", frequency("inf")},
        {{"--frequency", "0x10"}, nullptr, "", nullptr, "", frequency("0x10")},
        {{"--frequency", ""}, nullptr, "", nullptr, "", frequency("")},
        {{"--frequency="}, nullptr, "", nullptr, "", frequency("")},
        // RFC 3339 in UTC, on a real day; any number of fraction digits.
        {{"--datetime", "2026-12-22T04:39:46.25Z"}, c, "core:datetime", "2026-12-22T04:39:46.25Z",
         "", ""},
        {{"--datetime", "2024-02-29T23:59:59Z"}, c, "core:datetime", "2024-02-29T23:59:59Z", "", ""},
        {{"--datetime", "2000-02-29T00:00:00.000000001Z"}, c, "core:datetime",
         "2000-02-29T00:00:00.000000001Z", "", ""},
        {{"--datetime=1970-01-01T00:00:00Z"}, c, "core:datetime", "1970-01-01T00:00:00Z", "", ""},
        // Year 1 is the first that common readers hold, so year 0 is refused.
        {{"--datetime", "0001-01-01T00:00:00Z"}, c, "core:datetime", "0001-01-01T00:00:00Z", "", ""},
        {{"--datetime", "0000-01-01T00:00:00Z"}, nullptr, "", nullptr, "",
         time("0000-01-01T00:00:00Z")},
        {{"--datetime", "2026-12-22T04:39:46.25"}, nullptr, "", nullptr, "",
         time("2026-12-22T04:39:46.25")},
        {{"--datetime", "2026-12-22 04:39:46Z"}, nullptr, "", nullptr, "",
         time("2026-12-22 04:39:46Z")},
        {{"--datetime", "2026-12-22T04:39:46+01:00"}, nullptr, "", nullptr, "",
         time("2026-12-22T04:39:46+01:00")},
        {{"--datetime", "2026-12-22t04:39:46z"}, nullptr, "", nullptr, "",
         time("2026-12-22t04:39:46z")},
        {{"--datetime", "2023-02-29T00:00:00Z"}, nullptr, "", nullptr, "",
         time("2023-02-29T00:00:00Z")},
        {{"--datetime", "1900-02-29T00:00:00Z"}, nullptr, "", nullptr, "",
         time("1900-02-29T00:00:00Z")},
        {{"--datetime", "2026-04-31T00:00:00Z"}, nullptr, "", nullptr, "",
         time("2026-04-31T00:00:00Z")},
        {{"--datetime", "2026-13-01T00:00:00Z"}, nullptr, "", nullptr, "",
         time("2026-13-01T00:00:00Z")},
        {{"--datetime", "2026-00-10T00:00:00Z"}, nullptr, "", nullptr, "",
         time("2026-00-10T00:00:00Z")},
        {{"--datetime", "2026-12-00T00:00:00Z"}, nullptr, "", nullptr, "",
         time("2026-12-00T00:00:00Z")},
        {{"--datetime", "2026-12-22T24:00:00Z"}, nullptr, "", nullptr, "",
         time("2026-12-22T24:00:00Z")},
        {{"--datetime", "2026-12-22T23:60:00Z"}, nullptr, "", nullptr, "",
         time("2026-12-22T23:60:00Z")},
        // A leap second is refused: common readers cannot hold it.
        {{"--datetime", "2016-12-31T23:59:60Z"}, nullptr, "", nullptr, "",
         time("2016-12-31T23:59:60Z")},
        {{"--datetime", "2026-12-22T04:39:46.Z"}, nullptr, "", nullptr, "",
         time("2026-12-22T04:39:46.Z")},
        {{"--datetime", "2026-12-22T04:39:46ZZ"}, nullptr, "", nullptr, "",
         time("2026-12-22T04:39:46ZZ")},
        {{"--datetime", "2026-1-22T04:39:46Z"}, nullptr, "", nullptr, "",
         time("2026-1-22T04:39:46Z")},
        {{"--datetime", "26-12-22T04:39:46Z"}, nullptr, "", nullptr, "", time("26-12-22T04:39:46Z")},
        {{"--datetime="}, nullptr, "", nullptr, "", time("")},
        // Text as given: escaped where JSON needs it, UTF-8 kept, anything else refused.
        {{"--description", "roof mast"}, g, "core:description", "roof mast", "", ""},
        {{"--description", "a \"b\" c\\d"}, g, "core:description", "a \"b\" c\\d",
         "\"a \\\"b\\\" c\\\\d\"", ""},
        {{"--description", "tab\tline\ncr\r\x01\x1f\x7f"}, g, "core:description",
         "tab\tline\ncr\r\x01\x1f\x7f",
         "\"tab\\u0009line\\u000acr\\u000d\\u0001\\u001f\\u007f\"", ""},
        {{"--description", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF"}, g,
         "core:description", "\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF",
         "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF\"", ""},
        {{"--description", ""}, g, "core:description", "", "\"core:description\": \"\"", ""},
        {{"--description=a=b"}, g, "core:description", "a=b", "", ""},
        {{"--description", "ab\xC3"}, nullptr, "", nullptr, "", not_utf8(3)},
        {{"--description", "\xC3("}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "x\x80"}, nullptr, "", nullptr, "", not_utf8(2)},
        {{"--description", "\xC0\xAF"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xE0\x80\xAF"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xED\xA0\x80"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xF4\x90\x80\x80"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xF0\x82\x82\xAC"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "ok \xE2\x82"}, nullptr, "", nullptr, "", not_utf8(4)},
        {{"--description", "\xF5\x80\x80\x80"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xFF"}, nullptr, "", nullptr, "", not_utf8(1)},
        {{"--description", "\xE2\x28\xA1"}, nullptr, "", nullptr, "", not_utf8(1)},
    };
    const std::string raw = to_bytes(clean_pages(1));
    for (const option_case_t &t : cases) {
        std::string label;
        for (const std::string &a : t.args)
            label += "[" + a + "]";
        if (t.section != nullptr) {
            const std::string dir = make_temp_dir();
            const run_result_t r = convert(dir, raw, dir + "/rec.sigmf-data", 2, t.args);
            ASSERT_EQ(r.status, 0) << label << ": " << r.err;
            const std::string text = read_file(dir + "/rec.sigmf-meta");
            const json meta = json::parse(text, nullptr, false);
            ASSERT_FALSE(meta.is_discarded()) << label << ":\n" << text;
            const json &holder = std::string(t.section) == "global" ? meta["global"]
                                                                    : meta["captures"][0];
            ASSERT_TRUE(holder.contains(t.key)) << label << ": " << holder.dump();
            EXPECT_EQ(holder[t.key], t.value) << label;
            if (!t.written.empty()) {
                EXPECT_NE(text.find(t.written), std::string::npos) << label << ":\n" << text;
            }
            continue;
        }
        // Refused for an output that would use it and for one that would not.
        for (const std::string output : {"rec.sigmf-data", "rec.dat"}) {
            const std::string dir = make_temp_dir();
            const run_result_t r = convert(dir, raw, dir + "/" + output, 2, t.args);
            EXPECT_EQ(r.status, 1) << label << " " << output;
            EXPECT_EQ(r.err, t.error) << label << " " << output;
            EXPECT_EQ(r.out, "") << label << " " << output;
            EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.raw"}) << label << " " << output;
        }
    }
}

struct warning_case_t {
    const char *output;              // relative to the test directory, or "-"
    std::vector<std::string> base;   // what the output needs anyway
    std::vector<std::string> extra;  // the recording's values on top
    std::string warnings;
};

TEST(sigmf_options, values_an_output_does_not_use_are_warned_about_once)
{
    const std::vector<std::string> all = {
        "--description", "b",  "--sample-rate", "1M", "--datetime", "2026-12-22T04:39:46Z",
        "--frequency",   "5M", "--sample-rate", "2M", "--frequency=6M", "--description=a"};
    const std::string sigmf_only =
        sigmf_only_warning("--frequency") + sigmf_only_warning("--datetime") +
        sigmf_only_warning("--description");
    const warning_case_t cases[] = {
        // Once each, in a fixed order, however often and in whatever form given.
        {"rec.dat", {}, all, rate_warning + sigmf_only},
        {"rec.csv", {}, {"--frequency=1M"}, sigmf_only_warning("--frequency")},
        {"rec.cf32", {}, {"--description", "x", "--datetime", "2026-12-22T04:39:46Z"},
         sigmf_only_warning("--datetime") + sigmf_only_warning("--description")},
        {"-", {}, {"--sample-rate", "1M"}, rate_warning},
        // A WAV file takes the rate and nothing else.
        {"rec.wav", {"--sample-rate", "48000"}, {"--frequency", "1M", "--description", "x"},
         sigmf_only_warning("--frequency") + sigmf_only_warning("--description")},
        {"rec.sigmf-data", {}, all, ""},
        {"rec.SIGMF-DATA", {}, all, ""},
    };
    std::vector<uint16_t> words = clean_pages(2);
    mark(words, 30, 'i');
    const std::string raw = to_bytes(words);
    for (const warning_case_t &c : cases) {
        const std::string plain_dir = make_temp_dir();
        const std::string dir = make_temp_dir();
        const bool piped = std::string(c.output) == "-";
        const std::string plain_path = piped ? "-" : plain_dir + "/" + c.output;
        const std::string path = piped ? "-" : dir + "/" + c.output;
        const run_result_t plain = convert(plain_dir, raw, plain_path, 2, c.base);
        std::vector<std::string> args = c.base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const run_result_t r = convert(dir, raw, path, 2, args);
        ASSERT_EQ(plain.status, 0) << c.output << ": " << plain.err;
        ASSERT_EQ(r.status, 0) << c.output << ": " << r.err;
        EXPECT_EQ(r.err, c.warnings + plain.err) << c.output;
        EXPECT_EQ(piped ? r.out : read_file(path), piped ? plain.out : read_file(plain_path))
            << c.output;
    }

    // The warning comes after the walk, before anything is opened.
    const std::string dir = make_temp_dir();
    run_request_t request;
    request.args = {"-i", dir + "/missing.raw", "-o", dir + "/rec.dat", "--frequency", "5"};
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, sigmf_only_warning("--frequency") + "cannot open input file: " +
                         strerror(ENOENT) + "\n");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{});
}

struct naming_case_t {
    const char *data;  // relative to the test directory
    const char *meta;
    const char *subdir;  // made beforehand when set
};

TEST(sigmf_naming, metadata_goes_beside_any_case_of_the_extension)
{
    const naming_case_t cases[] = {
        {"rec.sigmf-data", "rec.sigmf-meta", nullptr},
        {"rec.SIGMF-DATA", "rec.sigmf-meta", nullptr},
        {"rec.Sigmf-Data", "rec.sigmf-meta", nullptr},
        {"a.b.sigmf-data", "a.b.sigmf-meta", nullptr},
        {"run.d/rec.sigmf-data", "run.d/rec.sigmf-meta", "run.d"},
        // The last "." is not the path's first character, so this is an extension too.
        {"sub/.sigmf-data", "sub/.sigmf-meta", "sub"},
    };
    const std::string raw = to_bytes(clean_pages(2));
    for (const naming_case_t &c : cases) {
        const std::string dir = make_temp_dir();
        if (c.subdir != nullptr) {
            ASSERT_EQ(mkdir((dir + "/" + c.subdir).c_str(), 0777), 0);
        }
        const std::string data = dir + "/" + c.data;
        const std::string meta = dir + "/" + c.meta;
        const run_result_t r = convert(dir, raw, data, 2);
        ASSERT_EQ(r.status, 0) << c.data << ": " << r.err;
        EXPECT_FALSE(load_metadata(meta).is_discarded()) << c.data;
        EXPECT_EQ(read_file(data), expected_binary(raw)) << c.data;
        // Nothing else beside the data: no temporary file left over.
        const std::string holder = c.subdir != nullptr ? dir + "/" + c.subdir : dir;
        std::vector<std::string> expected = {std::filesystem::path(data).filename().string(),
                                             std::filesystem::path(meta).filename().string()};
        if (c.subdir == nullptr)
            expected.push_back("in.raw");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir_entries(holder), expected) << c.data;
        // The finished file is as readable as the data file, not private like a temp file.
        struct stat data_stat, meta_stat;
        ASSERT_EQ(stat(data.c_str(), &data_stat), 0);
        ASSERT_EQ(stat(meta.c_str(), &meta_stat), 0);
        EXPECT_EQ(meta_stat.st_mode & 0777, data_stat.st_mode & 0777) << c.data;
    }
}

TEST(sigmf_naming, other_output_names_get_no_metadata)
{
    const char *names[] = {"rec.sigmf",       "rec.sigmf-data.bak", "rec.dat",
                           "rec.sigmf-meta",  "sigmf-data",         "rec.sigmf-data.csv",
                           "rec.sigmf_data",  "rec.sigmf-datax",    "rec.txt"};
    std::vector<uint16_t> words = clean_pages(2);
    spoil_range(words, 10, 20);
    mark(words, 30, 'i');
    const std::string raw = to_bytes(words);
    for (const char *name : names) {
        // A rate with another output is accepted and changes nothing but a warning.
        const std::string plain_dir = make_temp_dir();
        const run_result_t plain = convert(plain_dir, raw, plain_dir + "/" + name, 2);
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, raw, dir + "/" + name, 2, {"--sample-rate", "1000"});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, rate_warning + plain.err) << name;
        EXPECT_EQ(read_file(dir + "/" + name), read_file(plain_dir + "/" + name)) << name;
        std::vector<std::string> expected = {"in.raw", name};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(dir_entries(dir), expected) << name;
    }
}

TEST(sigmf_naming, standard_output_and_a_leading_dot_get_no_metadata)
{
    std::vector<uint16_t> words = clean_pages(2);
    mark(words, 3, 'q');
    const std::string raw = to_bytes(words);
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", raw);
    std::error_code ec;
    const std::filesystem::path home = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir, ec);
    ASSERT_FALSE(ec);

    run_request_t request;
    request.threads = 2;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-i", "in.raw", "--sample-rate", "1000"},
             {"-i", "in.raw", "-o", "-", "--sample-rate", "1000"}}) {
        request.args = args;
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected_binary(raw));
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"in.raw"});
    }

    // Standard output redirected to a .sigmf-data file is still standard output.
    request.args = {"-i", "in.raw"};
    request.stdout_path = dir + "/shell.sigmf-data";
    run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/shell.sigmf-data"), expected_binary(raw));
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.raw", "shell.sigmf-data"}));

    // A path whose only "." is its first character has no extension.
    request.stdout_path.clear();
    request.args = {"-i", "in.raw", "-o", ".sigmf-data"};
    r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/.sigmf-data"), expected_binary(raw));
    EXPECT_EQ(dir_entries(dir),
              (std::vector<std::string>{".sigmf-data", "in.raw", "shell.sigmf-data"}));

    std::filesystem::current_path(home, ec);
}

TEST(sigmf_data, data_file_and_summary_match_a_binary_conversion)
{
    std::vector<uint16_t> words = clean_pages(5);
    words[0] = i_word(-2048);
    words[1] = q_word(2047);
    spoil_range(words, 1000, 1100);
    spoil_q(words, 4000);
    mark(words, 50, 'b');
    mark(words, 3000, 'q');
    const std::string raw = to_bytes(words) + std::string(1234, '\x71');
    const std::vector<std::vector<std::string>> verbosity = {{}, {"-v"}, {"--verbose", "2"}};
    for (int threads : {1, 4}) {
        for (const std::vector<std::string> &extra : verbosity) {
            const std::string dir = make_temp_dir();
            const std::string sigmf_path = dir + "/cap.sigmf-data";
            const std::string dat_path = dir + "/cap.dat";
            const run_result_t sigmf = convert(dir, raw, sigmf_path, threads, extra);
            const run_result_t dat = convert(dir, raw, dat_path, threads, extra);
            const std::string context =
                "threads " + std::to_string(threads) + ", " + std::to_string(extra.size()) + " args";
            ASSERT_EQ(sigmf.status, 0) << context << ": " << sigmf.err;
            ASSERT_EQ(dat.status, 0) << context;
            EXPECT_EQ(read_file(sigmf_path), expected_binary(raw)) << context;
            EXPECT_EQ(read_file(sigmf_path), read_file(dat_path)) << context;
            // The settings echo names the output; everything else must be the same bytes.
            std::string err = sigmf.err;
            for (size_t at = err.find(sigmf_path); at != std::string::npos;
                 at = err.find(sigmf_path, at + dat_path.size()))
                err.replace(at, sigmf_path.size(), dat_path);
            EXPECT_EQ(err, dat.err) << context;
        }
    }
}

TEST(sigmf_noisy, annotations_match_a_reference_over_many_batches)
{
    run_request_t gen;
    gen.args = {"--bytes", "3000000", "--seed", "5", "--invalid", "200"};
    const run_result_t g = run_program(IQGEN_PATH, gen);
    ASSERT_EQ(g.status, 0) << g.err;
    ASSERT_EQ(g.out.size(), 3000000u);
    const std::vector<annotation_t> expected = reference_annotations(g.out);
    size_t runs = 0, markers = 0;
    for (const annotation_t &a : expected)
        (a.label == "OTM" ? markers : runs) += 1;
    // The stream must exercise both kinds, or the comparison proves little.
    ASSERT_GT(runs, 10u);
    ASSERT_GT(markers, 100u);
    for (int threads : worker_counts) {
        const std::string dir = make_temp_dir();
        const run_result_t r = convert(dir, g.out, dir + "/noisy.sigmf-data", threads);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir + "/noisy.sigmf-data"), expected_binary(g.out));
        const json meta = load_metadata(dir + "/noisy.sigmf-meta");
        ASSERT_FALSE(meta.is_discarded()) << "threads " << threads;
        EXPECT_EQ(annotations_of(meta), expected) << "threads " << threads;
    }
}

TEST(sigmf_long_run, count_is_right_after_a_megabyte_of_later_entries)
{
    // One long run of one kind, with the other kind on every other pair inside
    // it, so that the single-pair entries written after the run's own pass a
    // megabyte before its count is known.
    struct long_case_t {
        const char *name;
        size_t first, last;  // the run's pairs
        bool invalid_run;    // an invalid run with markers inside, else the reverse
    };
    const size_t pages = 40;
    const long_case_t cases[] = {
        {"invalid run closed by valid pairs", 7, 36006, true},
        {"invalid run open until the end", 0, pages * pairs_per_page - 1, true},
        {"marker run closed by clear pairs", 7, 36006, false},
        {"marker run open until the end", 0, pages * pairs_per_page - 1, false},
    };
    for (const long_case_t &c : cases) {
        std::vector<uint16_t> words = clean_pages(pages);
        const uint64_t count = c.last - c.first + 1;
        std::vector<annotation_t> expected = {c.invalid_run ? invalid(c.first, count)
                                                            : otm(c.first, count)};
        for (size_t p = c.first; p <= c.last; ++p) {
            if (c.invalid_run)
                spoil_i(words, p);
            else
                mark(words, p, 'q');
            if ((p - c.first) % 2 == 1) {
                if (c.invalid_run) {
                    mark(words, p, 'q');
                    expected.push_back(otm(p));
                } else {
                    spoil_i(words, p);
                    expected.push_back(invalid(p, 1));
                }
            }
        }
        for (int threads : {1, 4}) {
            const std::string dir = make_temp_dir();
            const run_result_t r = convert(dir, to_bytes(words), dir + "/long.sigmf-data", threads);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string meta_path = dir + "/long.sigmf-meta";
            // The run's entry is far behind the end of the file when its count is known.
            EXPECT_GT(read_file(meta_path).size(), size_t{1} << 20) << c.name;
            const json meta = load_metadata(meta_path);
            ASSERT_FALSE(meta.is_discarded()) << c.name << ", threads " << threads;
            EXPECT_EQ(annotations_of(meta), expected) << c.name << ", threads " << threads;
        }
    }
}

TEST(sigmf_failure, full_disk_leaves_no_metadata_and_no_temporary)
{
    for (size_t pages : {1, 8}) {
        for (int threads : {1, 4}) {
            const std::string dir = make_temp_dir();
            ASSERT_EQ(symlink("/dev/full", (dir + "/x.sigmf-data").c_str()), 0);
            std::vector<uint16_t> words = clean_pages(pages);
            spoil_range(words, 0, 5);
            mark(words, 9, 'i');
            const run_result_t r = convert(dir, to_bytes(words), dir + "/x.sigmf-data", threads);
            const std::string context =
                std::to_string(pages) + " pages, threads " + std::to_string(threads);
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_NE(r.err.find(dir + "/x.sigmf-data: No space left on device\n"),
                      std::string::npos)
                << context << ": " << r.err;
            EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.raw", "x.sigmf-data"}))
                << context;
        }
    }
}

TEST(sigmf_failure, metadata_write_error_mid_run_stops_it_before_the_summary)
{
    // The metadata is a device, written in place: its 1 MiB buffer fills
    // with the entries of a marker on every other pair within the first
    // block, long before the stream's 2,000 pages are read. The run stops
    // there, as at a failed data write, and says why before the summary.
    const size_t pages = 2000;
    std::vector<uint16_t> words = clean_pages(pages);
    for (size_t p = 0; p < pages * pairs_per_page; p += 2)
        mark(words, p, 'i');
    const std::string raw = to_bytes(words);
    for (int threads : {1, 4}) {
        for (bool piped : {false, true}) {
            const std::string context =
                std::string(piped ? "pipe" : "file") + ", threads " + std::to_string(threads);
            const std::string dir = make_temp_dir();
            ASSERT_EQ(symlink("/dev/full", (dir + "/x.sigmf-meta").c_str()), 0);
            run_request_t request;
            request.threads = threads;
            if (piped) {
                request.args = {"-i", "-", "-o", dir + "/x.sigmf-data"};
                request.stdin_data = raw;
            } else {
                write_file(dir + "/in.raw", raw);
                request.args = {"-i", dir + "/in.raw", "-o", dir + "/x.sigmf-data"};
            }
            const run_result_t r = run_program(IQCONV_PATH, request);
            EXPECT_EQ(r.status, 1) << context;
            const std::string message = dir + "/x.sigmf-meta: No space left on device\n";
            const size_t at = r.err.find(message);
            ASSERT_NE(at, std::string::npos) << context << ": " << r.err;
            // Standard error ends with the summary, after the message.
            uint64_t in = 0, out = 0;
            char tail[2];
            ASSERT_EQ(sscanf(r.err.c_str() + at + message.size(),
                             "%" SCNu64 " records in\n%" SCNu64 " records out%1[\n]", &in, &out,
                             tail),
                      3)
                << context << ": " << r.err;
            EXPECT_TRUE(r.err.ends_with(" records out\n")) << context << ": " << r.err;
            EXPECT_LT(out, pages) << context << ": the run went on past the error";
            EXPECT_LE(out, in) << context;
            EXPECT_EQ(read_file(dir + "/x.sigmf-data").size(), out * 4096) << context;
            EXPECT_EQ(std::filesystem::read_symlink(dir + "/x.sigmf-meta"), "/dev/full") << context;
        }
    }
}

TEST(sigmf_failure, metadata_that_cannot_be_put_in_place_fails_the_run)
{
    // A directory already holds the metadata's name, so the final rename
    // would fail; that is found before the data file is made.
    const std::string dir = make_temp_dir();
    ASSERT_EQ(mkdir((dir + "/x.sigmf-meta").c_str(), 0777), 0);
    const run_result_t r = convert(dir, to_bytes(clean_pages(2)), dir + "/x.sigmf-data", 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("cannot open metadata file: ") + strerror(EISDIR) + "\n");
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.raw", "x.sigmf-meta"}));
    EXPECT_EQ(dir_entries(dir + "/x.sigmf-meta"), std::vector<std::string>{});
}

TEST(sigmf_failure, buffers_that_cannot_be_allocated_leave_no_temporary)
{
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    // The engine's memory does not grow with the worker count, so the limit is
    // measured: what the program needs to start (its --version run) and what a
    // whole conversion needs. The ring alone is 4 MiB for binary output and
    // the thread stacks come on top, so a limit of start plus 1 MiB lets the
    // program reach the allocation and refuses the ring.
    const std::string probe_dir = make_temp_dir();
    write_file(probe_dir + "/in.raw", to_bytes(clean_pages(2)));
    const uint64_t to_start = smallest_working_limit(probe_dir, {"--version"}, 64);
    const uint64_t to_convert =
        smallest_working_limit(probe_dir, {"-i", "in.raw", "-o", "probe.sigmf-data"}, 64);
    ASSERT_GT(to_start, 0u) << "--version fails under every limit";
    ASSERT_GT(to_convert, 0u) << "a conversion fails under every limit";
    ASSERT_GE(to_convert, to_start + 4096)
        << "a conversion needs " << to_convert << " KiB, starting " << to_start
        << " KiB: too close to make only the buffers fail";
    const uint64_t limit = to_start + 1024;

    // An earlier recording, data and metadata, must survive the failed run untouched.
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", to_bytes(clean_pages(2)));
    const std::string old_data = "earlier samples";
    const std::string old_meta = "{\"earlier\": true}";
    write_file(dir + "/x.sigmf-data", old_data);
    write_file(dir + "/x.sigmf-meta", old_meta);
    const run_result_t r = run_limited(dir, limit, {"-i", "in.raw", "-o", "x.sigmf-data"});
    EXPECT_EQ(r.status, 1) << "limit " << limit << " KiB";
    EXPECT_EQ(r.err, std::string("cannot allocate buffers: ") + strerror(ENOMEM) + "\n")
        << "limit " << limit << " KiB, start " << to_start << ", conversion " << to_convert;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir + "/x.sigmf-data"), old_data);
    EXPECT_EQ(read_file(dir + "/x.sigmf-meta"), old_meta);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"in.raw", "x.sigmf-data", "x.sigmf-meta"}));
#endif
}

TEST(sigmf_naming, longest_legal_data_name_gets_its_metadata)
{
    // Both names are 255 characters, the longest a file name may be; a
    // temporary name longer than the final one would not fit.
    const std::string dir = make_temp_dir();
    const std::string stem(255 - std::strlen(".sigmf-data"), 'a');
    const run_result_t r = convert(dir, to_bytes(clean_pages(2)), dir + "/" + stem + ".sigmf-data", 2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "2 records in\n2 records out\n");
    EXPECT_FALSE(load_metadata(dir + "/" + stem + ".sigmf-meta").is_discarded());
    EXPECT_EQ(dir_entries(dir).size(), 3u);
}

TEST(sigmf_failure, stale_metadata_is_replaced)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/x.sigmf-meta", std::string(5000, 'z'));
    std::vector<uint16_t> words = clean_pages(1);
    mark(words, 2, 'b');
    const run_result_t r = convert(dir, to_bytes(words), dir + "/x.sigmf-data", 2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(annotations_of(load_metadata(dir + "/x.sigmf-meta")),
              std::vector<annotation_t>{otm(2)});
}

TEST(sigmf_same_file, metadata_path_that_is_the_input_is_refused)
{
    struct same_case_t {
        const char *name;
        const char *input;   // -i value relative to the directory, or empty for standard input
        const char *output;  // relative to the directory
    };
    const same_case_t cases[] = {
        {"the same name", "rec.sigmf-meta", "rec.sigmf-data"},
        {"upper-case data name", "rec.sigmf-meta", "rec.SIGMF-DATA"},
        {"through a symlink", "link.raw", "rec.sigmf-data"},
        {"on standard input", "", "rec.sigmf-data"},
    };
    std::vector<uint16_t> words = clean_pages(2);
    mark(words, 1, 'i');
    const std::string raw = to_bytes(words);
    for (const same_case_t &c : cases) {
        const std::string dir = make_temp_dir();
        const std::string meta = dir + "/rec.sigmf-meta";
        write_file(meta, raw);
        ASSERT_EQ(symlink(meta.c_str(), (dir + "/link.raw").c_str()), 0);
        run_request_t request;
        request.threads = 2;
        if (*c.input != '\0')
            request.args = {"-i", dir + "/" + c.input};
        else
            request.stdin_path = meta;
        request.args.insert(request.args.end(), {"-o", dir + "/" + c.output});
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "cannot open output file: input and output are the same file\n")
            << c.name;
        EXPECT_EQ(read_file(meta), raw) << c.name;
        for (const std::string &name : dir_entries(dir))
            EXPECT_TRUE(name[0] != '.' && name.find("sigmf-meta.") == std::string::npos)
                << c.name << ": " << name;
    }
}

namespace {

// An annotation as read back with its comment, for the entries the writer
// is given whole rather than working out from the flags.
struct entry_t {
    uint64_t start;
    uint64_t count;
    std::string label;
    std::optional<std::string> comment;
    bool operator==(const entry_t &) const = default;
};

// Prints an entry in failure messages, its comment cut short.
void PrintTo(const entry_t &e, std::ostream *os)
{
    *os << "{" << e.start << ", " << e.count << ", " << e.label << ", ";
    if (!e.comment)
        *os << "no comment}";
    else if (e.comment->size() > 60)
        *os << "\"" << e.comment->substr(0, 60) << "...\" (" << e.comment->size() << " bytes)}";
    else
        *os << "\"" << *e.comment << "\"}";
}

// Returns the entry of a marker run as the writer words it without a rate.
entry_t otm_entry(uint64_t start, uint64_t count = 1)
{
    return {start, count, "OTM", comment_words("OTM", count)};
}

// Returns the entry of an invalid run as the writer words it without a rate.
entry_t invalid_entry(uint64_t start, uint64_t count)
{
    return {start, count, "INVALID", comment_words("INVALID", count)};
}

// Returns the entry of a stretch of lost pages.
entry_t lost(uint64_t start, uint64_t count, const std::string &comment = "pages lost")
{
    return {start, count, "LOST", comment};
}

// Extracts the annotations with their comments, failing the test on any
// entry of the wrong shape: start, count and label, a comment or none, and
// both band edges or neither, nothing else.
std::vector<entry_t> entries_of(const json &meta)
{
    std::vector<entry_t> list;
    if (!meta.is_object() || !meta.contains("annotations") || !meta["annotations"].is_array()) {
        ADD_FAILURE() << "no annotations array";
        return list;
    }
    for (const json &entry : meta["annotations"]) {
        const bool with_comment = entry.is_object() && entry.contains("core:comment");
        const size_t members = 3 + (with_comment ? 1 : 0) + (entry.is_object() && has_edges(entry) ? 2 : 0);
        const bool shaped = entry.is_object() && entry.size() == members &&
                            entry.contains("core:sample_start") &&
                            entry["core:sample_start"].is_number_unsigned() &&
                            entry.contains("core:sample_count") &&
                            entry["core:sample_count"].is_number_unsigned() &&
                            entry.contains("core:label") && entry["core:label"].is_string() &&
                            (!with_comment || entry["core:comment"].is_string());
        if (!shaped) {
            ADD_FAILURE() << "malformed annotation: " << entry.dump().substr(0, 300);
            list.push_back({0, 0, "MALFORMED", std::nullopt});
            continue;
        }
        list.push_back({entry["core:sample_start"].get<uint64_t>(), entry["core:sample_count"].get<uint64_t>(),
                        entry["core:label"].get<std::string>(),
                        with_comment ? std::optional<std::string>(entry["core:comment"].get<std::string>())
                                     : std::nullopt});
    }
    return list;
}

// The flags of every pair of a stretch of pages, and the late annotations
// told after them.
struct late_recording_t {
    size_t pages = 0;
    std::vector<uint8_t> marked;   // per pair
    std::vector<uint8_t> invalid;  // per pair
    std::vector<entry_t> late;     // in the order they are told
    size_t batch_pages = 1;        // pages a call to metadata_add_pages
};

// Returns a recording of pages with no flag yet.
late_recording_t blank_recording(size_t pages, size_t batch_pages = 1)
{
    late_recording_t r;
    r.pages = pages;
    r.marked.assign(pages * pairs_per_page, 0);
    r.invalid.assign(pages * pairs_per_page, 0);
    r.batch_pages = batch_pages;
    return r;
}

// Sets a flag on the pairs first to last.
void set_pairs(std::vector<uint8_t> &flags, size_t first, size_t last)
{
    for (size_t p = first; p <= last; ++p)
        flags[p] = 1;
}

// Gives the writer the pages of a recording, batch by batch, each batch's
// groups of 16 pairs that hold a flag numbered from its first page as the
// converters list them; false when a call fails.
bool add_recording_pages(metadata_writer_t &meta, const late_recording_t &r)
{
    for (size_t done = 0; done < r.pages; done += r.batch_pages) {
        const size_t n = std::min(r.batch_pages, r.pages - done);
        std::vector<flag_group_t> batch;
        for (uint32_t g = 0; g < n * pairs_per_page / 16; ++g) {
            flag_group_t group{g, 0, 0, 0};
            for (unsigned i = 0; i < 16; ++i) {
                const size_t p = done * pairs_per_page + 16 * g + i;
                group.marked |= static_cast<uint16_t>(r.marked[p] << i);
                group.invalid |= static_cast<uint16_t>(r.invalid[p] << i);
            }
            if (group.marked != 0 || group.invalid != 0)
                batch.push_back(group);
        }
        if (!metadata_add_pages(meta, batch.data(), batch.size(), n, done))
            return false;
    }
    return true;
}

// Tells the late annotations of a recording; false when a call fails.
bool add_recording_late(metadata_writer_t &meta, const late_recording_t &r)
{
    for (const entry_t &e : r.late)
        if (!metadata_add_late_annotation(meta, e.start, e.count, e.label.c_str(),
                                          e.comment ? e.comment->c_str() : nullptr))
            return false;
    return true;
}

// Writes a recording's metadata to fd, with the captures at the end (one
// segment at 0) when asked; false, with errno, when a call fails.
bool write_late_metadata(int fd, const late_recording_t &r, bool captures_at_end, double rate = 0,
                         double frequency = 0)
{
    metadata_writer_t meta{};
    const recording_info_t info{rate, frequency != 0, frequency, nullptr, nullptr, captures_at_end, false};
    bool ok = metadata_begin(meta, descriptor_store(fd), info) && add_recording_pages(meta, r) && add_recording_late(meta, r);
    if (ok && captures_at_end)
        ok = metadata_begin_captures(meta) && metadata_add_capture(meta, 0, nullptr);
    ok = ok && metadata_finish(meta);
    const int error = errno;
    metadata_release(meta);
    errno = error;
    return ok;
}

// Writes a recording's metadata to a fresh file, open to read and write,
// and returns its text; the test fails when the writer does.
std::string late_metadata_text(const late_recording_t &r, bool captures_at_end, double rate = 0,
                               double frequency = 0)
{
    const std::string path = make_temp_dir() + "/late.sigmf-meta";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(write_late_metadata(fd, r, captures_at_end, rate, frequency)) << strerror(errno);
    EXPECT_EQ(close(fd), 0);
    return read_file(path);
}

// Checks that a metadata text is one JSON object whose captures, when at
// the end, follow whole annotations; returns it.
json parse_late_metadata(const std::string &text, bool captures_at_end)
{
    const json meta = json::parse(text, nullptr, false);
    EXPECT_FALSE(meta.is_discarded()) << text.substr(0, 2000);
    if (meta.is_discarded())
        return json::object();
    EXPECT_TRUE(meta["captures"].is_array() && meta["captures"].size() == 1 &&
                meta["captures"][0]["core:sample_start"] == 0)
        << meta["captures"].dump();
    EXPECT_EQ(text.find("\"captures\"") > text.find("\"annotations\""), captures_at_end);
    return meta;
}

// Tells whether the entries come in ascending order of start.
bool sorted_by_start(const std::vector<entry_t> &list)
{
    return std::is_sorted(list.begin(), list.end(),
                          [](const entry_t &a, const entry_t &b) { return a.start < b.start; });
}

} // namespace

TEST(sigmf_late, annotations_take_their_place_by_start)
{
    struct late_case_t {
        const char *name;
        late_recording_t recording;
        std::vector<entry_t> expected;
    };
    std::vector<late_case_t> cases;

    // Markers at 100, 2000 and 5000 and an invalid run, all closed long before the end.
    late_recording_t base = blank_recording(8);
    base.marked[100] = base.marked[2000] = base.marked[5000] = 1;
    set_pairs(base.invalid, 3000, 3009);
    const std::vector<entry_t> base_list = {otm_entry(100), otm_entry(2000), invalid_entry(3000, 10),
                                            otm_entry(5000)};
    const auto with = [&](std::vector<entry_t> late) {
        late_recording_t r = base;
        r.late = std::move(late);
        return r;
    };
    cases.push_back({"in the middle", with({lost(2500, 1024)}),
                     {otm_entry(100), otm_entry(2000), lost(2500, 1024), invalid_entry(3000, 10),
                      otm_entry(5000)}});
    cases.push_back({"before every entry", with({lost(0, 4096)}),
                     {lost(0, 4096), otm_entry(100), otm_entry(2000), invalid_entry(3000, 10),
                      otm_entry(5000)}});
    cases.push_back({"after every entry", with({lost(7000, 8)}),
                     {otm_entry(100), otm_entry(2000), invalid_entry(3000, 10), otm_entry(5000),
                      lost(7000, 8)}});
    cases.push_back({"one at each end and two in one gap",
                     with({lost(50, 1), lost(2100, 2), lost(2900, 3), lost(6000, 4)}),
                     {lost(50, 1), otm_entry(100), otm_entry(2000), lost(2100, 2), lost(2900, 3),
                      invalid_entry(3000, 10), otm_entry(5000), lost(6000, 4)}});
    cases.push_back({"told out of order", with({lost(6000, 4), lost(50, 1), lost(2100, 2)}),
                     {lost(50, 1), otm_entry(100), otm_entry(2000), lost(2100, 2),
                      invalid_entry(3000, 10), otm_entry(5000), lost(6000, 4)}});
    cases.push_back({"on the start of a single marker and of the last entry",
                     with({lost(2000, 5), lost(5000, 6)}),
                     {otm_entry(100), otm_entry(2000), lost(2000, 5), invalid_entry(3000, 10),
                      otm_entry(5000), lost(5000, 6)}});
    cases.push_back({"two on one start keep the order they were told in",
                     with({lost(3000, 7, "second gap"), lost(3000, 2, "first told"), lost(2999, 1)}),
                     {otm_entry(100), otm_entry(2000), lost(2999, 1), invalid_entry(3000, 10),
                      lost(3000, 7, "second gap"), lost(3000, 2, "first told"), otm_entry(5000)}});
    // An invalid run and a marker run on one start: the late one after both.
    late_recording_t shared = blank_recording(4);
    set_pairs(shared.invalid, 1500, 1503);
    set_pairs(shared.marked, 1500, 1509);
    shared.marked[1400] = 1;
    shared.late = {lost(1500, 20), lost(1400, 1)};
    cases.push_back({"on the start of a marker run and an invalid run", shared,
                     {otm_entry(1400), lost(1400, 1), invalid_entry(1500, 4), otm_entry(1500, 10),
                      lost(1500, 20)}});
    // Runs still open at the end: the invalid one begins before both late
    // entries and the marker run between them, so its entry moves.
    late_recording_t open_runs = blank_recording(6, 2);
    set_pairs(open_runs.invalid, 1000, 6 * pairs_per_page - 1);
    set_pairs(open_runs.marked, 4000, 6 * pairs_per_page - 1);
    open_runs.marked[200] = 1;
    open_runs.late = {lost(3000, 512), lost(500, 100), lost(5000, 1)};
    cases.push_back({"with runs open across the places", open_runs,
                     {otm_entry(200), lost(500, 100), invalid_entry(1000, 6 * pairs_per_page - 1000),
                      lost(3000, 512), otm_entry(4000, 6 * pairs_per_page - 4000), lost(5000, 1)}});
    late_recording_t bare = blank_recording(2);
    bare.late = {lost(1024, 1024, "the second page"), lost(0, 1)};
    cases.push_back({"with no other annotation", bare,
                     {lost(0, 1), lost(1024, 1024, "the second page")}});
    late_recording_t untold = base;
    cases.push_back({"none told", untold, base_list});

    for (const late_case_t &c : cases) {
        for (bool captures_at_end : {false, true}) {
            const std::string context =
                std::string(c.name) + (captures_at_end ? ", captures at the end" : "");
            const std::string text = late_metadata_text(c.recording, captures_at_end);
            const json meta = parse_late_metadata(text, captures_at_end);
            const std::vector<entry_t> list = entries_of(meta);
            EXPECT_EQ(list, c.expected) << context;
            EXPECT_TRUE(sorted_by_start(list)) << context;
        }
    }
}

TEST(sigmf_late, annotations_go_in_across_text_already_in_the_file)
{
    // A dense marker line, a marker on every other pair, writes several
    // megabytes of entries, most of them in the file long before the end;
    // an invalid run open from near the start and a marker run open over
    // the last pages both close only at the end. The late entries go among
    // the first entries, in the middle, on a marker's start and after the
    // open marker run's entry; in a second run one has a comment longer than
    // the writer's buffer, and another goes after every entry written.
    const size_t pages = 64;
    const uint64_t pairs = pages * pairs_per_page;
    const uint64_t dense_end = 60 * pairs_per_page;  // the marker run's start
    late_recording_t r = blank_recording(pages, 3);
    for (uint64_t p = 0; p < dense_end; p += 2)
        r.marked[p] = 1;
    set_pairs(r.marked, dense_end, pairs - 1);
    set_pairs(r.invalid, 10, pairs - 1);
    std::string long_comment;
    for (size_t k = 0; long_comment.size() < (size_t{3} << 19); ++k)
        long_comment += "page " + std::to_string(k) + " \"lost\"\\\n";
    // Short entries alone move megabytes by a few hundred bytes, more than
    // the buffer takes at once; the long ones move them further than that.
    const std::vector<entry_t> short_ones = {lost(5, 1024), lost(20001, 4096), lost(30000, 2, "on a marker"),
                                             lost(dense_end + 7, 1024)};
    const std::vector<entry_t> with_long = {lost(5, 1024), lost(20001, 4096), lost(30000, 2, "on a marker"),
                                            lost(12345, 2048, long_comment), lost(dense_end + 7, 1024),
                                            lost(pairs + 100, 3, long_comment)};
    for (const std::vector<entry_t> &told : {short_ones, with_long}) {
        r.late = told;

        // What the flags make, then each late entry after those of its start or earlier.
        std::vector<entry_t> expected;
        // On a shared start the invalid run's entry comes first.
        for (uint64_t p = 0; p < dense_end; p += 2) {
            if (p == 10)
                expected.push_back(invalid_entry(10, pairs - 10));
            expected.push_back(otm_entry(p));
        }
        expected.push_back(otm_entry(dense_end, pairs - dense_end));
        const auto insert_after = [&](const entry_t &late) {
            const auto at = std::find_if(expected.begin(), expected.end(),
                                         [&](const entry_t &e) { return e.start > late.start; });
            expected.insert(at, late);
        };
        for (const entry_t &late : r.late)
            insert_after(late);
        ASSERT_EQ(expected[3], lost(5, 1024));
        const auto run_at = std::find(expected.begin(), expected.end(), otm_entry(dense_end, pairs - dense_end));
        ASSERT_TRUE(run_at != expected.end() && run_at[1] == lost(dense_end + 7, 1024));

        for (bool captures_at_end : {false, true}) {
            const std::string text = late_metadata_text(r, captures_at_end);
            // Far more than the buffer before the first place.
            ASSERT_GT(text.size(), size_t{3} << 20);
            const json meta = parse_late_metadata(text, captures_at_end);
            const std::vector<entry_t> list = entries_of(meta);
            EXPECT_EQ(list.size(), expected.size());
            const auto differ = std::mismatch(list.begin(), list.end(), expected.begin(), expected.end());
            EXPECT_TRUE(differ.first == list.end() && differ.second == expected.end())
                << "captures at the end: " << captures_at_end << ", first difference at entry "
                << (differ.first - list.begin()) << ": "
                << (differ.first == list.end() ? std::string("none") : testing::PrintToString(*differ.first))
                << " for "
                << (differ.second == expected.end() ? std::string("none") : testing::PrintToString(*differ.second));
            EXPECT_TRUE(sorted_by_start(list));
            // The text ends as it should, nothing left of the old tail past it.
            EXPECT_TRUE(text.ends_with("\n  ]\n}\n")) << text.substr(text.size() - 200);
        }
    }

    // A short recording whose late comment alone outgrows the buffer: the
    // text still in the buffer goes to the file to make room.
    late_recording_t small = blank_recording(2);
    small.marked[7] = small.marked[900] = 1;
    small.late = {lost(8, 16, long_comment), lost(0, 1)};
    const std::vector<entry_t> small_expected = {lost(0, 1), otm_entry(7), lost(8, 16, long_comment),
                                                 otm_entry(900)};
    EXPECT_TRUE(entries_of(parse_late_metadata(late_metadata_text(small, false), false)) == small_expected);
}

TEST(sigmf_late, entries_escape_their_text_and_carry_the_band_edges)
{
    late_recording_t r = blank_recording(2);
    r.marked[10] = 1;
    const std::string label = "LOST \"pages\"";
    const std::string comment = "C:\\rec\ttab\x01 line\nbreak \x7f caf\xC3\xA9 \xC2\xB5s";
    r.late = {{5, 1024, label, comment}, {20, 3, "NO COMMENT", std::nullopt}};
    const std::string text = late_metadata_text(r, true, 2.4e6, 100e6);
    const json meta = parse_late_metadata(text, true);
    const std::vector<entry_t> list = entries_of(meta);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (entry_t{5, 1024, label, comment}));
    EXPECT_EQ(list[2], (entry_t{20, 3, "NO COMMENT", std::nullopt}));
    for (const json &entry : meta["annotations"]) {
        ASSERT_TRUE(has_edges(entry)) << entry.dump();
        EXPECT_EQ(entry["core:freq_lower_edge"].get<double>(), 100e6 - 1.2e6);
        EXPECT_EQ(entry["core:freq_upper_edge"].get<double>(), 100e6 + 1.2e6);
    }
    // Control characters as \u00XX, the bytes beyond ASCII as they are.
    EXPECT_NE(text.find("\"C:\\\\rec\\u0009tab\\u0001 line\\u000abreak \\u007f caf\xC3\xA9 \xC2\xB5s\""),
              std::string::npos)
        << text;
}

TEST(sigmf_late, failures_are_reported_and_fail_the_metadata)
{
    // A dense line pushes the first entries out to the file, where a late
    // entry among them must be read back.
    late_recording_t dense = blank_recording(40, 8);
    for (uint64_t p = 0; p < 40 * pairs_per_page; p += 2)
        dense.marked[p] = 1;
    dense.late = {lost(3, 1)};
    late_recording_t small = blank_recording(2);
    small.marked[7] = small.marked[900] = 1;
    small.late = {lost(3, 1)};

    // Written only: the text cannot be read back.
    {
        const std::string path = make_temp_dir() + "/w.sigmf-meta";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_FALSE(write_late_metadata(fd, dense, false));
        EXPECT_EQ(errno, EBADF);
        close(fd);
    }
    // A pipe, drained as it is written: fine while every place is in the
    // buffer, even behind text already sent, refused past it.
    late_recording_t dense_last = dense;
    dense_last.late = {lost(40 * pairs_per_page - 1, 1)};
    struct pipe_case_t {
        const char *name;
        const late_recording_t &recording;
        bool fits;
    };
    const pipe_case_t pipe_cases[] = {
        {"all in the buffer", small, true},
        {"last, with the first entries sent", dense_last, true},
        {"first, with the first entries sent", dense, false},
    };
    for (const pipe_case_t &c : pipe_cases) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        std::string text;
        std::thread reader([&] {
            char chunk[65536];
            for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;)
                text.append(chunk, static_cast<size_t>(got));
        });
        errno = 0;
        const bool ok = write_late_metadata(ends[1], c.recording, false);
        const int error = errno;
        close(ends[1]);
        reader.join();
        close(ends[0]);
        if (!c.fits) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error, ESPIPE) << c.name;
            continue;
        }
        EXPECT_TRUE(ok) << c.name << ": " << strerror(error);
        const std::vector<entry_t> list = entries_of(json::parse(text, nullptr, false));
        if (&c.recording == &small) {
            EXPECT_EQ(list, (std::vector<entry_t>{lost(3, 1), otm_entry(7), otm_entry(900)}));
        } else {
            ASSERT_EQ(list.size(), 20 * pairs_per_page + 1) << c.name;
            EXPECT_EQ(list[list.size() - 2], otm_entry(40 * pairs_per_page - 2)) << c.name;
            EXPECT_EQ(list.back(), lost(40 * pairs_per_page - 1, 1)) << c.name;
        }
    }
    // Told after the annotations closed: refused, and the metadata with it.
    {
        const std::string path = make_temp_dir() + "/c.sigmf-meta";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        metadata_writer_t meta{};
        ASSERT_TRUE(metadata_begin(meta, descriptor_store(fd), recording_info_t{0, false, 0, nullptr, nullptr, true, false}));
        ASSERT_TRUE(add_recording_pages(meta, small));
        ASSERT_TRUE(metadata_begin_captures(meta));
        errno = 0;
        EXPECT_FALSE(metadata_add_late_annotation(meta, 3, 1, "LOST", "pages lost"));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(metadata_add_capture(meta, 0, nullptr));
        EXPECT_FALSE(metadata_finish(meta));
        EXPECT_EQ(errno, EINVAL);
        metadata_release(meta);
        close(fd);
    }
    // A write that fails in the rewrite itself: the file may not grow past
    // the text written before the late entry goes in, which a child process
    // sets as its file size limit.
    {
        late_recording_t untold = dense;
        untold.late.clear();
        const std::string dir = make_temp_dir();
        const std::string plain = dir + "/plain.sigmf-meta";
        const int plain_fd = open(plain.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(plain_fd, 0);
        ASSERT_TRUE(write_late_metadata(plain_fd, untold, false));
        close(plain_fd);
        // All but the array's and the object's ends.
        const rlim_t before_merge = read_file(plain).size() - sizeof "\n  ]\n}\n" + 1;
        const std::string path = dir + "/full.sigmf-meta";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{before_merge, before_merge};
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(100);
            errno = 0;
            _exit(write_late_metadata(fd, dense, false) ? 101 : errno == EFBIG ? 0 : 102);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "100: no limit, 101: no failure, 102: another error";
        // The text before the place was all written: the failure was in the rewrite.
        EXPECT_EQ(read_file(path).size(), before_merge);
    }
}

TEST(sigmf_late, recording_with_a_late_annotation_meets_the_schema)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    run_request_t probe;
    probe.args = {"-c", "import jsonschema"};
    if (run_program("/usr/bin/python3", probe).status != 0)
        GTEST_SKIP() << "no jsonschema for /usr/bin/python3 (apt-get install python3-jsonschema)";
    const std::string schema =
        (std::filesystem::path(__FILE__).parent_path() / "data/sigmf/sigmf-schema-1.2.5.json").string();
    ASSERT_TRUE(path_exists(schema)) << schema;

    // As a timed recording ends: the late entry, then the measured clock and
    // the timed captures.
    late_recording_t r = blank_recording(4);
    r.marked[100] = r.marked[2500] = 1;
    set_pairs(r.invalid, 40, 49);
    const std::string path = make_temp_dir() + "/t.sigmf-meta";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    metadata_writer_t meta{};
    const recording_info_t info{240000, true, 433.92e6, nullptr, "bench \"A\"", true, true};
    ASSERT_TRUE(metadata_begin(meta, descriptor_store(fd), info));
    ASSERT_TRUE(add_recording_pages(meta, r));
    ASSERT_TRUE(metadata_add_late_annotation(meta, 1024, 2048, "LOST", "2 pages lost"));
    ASSERT_TRUE(metadata_set_clock(meta, 240000.9, true, 3.75));
    ASSERT_TRUE(metadata_begin_captures(meta));
    ASSERT_TRUE(metadata_add_capture(meta, 0, "2026-12-22T04:39:46.25Z"));
    ASSERT_TRUE(metadata_add_capture(meta, 2500, "2026-12-22T04:39:47Z"));
    ASSERT_TRUE(metadata_finish(meta));
    metadata_release(meta);
    ASSERT_EQ(close(fd), 0);

    run_request_t check;
    check.args = {"-c",
                  "import json, sys, jsonschema\n"
                  "schema = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                  "meta = json.load(open(sys.argv[2], encoding='utf-8'))\n"
                  "kind = jsonschema.Draft202012Validator\n"
                  "v = kind(schema, format_checker=getattr(kind, 'FORMAT_CHECKER', None))\n"
                  "for e in v.iter_errors(meta):\n"
                  "    print(list(e.absolute_path), e.message)\n"
                  "print([(a['core:sample_start'], a['core:label']) for a in meta['annotations']])\n",
                  schema, path};
    const run_result_t py = run_program("/usr/bin/python3", check);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "[(40, 'INVALID'), (100, 'OTM'), (1024, 'LOST'), (2500, 'OTM')]\n");
}
