// End-to-end runs aimed at the streaming engine: a batch must come out while
// its producer waits with the pipe still open; worker counts at the edges of
// what the runtime accepts; and a capture of a few hundred pages, several
// blocks of the ring, whose output, standard error and status must be exactly the
// expected ones at every verbosity level, whatever the worker count and
// however the input arrives (a file, or a narrow pipe fed in odd pieces).
// The expected bytes are composed from the fields each word was built from,
// never by the converter's code.

#include "child_process.h"
#include "coded_stream.h"
#include "run_process.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using coded::page_bytes;
using coded::page_pairs;
using coded::page_words;
using coded::text_page_bytes;

constexpr auto watchdog = std::chrono::seconds(30);
constexpr size_t dump_positions = 32;
constexpr int report_budget = 10;

const char notice_line[] = "did not read enough bytes to process a full PAGE\n";

// One coded word with the fields it was built from and the flags it must raise.
struct cell_t {
    uint16_t word;
    int sample;
    unsigned iqsel, flag, pps;
    bool otm, xcc;
};

using page_t = std::vector<cell_t>;

// A capture: complete pages, then the bytes of a partial page that is dropped.
struct capture_t {
    std::vector<page_t> pages;
    std::string tail;
};

// Builds a word from its fields; a word is invalid when its select bit or FLAG
// code does not fit its place (k even: I, odd: Q), and a marker when PPS is set.
cell_t make_cell(size_t k, int sample, unsigned iqsel, unsigned flag, unsigned pps)
{
    cell_t c;
    c.word = coded::make_word(sample, iqsel, flag, pps);
    c.sample = sample;
    c.iqsel = iqsel;
    c.flag = flag;
    c.pps = pps;
    c.otm = pps == 1;
    c.xcc = iqsel != (k % 2) || flag != coded::valid_flag;
    return c;
}

// Returns a page of valid unmarked words whose values depend on the page and the place.
page_t plain_page(size_t index)
{
    page_t page(page_words);
    for (size_t k = 0; k < page_words; ++k)
        page[k] = make_cell(k, static_cast<int>((index * 131 + k * 17) % 4096) - 2048,
                            static_cast<unsigned>(k % 2), coded::valid_flag, 0);
    return page;
}

// Changes the select bit, FLAG code and PPS bit of word k of a page, keeping its sample.
void set_fields(page_t &page, size_t k, unsigned iqsel, unsigned flag, unsigned pps)
{
    page[k] = make_cell(k, page[k].sample, iqsel, flag, pps);
}

// Pages of the long capture with one flagged I and one flagged Q word: both
// sides of multiples of 64 and 128 pages, where blocks of the ring may end,
// the starts of the batches of 100, and pages that start batches only for
// some worker counts.
const size_t flagged_pages[] = {64, 65, 100, 127, 128, 191, 192, 200, 255, 256, 299, 300};

// Returns 301 pages and a partial one. Page 0 has three flagged I words and a
// flagged Q word, page 1 a Q marker; each flagged page has an I word flagged
// in pair page % 7 (three kinds by page % 3) and a Q word in pair
// 1023 - page % 5 (two kinds by page % 2). With one worker the I budget runs
// out on page 192 and the Q budget on page 200.
capture_t long_capture()
{
    capture_t c;
    for (size_t p = 0; p < 301; ++p)
        c.pages.push_back(plain_page(p));
    page_t &first = c.pages[0];
    set_fields(first, 0, 0, 0, 0);   // I, FLAG 0
    set_fields(first, 2, 0, 3, 1);   // I marker
    set_fields(first, 4, 0, 2, 1);   // I, FLAG 2 and a marker
    set_fields(first, 11, 0, 3, 0);  // Q with the I select bit
    set_fields(c.pages[1], 1, 1, 3, 1);
    for (const size_t p : flagged_pages) {
        page_t &page = c.pages[p];
        const size_t i_at = 2 * (p % 7), q_at = 2 * (1023 - p % 5) + 1;
        if (p % 3 == 0)
            set_fields(page, i_at, 0, 1, 0);
        else if (p % 3 == 1)
            set_fields(page, i_at, 0, 3, 1);
        else
            set_fields(page, i_at, 1, 3, 1);
        if (p % 2 == 0)
            set_fields(page, q_at, 1, 0, 0);
        else
            set_fields(page, q_at, 1, 3, 1);
    }
    c.tail = std::string(1000, '\x6b');
    return c;
}

// Returns the raw bytes of a capture.
std::string raw_of(const capture_t &c)
{
    std::string raw;
    for (const page_t &page : c.pages)
        for (const cell_t &cell : page)
            coded::put_word(raw, cell.word);
    return raw + c.tail;
}

// Formats text like printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Returns the text line of pair p of a page.
std::string line_of(const page_t &page, size_t p)
{
    const cell_t &i = page[2 * p], &q = page[2 * p + 1];
    return format("%+5d,%+5d,%c%c\r\n", i.sample, q.sample, i.xcc || q.xcc ? 'X' : ' ',
                  i.otm || q.otm ? 'T' : ' ');
}

// Returns the output of pages [first, last): int16 samples, or text lines.
std::string output_of(const capture_t &c, bool text, size_t first = 0, size_t last = SIZE_MAX)
{
    std::string out;
    for (size_t n = first; n < c.pages.size() && n < last; ++n) {
        const page_t &page = c.pages[n];
        if (text) {
            for (size_t p = 0; p < page_pairs; ++p)
                out += line_of(page, p);
        } else {
            for (const cell_t &cell : page)
                coded::put_word(out, static_cast<uint16_t>(cell.sample));
        }
    }
    return out;
}

// Returns the label of page position k.
std::string label(size_t k)
{
    return format("%c%04zu", k % 2 ? 'q' : 'i', k / 2);
}

// Returns the reports of the flagged words of a page, spending the two budgets.
std::string page_reports(size_t block, const page_t &page, int &i_budget, int &q_budget)
{
    std::string text;
    for (size_t k = 0; k < page_words; ++k) {
        const cell_t &c = page[k];
        int &budget = k % 2 ? q_budget : i_budget;
        if (!(c.otm || c.xcc) || budget <= 0)
            continue;
        text += format("block=%zu,%s=0x%04x%s%s\n", block, label(k).c_str(),
                       static_cast<unsigned>(static_cast<uint16_t>(c.sample)),
                       c.xcc ? ",INVALID" : "", c.otm ? ",OTM" : "");
        if (--budget == 0)
            text += k % 2 ? "*** MAX Q sample diagnostic output\n"
                          : "*** MAX I sample diagnostic output\n";
    }
    return text;
}

// Returns what the first page of a batch adds at a level: dumps and reports.
std::string batch_text(size_t block, const page_t &page, int level, bool text_output,
                       int &i_budget, int &q_budget)
{
    std::string text;
    if (level >= 3) {
        text += "--- Coded input block ---\n";
        for (size_t k = 0; k < dump_positions; ++k) {
            const cell_t &c = page[k];
            text += format("%s=0x%04x, sample=%+5d, iqsel=%u, flag=%#x, pps=%u\n",
                           label(k).c_str(), static_cast<unsigned>(c.word), c.sample, c.iqsel,
                           c.flag, c.pps);
        }
    }
    if (level >= 2)
        text += page_reports(block, page, i_budget, q_budget);
    if (level >= 4) {
        text += "--- Decoded input block ---\n";
        for (size_t k = 0; k < dump_positions; ++k)
            text += format("%s, sample=%+5d, otm=%d, xcc=%d\n", label(k).c_str(), page[k].sample,
                           page[k].otm ? 1 : 0, page[k].xcc ? 1 : 0);
        if (text_output) {
            text += "--- ASCII output block ---\n";
            for (size_t p = 0; p < dump_positions; ++p)
                text += line_of(page, p);
            text += "\n";
        } else {
            text += "--- Binary output block ---\n";
            for (size_t k = 0; k < dump_positions; ++k)
                text += format("%s=0x%04x, sample=%+5d\n", label(k).c_str(),
                               static_cast<unsigned>(static_cast<uint16_t>(page[k].sample)),
                               page[k].sample);
        }
    }
    return text;
}

// How the worker count is given, what the run reports, and the pages per batch.
struct workers_t {
    const char *env;   // OMP_NUM_THREADS as written
    int shown;         // "CPU Threads=" of the echo
    size_t batch;      // pages per batch
};

// Returns the settings echo and the batch reports of a run from standard
// input, for the batches that start before page end.
std::string expected_head(const capture_t &c, const workers_t &w, int level,
                          const std::string &output_name, bool text_output, size_t end = SIZE_MAX)
{
    std::string text;
    if (level >= 1) {
        text += "input=stdin\n";
        text += format("output=%s, fmt=%s\n", output_name.c_str(), text_output ? "w" : "wb");
        text += format("CPU Threads=%d\n", w.shown);
    }
    if (level >= 2)
        text += "sizeof(sample_t)=2\npolarity otm,iq=1,0\nflag_mask,value=3,3\n";
    int i_budget = report_budget, q_budget = report_budget;
    for (size_t first = 0; first < c.pages.size() && first < end; first += w.batch)
        text += batch_text(first, c.pages[first], level, text_output, i_budget, q_budget);
    return text;
}

// Returns the whole standard error of a successful run from standard input.
std::string expected_err(const capture_t &c, const workers_t &w, int level,
                         const std::string &output_name, bool text_output)
{
    std::string text = expected_head(c, w, level, output_name, text_output);
    // Only a read that asks for a whole batch and finds no complete page gives the notice.
    if (level >= 2 && c.pages.size() % w.batch == 0)
        text += notice_line;
    uint64_t markers = 0, invalid = 0;
    for (const page_t &page : c.pages)
        for (const cell_t &cell : page) {
            markers += cell.otm;
            invalid += cell.xcc;
        }
    const size_t pages = c.pages.size();
    text += format("%zu records in\n%zu records out\n", pages, pages);
    if (level >= 1) {
        if (markers != 0)
            text += format("%llu On-Time-Markers\n", static_cast<unsigned long long>(markers));
        if (invalid != 0)
            text += format("%llu Invalid Samples\n", static_cast<unsigned long long>(invalid));
        if (pages != 0)
            text += format("%zu Total Samples\n", pages * page_words);
    }
    return text;
}

// Returns "" when two texts match, else where they part with some of each from that line.
std::string parting(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = line == std::string::npos || at == 0 ? 0 : line + 1;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ", parting at byte " + std::to_string(at) + "\n--- got:\n" +
           got.substr(std::min(from, got.size()), 400) + "\n--- want:\n" +
           want.substr(std::min(from, want.size()), 400);
}

// Runs the converter with standard input from a file, or from a pipe of the
// smallest size fed in odd pieces, so that reads end inside pages.
finished_t run_converter(const std::vector<std::string> &args, const std::string &threads,
                        const std::string &raw, bool chunked, const std::string &dir)
{
    wiring_t wiring;
    wiring.threads_text = threads;
    int file_fd = -1;
    if (!chunked) {
        write_file(dir + "/in.raw", raw);
        file_fd = open((dir + "/in.raw").c_str(), O_RDONLY | O_CLOEXEC);
        wiring.stdin_fd = file_fd;
    }
    finished_t o;
    child_t child = start_child(IQCONV_PATH, args, wiring);
    close_fd(file_fd);
    if (child.pid <= 0)
        return o;
    std::thread feeder;
    if (chunked) {
        fcntl(child.in_fd, F_SETPIPE_SZ, 4096);
        feeder = std::thread([&child, &raw] {
            feed_in_pieces(child.in_fd, raw.data(), raw.size(),
                           {1, 4095, 4097, 9000, 2, 8191, 1, 16385, 777, 3},
                           std::chrono::microseconds(0));
        });
    }
    o = finish_child(child, std::chrono::seconds(120));
    if (feeder.joinable())
        feeder.join();
    return o;
}

// Every test gets a fresh directory and ignores SIGPIPE.
class engine_test : public scratch_folder_test {};

// ---------------------------------------------------------------------------
// A live pipe: a complete batch comes out while the producer waits.

struct live_case_t {
    const char *name;
    bool text;  // text lines into a FIFO named .csv, else binary on standard output
    int level;
};

// Names the case in failure messages.
void PrintTo(const live_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class live_pipe : public engine_test, public testing::WithParamInterface<live_case_t> {};

TEST_P(live_pipe, a_whole_batch_comes_out_before_more_input)
{
    const live_case_t &c = GetParam();
    // Seven pages with four workers: a full batch, then a partial one.
    capture_t capture;
    for (size_t p = 0; p < 7; ++p)
        capture.pages.push_back(plain_page(p));
    set_fields(capture.pages[0], 6, 0, 0, 1);
    set_fields(capture.pages[0], 9, 0, 3, 0);
    set_fields(capture.pages[4], 2, 1, 3, 0);
    const std::string raw = raw_of(capture);
    const size_t batch_bytes = 4 * page_bytes;
    const workers_t four{"4", 4, 4};

    std::vector<std::string> args = {"--verbose", std::to_string(c.level)};
    std::string output_name = "stdout";
    int fifo_fd = -1;
    if (c.text) {
        output_name = dir + "/live.csv";
        ASSERT_EQ(mkfifo(output_name.c_str(), 0600), 0);
        // Read and write, so that the open neither waits for the converter nor
        // sees an end of stream before the converter has opened its end.
        fifo_fd = open(output_name.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fifo_fd, 0);
        args.insert(args.end(), {"-o", output_name});
    }
    wiring_t wiring;
    wiring.threads = 4;
    child_t child = start_child(IQCONV_PATH, args, wiring);
    ASSERT_GT(child.pid, 0);
    bool timed_out = false;
    int status = -1;
    std::thread reaper([&] { status = wait_child(child.pid, std::chrono::seconds(60), &timed_out); });
    const int out_fd = c.text ? fifo_fd : child.out_fd;

    // The first batch, and the pipe stays open.
    ASSERT_TRUE(write_all(child.in_fd, raw.data(), batch_bytes));
    std::string out, err;
    const std::string first_out = output_of(capture, c.text, 0, 4);
    const bool first_came = read_at_least(out_fd, first_out.size(), out, watchdog);
    // Its report is complete too, since the batch is.
    const std::string first_err = expected_head(capture, four, c.level, output_name, c.text, 4);
    const bool reports_came = read_until(child.err_fd, first_err, err, watchdog);

    // Only now the rest, and the end of the stream.
    const bool rest_sent = write_all(child.in_fd, raw.data() + batch_bytes, raw.size() - batch_bytes);
    close_fd(child.in_fd);
    const std::string want_out = output_of(capture, c.text);
    if (c.text)
        read_at_least(out_fd, want_out.size(), out, watchdog);
    else
        out += read_all(child.out_fd);
    err += read_all(child.err_fd);
    reaper.join();
    close_fd(fifo_fd);

    EXPECT_TRUE(first_came) << "the first batch's output did not come while the pipe stayed open; got "
                            << out.size() << " of " << first_out.size() << " bytes";
    EXPECT_TRUE(out.compare(0, first_out.size(), first_out) == 0) << "first batch differs";
    EXPECT_TRUE(reports_came) << "the first batch's reports did not come:\n" << err;
    EXPECT_TRUE(rest_sent);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(parting(out, want_out), "");
    EXPECT_EQ(parting(err, expected_err(capture, four, c.level, output_name, c.text)), "");
    if (c.level >= 2) {
        EXPECT_NE(err.find("block=0,i0003=0x"), std::string::npos) << err;
        EXPECT_NE(err.find("block=4,i0001=0x"), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(batches, live_pipe,
                         testing::Values(live_case_t{"binary", false, 0},
                                         live_case_t{"text_fifo", true, 0},
                                         live_case_t{"binary_reports", false, 2},
                                         live_case_t{"text_fifo_dumps", true, 4}),
                         [](const testing::TestParamInfo<live_case_t> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A capture of many blocks: exact output, standard error and status at every
// level, for worker counts that divide the blocks and that do not, that make
// batches span blocks, that make the whole stream one batch, and the count the
// runtime reads as 0.

const workers_t worker_cases[] = {
    {"1", 1, 1},
    {"2", 2, 2},
    {"3", 3, 3},
    {"15", 15, 15},
    {"100", 100, 100},
    {"100000", 100000, 100000},
    {"4294967296", 1, 1},
};

// Parameters: worker case, chunked pipe input, text output.
using ladder_param_t = std::tuple<size_t, bool, bool>;

class many_blocks : public engine_test, public testing::WithParamInterface<ladder_param_t> {};

TEST_P(many_blocks, output_and_standard_error_are_exact_at_every_level)
{
    const auto [index, chunked, text] = GetParam();
    const workers_t &w = worker_cases[index];
    static const capture_t capture = long_capture();
    static const std::string raw = raw_of(capture);
    const std::string want_out = output_of(capture, text);
    for (int level = 0; level <= 4; ++level) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::vector<std::string> args = {"--verbose", std::to_string(level)};
        const std::string output_name = text ? dir + "/out.csv" : "stdout";
        if (text)
            args.insert(args.end(), {"-o", output_name});
        finished_t o = run_converter(args, w.env, raw, chunked, dir);
        ASSERT_FALSE(o.timed_out);
        if (text)
            o.out = read_file(output_name);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(parting(o.out, want_out), "");
        EXPECT_EQ(parting(o.err, expected_err(capture, w, level, output_name, text)), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    workers_inputs_outputs, many_blocks,
    testing::Combine(testing::Range<size_t>(0, std::size(worker_cases)), testing::Bool(),
                     testing::Bool()),
    [](const testing::TestParamInfo<ladder_param_t> &info) {
        return std::string("w") + worker_cases[std::get<0>(info.param)].env +
               (std::get<1>(info.param) ? "_chunked_pipe" : "_file") +
               (std::get<2>(info.param) ? "_text" : "_binary");
    });

// Literal lines for batches of 100 that span blocks of the ring, so that a
// mistake shared by the composer above and the converter cannot pass unseen.
// Sample values are (131 page + 17 position) mod 4096 - 2048.
TEST_F(engine_test, batches_of_100_report_their_first_pages)
{
    const finished_t o = run_converter({"--verbose", "2"}, "100", raw_of(long_capture()), false, dir);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.size(), 301 * page_bytes);
    EXPECT_EQ(o.err, "input=stdin\n"
                     "output=stdout, fmt=wb\n"
                     "CPU Threads=100\n"
                     "sizeof(sample_t)=2\n"
                     "polarity otm,iq=1,0\n"
                     "flag_mask,value=3,3\n"
                     "block=0,i0000=0xf800,INVALID\n"
                     "block=0,i0001=0xf822,OTM\n"
                     "block=0,i0002=0xf844,INVALID,OTM\n"
                     "block=0,q0005=0xf8bb,INVALID\n"
                     "block=100,i0002=0xfb70,OTM\n"
                     "block=100,q1023=0x031b,INVALID\n"
                     "block=200,i0004=0xfee0,INVALID,OTM\n"
                     "block=200,q1023=0x0647,INVALID\n"
                     "block=300,i0006=0x0250,INVALID\n"
                     "block=300,q1023=0xf973,INVALID\n"
                     "301 records in\n"
                     "301 records out\n"
                     "17 On-Time-Markers\n"
                     "18 Invalid Samples\n"
                     "616448 Total Samples\n");
}

} // namespace

namespace {

// Returns page k of a growing capture: valid words whose samples name the
// page and the pair, so that a page lost, doubled or torn shows.
std::string numbered_page(size_t k)
{
    std::vector<uint16_t> words(page_words);
    for (size_t p = 0; p < page_pairs; ++p) {
        words[2 * p] = coded::i_word(static_cast<int>(k % 4096) - 2048);
        words[2 * p + 1] = coded::q_word(static_cast<int>(p % 4096) - 2048);
    }
    return coded::to_bytes(words);
}

// Returns the binary output of page k: the two samples as little-endian int16.
std::string numbered_page_output(size_t k)
{
    std::string out;
    for (size_t p = 0; p < page_pairs; ++p)
        for (const int sample : {static_cast<int>(k % 4096) - 2048, static_cast<int>(p % 4096) - 2048}) {
            const uint16_t v = static_cast<uint16_t>(static_cast<int16_t>(sample));
            out.push_back(static_cast<char>(v & 0xFF));
            out.push_back(static_cast<char>(v >> 8));
        }
    return out;
}

} // namespace

// A regular file that grows while it is read, past the blocks it held when
// the run began and past the ring, by odd pieces: whatever the run read, it
// read each page once and in order, and only whole pages.
TEST(engine_growing_file, every_page_read_once_and_in_order)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/growing.raw";
    std::string all;
    const size_t total_pages = 3000;  // about 12 MiB, past the 4 MiB ring
    for (size_t k = 0; k < total_pages; ++k)
        all += numbered_page(k);
    for (int threads : {1, 2, 15}) {
        // It starts with a block and a half, then grows in pieces that split pages.
        const size_t start = 192 * page_bytes + 100;
        write_file(path, all.substr(0, start));
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        child_t child = start_child(IQCONV_PATH, {"-i", path}, with_threads(threads));
        ASSERT_GT(child.pid, 0);
        close_fd(child.in_fd);
        std::thread grower([&] {
            feed_in_pieces(fd, all.data() + start, all.size() - start, {70001},
                           std::chrono::microseconds(300));
        });
        const finished_t run = finish_child(child, watchdog);
        grower.join();
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.out.size() % page_bytes, 0u);
        const size_t pages = run.out.size() / page_bytes;
        EXPECT_GE(pages, 192u);
        EXPECT_EQ(run.err, std::to_string(pages) + " records in\n" + std::to_string(pages) +
                               " records out\n");
        for (size_t k = 0; k < pages; ++k)
            if (run.out.compare(k * page_bytes, page_bytes, numbered_page_output(k)) != 0) {
                ADD_FAILURE() << "page " << k << " of " << pages << " differs, threads " << threads;
                break;
            }
    }
}

// A regular file on standard input is read from where it stands, not from
// its start: `{ dd bs=4096 skip=7 count=0; iqconv; } < f` converts from page 7.
TEST(engine_standard_input, a_regular_file_is_read_from_its_offset)
{
    const std::string dir = make_temp_dir();
    std::string raw;
    for (size_t k = 0; k < 300; ++k)
        raw += numbered_page(k);
    write_file(dir + "/in.raw", raw);
    for (int threads : {1, 15}) {
        run_request_t request;
        request.args = {"-c", "{ dd bs=4096 skip=7 count=0 2>/dev/null; exec \"$0\" -o out.raw; } < in.raw",
                        IQCONV_PATH};
        request.cwd = dir;
        request.threads = threads;
        const run_result_t r = run_program("/bin/sh", request);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "293 records in\n293 records out\n");
        std::string want;
        for (size_t k = 7; k < 300; ++k)
            want += numbered_page_output(k);
        EXPECT_TRUE(read_file(dir + "/out.raw") == want) << "threads " << threads;
    }
}

// A file whose size says nothing (a file of /proc reports 0) is read to its
// end as a stream: here the converter's own environment, set by the test.
TEST(engine_pseudo_file, a_file_of_size_zero_is_read_to_its_end)
{
    std::string environ_text;
    for (size_t k = 0; k < 6; ++k)
        environ_text += "IQCONV_FILL_" + std::to_string(k) + "=" + std::string(3000, 'a' + k) +
                        std::string(1, '\0');
    run_request_t request;
    // env -i leaves exactly these variables, in this order.
    request.args = {"-i"};
    for (size_t k = 0; k < 6; ++k)
        request.args.push_back("IQCONV_FILL_" + std::to_string(k) + "=" + std::string(3000, 'a' + k));
    request.args.insert(request.args.end(), {IQCONV_PATH, "-i", "/proc/self/environ", "-o", "-"});
    const run_result_t r = run_program("/usr/bin/env", request);
    const size_t pages = environ_text.size() / page_bytes;
    ASSERT_EQ(pages, 4u);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, std::to_string(pages) + " records in\n" + std::to_string(pages) + " records out\n");
    ASSERT_EQ(r.out.size(), pages * page_bytes);
    // The words are text, so each decodes to its sign-extended low 12 bits.
    for (size_t k = 0; k < pages * page_words; ++k) {
        const uint16_t w = coded::word_at(environ_text, 2 * k);
        const int16_t want = static_cast<int16_t>(static_cast<int16_t>(w << 4) >> 4);
        if (coded::word_at(r.out, 2 * k) != static_cast<uint16_t>(want)) {
            ADD_FAILURE() << "word " << k;
            break;
        }
    }
}

// A capture of several blocks, every page distinct, through a pipe in bursts
// with pauses (so that blocks are handed on part full and pages split across
// reads) gives exactly its pages, in order, at any worker count.
TEST(engine_pipe_bursts, a_multi_block_capture_comes_out_whole)
{
    constexpr size_t pages = 700;  // five and a half blocks of the ring
    std::string raw, want;
    for (size_t k = 0; k < pages; ++k) {
        raw += numbered_page(k);
        want += numbered_page_output(k);
    }
    for (int threads : {1, 2, 15}) {
        child_t child = start_child(IQCONV_PATH, {"-o", "-"}, with_threads(threads));
        ASSERT_GT(child.pid, 0);
        std::thread feeder([&child, &raw] {
            feed_in_pieces(child.in_fd, raw.data(), raw.size(),
                           {300001, 4095, 70000, 131072, 1, 600000, 8193},
                           std::chrono::milliseconds(20));
        });
        const finished_t run = finish_child(child, watchdog);
        feeder.join();
        ASSERT_FALSE(run.timed_out);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "700 records in\n700 records out\n");
        ASSERT_EQ(run.out.size(), want.size()) << "threads " << threads;
        for (size_t k = 0; k < pages; ++k)
            if (run.out.compare(k * page_bytes, page_bytes, want, k * page_bytes, page_bytes) != 0) {
                ADD_FAILURE() << "page " << k << " differs, threads " << threads;
                break;
            }
    }
}
