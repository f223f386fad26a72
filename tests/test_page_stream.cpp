// Checks the page stream against a capture built word by word: a regular
// file, at an offset or not, and a pipe fed in pieces that split pages give
// every pair's decoded samples, invalid bits and marker edges as built,
// whether the pairs are taken as they are decided or after the whole
// capture was read, with a hold so small that a file's pages are read
// again, and a lost byte is found at its page by the stream's decoder. Then
// the ends: a partial last page, a file cut before or after it was read,
// and a descriptor that cannot be read.

#include "coded_stream.h"
#include "scratch_folder.h"

#include "format/coded_word.h"
#include "timing/edge_timeline.h"
#include "timing/page_stream.h"
#include "timing/stream_decoder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pages the test capture holds, a few times the hold below.
constexpr size_t capture_pages = 24;
// Two pages a read and a hold of four: a file's pages beyond it are read again.
constexpr page_stream_bounds_t small_bounds = {2, 4, 100};
// The pairs where a marker run starts, and its length: one crosses from page
// 3 to page 4, where a chunk ends too, and stays one edge.
const std::vector<uint64_t> marker_starts = {1000, 4094, 9000, 15000, 20000};
constexpr uint64_t marker_pairs = 6;

// The I and Q samples the capture holds at pair p, 12-bit values.
int i_sample(uint64_t p)
{
    return static_cast<int>((p * 7) % 4096) - 2048;
}
int q_sample(uint64_t p)
{
    return static_cast<int>((p * 13 + 5) % 4096) - 2048;
}
// Whether pair p's I word carries a FLAG code other than valid.
bool invalid_pair(uint64_t p)
{
    return p % 97 == 3;
}
// Whether pair p lies in one of the marker runs that start at starts.
bool marked_pair(uint64_t p, const std::vector<uint64_t> &starts)
{
    for (const uint64_t start : starts)
        if (p >= start && p < start + marker_pairs)
            return true;
    return false;
}

// The capture's bytes: pages of pairs, I word first, with the marker runs
// at starts, then extra bytes of a page that never ends.
std::string capture_bytes(size_t pages, size_t extra = 0, const std::vector<uint64_t> &starts = marker_starts)
{
    std::vector<std::vector<uint16_t>> all;
    for (size_t page = 0; page < pages; ++page)
        all.push_back(coded::make_page([&](size_t k, uint16_t &first, uint16_t &second) {
            const uint64_t p = page * coded::page_pairs + k;
            const bool marker = marked_pair(p, starts);
            first = coded::make_word(i_sample(p), 0, invalid_pair(p) ? 1 : coded::valid_flag, marker);
            second = coded::q_word(q_sample(p), marker);
        }));
    std::string bytes = coded::pages_bytes(all);
    return bytes + std::string(extra, '\x55');
}

// What a run of the stream gave.
struct outcome_t {
    page_scan_t last = page_scan_progress;
    bool pairs_failed = false;
    page_fault_t fault = page_fault_none;
    int error = 0;
    uint64_t dropped = 0;
    uint64_t taken_pages = 0;
    uint64_t decided = 0;
    std::vector<int16_t> words;      // two a pair, I then Q
    std::vector<bool> invalid;       // one a pair
    std::vector<uint64_t> edges;     // the pairs of the decided edges
    bool slip_found = false;         // a lost byte, and the page it was found at
    uint64_t slip_page = 0;
};

// Reads fd to its end with the default keys, taking the decided pairs as they
// are decided when interleave, else once the capture has ended; after_scan
// runs between the end and the taking of what is left.
outcome_t run_stream(int fd, bool regular, uint64_t origin, uint64_t size, bool interleave,
                     void (*after_scan)(int) = nullptr)
{
    outcome_t got;
    const decode_keys_t keys = make_decode_keys(1, 0, 3, 3);
    stream_decoder_t decoder;
    stream_decoder_begin(decoder, keys, 0, true);
    page_stream_t stream;
    if (!page_stream_begin(stream, fd, regular, origin, size, keys, small_bounds)) {
        ADD_FAILURE() << "no memory for the stream";
        stream_decoder_end(decoder);
        return got;
    }
    uint64_t out = 0;
    const auto take = [&](uint64_t limit) {
        while (out < limit) {
            page_span_t span;
            if (!page_stream_pairs(stream, out, limit, span)) {
                got.pairs_failed = true;
                return;
            }
            EXPECT_EQ(span.first, out);
            EXPECT_GT(span.pairs, 0u);
            for (size_t k = 0; k < span.pairs; ++k) {
                const uint64_t pair = out + k;
                got.words.push_back(static_cast<int16_t>(span.words[2 * k]));
                got.words.push_back(static_cast<int16_t>(span.words[2 * k + 1]));
                const uint16_t bits = span.invalid[pair / 16 - out / 16];
                got.invalid.push_back((bits >> (pair % 16)) & 1);
            }
            out += span.pairs;
            page_stream_release(stream, out);
        }
    };
    for (;;) {
        got.last = page_stream_scan(stream, decoder);
        if (got.last == page_scan_ended || got.last == page_scan_failed)
            break;
        if (interleave)
            take(stream_decoder_decided_before(decoder));
    }
    if (after_scan)
        after_scan(fd);
    got.decided = stream_decoder_decided_before(decoder);
    take(got.decided);
    got.fault = page_stream_fault(stream);
    got.error = page_stream_error(stream);
    got.dropped = page_stream_dropped_bytes(stream);
    got.taken_pages = page_stream_taken_pages(stream);
    const edge_timing_t *timing = nullptr;
    for (const marker_edge_t *edge;
         (edge = timeline_decided_edge(stream_decoder_timeline(decoder), got.edges.size(), &timing)) != nullptr;)
        got.edges.push_back(edge->pair);
    got.slip_found = stream_decoder_slip(decoder).found;
    got.slip_page = stream_decoder_slip(decoder).page;
    page_stream_end(stream);
    stream_decoder_end(decoder);
    return got;
}

// Checks that the pairs taken are the capture's first ones as built.
void expect_capture_pairs(const outcome_t &got, uint64_t pairs)
{
    ASSERT_EQ(got.words.size(), 2 * pairs);
    ASSERT_EQ(got.invalid.size(), pairs);
    for (uint64_t p = 0; p < pairs; ++p) {
        ASSERT_EQ(got.words[2 * p], i_sample(p)) << "pair " << p;
        ASSERT_EQ(got.words[2 * p + 1], q_sample(p)) << "pair " << p;
        ASSERT_EQ(got.invalid[p], invalid_pair(p)) << "pair " << p;
    }
}

// Writes bytes to a file of the folder and opens it for reading.
int open_file(const std::string &path, const std::string &bytes)
{
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(out, 0);
    EXPECT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(out);
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Runs the stream over a pipe that a thread feeds with bytes in pieces of
// piece bytes, which split pages.
outcome_t run_pipe(const std::string &bytes, size_t piece, bool interleave)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            if (write(ends[1], bytes.data() + at, n) != static_cast<ssize_t>(n))
                break;
        }
        close(ends[1]);
    });
    outcome_t got = run_stream(ends[0], false, 0, 0, interleave);
    writer.join();
    close(ends[0]);
    return got;
}

class page_stream_test : public scratch_folder_test {};

TEST_F(page_stream_test, every_way_of_reading_gives_the_capture_as_built)
{
    struct read_case_t {
        const char *name;
        bool regular;
        uint64_t origin;   // bytes before the capture in the file
        bool interleave;
        const std::vector<uint64_t> &starts;  // of the marker runs
    };
    // Without markers every pair taken is decided at once, so the hold of
    // a pipe taken as decided empties while a partial page waits after it.
    const std::vector<uint64_t> none;
    const read_case_t cases[] = {
        {"file, taken at the end", true, 0, false, marker_starts},
        {"file, taken as decided", true, 0, true, marker_starts},
        {"file after a header, taken at the end", true, 100, false, marker_starts},
        {"file after a header, taken as decided", true, 100, true, marker_starts},
        {"file without markers, taken as decided", true, 0, true, none},
        {"pipe, taken at the end", false, 0, false, marker_starts},
        {"pipe, taken as decided", false, 0, true, marker_starts},
        {"pipe without markers, taken as decided", false, 0, true, none},
    };
    for (const read_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string capture = capture_bytes(capture_pages, 0, c.starts);
        outcome_t got;
        if (c.regular) {
            const std::string bytes = std::string(c.origin, '\x11') + capture;
            const int fd = open_file(dir + "/capture.raw", bytes);
            ASSERT_GE(fd, 0);
            got = run_stream(fd, true, c.origin, bytes.size(), c.interleave);
            close(fd);
        } else {
            got = run_pipe(capture, 1000, c.interleave);
        }
        EXPECT_EQ(got.last, page_scan_ended);
        EXPECT_FALSE(got.pairs_failed);
        EXPECT_EQ(got.fault, page_fault_none);
        EXPECT_EQ(got.dropped, 0u);
        EXPECT_EQ(got.taken_pages, capture_pages);
        EXPECT_EQ(got.decided, capture_pages * coded::page_pairs);
        expect_capture_pairs(got, capture_pages * coded::page_pairs);
        EXPECT_EQ(got.edges, c.starts);
    }
}

// Cuts the file to two pages.
void cut_to_two_pages(int fd)
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    EXPECT_EQ(truncate(path.c_str(), 2 * coded::page_bytes), 0);
}

TEST_F(page_stream_test, the_end_of_the_capture_says_how_it_ended)
{
    struct end_case_t {
        const char *name;
        bool pipe;
        size_t pages;             // written whole, then
        size_t extra;             // bytes of a page never ended
        size_t cut_before;        // bytes the file is cut to before it is read, 0 for none
        void (*after_scan)(int);  // what happens to the file once it is read
        page_scan_t last;
        bool pairs_failed;
        page_fault_t fault;
        uint64_t dropped;
        uint64_t taken_pages;
        uint64_t pages_out;
    };
    const end_case_t cases[] = {
        {"a file's partial last page is dropped", false, 5, 2048, 0, nullptr, page_scan_ended, false,
         page_fault_none, 2048, 5, 5},
        {"a pipe's partial last page is dropped", true, 5, 2048, 0, nullptr, page_scan_ended, false,
         page_fault_none, 2048, 5, 5},
        {"a file cut before it is read ends where it was cut", false, 12, 0, 5 * 4096 + 2048, nullptr,
         page_scan_ended, false, page_fault_cut_short, 0, 5, 5},
        {"a file cut after it was read gives what its hold kept", false, 12, 0, 0, cut_to_two_pages,
         page_scan_ended, true, page_fault_cut_short, 0, 12, 4},
    };
    for (const end_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = capture_bytes(c.pages, c.extra);
        outcome_t got;
        if (c.pipe) {
            got = run_pipe(bytes, 4096 + 512, false);
        } else {
            const std::string path = dir + "/capture.raw";
            const int fd = open_file(path, bytes);
            ASSERT_GE(fd, 0);
            if (c.cut_before > 0) {
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.cut_before)), 0);
            }
            got = run_stream(fd, true, 0, bytes.size(), false, c.after_scan);
            close(fd);
        }
        EXPECT_EQ(got.last, c.last);
        EXPECT_EQ(got.pairs_failed, c.pairs_failed);
        EXPECT_EQ(got.fault, c.fault);
        EXPECT_EQ(got.dropped, c.dropped);
        EXPECT_EQ(got.taken_pages, c.taken_pages);
        EXPECT_EQ(got.decided, c.taken_pages * coded::page_pairs);
        expect_capture_pairs(got, c.pages_out * coded::page_pairs);
    }
}

TEST_F(page_stream_test, a_lost_byte_is_found_at_its_page_from_a_file_and_a_pipe)
{
    // Every word from page 10 on is read across two, most pairs invalid;
    // the pages before it are as built, and so are their edges.
    constexpr size_t slip_page = 10;
    std::string bytes = capture_bytes(capture_pages);
    bytes.erase(slip_page * coded::page_bytes, 1);
    const std::vector<uint64_t> before(marker_starts.begin(), marker_starts.begin() + 3);
    const int fd = open_file(dir + "/capture.raw", bytes);
    ASSERT_GE(fd, 0);
    const std::vector<outcome_t> runs = {
        run_stream(fd, true, 0, bytes.size(), true),
        run_pipe(bytes, 1000, true),
    };
    close(fd);
    for (const outcome_t &got : runs) {
        SCOPED_TRACE(&got == &runs[0] ? "file" : "pipe");
        EXPECT_EQ(got.last, page_scan_ended);
        EXPECT_EQ(got.taken_pages, capture_pages - 1);
        EXPECT_EQ(got.dropped, coded::page_bytes - 1);
        EXPECT_TRUE(got.slip_found);
        EXPECT_EQ(got.slip_page, slip_page);
        ASSERT_GE(got.edges.size(), before.size());
        EXPECT_EQ(std::vector<uint64_t>(got.edges.begin(), got.edges.begin() + 3), before);
        constexpr uint64_t intact = slip_page * coded::page_pairs;
        ASSERT_GE(got.invalid.size(), intact);
        outcome_t head = got;
        head.words.resize(2 * intact);
        head.invalid.resize(intact);
        expect_capture_pairs(head, intact);
    }
}

TEST_F(page_stream_test, a_read_that_fails_says_its_errno)
{
    // A folder opens for reading, but a read of it fails.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const outcome_t got = run_stream(fd, true, 0, 4 * coded::page_bytes, false);
    close(fd);
    EXPECT_EQ(got.last, page_scan_failed);
    EXPECT_EQ(got.fault, page_fault_read);
    EXPECT_EQ(got.error, EISDIR);
    EXPECT_EQ(got.taken_pages, 0u);
    EXPECT_EQ(got.decided, 0u);
    EXPECT_TRUE(got.words.empty());
}

} // namespace
