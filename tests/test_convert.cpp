// Runs the built converter on hand-made streams and checks every byte it
// writes, its standard error and its exit status, with the worker count pinned
// through OMP_NUM_THREADS. Each test word is built from a sample value and the
// flags it should raise, so the expected binary samples and text lines are
// written out from those values, never by the converter's own functions.

#include "coded_stream.h"
#include "run_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using coded::page_bytes;
using coded::put_word;
using coded::text_page_bytes;
constexpr size_t pairs_per_page = coded::page_pairs;

const char no_space[] = "No space left on device";
const char same_file[] = "cannot open output file: input and output are the same file\n";

// What one I/Q pair should decode to.
struct pair_plan_t {
    int i, q;
    bool i_mark, q_mark, i_bad, q_bad;
};

// Returns the plan of the pair with the given index in the whole stream.
using pair_fn_t = pair_plan_t (*)(size_t n);

// Returns a pair whose values differ by pair and by page, with every kind of flag somewhere.
pair_plan_t varied_pair(size_t n)
{
    const size_t page = n / pairs_per_page;
    pair_plan_t s{};
    s.i = static_cast<int>((n * 37 + page * 101) % 4096) - 2048;
    s.q = 2047 - static_cast<int>((n * 53 + page * 7) % 4096);
    s.i_mark = n % 100 == 0;
    s.q_mark = n % 250 == 3;
    s.i_bad = n % 301 == 7;
    s.q_bad = n % 211 == 5;
    return s;
}

// Returns the same values with no marker and no fault.
pair_plan_t clean_pair(size_t n)
{
    pair_plan_t s = varied_pair(n);
    s.i_mark = s.q_mark = s.i_bad = s.q_bad = false;
    return s;
}

// How the words of a pair are laid down.
struct encoding_t {
    bool q_first = false;     // the Q word comes first in each pair
    bool active_low = false;  // a marker is bit 15 clear instead of set
};

// The select bit and FLAG code of a word.
struct word_kind_t {
    unsigned iqsel, flag;
};

// Returns the coded I word for a plan: select 0 and FLAG 3 when valid, the PPS bit for a marker.
uint16_t i_word(const pair_plan_t &s, size_t n, const encoding_t &e)
{
    // Faults: FLAG 0, FLAG 1 or the Q select bit.
    static const word_kind_t faults[3] = {{0, 0}, {0, 1}, {1, 3}};
    const word_kind_t kind = s.i_bad ? faults[n % 3] : word_kind_t{0, 3};
    const bool high = e.active_low ? !s.i_mark : s.i_mark;
    return coded::make_word(s.i, kind.iqsel, kind.flag, high);
}

// Returns the coded Q word for a plan: select 1 and FLAG 3 when valid, the PPS bit for a marker.
uint16_t q_word(const pair_plan_t &s, size_t n, const encoding_t &e)
{
    // Faults: FLAG 2, the I select bit or FLAG 0.
    static const word_kind_t faults[3] = {{1, 2}, {0, 3}, {1, 0}};
    const word_kind_t kind = s.q_bad ? faults[n % 3] : word_kind_t{1, 3};
    const bool high = e.active_low ? !s.q_mark : s.q_mark;
    return coded::make_word(s.q, kind.iqsel, kind.flag, high);
}

// A test stream with the outputs it must give.
struct stream_t {
    std::string raw;     // the coded input
    std::string binary;  // the expected binary output
    std::string text;    // the expected text output
    size_t pages = 0;
    uint64_t markers = 0;
    uint64_t invalid = 0;
};

// Builds pages complete pages (numbered from first_page) plus tail bytes of a partial page.
stream_t make_stream(size_t pages, size_t tail, pair_fn_t pair_of = varied_pair,
                     encoding_t encoding = {}, size_t first_page = 0)
{
    stream_t s;
    s.pages = pages;
    for (size_t n = first_page * pairs_per_page; n < (first_page + pages) * pairs_per_page; ++n) {
        const pair_plan_t p = pair_of(n);
        const uint16_t iw = i_word(p, n, encoding), qw = q_word(p, n, encoding);
        put_word(s.raw, encoding.q_first ? qw : iw);
        put_word(s.raw, encoding.q_first ? iw : qw);
        put_word(s.binary, static_cast<uint16_t>(static_cast<int16_t>(p.i)));
        put_word(s.binary, static_cast<uint16_t>(static_cast<int16_t>(p.q)));
        char line[17];
        snprintf(line, sizeof line, "%+5d,%+5d,%c%c\r\n", p.i, p.q,
                 p.i_bad || p.q_bad ? 'X' : ' ', p.i_mark || p.q_mark ? 'T' : ' ');
        s.text.append(line, 16);
        s.markers += p.i_mark + p.q_mark;
        s.invalid += p.i_bad + p.q_bad;
    }
    // Bytes that look like words but must never reach the output.
    for (size_t k = 0; k < tail; ++k)
        s.raw.push_back(static_cast<char>(0x60 + k % 31));
    return s;
}

// Returns the two lines every run ends its standard error with.
std::string records_lines(uint64_t in, uint64_t out)
{
    return std::to_string(in) + " records in\n" + std::to_string(out) + " records out\n";
}

// Returns the closing lines of a run at verbosity 1 or more.
std::string verbose_summary(const stream_t &s)
{
    std::string text = records_lines(s.pages, s.pages);
    if (s.markers != 0)
        text += std::to_string(s.markers) + " On-Time-Markers\n";
    if (s.invalid != 0)
        text += std::to_string(s.invalid) + " Invalid Samples\n";
    if (s.pages != 0)
        text += std::to_string(s.pages * 2048) + " Total Samples\n";
    return text;
}

// Tells whether text ends with tail.
bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Returns "" when the bytes match, else where they first differ with 16 bytes of each from there.
std::string difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    size_t k = 0;
    while (k < got.size() && k < want.size() && got[k] == want[k])
        ++k;
    const size_t from = k / 16 * 16;
    return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(k) + ": got \"" +
           got.substr(std::min(from, got.size()), 16) + "\" want \"" +
           want.substr(std::min(from, want.size()), 16) + "\"";
}

// Replaces every "{dir}" in the arguments with the test's directory.
std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &dir)
{
    std::vector<std::string> out;
    for (std::string a : args) {
        for (size_t at; (at = a.find("{dir}")) != std::string::npos;)
            a.replace(at, 5, dir);
        out.push_back(a);
    }
    return out;
}

// Tells whether a path exists at all (a dangling link counts).
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Every test gets a fresh directory, removed afterwards.
class converter_test : public testing::Test {
protected:
    std::string dir;

    // Makes the directory.
    void SetUp() override { dir = make_temp_dir(); }
    // Removes the directory and all it holds.
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the converter with W workers and the given arguments ({dir} expanded).
    run_result_t run(const std::vector<std::string> &args, int threads = 4,
                     const std::string &stdin_data = "", const std::string &stdin_path = "",
                     const std::string &stdout_path = "")
    {
        run_request_t request;
        request.args = expand(args, dir);
        request.threads = threads;
        request.stdin_data = stdin_data;
        request.stdin_path = stdin_path;
        request.stdout_path = stdout_path;
        return run_program(IQCONV_PATH, request);
    }

    // Returns the path of a name in the directory.
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

// ---------------------------------------------------------------------------
// Conversion of whole streams, by size, batch shape, format and source.

struct conversion_case_t {
    const char *name;
    size_t pages;
    size_t tail;
    int threads;
    bool text;       // output named .csv instead of .raw
    bool from_file;  // -i instead of standard input (a pipe)
    bool clean;      // no markers and no invalid samples
};

// Names the case in failure messages.
void PrintTo(const conversion_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<conversion_case_t> conversion_cases = {
    {"empty_binary", 0, 0, 4, false, false, false},
    {"empty_text_from_file", 0, 0, 4, true, true, false},
    {"partial_page_only", 0, 4095, 4, true, false, false},
    {"ten_thousand_bytes_w4", 2, 1808, 4, false, false, false},
    {"ten_thousand_bytes_w4_text_from_file", 2, 1808, 4, true, true, false},
    {"eight_pages_w4", 8, 0, 4, false, true, false},
    {"eight_pages_w4_text", 8, 0, 4, true, false, false},
    {"five_pages_w4_partial_batch", 5, 0, 4, false, false, false},
    {"three_pages_w4_short_batch_text", 3, 100, 4, true, false, false},
    {"seven_pages_w3_text", 7, 4095, 3, true, false, false},
    {"one_page_w1", 1, 1, 1, false, true, false},
    {"nine_pages_w1_pipe", 9, 0, 1, false, false, false},
    {"sixteen_pages_w7_text", 16, 0, 7, true, true, false},
    {"more_workers_than_pages", 2, 0, 8, true, false, false},
    {"clean_stream", 3, 0, 2, true, false, true},
};

class conversion_test : public converter_test,
                        public testing::WithParamInterface<conversion_case_t> {};

TEST_P(conversion_test, output_and_summary)
{
    const conversion_case_t &c = GetParam();
    const stream_t s = make_stream(c.pages, c.tail, c.clean ? clean_pair : varied_pair);
    const std::string out = path(c.text ? "out.csv" : "out.raw");
    std::vector<std::string> args = {"-o", out};
    std::string feed;
    if (c.from_file) {
        write_file(path("in.raw"), s.raw);
        args.insert(args.end(), {"-i", path("in.raw")});
    } else {
        feed = s.raw;
    }

    const run_result_t quiet = run(args, c.threads, feed);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, records_lines(c.pages, c.pages));
    EXPECT_EQ(quiet.out, "");
    const std::string written = read_file(out);
    ASSERT_EQ(written.size(), c.pages * (c.text ? text_page_bytes : page_bytes));
    EXPECT_EQ(difference(written, c.text ? s.text : s.binary), "");

    args.push_back("-v");
    const run_result_t told = run(args, c.threads, feed);
    EXPECT_EQ(told.status, 0);
    EXPECT_TRUE(ends_with(told.err, verbose_summary(s))) << told.err;
    EXPECT_EQ(difference(read_file(out), written), "");
}

INSTANTIATE_TEST_SUITE_P(streams, conversion_test, testing::ValuesIn(conversion_cases),
                         [](const testing::TestParamInfo<conversion_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Empty input prints no count line beyond the two records lines at any verbosity.
TEST_F(converter_test, empty_input_has_no_count_lines)
{
    for (const char *level : {"1", "2", "4"}) {
        const run_result_t r = run({"--verbose", level, "-o", "{dir}/out.csv"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ends_with(r.err, records_lines(0, 0))) << r.err;
        for (const char *word : {"On-Time-Markers", "Invalid Samples", "Total Samples"})
            EXPECT_EQ(r.err.find(word), std::string::npos) << level << ": " << r.err;
        EXPECT_EQ(read_file(path("out.csv")), "");
    }
}

// Each text line is 16 bytes ending in CR LF, with no terminator in between.
TEST_F(converter_test, text_lines_keep_their_line_feeds)
{
    const stream_t s = make_stream(6, 0);
    const run_result_t r = run({"-o", "{dir}/out.txt"}, 4, s.raw);
    ASSERT_EQ(r.status, 0);
    const std::string text = read_file(path("out.txt"));
    ASSERT_EQ(text.size(), 6 * text_page_bytes);
    for (size_t k = 0; k < text.size(); k += 16) {
        ASSERT_EQ(text[k + 14], '\r') << "line " << k / 16;
        ASSERT_EQ(text[k + 15], '\n') << "line " << k / 16;
    }
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

// The notice of a read that found no complete page, by where the stream ends.
struct short_read_case_t {
    const char *name;
    size_t pages, tail;
    int threads;
    bool notice;
};

// Names the case in failure messages.
void PrintTo(const short_read_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<short_read_case_t> short_read_cases = {
    {"eight_pages_w4_ends_on_batch", 8, 0, 4, true},
    {"empty", 0, 0, 4, true},
    {"partial_last_batch", 2, 1808, 4, false},
    {"full_batch_then_partial_page", 4, 10, 4, true},
    {"five_pages_w4", 5, 0, 4, false},
};

class short_read_test : public converter_test,
                        public testing::WithParamInterface<short_read_case_t> {};

TEST_P(short_read_test, notice_only_when_a_read_finds_no_page)
{
    const short_read_case_t &c = GetParam();
    const stream_t s = make_stream(c.pages, c.tail);
    const run_result_t r = run({"--verbose", "2", "-o", "{dir}/out.raw"}, c.threads, s.raw);
    EXPECT_EQ(r.status, 0);
    const std::string notice = "did not read enough bytes to process a full PAGE\n";
    EXPECT_EQ(r.err.find(notice) != std::string::npos, c.notice) << r.err;
    EXPECT_EQ(difference(read_file(path("out.raw")), s.binary), "");
}

INSTANTIATE_TEST_SUITE_P(ends, short_read_test, testing::ValuesIn(short_read_cases),
                         [](const testing::TestParamInfo<short_read_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Standard output always gets the binary samples, to a pipe or to a file.
TEST_F(converter_test, binary_on_standard_output)
{
    const stream_t s = make_stream(5, 77);
    write_file(path("in.csv"), s.raw);
    const std::vector<std::vector<std::string>> command_lines = {
        {}, {"-o", "-"}, {"-i", "-", "-o", "-"}, {"-i", "{dir}/in.csv"}};
    for (const std::vector<std::string> &args : command_lines) {
        const run_result_t piped = run(args, 4, s.raw);
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.err, records_lines(5, 5));
        EXPECT_EQ(difference(piped.out, s.binary), "") << "to a pipe, " << args.size() << " arguments";

        const run_result_t filed = run(args, 3, s.raw, "", path("stdout.bin"));
        EXPECT_EQ(filed.status, 0);
        EXPECT_EQ(difference(read_file(path("stdout.bin")), s.binary), "") << "to a file";
    }
}

// The output name's extension picks the format; names are relative to the working directory.
TEST_F(converter_test, extension_picks_format)
{
    struct name_case_t {
        const char *name;
        bool text;
    };
    const std::vector<name_case_t> names = {
        {"OUT.CSV", true}, {"notes.Txt", true}, {"x.txt", true},     {"a.csv.bak", false},
        {".csv", false},   {"out", false},      {"runs.d/out", false}, {"b.dat", false},
    };
    std::filesystem::create_directory(path("runs.d"));
    const stream_t s = make_stream(2, 0);
    for (const name_case_t &n : names) {
        run_request_t request;
        request.args = {"-o", n.name};
        request.threads = 2;
        request.stdin_data = s.raw;
        request.cwd = dir;
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 0) << n.name;
        EXPECT_EQ(difference(read_file(path(n.name)), n.text ? s.text : s.binary), "") << n.name;
    }
}

// ---------------------------------------------------------------------------
// Usage text.

// Returns the usage text for a program name: the checked-in text that
// `iqconv --help` prints when run as "iqconv", with the name put in each of
// the three places it is printed.
std::string usage_for(const std::string &program)
{
    const std::string golden =
        read_file((std::filesystem::path(__FILE__).parent_path() / "data/usage.txt").string());
    std::string text;
    int names = 0;
    for (const std::string &line : lines_of(golden)) {
        if (line.rfind("iqconv ", 0) == 0) {
            text += program + line.substr(6);
            ++names;
        } else {
            text += line;
        }
        text += '\n';
    }
    // A golden file that lost a name would make the renamed runs pass vacuously.
    EXPECT_EQ(names, 3);
    return text;
}

class usage_test : public converter_test,
                   public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(usage_test, prints_usage_on_stdout_and_exits_1)
{
    // A name with a conversion in it must come out as it is.
    for (const char *program : {"iqconv", "/opt/iq 100%s/conv"}) {
        run_request_t request;
        request.args = expand(GetParam(), dir);
        request.argv0 = program;
        request.threads = 2;
        request.stdin_data = make_stream(1, 0).raw;
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_EQ(r.out, usage_for(program));
        EXPECT_EQ(lines_of(r.out).size(), 26u);
        EXPECT_EQ(r.err, "");
    }
    // Nothing was opened, so nothing was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(
    help_arguments, usage_test,
    testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{"--help"},
                    std::vector<std::string>{"-help"}, std::vector<std::string>{"-hz"},
                    std::vector<std::string>{"--help=all"},
                    std::vector<std::string>{"-i", "{dir}/missing.raw", "-h"},
                    std::vector<std::string>{"-o", "{dir}/x.csv", "-v", "--help"},
                    std::vector<std::string>{"--verbose", "3", "-o", "{dir}/y.raw", "-hz"}));

// "--" ends the options, so a later "-h" is no request for help.
TEST_F(converter_test, double_dash_hides_help)
{
    const stream_t s = make_stream(1, 0);
    const run_result_t r = run({"--", "-h"}, 2, s.raw);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(difference(r.out, s.binary), "");
    EXPECT_EQ(r.err, records_lines(1, 1));
}

// ---------------------------------------------------------------------------
// Streams that cannot be opened.

struct open_failure_case_t {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

// Names the case in failure messages.
void PrintTo(const open_failure_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<open_failure_case_t> open_failure_cases = {
    {"missing_input", {"-i", "{dir}/missing.raw"},
     "cannot open input file: No such file or directory\n"},
    // The input is opened first: the output must not be touched or created.
    {"missing_input_keeps_output", {"-i", "{dir}/missing.raw", "-o", "{dir}/keep.raw"},
     "cannot open input file: No such file or directory\n"},
    {"missing_input_creates_no_output", {"-i", "{dir}/missing.raw", "-o", "{dir}/new.csv"},
     "cannot open input file: No such file or directory\n"},
    {"both_fail_input_reported", {"-i", "{dir}/missing.raw", "-o", "{dir}/nodir/out.raw"},
     "cannot open input file: No such file or directory\n"},
    {"input_is_a_dash_h_file", {"-i", "-h", "-o", "{dir}/new.raw"},
     "cannot open input file: No such file or directory\n"},
    {"output_in_missing_directory", {"-o", "{dir}/nodir/out.raw"},
     "cannot open output file: No such file or directory\n"},
    {"output_in_missing_directory_after_input", {"-i", "{dir}/keep.raw", "-o", "{dir}/nodir/out.csv"},
     "cannot open output file: No such file or directory\n"},
    {"output_is_a_directory", {"-o", "{dir}/sub"}, "cannot open output file: Is a directory\n"},
    {"text_output_is_a_directory", {"-o", "{dir}/sub.csv"},
     "cannot open output file: Is a directory\n"},
};

class open_failure_test : public converter_test,
                          public testing::WithParamInterface<open_failure_case_t> {};

TEST_P(open_failure_test, reports_and_exits_1)
{
    const open_failure_case_t &c = GetParam();
    const std::string keep = "precious bytes that must survive";
    write_file(path("keep.raw"), keep);
    std::filesystem::create_directory(path("sub"));
    std::filesystem::create_directory(path("sub.csv"));
    run_request_t request;
    request.args = expand(c.args, dir);
    request.threads = 2;
    request.cwd = dir;  // so "-h" as an input path names nothing
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(path("keep.raw")), keep);
    EXPECT_FALSE(exists(path("new.csv")));
    EXPECT_FALSE(exists(path("new.raw")));
    EXPECT_FALSE(exists(path("nodir")));
}

INSTANTIATE_TEST_SUITE_P(opens, open_failure_test, testing::ValuesIn(open_failure_cases),
                         [](const testing::TestParamInfo<open_failure_case_t> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Write failures: reported under the output's name, reading stops, summary kept.

// Reading may run ahead of a failing write by at most the converter's ring of
// 8 blocks of 128 pages; inputs of 3,000 pages are far longer than that.
constexpr uint64_t ring_pages = 1024;
constexpr size_t long_input = 3000;

struct write_failure_case_t {
    const char *name;
    std::vector<std::string> args;
    bool stdout_full;  // standard output is /dev/full
    size_t pages;
    int threads;
    const char *prefix;  // the output's name in the message
};

// Names the case in failure messages.
void PrintTo(const write_failure_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<write_failure_case_t> write_failure_cases = {
    {"binary_file_w1", {"-o", "/dev/full"}, false, long_input, 1, "/dev/full"},
    {"binary_file_w15", {"-o", "/dev/full"}, false, long_input, 15, "/dev/full"},
    {"text_file_w1", {"-o", "{dir}/full.csv"}, false, long_input, 1, "{dir}/full.csv"},
    {"text_file_w15", {"-o", "{dir}/full.csv"}, false, long_input, 15, "{dir}/full.csv"},
    {"standard_output_w1", {}, true, long_input, 1, "stdout"},
    {"standard_output_w15", {}, true, long_input, 15, "stdout"},
    {"standard_output_by_dash_w15", {"-o", "-"}, true, long_input, 15, "stdout"},
    {"text_txt_w4", {"-o", "{dir}/full.txt"}, false, long_input, 4, "{dir}/full.txt"},
    {"one_page_binary_file", {"-o", "/dev/full"}, false, 1, 4, "/dev/full"},
    {"one_page_standard_output", {}, true, 1, 4, "stdout"},
    {"one_worker_short_text", {"-o", "{dir}/full.txt"}, false, 3, 1, "{dir}/full.txt"},
    {"partial_batch_text", {"-o", "{dir}/full.csv"}, false, 2, 4, "{dir}/full.csv"},
};

class write_failure_test : public converter_test,
                           public testing::WithParamInterface<write_failure_case_t> {};

TEST_P(write_failure_test, reports_once_and_exits_1)
{
    const write_failure_case_t &c = GetParam();
    ASSERT_EQ(symlink("/dev/full", path("full.csv").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", path("full.txt").c_str()), 0);
    write_file(path("in.raw"), make_stream(c.pages, 0).raw);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", "{dir}/in.raw"});

    const run_result_t r = run(args, c.threads, "", "", c.stdout_full ? "/dev/full" : "");
    EXPECT_EQ(r.status, 1);  // a hang would show as a kill
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], expand({c.prefix}, dir)[0] + ": " + no_space);
    // The device took nothing, and the run read at least the page it tried to
    // write but no further ahead than the ring.
    const uint64_t in = strtoull(lines[1].c_str(), nullptr, 10);
    const uint64_t out = strtoull(lines[2].c_str(), nullptr, 10);
    EXPECT_EQ(lines[1], std::to_string(in) + " records in");
    EXPECT_EQ(lines[2], std::to_string(out) + " records out");
    EXPECT_EQ(out, 0u);
    EXPECT_GE(in, std::max<uint64_t>(out, 1));
    EXPECT_LE(in, std::min<uint64_t>(c.pages, out + ring_pages));
}

INSTANTIATE_TEST_SUITE_P(full_device, write_failure_test, testing::ValuesIn(write_failure_cases),
                         [](const testing::TestParamInfo<write_failure_case_t> &info) {
                             return std::string(info.param.name);
                         });

// With nothing to write, a full device is no failure.
TEST_F(converter_test, empty_input_to_full_device_succeeds)
{
    const run_result_t r = run({"-o", "/dev/full"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, records_lines(0, 0));
}

// A reader that goes away ends the run by the default SIGPIPE, with no message of its own.
TEST_F(converter_test, closed_pipe_ends_by_sigpipe)
{
    // Far more than a pipe holds, even one enlarged to the usual limit of
    // 1 MiB, so the converter is still writing when the reader leaves.
    write_file(path("in.raw"), make_stream(2048, 0).raw);
    run_request_t request;
    request.args = {"-c", "\"$1\" -i \"$2\" | head -c 10 > /dev/null; echo \"${PIPESTATUS[0]}\"",
                 "sh", IQCONV_PATH, path("in.raw")};
    request.threads = 4;
    const run_result_t r = run_program("/bin/bash", request);
    EXPECT_EQ(r.out, std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Read errors: reported under the input's name, the run ends normally with status 1.

struct read_error_case_t {
    const char *name;
    std::vector<std::string> args;
    bool stdin_is_directory;
    const char *prefix;
    const char *output;  // file the run creates, empty afterwards
};

// Names the case in failure messages.
void PrintTo(const read_error_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<read_error_case_t> read_error_cases = {
    {"directory_by_name", {"-i", "{dir}/sub", "-o", "{dir}/out.raw"}, false, "{dir}/sub", "out.raw"},
    {"directory_by_name_text", {"-i", "{dir}/sub", "-o", "{dir}/out.csv"}, false, "{dir}/sub",
     "out.csv"},
    {"directory_on_stdin", {"-o", "{dir}/out.raw"}, true, "stdin", "out.raw"},
    {"directory_on_stdin_by_dash", {"-i", "-", "-o", "{dir}/out.csv"}, true, "stdin", "out.csv"},
};

class read_error_test : public converter_test,
                        public testing::WithParamInterface<read_error_case_t> {};

TEST_P(read_error_test, reports_and_exits_1)
{
    const read_error_case_t &c = GetParam();
    std::filesystem::create_directory(path("sub"));
    const run_result_t r = run(c.args, 4, "", c.stdin_is_directory ? path("sub") : "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expand({c.prefix}, dir)[0] + ": Is a directory\n" + records_lines(0, 0));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(exists(path(c.output)));
    EXPECT_EQ(read_file(path(c.output)), "");
}

INSTANTIATE_TEST_SUITE_P(directories, read_error_test, testing::ValuesIn(read_error_cases),
                         [](const testing::TestParamInfo<read_error_case_t> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The input is never overwritten.

struct same_file_case_t {
    const char *name;
    std::vector<std::string> args;
    const char *stdin_file;  // a file of the directory behind standard input, or empty
};

// Names the case in failure messages.
void PrintTo(const same_file_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<same_file_case_t> same_file_cases = {
    {"both_by_name", {"-i", "{dir}/f.raw", "-o", "{dir}/f.raw"}, ""},
    {"both_by_name_text", {"-i", "{dir}/f.csv", "-o", "{dir}/f.csv"}, ""},
    {"output_is_redirected_input", {"-o", "{dir}/f.raw"}, "f.raw"},
    {"output_is_redirected_input_text", {"-o", "{dir}/f.csv"}, "f.csv"},
    {"output_is_input_by_dash", {"-i", "-", "-o", "{dir}/f.raw"}, "f.raw"},
    {"other_spelling", {"-i", "{dir}/f.raw", "-o", "{dir}/./sub/../f.raw"}, ""},
    {"hard_link", {"-i", "{dir}/f.raw", "-o", "{dir}/hard.raw"}, ""},
    {"symbolic_link_as_input", {"-i", "{dir}/link.raw", "-o", "{dir}/f.raw"}, ""},
    {"symbolic_link_as_output", {"-o", "{dir}/link.raw"}, "f.raw"},
};

// Holds f.raw and f.csv (the same stream), g.raw, a hard link and a symbolic link to f.raw.
class same_file_fixture : public converter_test {
protected:
    stream_t f_stream = make_stream(3, 5);
    stream_t g_stream = make_stream(2, 0, varied_pair, {}, 7);

    // Lays down the files.
    void SetUp() override
    {
        converter_test::SetUp();
        write_file(path("f.raw"), f_stream.raw);
        write_file(path("f.csv"), f_stream.raw);
        write_file(path("g.raw"), g_stream.raw);
        std::filesystem::create_directory(path("sub"));
        std::filesystem::create_hard_link(path("f.raw"), path("hard.raw"));
        std::filesystem::create_symlink(path("f.raw"), path("link.raw"));
    }
};

class same_file_test : public same_file_fixture,
                       public testing::WithParamInterface<same_file_case_t> {};

TEST_P(same_file_test, refuses_and_leaves_file_alone)
{
    const same_file_case_t &c = GetParam();
    const std::string stdin_path = *c.stdin_file ? path(c.stdin_file) : "";
    const run_result_t r = run(c.args, 4, "", stdin_path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, same_file);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(difference(read_file(path("f.raw")), f_stream.raw), "");
    EXPECT_EQ(difference(read_file(path("f.csv")), f_stream.raw), "");
    EXPECT_EQ(difference(read_file(path("g.raw")), g_stream.raw), "");
}

INSTANTIATE_TEST_SUITE_P(paths, same_file_test, testing::ValuesIn(same_file_cases),
                         [](const testing::TestParamInfo<same_file_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Redirected standard input does not count when another file is the input.
TEST_F(same_file_fixture, stdin_file_is_not_the_input_when_i_is_given)
{
    const run_result_t r = run({"-i", "{dir}/g.raw", "-o", "{dir}/f.raw"}, 4, "", path("f.raw"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, records_lines(2, 2));
    EXPECT_EQ(difference(read_file(path("f.raw")), g_stream.binary), "");
}

// A different existing file is simply replaced.
TEST_F(same_file_fixture, other_existing_file_is_replaced)
{
    const run_result_t r = run({"-i", "{dir}/f.raw", "-o", "{dir}/g.raw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(difference(read_file(path("g.raw")), f_stream.binary), "");
}

// Only regular files are compared: a device may be both ends.
TEST_F(same_file_fixture, device_as_both_ends_is_allowed)
{
    const run_result_t r = run({"-i", "/dev/null", "-o", "/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, records_lines(0, 0));
}

// ---------------------------------------------------------------------------
// Reading options: FLAG values, polarities and other command lines of the binary.

// One page in which the I and Q FLAG codes run through all sixteen combinations.
struct flag_case_t {
    const char *name;
    std::vector<std::string> args;
    unsigned mask, value;  // what the arguments must be read as
};

// Names the case in failure messages.
void PrintTo(const flag_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<flag_case_t> flag_cases = {
    {"defaults", {}, 3, 3},
    {"value_hex_three", {"--flag-value", "0x3"}, 3, 3},
    {"low_bit_in_hex", {"--flag-value", "0x1", "--flag-mask", "0x1"}, 1, 1},
    {"upper_x", {"--flag-mask", "0X2", "--flag-value", "2"}, 2, 2},
    {"bare_prefix_is_zero", {"--flag-mask", "0x", "--flag-value", "0"}, 0, 0},
    {"leading_zero_is_decimal", {"--flag-mask", "010", "--flag-value", "2"}, 10, 2},
    {"hex_value_above_three", {"--flag-value", "0x4"}, 3, 4},
    {"hex_keeps_low_16_bits", {"--flag-value", "0x10001", "--flag-mask", "0x1"}, 1, 1},
    {"spaced_hex", {"--flag-value", " 0x2", "--flag-mask", "2"}, 2, 2},
};

class flag_option_test : public converter_test,
                         public testing::WithParamInterface<flag_case_t> {};

TEST_P(flag_option_test, flags_follow_mask_and_value)
{
    const flag_case_t &c = GetParam();
    std::string raw, text;
    uint64_t invalid = 0;
    for (unsigned p = 0; p < pairs_per_page; ++p) {
        const unsigned i_flag = p % 4, q_flag = (p / 4) % 4;
        const int iv = static_cast<int>(p) - 512, qv = 511 - static_cast<int>(p);
        put_word(raw, coded::make_word(iv, 0, i_flag, 0));
        put_word(raw, coded::make_word(qv, 1, q_flag, 0));
        const bool i_bad = (i_flag & c.mask & 3) != c.value;
        const bool q_bad = (q_flag & c.mask & 3) != c.value;
        invalid += i_bad + q_bad;
        char line[17];
        snprintf(line, sizeof line, "%+5d,%+5d,%c \r\n", iv, qv, i_bad || q_bad ? 'X' : ' ');
        text.append(line, 16);
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-v", "-o", "{dir}/out.csv"});
    const run_result_t r = run(args, 2, raw);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(difference(read_file(path("out.csv")), text), "");
    std::string tail = records_lines(1, 1);
    if (invalid != 0)
        tail += std::to_string(invalid) + " Invalid Samples\n";
    tail += "2048 Total Samples\n";
    EXPECT_TRUE(ends_with(r.err, tail)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(flag_options, flag_option_test, testing::ValuesIn(flag_cases),
                         [](const testing::TestParamInfo<flag_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Q-first pairs come out I first; active-low markers are bit 15 clear.
TEST_F(converter_test, polarity_options)
{
    struct polarity_case_t {
        std::vector<std::string> args;
        encoding_t encoding;
    };
    const std::vector<polarity_case_t> cases = {
        {{"--iq-polarity", "1"}, {true, false}},
        {{"--pps-polarity", "0"}, {false, true}},
        {{"--iq-polarity", "9", "--pps-polarity", "0"}, {true, true}},
        {{"--pps-polarity", "7"}, {false, false}},
    };
    for (const polarity_case_t &c : cases) {
        const stream_t s = make_stream(5, 0, varied_pair, c.encoding);
        for (const bool text : {false, true}) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-v", "-o", text ? "{dir}/out.csv" : "{dir}/out.raw"});
            const run_result_t r = run(args, 4, s.raw);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(difference(read_file(path(text ? "out.csv" : "out.raw")), text ? s.text : s.binary), "")
                << c.args[0] << " " << c.args[1] << (text ? " text" : " binary");
            EXPECT_TRUE(ends_with(r.err, verbose_summary(s))) << r.err;
        }
    }
}

// Command lines whose walk is easy to get wrong, run through the binary.
struct command_line_case_t {
    const char *name;
    std::vector<std::string> args;
    bool from_file;       // converted stream is {dir}/in.raw, else standard input
    const char *output;   // file under {dir}, or empty for standard output
    bool text;
    const char *absent;   // a file under {dir} the run must not create, or empty
};

// Names the case in failure messages.
void PrintTo(const command_line_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const std::vector<command_line_case_t> command_line_cases = {
    {"o_prefix", {"-ofile", "{dir}/x.csv"}, false, "x.csv", true, ""},
    {"input_file_equals", {"--input-file=in.raw", "{dir}/in.raw", "-o", "{dir}/o.raw"}, true,
     "o.raw", false, ""},
    {"output_file_equals", {"--output-file=x.raw", "{dir}/o.txt"}, false, "o.txt", true, "x.raw"},
    {"i_last", {"-o", "{dir}/o.raw", "-i"}, false, "o.raw", false, ""},
    {"verbose_last", {"-o", "{dir}/o.csv", "--verbose"}, false, "o.csv", true, ""},
    {"v_then_verbose_zero", {"-v", "--verbose", "0", "-o", "{dir}/o.csv"}, false, "o.csv", true, ""},
    {"verbose_takes_v", {"--verbose", "-v", "-o", "{dir}/o.csv"}, false, "o.csv", true, ""},
    {"double_dash_stops", {"-o", "{dir}/o.csv", "--", "-o", "{dir}/p.csv"}, false, "o.csv", true,
     "p.csv"},
    {"later_output_wins", {"-o", "{dir}/a.csv", "-o", "{dir}/b.raw"}, false, "b.raw", false,
     "a.csv"},
    {"later_input_wins", {"-i", "{dir}/none.raw", "--input-file", "{dir}/in.raw"}, true, "", false,
     ""},
    {"unknown_arguments_ignored", {"-x", "{dir}/in.raw", "{dir}/in.raw", "-o", "{dir}/o.raw"},
     false, "o.raw", false, ""},
    {"i_is_exact", {"-i{dir}/in.raw", "-o", "{dir}/o.csv"}, false, "o.csv", true, ""},
    {"dashes", {"-i", "-", "-o", "-"}, false, "", false, ""},
};

class command_line_test : public converter_test,
                          public testing::WithParamInterface<command_line_case_t> {};

TEST_P(command_line_test, converts_the_right_stream_to_the_right_place)
{
    const command_line_case_t &c = GetParam();
    const stream_t piped = make_stream(3, 0);
    const stream_t filed = make_stream(2, 9, varied_pair, {}, 11);
    write_file(path("in.raw"), filed.raw);
    const stream_t &s = c.from_file ? filed : piped;

    const run_result_t r = run(c.args, 2, piped.raw);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, records_lines(s.pages, s.pages));
    const std::string written = *c.output ? read_file(path(c.output)) : r.out;
    EXPECT_EQ(difference(written, c.text ? s.text : s.binary), "") << "wrong stream, place or format";
    if (*c.output) {
        EXPECT_EQ(r.out, "");
    }
    if (*c.absent) {
        EXPECT_FALSE(exists(path(c.absent)));
    }
}

INSTANTIATE_TEST_SUITE_P(walks, command_line_test, testing::ValuesIn(command_line_cases),
                         [](const testing::TestParamInfo<command_line_case_t> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The bundled capture: markers on the I word of every 300th pair and six
// invalid words at known places, whatever the worker count.

TEST_F(converter_test, sample_capture_flags_at_known_pairs)
{
    const std::set<size_t> invalid_pairs = {4121, 6886, 7028, 10636, 10676, 13599};
    for (const int threads : {1, 4, 16}) {
        const run_result_t r = run({"-v", "-i", SAMPLE_CAPTURE, "-o", "{dir}/sample.csv"}, threads);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(ends_with(r.err, "16 records in\n16 records out\n55 On-Time-Markers\n"
                                     "6 Invalid Samples\n32768 Total Samples\n"))
            << r.err;
        const std::string text = read_file(path("sample.csv"));
        ASSERT_EQ(text.size(), 16 * text_page_bytes);
        for (size_t p = 0; p < 16 * pairs_per_page; ++p) {
            ASSERT_EQ(text[16 * p + 12], invalid_pairs.count(p) ? 'X' : ' ') << "pair " << p;
            ASSERT_EQ(text[16 * p + 13], p % 300 == 0 ? 'T' : ' ') << "pair " << p;
        }
    }
}

} // namespace
