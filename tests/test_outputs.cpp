// End-to-end runs of the sample formats beside int16 and text: complex
// float32, and WAV (RF64 past 4 GiB), whose header is parsed here by hand and
// whose samples are read back by Python's wave module and by sox.

#include "child_process.h"
#include "coded_stream.h"
#include "run_process.h"

#include "system/full_write.h"
#include "format/wav_header.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t header_bytes = 80;
constexpr uint32_t unknown_size = 0xFFFFFFFF;

// Four pages whose pairs carry, in order, every 12-bit value k from -2048 to
// 2047 in the I position and -1 - k in the Q position, so that each position
// sees every value once.
struct ramp_t {
    std::string raw;    // the coded input
    std::string int16;  // the int16 output it must give: I, Q, I, Q …
    std::vector<int> samples;  // the same values in output order
};

ramp_t make_ramp()
{
    ramp_t ramp;
    for (size_t page = 0; page < 4; ++page)
        ramp.raw += coded::to_bytes(coded::make_page([&](size_t p, uint16_t &i, uint16_t &q) {
            const int k = static_cast<int>(page * coded::page_pairs + p) - 2048;
            i = coded::i_word(k);
            q = coded::q_word(-1 - k);
            ramp.samples.push_back(k);
            ramp.samples.push_back(-1 - k);
        }));
    for (const int s : ramp.samples)
        coded::put_word(ramp.int16, static_cast<uint16_t>(static_cast<int16_t>(s)));
    return ramp;
}

const ramp_t &ramp()
{
    static const ramp_t made = make_ramp();
    return made;
}

// Returns the float32 output of the ramp: each value over 2048, little-endian.
std::string ramp_floats()
{
    std::string bytes;
    for (const int s : ramp().samples) {
        const float f = static_cast<float>(s) / 2048.0f;
        uint32_t bits = 0;
        memcpy(&bits, &f, sizeof bits);
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<char>(bits >> (8 * k)));
    }
    return bytes;
}

uint16_t u16_at(const std::string &b, size_t at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

uint32_t u32_at(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(u16_at(b, at)) | (static_cast<uint32_t>(u16_at(b, at + 2)) << 16);
}

uint64_t u64_at(const std::string &b, size_t at)
{
    return static_cast<uint64_t>(u32_at(b, at)) | (static_cast<uint64_t>(u32_at(b, at + 4)) << 32);
}

// The fields of the 80-byte header, read at the offsets where the format
// puts them: RIFF (or RF64), a 28-byte JUNK (or ds64) chunk, "fmt ", "data".
struct wav_fields_t {
    std::string riff_tag, wave_tag, reserve_tag, fmt_tag, data_tag;
    uint32_t riff_size, reserve_size, fmt_size, rate, byte_rate, data_size;
    uint16_t format, channels, block_align, bits;
    uint64_t ds64_riff_size, ds64_data_size, ds64_sample_count;
    uint32_t ds64_table_length;
};

std::string tag_at(const std::string &b, size_t at)
{
    return b.substr(at, 4);
}

// Reads fields of one type into f, each from the byte its pair names.
template <typename Value>
void read_fields(wav_fields_t &f, const std::string &file, Value (*read)(const std::string &, size_t),
                 std::initializer_list<std::pair<Value wav_fields_t::*, size_t>> fields)
{
    for (const auto &[field, at] : fields)
        f.*field = read(file, at);
}

wav_fields_t parse_header(const std::string &file)
{
    wav_fields_t f{};
    if (file.size() < header_bytes) {
        ADD_FAILURE() << "a file of " << file.size() << " bytes has no header";
        return f;
    }
    using w = wav_fields_t;
    read_fields<std::string>(f, file, tag_at, {{&w::riff_tag, 0}, {&w::wave_tag, 8}, {&w::reserve_tag, 12},
                                               {&w::fmt_tag, 48}, {&w::data_tag, 72}});
    read_fields<uint16_t>(f, file, u16_at, {{&w::format, 56}, {&w::channels, 58}, {&w::block_align, 68},
                                            {&w::bits, 70}});
    read_fields<uint32_t>(f, file, u32_at, {{&w::riff_size, 4}, {&w::reserve_size, 16},
                                            {&w::ds64_table_length, 44}, {&w::fmt_size, 52}, {&w::rate, 60},
                                            {&w::byte_rate, 64}, {&w::data_size, 76}});
    read_fields<uint64_t>(f, file, u64_at, {{&w::ds64_riff_size, 20}, {&w::ds64_data_size, 28},
                                            {&w::ds64_sample_count, 36}});
    return f;
}

// Checks what every header holds whatever its length: PCM, 2 channels of 16 bits.
void expect_format(const wav_fields_t &f, uint32_t rate)
{
    EXPECT_EQ(f.wave_tag, "WAVE");
    EXPECT_EQ(f.reserve_size, 28u);
    EXPECT_EQ(f.ds64_table_length, 0u);
    EXPECT_EQ(f.fmt_tag, "fmt ");
    EXPECT_EQ(f.fmt_size, 16u);
    EXPECT_EQ(f.format, 1u);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_EQ(f.rate, rate);
    EXPECT_EQ(f.byte_rate, rate * 4u);
    EXPECT_EQ(f.block_align, 4u);
    EXPECT_EQ(f.bits, 16u);
    EXPECT_EQ(f.data_tag, "data");
}

// Checks a plain RIFF header: sizes that match the data, and an empty JUNK chunk.
void expect_plain_header(const std::string &file, uint32_t rate, uint64_t data_bytes)
{
    const wav_fields_t f = parse_header(file);
    expect_format(f, rate);
    EXPECT_EQ(f.riff_tag, "RIFF");
    EXPECT_EQ(f.riff_size, data_bytes + header_bytes - 8);
    EXPECT_EQ(f.reserve_tag, "JUNK");
    EXPECT_EQ(file.substr(20, 28), std::string(28, '\0'));
    EXPECT_EQ(f.data_size, data_bytes);
}

// Returns the path of a program found on PATH, or an empty string.
std::string find_program(const std::string &name)
{
    run_request_t request;
    request.args = {"-c", "command -v \"$1\"", "sh", name};
    const run_result_t r = run_program("/bin/sh", request);
    if (r.status != 0 || r.out.empty())
        return "";
    return r.out.substr(0, r.out.find('\n'));
}

// Runs the converter on the ramp with extra arguments; the ramp is the input file.
run_result_t convert_ramp(const std::string &dir, const std::vector<std::string> &args)
{
    const std::string input = dir + "/ramp.raw";
    write_file(input, ramp().raw);
    run_request_t request;
    request.args = {"-i", input};
    request.args.insert(request.args.end(), args.begin(), args.end());
    return run_program(IQCONV_PATH, request);
}

// ---------------------------------------------------------------------------
// Complex float32.

struct name_case_t {
    const char *output;  // file name in the test's folder, or "-" for standard output
    bool floats;         // the name selects float32 samples
};

// Checks which names give float32 and that every 12-bit value comes out as k / 2048.
TEST(cf32_output, names_pick_floats_of_every_value)
{
    const name_case_t cases[] = {
        {"ramp.cf32", true},       {"RAMP.FC32", true},      {"ramp.cfile", true},
        {"ramp.cf32.cs16", false}, {"ramp_cf32", false},     {"-", false},
    };
    const std::string dir = make_temp_dir();
    const std::string floats = ramp_floats();
    for (const name_case_t &c : cases) {
        SCOPED_TRACE(c.output);
        const bool to_stdout = strcmp(c.output, "-") == 0;
        const std::string output = to_stdout ? "-" : dir + "/" + c.output;
        const run_result_t r = convert_ramp(dir, {"-o", output});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "4 records in\n4 records out\n");
        const std::string got = to_stdout ? r.out : read_file(output);
        const std::string &want = c.floats ? floats : ramp().int16;
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the samples differ";
    }
}

// ---------------------------------------------------------------------------
// WAV: the header.

// The boundary between RIFF and RF64, where the 32-bit RIFF size (the data
// plus 72 bytes) runs out; 0xFFFFFFFF itself stands for "see ds64".
TEST(wav_header, rf64_starts_where_the_riff_size_runs_out)
{
    struct boundary_case_t {
        uint64_t data_bytes;
        bool rf64;
    };
    const boundary_case_t cases[] = {
        {0, false},
        {0xFFFFFFB4, false},  // the last whole frame whose RIFF size, 0xFFFFFFFC, fits
        {0xFFFFFFB8, true},   // RIFF size 0x100000000
        {uint64_t{1} << 40, true},
    };
    for (const boundary_case_t &c : cases) {
        SCOPED_TRACE(c.data_bytes);
        uint8_t raw[wav_header_bytes];
        build_wav_header(raw, 8000, c.data_bytes);
        const std::string file(reinterpret_cast<const char *>(raw), sizeof raw);
        ASSERT_EQ(sizeof raw, header_bytes);
        if (!c.rf64) {
            expect_plain_header(file, 8000, c.data_bytes);
            continue;
        }
        const wav_fields_t f = parse_header(file);
        expect_format(f, 8000);
        EXPECT_EQ(f.riff_tag, "RF64");
        EXPECT_EQ(f.riff_size, unknown_size);
        EXPECT_EQ(f.reserve_tag, "ds64");
        EXPECT_EQ(f.ds64_riff_size, c.data_bytes + 72);
        EXPECT_EQ(f.ds64_data_size, c.data_bytes);
        EXPECT_EQ(f.ds64_sample_count, c.data_bytes / 4);
        EXPECT_EQ(f.data_size, unknown_size);
    }
}

// ---------------------------------------------------------------------------
// WAV: whole runs.

// Checks the header and samples for names in any case, and how a fractional
// rate is rounded: to the nearest whole hertz, halves up.
TEST(wav_output, header_then_the_int16_samples)
{
    struct rate_case_t {
        const char *output;
        const char *rate;
        uint32_t field;
    };
    const rate_case_t cases[] = {
        {"ramp.wav", "48000", 48000},
        {"RAMP.WAV", "2.4e6", 2400000},
        {"ramp.Wav", "1000.5", 1001},
        {"ramp.wav", "1000.4999", 1000},
        {"ramp.wav", "0.5", 1},
        {"ramp.wav", "1073741823.4", 1073741823},  // the highest: 4 bytes a frame fill the byte rate
    };
    const std::string dir = make_temp_dir();
    for (const rate_case_t &c : cases) {
        SCOPED_TRACE(std::string(c.output) + " at " + c.rate);
        const std::string output = dir + "/" + c.output;
        const run_result_t r = convert_ramp(dir, {"-o", output, "--sample-rate", c.rate});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "4 records in\n4 records out\n");
        EXPECT_EQ(r.out, "");
        const std::string file = read_file(output);
        ASSERT_EQ(file.size(), header_bytes + ramp().int16.size());
        expect_plain_header(file, c.field, ramp().int16.size());
        EXPECT_TRUE(file.substr(header_bytes) == ramp().int16) << "the samples differ";
    }
}

// Checks that a .wav output without a rate that fits is refused before
// anything is opened: the input does not exist, and an old output stays.
TEST(wav_output, refused_without_a_rate_that_fits)
{
    struct refusal_case_t {
        const char *output;
        std::vector<std::string> rate_args;
        const char *err;
    };
    const refusal_case_t cases[] = {
        {"old.wav", {}, "a .wav output needs --sample-rate\n"},
        {"old.WAV", {}, "a .wav output needs --sample-rate\n"},
        {"old.wav", {"--sample-rate", "0.4"},
         "invalid sample rate for a .wav output: 0.4 (a WAV file holds 1 to 1073741823 hertz, "
         "rounded to a whole number)\n"},
        {"old.wav", {"--sample-rate", "1073741823.5"},
         "invalid sample rate for a .wav output: 1073741823.5 (a WAV file holds 1 to 1073741823 "
         "hertz, rounded to a whole number)\n"},
        // The value is quoted as given: printed from the number read, the
        // last would read as "0.5", which is taken.
        {"old.wav", {"--sample-rate", "5e9"},
         "invalid sample rate for a .wav output: 5e9 (a WAV file holds 1 to 1073741823 "
         "hertz, rounded to a whole number)\n"},
        {"old.wav", {"--sample-rate=0.4999999999999999"},
         "invalid sample rate for a .wav output: 0.4999999999999999 (a WAV file holds 1 to "
         "1073741823 hertz, rounded to a whole number)\n"},
    };
    const std::string dir = make_temp_dir();
    for (const refusal_case_t &c : cases) {
        SCOPED_TRACE(c.err);
        const std::string output = dir + "/" + c.output;
        write_file(output, "old contents");
        run_request_t request;
        request.args = {"-i", dir + "/missing.raw", "-o", output};
        request.args.insert(request.args.end(), c.rate_args.begin(), c.rate_args.end());
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(output), "old contents");
    }
}

// Reads the file back with Python's wave module: format, frame count and frames.
TEST(wav_output, python_wave_reads_it_back)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    const std::string dir = make_temp_dir();
    const std::string output = dir + "/ramp.wav";
    const run_result_t r = convert_ramp(dir, {"-o", output, "--sample-rate", "48000"});
    ASSERT_EQ(r.status, 0) << r.err;

    run_request_t request;
    request.args = {"-c",
                    "import sys, wave\n"
                    "w = wave.open(sys.argv[1], 'rb')\n"
                    "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),"
                    " w.getcomptype())\n"
                    "open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\n",
                    output, dir + "/frames"};
    const run_result_t py = run_program("/usr/bin/python3", request);
    EXPECT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.out, "2 2 48000 4096 NONE\n");
    EXPECT_TRUE(read_file(dir + "/frames") == ramp().int16) << "the frames differ";
}

// Reads the file back with sox: its summary, and the samples decoded to raw.
TEST(wav_output, sox_reads_it_back)
{
    const std::string sox = find_program("sox");
    if (sox.empty())
        GTEST_SKIP() << "sox is not installed";
    const std::string dir = make_temp_dir();
    const std::string output = dir + "/ramp.wav";
    const run_result_t r = convert_ramp(dir, {"-o", output, "--sample-rate", "48000"});
    ASSERT_EQ(r.status, 0) << r.err;

    run_request_t info;
    info.args = {"--i", output};
    const run_result_t i = run_program(sox, info);
    EXPECT_EQ(i.status, 0) << i.err;
    for (const char *line : {"Channels       : 2\n", "Sample Rate    : 48000\n",
                             "Precision      : 16-bit\n", " = 4096 samples ",
                             "Sample Encoding: 16-bit Signed Integer PCM\n"})
        EXPECT_NE(i.out.find(line), std::string::npos) << line << " is not in\n" << i.out;

    run_request_t decode;
    decode.args = {output, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"};
    const run_result_t d = run_program(sox, decode);
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == ramp().int16) << "sox decodes other samples";
}

// Checks that an output that cannot be rewound keeps the sizes of a stream of
// unknown length, with the samples right after the header.
TEST(wav_output, pipe_keeps_unknown_sizes)
{
    const std::string dir = make_temp_dir();
    const std::string fifo = dir + "/live.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
    write_file(dir + "/ramp.raw", ramp().raw);
    run_request_t request;
    request.args = {"-c",
                    "cat \"$2\" > \"$3\" & \"$1\" -i \"$4\" -o \"$2\" --sample-rate 8000; "
                    "status=$?; wait; exit $status",
                    "sh", IQCONV_PATH, fifo, dir + "/got", dir + "/ramp.raw"};
    const run_result_t r = run_program("/bin/sh", request);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "4 records in\n4 records out\n");
    const std::string file = read_file(dir + "/got");
    ASSERT_EQ(file.size(), header_bytes + ramp().int16.size());
    const wav_fields_t f = parse_header(file);
    expect_format(f, 8000);
    EXPECT_EQ(f.riff_tag, "RIFF");
    EXPECT_EQ(f.riff_size, unknown_size);
    EXPECT_EQ(f.reserve_tag, "JUNK");
    EXPECT_EQ(file.substr(20, 28), std::string(28, '\0'));
    EXPECT_EQ(f.data_size, unknown_size);
    EXPECT_TRUE(file.substr(header_bytes) == ramp().int16) << "the samples differ";
}

// A run that stops early: the file holds a header whose sizes match the
// samples that went out, cut to whole I/Q frames.
struct stopped_case_t {
    const char *name;
    rlim_t file_limit;     // set in the child; RLIM_INFINITY for none
    const char *shell;     // when set, the converter runs as sh -c shell sh IQCONV ARGS…
    bool input_is_folder;  // a read error instead of a write error
    uint64_t data_bytes;   // what the header must count; 0 with a shell is checked by range
};

void PrintTo(const stopped_case_t &c, std::ostream *os) { *os << c.name; }

class stopped_run : public ::testing::TestWithParam<stopped_case_t> {};

TEST_P(stopped_run, header_matches_what_was_written)
{
    const stopped_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const std::string input = dir + (c.input_is_folder ? "" : "/ramp.raw");
    if (!c.input_is_folder)
        write_file(input, ramp().raw);
    const std::string output = dir + "/cut.wav";
    std::vector<std::string> args{"-i", input, "-o", output, "--sample-rate", "8000"};
    std::string program = IQCONV_PATH;
    if (c.shell != nullptr) {
        args.insert(args.begin(), {"-c", c.shell, "sh", IQCONV_PATH});
        program = "/bin/sh";
    }
    // The limit applies to the child only, not to the test's own files.
    child_t child = start_child(program, args, with_threads(2, c.file_limit));
    ASSERT_GT(child.pid, 0);
    close_fd(child.in_fd);
    const finished_t run = finish_child(child, std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");

    const std::string file = read_file(output);
    ASSERT_GE(file.size(), header_bytes);
    const uint64_t data = file.size() - header_bytes;
    // ulimit -f counts blocks of 512 bytes in some shells, of 1,024 in others.
    if (c.shell == nullptr) {
        EXPECT_EQ(data, c.data_bytes);
    } else {
        EXPECT_TRUE(data == 20 * 512 - header_bytes || data == 20 * 1024 - header_bytes) << data;
    }
    expect_plain_header(file, 8000, data);
    EXPECT_TRUE(file.substr(header_bytes) == ramp().int16.substr(0, data))
        << "the data is not the start of the samples";

    // The summary counts the records written, a partial one not included.
    const std::string failed = c.input_is_folder ? input + ": " + strerror(EISDIR)
                                                 : output + ": " + strerror(EFBIG);
    EXPECT_EQ(run.err.substr(0, failed.size() + 1), failed + "\n") << run.err;
    if (c.input_is_folder) {
        EXPECT_EQ(run.err, failed + "\n0 records in\n0 records out\n");
    }
    const std::string records_out = std::to_string(data / coded::page_bytes) + " records out\n";
    EXPECT_TRUE(run.err.size() >= records_out.size() &&
                run.err.compare(run.err.size() - records_out.size(), records_out.size(), records_out) == 0)
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    stops, stopped_run,
    ::testing::Values(
        // 2.25 pages of samples after the header: a limit between two frames.
        stopped_case_t{"limit_between_frames", header_bytes + 9216, nullptr, false, 9216},
        // Three bytes into a frame: they are cut off the file.
        stopped_case_t{"limit_inside_a_frame", header_bytes + 9216 + 3, nullptr, false, 9216},
        stopped_case_t{"ulimit_in_the_shell", RLIM_INFINITY,
                       "ulimit -f 20 && exec \"$@\"", false, 0},
        stopped_case_t{"input_is_a_folder", RLIM_INFINITY, nullptr, true, 0}),
    [](const ::testing::TestParamInfo<stopped_case_t> &info) { return std::string(info.param.name); });

// Checks that a header the output refuses is a write error before any data.
TEST(wav_output, refused_header_is_a_write_error)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/ramp.raw", ramp().raw);
    const std::string output = dir + "/short.wav";
    child_t child = start_child(IQCONV_PATH,
                                {"-i", dir + "/ramp.raw", "-o", output, "--sample-rate", "8000"},
                                with_threads(2, 50));
    ASSERT_GT(child.pid, 0);
    close_fd(child.in_fd);
    const finished_t run = finish_child(child, std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, output + ": " + strerror(EFBIG) + "\n0 records in\n0 records out\n");
}

// Returns ctest's temporary folder in the build tree, where a large file
// stays off a /tmp that may live in memory.
std::string build_temp_dir()
{
    std::string dir = std::string(IQCONV_BUILD_TEMP) + "/test_outputs-XXXXXX";
    std::error_code ignored;
    std::filesystem::create_directories(IQCONV_BUILD_TEMP, ignored);
    if (mkdtemp(dir.data()) == nullptr)
        return "";
    return dir;
}

// One of 256 distinct pages that repeat through the long stream: the samples
// name the page and the pair, so that a page written at the wrong place shows.
void long_page(size_t j, std::string &raw, std::string &int16)
{
    raw += coded::to_bytes(coded::make_page([&](size_t p, uint16_t &i, uint16_t &q) {
        const int si = static_cast<int>((j * 37 + p) % 4096) - 2048;
        const int sq = static_cast<int>((p * 11 + j) % 4096) - 2048;
        i = coded::i_word(si);
        q = coded::q_word(sq);
        coded::put_word(int16, static_cast<uint16_t>(static_cast<int16_t>(si)));
        coded::put_word(int16, static_cast<uint16_t>(static_cast<int16_t>(sq)));
    }));
}

// Removes a folder when the test leaves, whichever way it leaves.
struct folder_guard_t {
    std::string dir;
    ~folder_guard_t()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
};

// Streams 4 GiB and 16 MiB of distinct pages through a pipe into a .wav
// file, which must then be RF64 with its sizes in the ds64 chunk and every
// sample where it belongs, on both sides of the 4 GiB line.
TEST(wav_output, rf64_past_four_gib)
{
    constexpr uint64_t data_bytes = (uint64_t{4} << 30) + (uint64_t{16} << 20);
    constexpr size_t cycle_pages = 256;  // 1 MiB of input, repeated
    const folder_guard_t guard{build_temp_dir()};
    const std::string &dir = guard.dir;
    ASSERT_FALSE(dir.empty()) << strerror(errno);
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
    if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < data_bytes + (uint64_t{512} << 20))
        GTEST_SKIP() << "less than 4.5 GiB free in " << dir;
    const std::string output = dir + "/long.wav";
    std::string raw, int16;
    for (size_t j = 0; j < cycle_pages; ++j)
        long_page(j, raw, int16);

    // A converter that ended early must fail the test, not end it by SIGPIPE.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    child_t child = start_child(IQCONV_PATH, {"-o", output, "--sample-rate", "1000"}, with_threads(4));
    ASSERT_GT(child.pid, 0);
    fcntl(child.in_fd, F_SETPIPE_SZ, 1 << 20);
    std::thread feeder([&child, &raw] {
        for (uint64_t left = data_bytes; left > 0; left -= raw.size())
            if (!write_all(child.in_fd, raw.data(), raw.size()))
                break;
        close_fd(child.in_fd);
    });
    const finished_t run = finish_child(child, std::chrono::seconds(280));
    feeder.join();
    sigaction(SIGPIPE, &previous, nullptr);

    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "1052672 records in\n1052672 records out\n");
    struct stat st {};
    ASSERT_EQ(stat(output.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), header_bytes + data_bytes);
    std::string head(header_bytes, '\1');
    const int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // A stretch of samples at the start, in the middle, on both sides of the
    // 32-bit sizes' end and at the end of the data.
    const uint64_t checked_at[] = {0, uint64_t{2} << 30, 0xFFFFFFFFu - 72 - 8192,
                                   uint64_t{4} << 30, data_bytes - (uint64_t{1} << 20)};
    for (const uint64_t at : checked_at) {
        std::string got(1 << 20, '\1');
        EXPECT_EQ(pread(fd, got.data(), got.size(), static_cast<off_t>(header_bytes + at)),
                  static_cast<ssize_t>(got.size()));
        // The data repeats every 1 MiB of output, as the input did.
        const size_t phase = static_cast<size_t>(at % int16.size());
        const std::string want = (int16 + int16).substr(phase, got.size());
        EXPECT_TRUE(got == want) << "samples at data byte " << at;
    }
    close(fd);
    const wav_fields_t f = parse_header(head);
    expect_format(f, 1000);
    EXPECT_EQ(f.riff_tag, "RF64");
    EXPECT_EQ(f.riff_size, unknown_size);
    EXPECT_EQ(f.reserve_tag, "ds64");
    EXPECT_EQ(f.ds64_riff_size, data_bytes + header_bytes - 8);
    EXPECT_EQ(f.ds64_data_size, data_bytes);
    EXPECT_EQ(f.ds64_sample_count, data_bytes / 4);
    EXPECT_EQ(f.data_size, unknown_size);
    const std::string sox = find_program("sox");
    if (!sox.empty()) {
        run_request_t info;
        info.args = {"--i", output};
        const std::string sox_info = run_program(sox, info).out;
        EXPECT_NE(sox_info.find(" = 1077936128 samples "), std::string::npos) << sox_info;
    }
}

} // namespace

namespace {

// Returns the int16 output of the ramp at full scale: each value times 16.
std::string ramp_full_scale()
{
    std::string bytes;
    for (const int s : ramp().samples)
        coded::put_word(bytes, static_cast<uint16_t>(static_cast<int16_t>(s * 16)));
    return bytes;
}

} // namespace

// --full-scale moves the 12 bits to the top of the int16 outputs (every
// value times 16, -2048 to -32768, 2047 to 32752) and leaves the text and
// the floats as they are, with one warning for those.
TEST(full_scale, int16_outputs_are_times_16_and_the_others_unchanged)
{
    struct full_scale_case_t {
        const char *output;  // "-" for standard output
        size_t header;       // bytes before the samples
        bool scaled;
        const char *warning;
    };
    const char ignored[] =
        "iqconv: --full-scale is ignored for this output (only binary, .wav and .sigmf-data "
        "outputs use it)\n";
    const full_scale_case_t cases[] = {
        {"out.raw", 0, true, ""},
        {"-", 0, true, ""},
        {"out.wav", header_bytes, true, ""},
        {"out.sigmf-data", 0, true, ""},
        {"out.csv", 0, false, ignored},
        {"out.cf32", 0, false, ignored},
    };
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", ramp().raw);
    for (const full_scale_case_t &c : cases) {
        SCOPED_TRACE(c.output);
        const bool to_stdout = c.output[0] == '-';
        run_request_t request;
        request.args = {"-i", dir + "/in.raw", "-o", to_stdout ? "-" : dir + "/" + c.output, "--full-scale"};
        if (c.header > 0)
            request.args.insert(request.args.end(), {"--sample-rate", "1M"});
        request.threads = 2;
        const run_result_t r = run_program(IQCONV_PATH, request);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string(c.warning) + "4 records in\n4 records out\n");
        const std::string file = to_stdout ? r.out : read_file(dir + "/" + c.output);
        if (c.scaled)
            EXPECT_TRUE(file.substr(c.header) == ramp_full_scale());
        else if (strstr(c.output, "csv") != nullptr)
            EXPECT_EQ(file.substr(0, 16), "-2048,+2047,  \r\n");
        else
            EXPECT_TRUE(file == ramp_floats());
    }
    // The decoded dump shows the samples as decoded, the output dump what goes out.
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", dir + "/dump.raw", "--full-scale", "--verbose", "4"};
    request.threads = 1;
    const run_result_t r = run_program(IQCONV_PATH, request);
    EXPECT_NE(r.err.find("--- Decoded input block ---\ni0000, sample=-2048, otm=0, xcc=0\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("--- Binary output block ---\ni0000=0x8000, sample=-32768\nq0000=0x7ff0, "
                         "sample=+32752\n"),
              std::string::npos);
}

namespace {

// Parts of distinct bytes, empty ones among them, and what they make in order.
struct parts_t {
    std::vector<std::string> data;
    std::string whole;
    parts_t()
    {
        const size_t sizes[] = {0, 1000, 0, 70000, 3, 0, 130000, 1, 0};
        for (size_t k = 0; k < std::size(sizes); ++k) {
            std::string d(sizes[k], '\0');
            for (size_t i = 0; i < d.size(); ++i)
                d[i] = static_cast<char>('a' + (k * 7 + i * 13) % 26);
            data.push_back(d);
            whole += d;
        }
    }
    // Returns the parts as a gathered write takes them.
    std::vector<iovec> parts()
    {
        std::vector<iovec> out;
        for (std::string &d : data)
            out.push_back(iovec{d.data(), d.size()});
        return out;
    }
};

// This program's own writev, which the code under test calls: while cuts
// is set, each call is first interrupted, then takes at most the next cut
// of bytes, so that the writes stop at chosen places.
std::atomic<const size_t *> cuts{nullptr};
std::atomic<int> writev_calls{0};

} // namespace

extern "C" ssize_t writev(int fd, const iovec *parts, int count)
{
    const size_t *cut = cuts.load();
    if (cut == nullptr)
        return syscall(SYS_writev, fd, parts, count);
    const int call = writev_calls++;
    if (call % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    size_t room = cut[call / 2];
    iovec taken[16];
    int n = 0;
    for (int k = 0; k < count && n < 16 && room > 0; ++k) {
        const size_t len = std::min(parts[k].iov_len, room);
        taken[n++] = iovec{parts[k].iov_base, len};
        room -= len;
    }
    return syscall(SYS_writev, fd, taken, n);
}

// Every byte of every part goes out in order, however the writes are cut
// short: interrupted each time, then stopping at a part's end (with empty
// parts after it), one byte into a part, and past what is left.
TEST(gathered_write, all_parts_in_order_through_short_writes)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/out";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    parts_t p;
    std::vector<iovec> parts = p.parts();
    // Parts of 1,000, 70,000, 3, 130,000 and 1 bytes, with empty ones between.
    static const size_t cut[] = {1000, 1, 69999, 2, 1, 65536, 64464, 7};
    writev_calls = 0;
    cuts = cut;
    const bool written = writev_fully(fd, parts.data(), static_cast<int>(parts.size()));
    cuts = nullptr;
    close(fd);
    EXPECT_TRUE(written);
    EXPECT_EQ(writev_calls.load(), 2 * static_cast<int>(std::size(cut)));
    const std::string got = read_file(path);
    EXPECT_EQ(got.size(), p.whole.size());
    EXPECT_TRUE(got == p.whole);
    std::filesystem::remove_all(dir);
}

// A write that stops in the middle of a part fails with the system's error,
// after the bytes before it, in order.
TEST(gathered_write, a_failure_after_some_bytes_keeps_them_and_reports_the_error)
{
    const std::string dir = make_temp_dir();
    const std::string path = dir + "/out";
    const rlim_t limit = 1000 + 70000 + 2;  // two bytes into the part of 3
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit size{limit, limit};
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || setrlimit(RLIMIT_FSIZE, &size) != 0)
            _exit(100);
        parts_t p;
        std::vector<iovec> parts = p.parts();
        const bool written = writev_fully(fd, parts.data(), static_cast<int>(parts.size()));
        _exit(written ? 0 : errno == EFBIG ? 1 : 101);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(read_file(path) == parts_t().whole.substr(0, limit));
    std::filesystem::remove_all(dir);
}
