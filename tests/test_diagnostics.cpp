// Checks what each verbosity level adds on standard error: the settings echo,
// the coded, decoded and output block dumps, the capped flagged-sample reports
// and the short-read notice, with the worker count pinned. The expected text is
// composed here from the fields every test word was built from, never by the
// converter's own code; a few literal lines anchor the composing helpers.

#include "coded_stream.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr size_t words_per_page = 2048;
constexpr size_t pairs_per_page = 1024;
constexpr size_t dump_positions = 32;
constexpr size_t ascii_dump_lines = 32;  // 512 bytes of 16-byte lines
constexpr int report_budget = 10;
constexpr int lowest_level = -1;
constexpr int highest_level = 5;

const char notice_line[] = "did not read enough bytes to process a full PAGE\n";
const char max_i_line[] = "*** MAX I sample diagnostic output\n";
const char max_q_line[] = "*** MAX Q sample diagnostic output\n";

// One coded word with the fields it was built from and the flags it must raise.
struct cell_t {
    uint16_t word;
    int sample;       // the value the 12 sample bits hold, -2048 to 2047
    unsigned iqsel;
    unsigned flag;
    unsigned pps;
    bool otm;
    bool xcc;
};

using page_t = std::vector<cell_t>;

// A test stream: complete pages, then the bytes of an incomplete last page.
struct stream_t {
    std::vector<page_t> pages;
    std::string tail;
};

// Builds a word from its fields; bad says the word does not fit its place in the pair.
cell_t make_cell(int sample, unsigned iqsel, unsigned flag, unsigned pps, bool bad)
{
    cell_t c{};
    c.word = coded::make_word(sample, iqsel, flag, pps);
    c.sample = sample;
    c.iqsel = iqsel;
    c.flag = flag;
    c.pps = pps;
    c.otm = pps == 1;  // markers are active high unless the polarity is changed
    c.xcc = bad;
    return c;
}

// Returns a valid I word, with a marker when asked.
cell_t good_i(int sample, unsigned marker = 0)
{
    return make_cell(sample, 0, 3, marker, false);
}

// Returns a valid Q word, with a marker when asked.
cell_t good_q(int sample, unsigned marker = 0)
{
    return make_cell(sample, 1, 3, marker, false);
}

// Returns an I word made invalid by a FLAG code other than 3.
cell_t bad_i_flag(int sample, unsigned flag, unsigned marker = 0)
{
    return make_cell(sample, 0, flag, marker, true);
}

// Returns an I word made invalid by a set select bit.
cell_t bad_i_sel(int sample, unsigned marker = 0)
{
    return make_cell(sample, 1, 3, marker, true);
}

// Returns a Q word made invalid by a FLAG code other than 3.
cell_t bad_q_flag(int sample, unsigned flag, unsigned marker = 0)
{
    return make_cell(sample, 1, flag, marker, true);
}

// Returns a Q word made invalid by a clear select bit.
cell_t bad_q_sel(int sample, unsigned marker = 0)
{
    return make_cell(sample, 0, 3, marker, true);
}

// Returns a page of valid, unmarked pairs whose values depend on the page index.
page_t plain_page(int index)
{
    page_t page(words_per_page);
    for (size_t p = 0; p < pairs_per_page; ++p) {
        const int n = static_cast<int>(p);
        page[2 * p] = good_i((index * 301 + n * 7) % 4096 - 2048);
        page[2 * p + 1] = good_q(2047 - (index * 113 + n * 11) % 4096);
    }
    return page;
}

// Returns 3 pages: page 0 has 25 flagged I samples in its first 25 pairs, every
// FLAG code and extreme values in its first 32 words; pages 1 and 2 add a few more.
stream_t burst_stream()
{
    stream_t s;
    page_t p0 = plain_page(0);
    p0[0] = bad_i_flag(0, 0);         // 0x0000
    p0[1] = good_q(-2048, 1);         // 0xf800
    p0[2] = bad_i_flag(2047, 1);      // 0x27ff
    p0[3] = good_q(0);                // 0x7000
    p0[4] = bad_i_flag(-1, 2);        // 0x4fff
    p0[5] = good_q(291);              // 0x7123
    p0[6] = bad_i_flag(291, 0, 1);    // 0x8123: invalid and a marker
    p0[7] = bad_q_sel(2047, 1);       // 0xe7ff: invalid and a marker
    for (size_t p = 4; p < 25; ++p) {
        const int n = static_cast<int>(p);
        if (p % 3 == 0)
            p0[2 * p] = good_i(-100 - n, 1);
        else if (p % 3 == 1)
            p0[2 * p] = bad_i_sel(n * 50);
        else
            p0[2 * p] = bad_i_flag(-n * 60, 2);
    }
    p0[2 * 20 + 1] = bad_q_flag(-7, 1);
    s.pages.push_back(p0);

    page_t p1 = plain_page(1);
    p1[2 * 5] = bad_i_flag(5, 0);
    p1[2 * 2 + 1] = bad_q_sel(-300);
    p1[2 * 40 + 1] = good_q(1000, 1);
    p1[2 * 1023 + 1] = good_q(-2048, 1);
    s.pages.push_back(p1);

    page_t p2 = plain_page(2);
    p2[1] = bad_q_flag(77, 2);
    p2[2 * 7 + 1] = good_q(-5, 1);
    p2[2 * 9] = good_i(9, 1);
    s.pages.push_back(p2);
    return s;
}

// Returns 8 pages, each with 4 flagged I and 4 flagged Q samples in pairs 10 to 13,
// so the budgets run out only when enough of them reach worker 0.
stream_t spread_stream()
{
    stream_t s;
    for (int i = 0; i < 8; ++i) {
        page_t page = plain_page(i + 3);
        page[2 * 10] = bad_i_flag(i * 10 + 1, 0);
        page[2 * 10 + 1] = good_q(i * 10 + 5, 1);
        page[2 * 11] = good_i(-(i * 10 + 2), 1);
        page[2 * 11 + 1] = bad_q_sel(-(i * 10 + 6));
        page[2 * 12] = bad_i_sel(i * 10 + 3, 1);
        page[2 * 12 + 1] = bad_q_flag(2047, 0, 1);
        page[2 * 13] = bad_i_flag(-2048, 1, 1);
        page[2 * 13 + 1] = bad_q_flag(-(i * 10 + 8), 2);
        s.pages.push_back(page);
    }
    return s;
}

// Returns 4 pages with a clean first page and flags only in pages 1 to 3, then a
// partial page.
stream_t others_stream()
{
    stream_t s;
    s.pages.push_back(plain_page(0));
    for (int i = 1; i < 4; ++i) {
        page_t page = plain_page(i);
        for (size_t p = 0; p < 6; ++p) {
            const int n = static_cast<int>(p);
            page[2 * p] = bad_i_flag(i * 100 + n, p % 3, p % 2);
            page[2 * p + 1] = good_q(-(i * 100 + n), 1);
        }
        s.pages.push_back(page);
    }
    s.tail = std::string(1000, '\xab');
    return s;
}

// Returns a stream with no bytes at all.
stream_t empty_stream()
{
    return stream_t{};
}

// Returns the raw bytes of a stream: little-endian words, then the tail.
std::string stream_bytes(const stream_t &s)
{
    std::string bytes;
    for (const page_t &page : s.pages)
        for (const cell_t &c : page)
            coded::put_word(bytes, c.word);
    return bytes + s.tail;
}

// Formats text like printf into a string.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Returns the label of page position k: "i" or "q" and the pair index in four digits.
std::string expected_label(size_t k)
{
    return format("%c%04d", k % 2 ? 'q' : 'i', static_cast<int>(k / 2));
}

// Returns the sample as the four hex digits of its 16-bit two's complement.
unsigned as_u16(int sample)
{
    return static_cast<uint16_t>(sample);
}

// Returns the coded dump of a page before decoding.
std::string coded_dump(const page_t &page)
{
    std::string text = "--- Coded input block ---\n";
    for (size_t k = 0; k < dump_positions; ++k) {
        const cell_t &c = page[k];
        text += format("%s=0x%04x, sample=%+5d, iqsel=%u, flag=%#x, pps=%u\n",
                       expected_label(k).c_str(), static_cast<unsigned>(c.word), c.sample,
                       c.iqsel, c.flag, c.pps);
    }
    return text;
}

// Returns the decoded dump of a page.
std::string decoded_dump(const page_t &page)
{
    std::string text = "--- Decoded input block ---\n";
    for (size_t k = 0; k < dump_positions; ++k) {
        const cell_t &c = page[k];
        text += format("%s, sample=%+5d, otm=%d, xcc=%d\n", expected_label(k).c_str(), c.sample,
                       c.otm ? 1 : 0, c.xcc ? 1 : 0);
    }
    return text;
}

// Returns the text line of pair p of a page.
std::string ascii_line(const page_t &page, size_t p)
{
    const cell_t &i = page[2 * p];
    const cell_t &q = page[2 * p + 1];
    return format("%+5d,%+5d,%c%c\r\n", i.sample, q.sample, i.xcc || q.xcc ? 'X' : ' ',
                  i.otm || q.otm ? 'T' : ' ');
}

// Returns the ASCII output dump of a batch whose first page is given.
std::string ascii_dump(const page_t &page)
{
    std::string text = "--- ASCII output block ---\n";
    for (size_t p = 0; p < ascii_dump_lines; ++p)
        text += ascii_line(page, p);
    return text + "\n";
}

// Returns the binary output dump of a batch whose first page is given.
std::string binary_dump(const page_t &page)
{
    std::string text = "--- Binary output block ---\n";
    for (size_t k = 0; k < dump_positions; ++k)
        text += format("%s=0x%04x, sample=%+5d\n", expected_label(k).c_str(),
                       as_u16(page[k].sample), page[k].sample);
    return text;
}

// Returns the report of one sample if it is flagged and its budget allows, spending the budget.
std::string sample_report(size_t block, size_t k, const cell_t &c, int &budget,
                          const char *max_line)
{
    if (!(c.otm || c.xcc) || budget <= 0)
        return "";
    std::string text = format("block=%zu,%s=0x%04x%s%s\n", block, expected_label(k).c_str(),
                              as_u16(c.sample), c.xcc ? ",INVALID" : "", c.otm ? ",OTM" : "");
    if (--budget == 0)
        text += max_line;
    return text;
}

// Returns the reports of one page, I before Q within each pair.
std::string page_reports(size_t block, const page_t &page, int &i_budget, int &q_budget)
{
    std::string text;
    for (size_t p = 0; p < pairs_per_page; ++p) {
        text += sample_report(block, 2 * p, page[2 * p], i_budget, max_i_line);
        text += sample_report(block, 2 * p + 1, page[2 * p + 1], q_budget, max_q_line);
    }
    return text;
}

enum class input_t { pipe, file, directory };
enum class sink_t { stdout_binary, file_binary, file_ascii };

// One row of the table: a stream, where it comes from and where it goes.
struct case_t {
    const char *name;
    stream_t (*make)();
    input_t input;
    sink_t sink;
    const char *out_file;           // file name inside the run's directory, for file sinks
    std::vector<std::string> extra; // options other than input, output and verbosity
    unsigned pps, iq, mask, value;  // what those options leave in the settings
};

const std::vector<case_t> cases = {
    {"burst_to_stdout", burst_stream, input_t::pipe, sink_t::stdout_binary, "", {}, 1, 0, 3, 3},
    {"burst_to_csv", burst_stream, input_t::pipe, sink_t::file_ascii, "out.csv", {}, 1, 0, 3, 3},
    {"spread_to_raw", spread_stream, input_t::file, sink_t::file_binary, "capture.raw", {},
     1, 0, 3, 3},
    {"others_to_txt", others_stream, input_t::file, sink_t::file_ascii, "OUT.TXT", {}, 1, 0, 3, 3},
    {"empty_changed_settings", empty_stream, input_t::pipe, sink_t::stdout_binary, "",
     {"--pps-polarity", "0", "--iq-polarity", "1", "--flag-mask", "1", "--flag-value", "2"},
     0, 1, 1, 2},
    {"directory_read_error", empty_stream, input_t::directory, sink_t::stdout_binary, "", {},
     1, 0, 3, 3},
};

// What one run produced, with the names its settings echo must show.
struct outcome_t {
    int status = -1;
    std::string err;
    std::string out;
    std::string input_name;
    std::string output_name;
};

// Runs the converter on a case at a level with a pinned worker count.
outcome_t run_case(const case_t &c, const stream_t &s, int level, int workers)
{
    const std::string dir = make_temp_dir();
    outcome_t o;
    run_request_t request;
    request.threads = workers;
    o.input_name = "stdin";
    if (c.input == input_t::pipe) {
        request.stdin_data = stream_bytes(s);
    } else if (c.input == input_t::file) {
        o.input_name = dir + "/in.raw";
        write_file(o.input_name, stream_bytes(s));
        request.args = {"-i", o.input_name};
    } else {
        o.input_name = dir + "/in.d";
        std::filesystem::create_directory(o.input_name);
        request.args = {"-i", o.input_name};
    }
    o.output_name = "stdout";
    if (c.sink != sink_t::stdout_binary) {
        o.output_name = dir + "/" + c.out_file;
        request.args.insert(request.args.end(), {"-o", o.output_name});
    }
    request.args.insert(request.args.end(), c.extra.begin(), c.extra.end());
    request.args.insert(request.args.end(), {"--verbose", std::to_string(level)});
    const run_result_t r = run_program(IQCONV_PATH, request);
    o.status = r.status;
    o.err = r.err;
    o.out = c.sink == sink_t::stdout_binary ? r.out : read_file(o.output_name);
    std::filesystem::remove_all(dir);
    return o;
}

// Returns the settings echo for a level.
std::string expected_echo(const case_t &c, int level, int workers, const outcome_t &o)
{
    std::string text;
    if (level >= 1) {
        text += format("input=%s\n", o.input_name.c_str());
        text += format("output=%s, fmt=%s\n", o.output_name.c_str(),
                       c.sink == sink_t::file_ascii ? "w" : "wb");
        text += format("CPU Threads=%d\n", workers);
    }
    if (level >= 2) {
        text += "sizeof(sample_t)=2\n";
        text += format("polarity otm,iq=%u,%u\n", c.pps, c.iq);
        text += format("flag_mask,value=%u,%u\n", c.mask, c.value);
    }
    return text;
}

// Returns the whole standard error a run must print.
std::string expected_err(const case_t &c, const stream_t &s, int level, int workers,
                         const outcome_t &o)
{
    std::string text = expected_echo(c, level, workers, o);
    const size_t w = static_cast<size_t>(workers);
    size_t records = 0, otm_total = 0, invalid_total = 0;
    int i_budget = report_budget, q_budget = report_budget;
    if (c.input == input_t::directory) {
        text += o.input_name + ": " + strerror(EISDIR) + "\n";
        if (level >= 2)
            text += notice_line;
    } else {
        // The end of the stream is noticed only by a read that asks for more than is left.
        bool at_end = false;
        while (!at_end) {
            const size_t left = s.pages.size() - records;
            const size_t n = left >= w ? w : left;
            at_end = left < w;
            if (n == 0) {
                if (level >= 2)
                    text += notice_line;
                break;
            }
            const page_t &first = s.pages[records];
            if (level >= 3)
                text += coded_dump(first);
            if (level >= 2)
                text += page_reports(records, first, i_budget, q_budget);
            if (level >= 4) {
                text += decoded_dump(first);
                text += c.sink == sink_t::file_ascii ? ascii_dump(first) : binary_dump(first);
            }
            for (size_t i = records; i < records + n; ++i)
                for (const cell_t &cell : s.pages[i]) {
                    otm_total += cell.otm;
                    invalid_total += cell.xcc;
                }
            records += n;
        }
    }
    text += format("%zu records in\n%zu records out\n", records, records);
    if (level >= 1) {
        if (otm_total != 0)
            text += format("%zu On-Time-Markers\n", otm_total);
        if (invalid_total != 0)
            text += format("%zu Invalid Samples\n", invalid_total);
        if (records != 0)
            text += format("%zu Total Samples\n", records * words_per_page);
    }
    return text;
}

// Returns the output bytes of a case: decoded samples, or text lines for the ASCII sink.
std::string expected_out(const case_t &c, const stream_t &s)
{
    std::string bytes;
    for (const page_t &page : s.pages) {
        if (c.sink == sink_t::file_ascii) {
            for (size_t p = 0; p < pairs_per_page; ++p)
                bytes += ascii_line(page, p);
            continue;
        }
        for (const cell_t &cell : page)
            coded::put_word(bytes, static_cast<uint16_t>(as_u16(cell.sample)));
    }
    return bytes;
}

// Returns the exit status a case must end with.
int expected_status(const case_t &c)
{
    return c.input == input_t::directory ? 1 : 0;
}

// Returns the part of a text from the first line that holds the needle, for short failure output.
std::string from_line_of(const std::string &text, const std::string &needle)
{
    const size_t at = text.find(needle);
    if (at == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

// Returns the name of a level for test names ("m1" for -1).
std::string level_name(int level)
{
    return level < 0 ? "m" + std::to_string(-level) : std::to_string(level);
}

// Parameters of one table run: case index, verbosity level, worker count.
using ladder_param_t = std::tuple<size_t, int, int>;

struct ladder_t : testing::TestWithParam<ladder_param_t> {};

TEST_P(ladder_t, stderr_is_exact)
{
    const auto [index, level, workers] = GetParam();
    const case_t &c = cases[index];
    const stream_t s = c.make();
    const outcome_t o = run_case(c, s, level, workers);
    const std::string want = expected_err(c, s, level, workers, o);
    EXPECT_EQ(o.status, expected_status(c));
    if (o.err != want) {
        // Show where the texts part instead of two long dumps.
        size_t at = 0;
        while (at < o.err.size() && at < want.size() && o.err[at] == want[at])
            ++at;
        const size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t from = line == std::string::npos ? 0 : line + 1;
        ADD_FAILURE() << "standard error differs from byte " << at << "\n--- expected from there:\n"
                      << want.substr(from, 600) << "\n--- actual from there:\n"
                      << o.err.substr(from, 600);
    }
}

INSTANTIATE_TEST_SUITE_P(
    streams_levels_workers, ladder_t,
    testing::Combine(testing::Range<size_t>(0, cases.size()),
                     testing::Range(lowest_level, highest_level + 1), testing::Values(1, 2, 4)),
    [](const testing::TestParamInfo<ladder_param_t> &info) {
        return std::string(cases[std::get<0>(info.param)].name) + "_v" +
               level_name(std::get<1>(info.param)) + "_w" +
               std::to_string(std::get<2>(info.param));
    });

// Parameters of one invariance run: case index and worker count.
using invariance_param_t = std::tuple<size_t, int>;

struct level_invariance_t : testing::TestWithParam<invariance_param_t> {};

TEST_P(level_invariance_t, output_and_status_do_not_depend_on_level)
{
    const auto [index, workers] = GetParam();
    const case_t &c = cases[index];
    const stream_t s = c.make();
    const std::string want = expected_out(c, s);
    const outcome_t quiet = run_case(c, s, 0, workers);
    EXPECT_EQ(quiet.status, expected_status(c));
    EXPECT_TRUE(quiet.out == want) << "output at level 0 is " << quiet.out.size()
                                   << " bytes, expected " << want.size();
    for (int level = lowest_level; level <= highest_level; ++level) {
        if (level == 0)
            continue;
        SCOPED_TRACE("level " + std::to_string(level));
        const outcome_t o = run_case(c, s, level, workers);
        EXPECT_EQ(o.status, quiet.status);
        EXPECT_TRUE(o.out == quiet.out) << "output is " << o.out.size() << " bytes, level 0 gave "
                                        << quiet.out.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    streams_workers, level_invariance_t,
    testing::Combine(testing::Range<size_t>(0, cases.size()), testing::Values(1, 2, 4)),
    [](const testing::TestParamInfo<invariance_param_t> &info) {
        return std::string(cases[std::get<0>(info.param)].name) + "_w" +
               std::to_string(std::get<1>(info.param));
    });

// Returns the index of a case by name.
size_t case_index(const std::string &name)
{
    for (size_t i = 0; i < cases.size(); ++i)
        if (name == cases[i].name)
            return i;
    return 0;
}

// Counts the occurrences of a needle in a text.
size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Literal text written out by hand, so a mistake shared by the composing helpers
// and the converter cannot pass unseen.
TEST(literal_lines, spread_stream_at_level_2_with_4_workers)
{
    const case_t &c = cases[case_index("spread_to_raw")];
    const outcome_t o = run_case(c, c.make(), 2, 4);
    const std::string want = "input=" + o.input_name + "\n" +
                             "output=" + o.output_name + ", fmt=wb\n"
                             "CPU Threads=4\n"
                             "sizeof(sample_t)=2\n"
                             "polarity otm,iq=1,0\n"
                             "flag_mask,value=3,3\n"
                             "block=0,i0010=0x0001,INVALID\n"
                             "block=0,q0010=0x0005,OTM\n"
                             "block=0,i0011=0xfffe,OTM\n"
                             "block=0,q0011=0xfffa,INVALID\n"
                             "block=0,i0012=0x0003,INVALID,OTM\n"
                             "block=0,q0012=0x07ff,INVALID,OTM\n"
                             "block=0,i0013=0xf800,INVALID,OTM\n"
                             "block=0,q0013=0xfff8,INVALID\n"
                             "block=4,i0010=0x0029,INVALID\n"
                             "block=4,q0010=0x002d,OTM\n"
                             "block=4,i0011=0xffd6,OTM\n"
                             "block=4,q0011=0xffd2,INVALID\n"
                             "block=4,i0012=0x002b,INVALID,OTM\n"
                             "block=4,q0012=0x07ff,INVALID,OTM\n"
                             "block=4,i0013=0xf800,INVALID,OTM\n"
                             "block=4,q0013=0xffd0,INVALID\n"
                             "did not read enough bytes to process a full PAGE\n"
                             "8 records in\n"
                             "8 records out\n"
                             "40 On-Time-Markers\n"
                             "48 Invalid Samples\n"
                             "16384 Total Samples\n";
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, want);
}

TEST(literal_lines, both_budgets_run_out_on_the_same_pair_with_1_worker)
{
    const case_t &c = cases[case_index("spread_to_raw")];
    const outcome_t o = run_case(c, c.make(), 2, 1);
    EXPECT_EQ(count_of(o.err, ",i0"), 10u);
    EXPECT_EQ(count_of(o.err, ",q0"), 10u);
    // Page 2 spends the last report of each budget in pair 11: I -22, Q -26.
    EXPECT_EQ(from_line_of(o.err, "block=2,i0011"),
              "block=2,i0011=0xffea,OTM\n"
              "*** MAX I sample diagnostic output\n"
              "block=2,q0011=0xffe6,INVALID\n"
              "*** MAX Q sample diagnostic output\n"
              "did not read enough bytes to process a full PAGE\n"
              "8 records in\n"
              "8 records out\n"
              "40 On-Time-Markers\n"
              "48 Invalid Samples\n"
              "16384 Total Samples\n");
}

TEST(literal_lines, burst_page_at_level_4_with_ascii_output)
{
    const case_t &c = cases[case_index("burst_to_csv")];
    const outcome_t o = run_case(c, c.make(), 4, 4);
    const std::string coded =
        "--- Coded input block ---\n"
        "i0000=0x0000, sample=   +0, iqsel=0, flag=0, pps=0\n"
        "q0000=0xf800, sample=-2048, iqsel=1, flag=0x3, pps=1\n"
        "i0001=0x27ff, sample=+2047, iqsel=0, flag=0x1, pps=0\n"
        "q0001=0x7000, sample=   +0, iqsel=1, flag=0x3, pps=0\n"
        "i0002=0x4fff, sample=   -1, iqsel=0, flag=0x2, pps=0\n"
        "q0002=0x7123, sample= +291, iqsel=1, flag=0x3, pps=0\n"
        "i0003=0x8123, sample= +291, iqsel=0, flag=0, pps=1\n"
        "q0003=0xe7ff, sample=+2047, iqsel=0, flag=0x3, pps=1\n";
    EXPECT_NE(o.err.find(coded), std::string::npos);
    const std::string reports = "block=0,i0000=0x0000,INVALID\n"
                                "block=0,q0000=0xf800,OTM\n"
                                "block=0,i0001=0x07ff,INVALID\n"
                                "block=0,i0002=0xffff,INVALID\n"
                                "block=0,i0003=0x0123,INVALID,OTM\n"
                                "block=0,q0003=0x07ff,INVALID,OTM\n";
    EXPECT_NE(o.err.find(reports), std::string::npos);
    EXPECT_EQ(count_of(o.err, max_i_line), 1u);
    EXPECT_EQ(count_of(o.err, max_q_line), 0u);
    const std::string decoded = "--- Decoded input block ---\n"
                                "i0000, sample=   +0, otm=0, xcc=1\n"
                                "q0000, sample=-2048, otm=1, xcc=0\n"
                                "i0001, sample=+2047, otm=0, xcc=1\n";
    EXPECT_NE(o.err.find(decoded), std::string::npos);
    const std::string text = "--- ASCII output block ---\n"
                             "   +0,-2048,XT\r\n"
                             "+2047,   +0,X \r\n"
                             "   -1, +291,X \r\n"
                             " +291,+2047,XT\r\n";
    EXPECT_NE(o.err.find(text), std::string::npos);
    EXPECT_EQ(o.err.find("--- Binary output block ---"), std::string::npos);
}

TEST(literal_lines, burst_page_at_level_4_with_binary_output)
{
    const case_t &c = cases[case_index("burst_to_stdout")];
    const outcome_t o = run_case(c, c.make(), 4, 4);
    const std::string dump = "--- Binary output block ---\n"
                             "i0000=0x0000, sample=   +0\n"
                             "q0000=0xf800, sample=-2048\n"
                             "i0001=0x07ff, sample=+2047\n"
                             "q0001=0x0000, sample=   +0\n"
                             "i0002=0xffff, sample=   -1\n";
    EXPECT_NE(o.err.find(dump), std::string::npos);
    EXPECT_EQ(o.err.find("--- ASCII output block ---"), std::string::npos);
}

} // namespace
