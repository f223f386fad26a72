// End-to-end checks of --preview and --progress: the picture is read back
// with a small PNG decoder and compared with what the stream puts where (a
// tone's column, the rows of markers and invalid samples, the row count and
// how rows merge, the ticks and labels), its bytes across worker counts,
// sources and output formats, the runs that write no picture, the memory the
// picture takes only before the run, and the status line on a pseudo-terminal
// and off one, with the health it tells of a capture made with known pulses,
// gaps and invalid words.

#include "child_process.h"
#include "coded_stream.h"
#include "run_process.h"

#include "preview/picture.h"
#include "preview/waterfall.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

// This program's own allocator, which counts the calls while the picture
// is drawn and written in this process and hands every request on to the C
// library's. AddressSanitizer brings its own allocator, so not under it.
#ifndef IQCONV_UNDER_ASAN
namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<size_t> allocations{0};

// Counts one allocation when counting.
void count_allocation()
{
    if (counting_allocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);

void *malloc(size_t size) noexcept
{
    count_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept
{
    count_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) noexcept
{
    count_allocation();
    return __libc_realloc(block, size);
}

void *aligned_alloc(size_t alignment, size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size) noexcept
{
    count_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **block, size_t alignment, size_t size) noexcept
{
    count_allocation();
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    *block = __libc_memalign(alignment, size);
    return *block == nullptr ? ENOMEM : 0;
}

void free(void *block) noexcept
{
    __libc_free(block);
}
}
#endif

namespace {

// The layout and colours the README documents.
constexpr int picture_width = 1132;
constexpr int waterfall_left = 92;   // x of column 0, bin -512
constexpr int waterfall_top = 36;    // y of row 0
constexpr int margins_height = 64;   // height = rows k + 64, each row drawn k pixels high
constexpr size_t least_height = 256; // k = 1 from this many rows on, else the least k that reaches it
constexpr int marker_strip = 72;     // x of the marker strip, 8 pixels wide
constexpr int invalid_strip = 82;    // x of the invalid-sample strip, 8 pixels wide
constexpr int strip_width = 8;
constexpr int bins = 1024;

struct rgb_t {
    uint8_t r, g, b;
    bool operator==(const rgb_t &) const = default;
};

constexpr rgb_t brightest{253, 231, 37};  // the last colour of viridis
constexpr rgb_t marker_red{228, 26, 28};
constexpr rgb_t invalid_orange{255, 140, 0};
constexpr rgb_t strip_grey{225, 225, 225};

// A build without the picture's libraries (IQCONV_PREVIEW off) draws no
// picture, so the tests that read one are skipped there.
#define SKIP_WITHOUT_PICTURE()  \
    if (!picture_available()) \
    GTEST_SKIP() << "built without the picture"

// The waterfall the tests of this program make frames in, one for the
// process, as the converter has; null without the picture.
waterfall_t *test_waterfall()
{
    static waterfall_t *const fall = waterfall_create();
    return fall;
}

// ---------------------------------------------------------------------------
// A PNG reader: every chunk's CRC checked, 8-bit grey-free colour types.

struct image_t {
    int width = 0;
    int height = 0;
    std::vector<rgb_t> pixels;
    std::vector<uint8_t> indices;  // palette entries, for an indexed-colour picture
    std::string error;  // why the bytes are no PNG this reader takes; empty when read
    rgb_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

uint32_t big_endian(const std::string &bytes, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// Undoes the filter of one row of bpp-byte pixels in place, given the row above.
bool unfilter(uint8_t type, uint8_t *row, const uint8_t *above, size_t length, size_t bpp)
{
    for (size_t i = 0; i < length; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = above[i];
        const int c = i >= bpp ? above[i - bpp] : 0;
        int add = 0;
        switch (type) {
        case 0: break;
        case 1: add = a; break;
        case 2: add = b; break;
        case 3: add = (a + b) / 2; break;
        case 4: {
            const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
        }
        default: return false;
        }
        row[i] = static_cast<uint8_t>(row[i] + add);
    }
    return true;
}

// Reads an 8-bit RGB, RGBA or indexed-colour PNG without interlace.
image_t decode_png(const std::string &bytes)
{
    image_t image;
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 8 || bytes.compare(0, 8, signature, 8) != 0) {
        image.error = "no PNG signature";
        return image;
    }
    int depth = 0, colour = -1, interlace = 0;
    std::vector<rgb_t> palette;
    std::string data;
    bool ended = false;
    for (size_t at = 8; !ended;) {
        if (at + 12 > bytes.size()) {
            image.error = "chunks end early";
            return image;
        }
        const uint32_t length = big_endian(bytes, at);
        const std::string type = bytes.substr(at + 4, 4);
        if (at + 12 + length > bytes.size()) {
            image.error = "chunk " + type + " runs past the end";
            return image;
        }
        const std::string body = bytes.substr(at + 8, length);
        const uLong crc = crc32(crc32(0, reinterpret_cast<const Bytef *>(type.data()), 4),
                                reinterpret_cast<const Bytef *>(body.data()), length);
        if (crc != big_endian(bytes, at + 8 + length)) {
            image.error = "bad CRC in " + type;
            return image;
        }
        if (type == "IHDR") {
            image.width = static_cast<int>(big_endian(body, 0));
            image.height = static_cast<int>(big_endian(body, 4));
            depth = static_cast<uint8_t>(body[8]);
            colour = static_cast<uint8_t>(body[9]);
            interlace = static_cast<uint8_t>(body[12]);
        } else if (type == "PLTE") {
            for (size_t k = 0; k + 2 < body.size(); k += 3)
                palette.push_back({static_cast<uint8_t>(body[k]), static_cast<uint8_t>(body[k + 1]),
                                   static_cast<uint8_t>(body[k + 2])});
        } else if (type == "IDAT") {
            data += body;
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    const size_t bpp = colour == 2 ? 3 : colour == 6 ? 4 : colour == 3 ? 1 : 0;
    if (depth != 8 || bpp == 0 || interlace != 0 || image.width <= 0 || image.height <= 0) {
        image.error = "not an 8-bit RGB, RGBA or indexed picture without interlace";
        return image;
    }
    const size_t stride = static_cast<size_t>(image.width) * bpp;
    std::vector<uint8_t> raw(static_cast<size_t>(image.height) * (stride + 1));
    uLongf raw_size = raw.size();
    if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef *>(data.data()), data.size()) !=
            Z_OK ||
        raw_size != raw.size()) {
        image.error = "image data does not inflate to its size";
        return image;
    }
    std::vector<uint8_t> above(stride, 0);
    image.pixels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        uint8_t *row = raw.data() + static_cast<size_t>(y) * (stride + 1);
        if (!unfilter(row[0], row + 1, above.data(), stride, bpp)) {
            image.error = "unknown filter";
            return image;
        }
        for (int x = 0; x < image.width; ++x) {
            const uint8_t *p = row + 1 + static_cast<size_t>(x) * bpp;
            if (bpp == 1) {
                if (p[0] >= palette.size()) {
                    image.error = "index past the palette";
                    return image;
                }
                image.pixels[static_cast<size_t>(y) * image.width + x] = palette[p[0]];
                image.indices.push_back(p[0]);
            } else {
                image.pixels[static_cast<size_t>(y) * image.width + x] = {p[0], p[1], p[2]};
            }
        }
        std::copy(row + 1, row + 1 + stride, above.begin());
    }
    return image;
}

// ---------------------------------------------------------------------------
// Streams built from the fields of each word.

// Tells which bin the tone of a page is at.
using bin_of_page_t = std::function<int(size_t page)>;

// Returns the bytes of a stream whose page p holds a tone at bin_of(p), I + jQ
// = 1500 e^(2 pi i bin n / 1024), plus a little dither from a fixed generator,
// with a marker on pair 0 of the marker pages and an invalid I word on pair 5
// of the invalid pages.
std::string tone_stream(size_t pages, const bin_of_page_t &bin_of, const std::set<size_t> &marker_pages = {},
                        const std::set<size_t> &invalid_pages = {})
{
    const double two_pi = 6.283185307179586476925286766559;
    uint32_t seed = 12345;
    const auto dither = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>(seed >> 16) % 17 - 8;
    };
    std::string bytes;
    bytes.reserve(pages * coded::page_bytes);
    for (size_t p = 0; p < pages; ++p) {
        const int bin = bin_of(p);
        const std::vector<uint16_t> words = coded::make_page([&](size_t n, uint16_t &i, uint16_t &q) {
            const double angle = two_pi * bin * static_cast<double>(n) / bins;
            const int i_value = static_cast<int>(std::lround(1500 * cos(angle))) + dither();
            const int q_value = static_cast<int>(std::lround(1500 * sin(angle))) + dither();
            i = coded::i_word(i_value, n == 0 && marker_pages.count(p) != 0);
            q = coded::q_word(q_value);
            if (n == 5 && invalid_pages.count(p) != 0)
                i = coded::make_word(i_value, 0, 0, 0);  // FLAG 0: invalid
        });
        bytes += coded::to_bytes(words);
    }
    return bytes;
}

// Returns a tone at one bin on every page.
bin_of_page_t fixed_bin(int bin)
{
    return [bin](size_t) { return bin; };
}

// ---------------------------------------------------------------------------
// Runs.

struct picture_run_t {
    run_result_t run;
    std::string png;  // the picture's bytes, empty when there is none
    image_t image;
};

// Converts raw to dir/out.dat (or standard output when out is "-") with a
// picture at dir/picture.png, reading a file or, with from_pipe, standard input.
picture_run_t make_picture(const std::string &dir, const std::string &raw,
                           const std::vector<std::string> &extra = {}, int threads = 0,
                           bool from_pipe = false, const std::string &out = "out.dat")
{
    const std::string picture = dir + "/picture.png";
    std::filesystem::remove(picture);
    run_request_t request;
    if (from_pipe) {
        request.stdin_data = raw;
        request.args = {"-i", "-"};
    } else {
        write_file(dir + "/in.raw", raw);
        request.args = {"-i", dir + "/in.raw"};
    }
    request.args.push_back("-o");
    request.args.push_back(out == "-" ? "-" : dir + "/" + out);
    request.args.push_back("--preview");
    request.args.push_back(picture);
    request.args.insert(request.args.end(), extra.begin(), extra.end());
    request.threads = threads;
    picture_run_t result;
    result.run = run_program(IQCONV_PATH, request);
    if (std::filesystem::exists(picture)) {
        result.png = read_file(picture);
        result.image = decode_png(result.png);
    }
    return result;
}

// Returns the frames per row the rules give: one, doubled until the rows fit in 1,024.
uint64_t expected_span(uint64_t frames)
{
    uint64_t span = 1;
    while ((frames + span - 1) / span > 1024)
        span *= 2;
    return span;
}

// Returns how many pixel rows each row of a waterfall of this many rows takes.
int repeat_of(size_t rows)
{
    return rows >= least_height ? 1 : static_cast<int>((least_height + rows - 1) / rows);
}

// Returns the height of the picture of a waterfall of this many rows.
int picture_height(size_t rows)
{
    return static_cast<int>(rows) * repeat_of(rows) + margins_height;
}

// Tells whether the waterfall pixel of a bin in a pixel row (from the
// waterfall's top) has the brightest colour.
bool saturated(const image_t &image, int bin, int y)
{
    return image.at(waterfall_left + 512 + bin, waterfall_top + y) == brightest;
}

// Returns the names of the files in a directory.
std::set<std::string> entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// ---------------------------------------------------------------------------
// What the picture shows.

// A tone's bin is the brightest in every row, and so are only its two
// neighbours (the Hann window spreads a tone over three bins): no other
// column is brightest in even half of the rows, where noise may reach it.
TEST(preview_spectrum, a_tone_is_brightest_in_its_bins_column_negative_frequencies_left)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const size_t pages = 8;
    for (const int bin : {100, -200, 0, 1, 511, -512}) {
        SCOPED_TRACE("bin " + std::to_string(bin));
        const picture_run_t result = make_picture(dir, tone_stream(pages, fixed_bin(bin)));
        ASSERT_EQ(result.run.status, 0) << result.run.err;
        ASSERT_EQ(result.image.error, "");
        ASSERT_EQ(result.image.width, picture_width);
        ASSERT_EQ(result.image.height, picture_height(pages));
        const int height = static_cast<int>(pages) * repeat_of(pages);
        for (int y = 0; y < height; ++y)
            EXPECT_TRUE(saturated(result.image, bin, y)) << "pixel row " << y;
        for (int other = -512; other < 512; ++other) {
            const int distance = std::abs(((other - bin) % bins + bins + bins / 2) % bins - bins / 2);
            if (distance <= 1)
                continue;
            int rows = 0;
            for (int y = 0; y < height; ++y)
                rows += saturated(result.image, other, y) ? 1 : 0;
            EXPECT_LT(2 * rows, height) << "bin " << other;
        }
    }
}

struct rows_case_t {
    const char *name;
    size_t pages;
    std::set<size_t> markers;
    std::set<size_t> invalid;
};

void PrintTo(const rows_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class preview_rows : public ::testing::TestWithParam<rows_case_t> {};

// The picture has one row per span of frames, the span doubling whenever
// the rows would pass 1,024, and the last row holds what is left. The tone
// moves between +100 and -100 every 512 pages, so each row shows which
// pages it averages; the strips show which rows hold a marker or an invalid
// sample, the partial last row included.
TEST_P(preview_rows, row_count_merging_and_strips_follow_the_stream)
{
    SKIP_WITHOUT_PICTURE();
    const rows_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const auto bin_of = [](size_t page) { return (page / 512) % 2 == 0 ? 100 : -100; };
    const picture_run_t result = make_picture(dir, tone_stream(c.pages, bin_of, c.markers, c.invalid));
    ASSERT_EQ(result.run.status, 0) << result.run.err;
    ASSERT_EQ(result.image.error, "");
    const uint64_t span = expected_span(c.pages);
    const size_t rows = (c.pages + span - 1) / span;
    ASSERT_LE(rows, 1024u);
    EXPECT_EQ(result.image.width, picture_width);
    ASSERT_EQ(result.image.height, picture_height(rows));
    const int repeat = repeat_of(rows);
    size_t other_bright = 0;
    for (size_t row = 0; row < rows; ++row) {
        const size_t first = row * span, end = std::min<size_t>(first + span, c.pages);
        const int bin = bin_of(first);
        bool marker = false, invalid = false;
        for (size_t p = first; p < end; ++p) {
            marker = marker || c.markers.count(p) != 0;
            invalid = invalid || c.invalid.count(p) != 0;
        }
        // Every pixel row that repeats the row shows it, strips included.
        for (int k = 0; k < repeat; ++k) {
            const int y = static_cast<int>(row) * repeat + k;
            EXPECT_TRUE(saturated(result.image, bin, y)) << "row " << row << ", pixel row " << y;
            other_bright += saturated(result.image, -bin, y) ? 1 : 0;
            for (int x = 0; x < strip_width; ++x) {
                EXPECT_EQ(result.image.at(marker_strip + x, waterfall_top + y), marker ? marker_red : strip_grey)
                    << "marker strip, row " << row << ", pixel row " << y;
                EXPECT_EQ(result.image.at(invalid_strip + x, waterfall_top + y), invalid ? invalid_orange : strip_grey)
                    << "invalid strip, row " << row << ", pixel row " << y;
            }
        }
    }
    EXPECT_LT(other_bright * 20, rows * repeat) << "the other tone's column is bright too often";
}

INSTANTIATE_TEST_SUITE_P(
    lengths, preview_rows,
    ::testing::Values(rows_case_t{"one_page", 1, {0}, {0}},
                      rows_case_t{"three_pages", 3, {1}, {2}},
                      rows_case_t{"twenty_pages", 20, {3, 17}, {8, 17}},
                      rows_case_t{"one_row_short_of_the_least_height", 255, {254}, {0}},
                      rows_case_t{"the_least_height", 256, {0}, {255}},
                      rows_case_t{"one_row_short_of_full", 1023, {0, 1022}, {511, 512}},
                      rows_case_t{"exactly_full", 1024, {1023}, {0}},
                      rows_case_t{"one_past_full_merges_once", 1025, {1024}, {701}},
                      rows_case_t{"twice_full", 2048, {2047}, {1}},
                      rows_case_t{"one_past_twice_full_merges_twice", 2049, {2048}, {2}},
                      rows_case_t{"partial_last_row", 3001, {3000}, {1500}}),
    [](const ::testing::TestParamInfo<rows_case_t> &info) { return std::string(info.param.name); });

// The picture is made in stream order, so the same input gives the same
// bytes whatever the worker count and however the reads arrive; and making
// it changes nothing in the converted data.
TEST(preview_bytes, the_same_at_any_worker_count_from_a_file_or_a_pipe)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const auto bin_of = [](size_t page) { return static_cast<int>(page % 700) - 350; };
    const std::string raw = tone_stream(1500, bin_of, {0, 333, 1499}, {10, 1200});
    write_file(dir + "/in.raw", raw);
    run_request_t plain;
    plain.args = {"-i", dir + "/in.raw", "-o", dir + "/plain.dat"};
    ASSERT_EQ(run_program(IQCONV_PATH, plain).status, 0);
    const std::string plain_data = read_file(dir + "/plain.dat");

    std::string first;
    for (const bool pipe : {false, true})
        for (const int threads : {1, 2, 4}) {
            SCOPED_TRACE(std::string(pipe ? "pipe" : "file") + ", W=" + std::to_string(threads));
            const picture_run_t result = make_picture(dir, raw, {}, threads, pipe);
            ASSERT_EQ(result.run.status, 0) << result.run.err;
            ASSERT_EQ(result.image.error, "");
            EXPECT_EQ(result.image.height, picture_height(750));
            if (first.empty())
                first = result.png;
            EXPECT_TRUE(result.png == first) << "the picture's bytes differ";
            EXPECT_TRUE(read_file(dir + "/out.dat") == plain_data) << "the data differ";
        }
}

// From 8,192 pages on a row spans 16 pages or more and is the sum of the
// sums of 16-page groups, which the converters make when a group lies in
// one block and the writer when a read split it. A file's blocks never
// split a group; a pipe fed in pieces with pauses (the first of 5 pages and
// a part) starts its blocks off the groups' grid. The bytes are the same.
TEST(preview_bytes, groups_split_by_reads_add_up_as_whole_ones)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const size_t pages = 10000;
    const auto bin_of = [](size_t page) { return static_cast<int>(page % 900) - 450; };
    write_file(dir + "/in.raw", tone_stream(pages, bin_of, {3, 8200, 9999}, {8191, 9000}));
    std::string first;
    for (const bool pieces : {false, true})
        for (const int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::string(pieces ? "pipe in pieces" : "file") + ", W=" + std::to_string(threads));
            const std::string picture = dir + "/picture.png";
            std::filesystem::remove(picture);
            run_request_t request;
            request.threads = threads;
            if (pieces) {
                request.args = {"-c",
                                "f=$1; shift; { head -c 22000 \"$f\"; sleep 0.2; tail -c +22001 \"$f\" | "
                                "head -c 300000; sleep 0.2; tail -c +322001 \"$f\"; } | \"$@\"",
                                "sh", dir + "/in.raw", IQCONV_PATH, "-i", "-"};
            } else {
                request.args = {"-c", "f=$1; shift; exec \"$@\" -i \"$f\"", "sh", dir + "/in.raw", IQCONV_PATH};
            }
            request.args.insert(request.args.end(), {"-o", dir + "/out.dat", "--preview", picture});
            const run_result_t run = run_program("/bin/sh", request);
            ASSERT_EQ(run.status, 0) << run.err;
            const std::string png = read_file(picture);
            const image_t image = decode_png(png);
            ASSERT_EQ(image.error, "");
            EXPECT_EQ(image.height, picture_height(625));
            if (first.empty())
                first = png;
            EXPECT_TRUE(png == first) << "the picture's bytes differ";
        }
}

// The marks the fed pages carry: a marker every 1,000 pages, an invalid
// sample every 777 from page 5 on.
int page_marks(size_t stream_page)
{
    return (stream_page % 1000 == 0 ? 1 : 0) | (stream_page % 777 == 5 ? 2 : 0);
}

// Returns the marks of rows of span pages each over the first pages of a
// fed stream: each row's are those of its pages.
std::vector<uint8_t> row_marks(size_t pages, size_t span)
{
    std::vector<uint8_t> marks((pages + span - 1) / span, 0);
    for (size_t p = 0; p < pages; ++p)
        marks[p / span] |= static_cast<uint8_t>(page_marks(p));
    return marks;
}

// What a finished waterfall holds, copied out of it.
struct rows_copy_t {
    std::vector<float> power;
    std::vector<uint8_t> marks;
    uint64_t span = 0;
    uint64_t frames = 0;
};

// Feeds the waterfall, in this process, pages of a tone over noise in
// blocks of the given sizes (the last repeated), as the engine hands them
// on: block b fills the places of ring slot b % 8 from its start, each page
// made into a frame there, then taken in stream order, the frames of up to
// ahead (at most 7) blocks made before the first of them is taken, as
// converters run ahead of the writer. With a reference, each frame's
// powers are also added, in double, to row page / reference_span of it.
rows_copy_t feed_blocks(size_t pages, const std::vector<size_t> &sizes, size_t ahead = 0,
                        std::vector<double> *reference = nullptr, size_t reference_span = 1)
{
    rows_copy_t copy;
    waterfall_t *fall = test_waterfall();
    if (fall == nullptr || !waterfall_prepare(*fall))
        return copy;
    std::vector<uint16_t> frames(1024 * waterfall_frame_values);
    std::vector<sample_t> page(2 * bins);
    std::vector<int> tone(2 * bins);
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = static_cast<int>(lround(2000 * cos(0.3 * static_cast<double>(n / 2) - (n % 2) * 1.5707963)));
    struct made_t {
        size_t base, first, size;
    };
    std::vector<made_t> made;
    const auto take_block = [&frames, fall](const made_t &block) {
        std::vector<uint8_t> marks(block.size);
        for (size_t p = 0; p < block.size; ++p)
            marks[p] = static_cast<uint8_t>(page_marks(block.first + p));
        waterfall_take_frames(*fall, frames.data() + block.base * waterfall_frame_values, marks.data(), block.base,
                              block.size);
    };
    size_t page_index = 0;
    for (size_t block = 0; page_index < pages; ++block) {
        const size_t size = std::min(sizes[std::min(block, sizes.size() - 1)], pages - page_index);
        const size_t base = block % 8 * 128;
        for (size_t p = 0; p < size; ++p) {
            // The tone's level changes from page to page over 60 dB, so that
            // sums of the same values in another order round differently.
            const int shift = static_cast<int>((page_index + p) % 11);
            uint32_t seed = static_cast<uint32_t>(page_index + p) * 2654435761u + 1;
            for (size_t n = 0; n < page.size(); ++n) {
                seed = seed * 1664525u + 1013904223u;
                page[n] = static_cast<sample_t>((tone[n] >> shift) + static_cast<int>(seed >> 28) - 8);
            }
            uint16_t *frame = frames.data() + (base + p) * waterfall_frame_values;
            waterfall_make_frame(*fall, page.data(), frame, base + p, page_index + p);
            if (reference != nullptr) {
                double *row = reference->data() + (page_index + p) / reference_span * bins;
                for (size_t k = 0; k < bins; ++k)
                    row[k] += std::bit_cast<float>(static_cast<uint32_t>(frame[k]) << 16);
            }
        }
        made.push_back(made_t{base, page_index, size});
        if (made.size() > ahead) {
            take_block(made.front());
            made.erase(made.begin());
        }
        page_index += size;
    }
    for (const made_t &block : made)
        take_block(block);
    const waterfall_view_t view = waterfall_finish(*fall);
    copy.power.assign(view.power, view.power + view.rows * waterfall_bins);
    copy.marks.assign(view.marks, view.marks + view.rows);
    copy.span = view.span;
    copy.frames = view.frames;
    return copy;
}

// Returns the nearest bfloat16 to a power, ties to even, as the upper half of a float.
uint16_t nearest_bfloat16(double power)
{
    const float f = static_cast<float>(power);
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    uint16_t lower = static_cast<uint16_t>(bits >> 16), upper = static_cast<uint16_t>(lower + 1);
    const double below = std::bit_cast<float>(static_cast<uint32_t>(lower) << 16),
                 above = std::bit_cast<float>(static_cast<uint32_t>(upper) << 16);
    if (power - below != above - power)
        return power - below < above - power ? lower : upper;
    return lower % 2 == 0 ? lower : upper;
}

// A frame holds, in column c, the power of frequency bin c - 512 of the
// page's pairs as I + jQ over 2,048, Hann-windowed and scaled so that a
// full-scale tone is 1, rounded to the nearest bfloat16. The reference is a
// direct transform in double. Only a value within the float transform's
// error of a rounding boundary may round the other way, so nearly every
// bin must match exactly (a truncating rounding misses half of them), and
// every bin must lie within one step of the reference's (a bin out of
// place, a wrong window or a wrong scale is off by many).
//
// Both ways of making frames are checked on this processor: the one it runs
// and the portable one (the plain power loop and FFTW's estimated plan) that
// a processor without AVX2, or another architecture, runs.
class preview_frames : public ::testing::TestWithParam<bool> {};

TEST_P(preview_frames, each_bin_is_the_windowed_power_rounded_to_nearest_bfloat16)
{
    SKIP_WITHOUT_PICTURE();
    waterfall_t &fall = *test_waterfall();
    ASSERT_TRUE(waterfall_use_portable_frames(fall, GetParam()));
    // The other tests of this program make frames the way this processor does best.
    struct restore_t {
        waterfall_t &fall;
        ~restore_t() { EXPECT_TRUE(waterfall_use_portable_frames(fall, false)); }
    } restore{fall};
    struct page_case_t {
        const char *name;
        int tone_bin;       // none when 0
        int tone_amplitude;
        int noise;          // samples' noise spans -noise to noise - 1
    };
    const page_case_t cases[] = {
        {"noise only", 0, 0, 2048},
        {"a tone at bin 37 over noise", 37, 1500, 256},
        {"a full-scale tone at bin -300 over noise", -300, 1800, 240},
    };
    const double two_pi = 6.283185307179586476925286766559;
    std::vector<double> hann(bins), cosine(bins), sine(bins);
    for (size_t n = 0; n < bins; ++n) {
        hann[n] = 0.5 - 0.5 * cos(two_pi * static_cast<double>(n) / bins);
        cosine[n] = cos(two_pi * static_cast<double>(n) / bins);
        sine[n] = sin(two_pi * static_cast<double>(n) / bins);
    }
    const double scale = 1.0 / (2048.0 * bins / 2);
    std::vector<uint16_t> frame(waterfall_frame_values);
    std::vector<sample_t> page(2 * bins);
    for (const page_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t seed = 12345;
        for (size_t n = 0; n < bins; ++n) {
            for (int part = 0; part < 2; ++part) {
                seed = seed * 1664525u + 1013904223u;
                const double phase = two_pi * c.tone_bin * static_cast<double>(n) / bins - part * two_pi / 4;
                const int value = static_cast<int>(lround(c.tone_amplitude * cos(phase))) +
                                  static_cast<int>(seed >> 8) % (2 * c.noise) - c.noise;
                page[2 * n + part] = static_cast<sample_t>(std::clamp(value, -2048, 2047));
            }
        }
        waterfall_make_frame(fall, page.data(), frame.data(), 0, 0);
        int exact = 0;
        for (int column = 0; column < bins; ++column) {
            double re = 0, im = 0;
            for (size_t n = 0; n < bins; ++n) {
                // e^(-2 pi i (column - 512) n / 1024), from a table of the circle.
                const size_t turn = static_cast<size_t>(column + bins / 2) * n % bins;
                const double x = page[2 * n] * hann[n], y = page[2 * n + 1] * hann[n];
                re += x * cosine[turn] + y * sine[turn];
                im += y * cosine[turn] - x * sine[turn];
            }
            const double power = (re * re + im * im) * scale * scale;
            const uint16_t expected = nearest_bfloat16(power);
            exact += frame[column] == expected ? 1 : 0;
            EXPECT_LE(std::abs(static_cast<int>(frame[column]) - static_cast<int>(expected)), 1)
                << "column " << column << ": power " << power;
        }
        EXPECT_GE(exact, bins * 98 / 100);
    }
}

INSTANTIATE_TEST_SUITE_P(ways, preview_frames, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "portable" : "this_processors");
                         });

// A way to feed the blocks: their sizes (the last repeated) and how many
// blocks' frames are made before the first of them is taken.
struct split_t {
    std::vector<size_t> sizes;
    size_t ahead;
};

// Feeds the capture each way given and expects the rows' bits and marks of the whole one.
void expect_rows_of_every_split(size_t pages, const rows_copy_t &whole, const std::vector<split_t> &splits)
{
    for (const split_t &split : splits) {
        SCOPED_TRACE("first blocks of " + std::to_string(split.sizes[0]) + " and " +
                     std::to_string(split.sizes.size() > 1 ? split.sizes[1] : split.sizes[0]) + " pages, " +
                     std::to_string(split.ahead) + " ahead");
        const rows_copy_t rows = feed_blocks(pages, split.sizes, split.ahead);
        ASSERT_EQ(rows.power.size(), whole.power.size());
        EXPECT_EQ(memcmp(rows.power.data(), whole.power.data(), whole.power.size() * sizeof(float)), 0);
        EXPECT_EQ(rows.marks, whole.marks);
    }
}

// The rows' sums have the same bits whichever way the blocks split the
// stream and however far the converters run ahead: whole blocks, as from a
// regular file, whose rows the converters make whole once the writer has
// merged the rows for their span, and whose groups of 16 pages they add up;
// blocks of odd sizes, or of 16 pages off the groups' grid, as a pipe may
// give, whose rows and groups the writer adds up; with the capture ending
// inside a group. A row of 32 pages is its first group's sum plus its
// second's, not the frames added one by one. The PNG shows only the colour
// of each sum, so this is checked on the sums.
TEST(preview_rows_sums, the_same_bits_however_blocks_split_the_groups)
{
    SKIP_WITHOUT_PICTURE();
    // Rows of 16 pages from page 8,192 on, of 32 from 16,384 on, the last
    // ending inside a group.
    const size_t pages = 17005;
    const rows_copy_t whole = feed_blocks(pages, {128});
    ASSERT_EQ(whole.frames, pages);
    ASSERT_EQ(whole.span, 32u);
    ASSERT_EQ(whole.power.size(), 532u * bins);
    // Each row's marks are those of its 32 pages, the last row's of its 13.
    EXPECT_EQ(whole.marks, row_marks(pages, 32));
    expect_rows_of_every_split(pages, whole,
                               {{{128}, 3},
                                {{128}, 7},
                                {{5, 128, 77, 1, 128, 33, 16, 100, 128}, 0},
                                {{5, 128, 77, 1, 128, 33, 16, 100, 128}, 5},
                                {{3, 16}, 0},
                                {{1}, 0},
                                {{64}, 7}});
}

// Checks each row's sums against the double-precision sums of its own
// frames, to 1e-4: a chunk or group lost or taken twice moves a row far more.
void expect_rows_near(const rows_copy_t &rows, const std::vector<double> &reference, size_t pages)
{
    for (size_t r = 0; r * rows.span < pages; ++r) {
        const double count = static_cast<double>(std::min<size_t>(rows.span, pages - r * rows.span));
        size_t off = 0;
        for (size_t k = 0; k < bins; ++k) {
            const double mean = reference[r * bins + k] / count;
            off += fabs(rows.power[r * bins + k] - mean) > 1e-4 * mean;
        }
        EXPECT_EQ(off, 0u) << "bins of row " << r << " off their frames' mean";
    }
}

// Past 131,072 pages (512 MiB) a row spans more than a block, and is the sum
// of the sums of its 128-page chunks, which the converters make from their
// groups' sums when a chunk is one block's places and the writer otherwise.
// Here rows span 256 pages and the last, of 181, ends inside a group of its
// second chunk. Each row is the mean of its own frames, no chunk lost or
// taken twice, and the bits are the same however the blocks split the stream.
TEST(preview_rows_sums, rows_across_blocks_add_up_their_chunks)
{
    SKIP_WITHOUT_PICTURE();
    const size_t pages = 1024 * 128 + 5045;
    const size_t span = 256, rows = (pages + span - 1) / span;
    std::vector<double> reference(rows * bins, 0.0);
    const rows_copy_t whole = feed_blocks(pages, {128}, 0, &reference, span);
    ASSERT_EQ(whole.frames, pages);
    ASSERT_EQ(whole.span, span);
    ASSERT_EQ(whole.power.size(), rows * bins);
    expect_rows_near(whole, reference, pages);
    EXPECT_EQ(whole.marks, row_marks(pages, span));
    expect_rows_of_every_split(pages, whole, {{{128}, 7}, {{5, 128, 77, 1, 128, 33, 16, 100, 128}, 3}, {{64}, 7}});
}

// A capture past 131,072 pages can end anywhere in its last row of 256:
// on a row's end, on a group's boundary in its first or second chunk, in a
// group, or in a chunk's last group. Fed as whole blocks, the converters
// make the last row's chunks when its block is full; fed as pipe-like
// blocks after page 131,200, the writer makes them, from the converters'
// sums of the groups that lie whole in one block and its own of the rest.
// Either way each row holds its own frames once, with the same bits.
TEST(preview_rows_sums, a_capture_ends_anywhere_in_a_row_across_blocks)
{
    SKIP_WITHOUT_PICTURE();
    std::vector<size_t> pipe_like(1025, 128);
    pipe_like.insert(pipe_like.end(), {100, 28, 64, 64, 120, 8, 5, 123});
    const struct {
        const char *name;
        size_t last_row;  // pages in the last row
    } ends[] = {
        {"a row's end", 256},
        {"a group's boundary in the first chunk", 96},
        {"a group's boundary in the second chunk", 208},
        {"inside a group of the second chunk", 181},
        {"inside the second chunk's last group", 250},
    };
    for (const auto &[name, last_row] : ends) {
        SCOPED_TRACE(name);
        const size_t pages = 1024 * 128 + last_row;
        std::vector<double> reference((pages + 255) / 256 * bins, 0.0);
        const rows_copy_t whole = feed_blocks(pages, {128}, 0, &reference, 256);
        ASSERT_EQ(whole.span, 256u);
        ASSERT_EQ(whole.power.size(), 513 * bins);
        expect_rows_near(whole, reference, pages);
        expect_rows_of_every_split(pages, whole, {{pipe_like, 3}});
    }
}

// Every output format, standard output included, gets the same picture;
// a WAV output needs a sample rate, which labels the axes, so it is compared
// with a binary output given the same rate.
TEST(preview_bytes, the_same_with_every_output_format)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const std::string raw = tone_stream(40, fixed_bin(-37), {5}, {30});
    const picture_run_t binary = make_picture(dir, raw);
    ASSERT_EQ(binary.run.status, 0) << binary.run.err;
    ASSERT_EQ(binary.image.error, "");
    for (const char *out : {"out.csv", "out.cf32", "out.sigmf-data", "-"}) {
        const picture_run_t result = make_picture(dir, raw, {}, 0, false, out);
        EXPECT_EQ(result.run.status, 0) << out << ": " << result.run.err;
        EXPECT_TRUE(result.png == binary.png) << out;
    }
    const std::vector<std::string> rate = {"--sample-rate", "48000"};
    const picture_run_t rated = make_picture(dir, raw, rate);
    const picture_run_t wav = make_picture(dir, raw, rate, 0, false, "out.wav");
    EXPECT_EQ(wav.run.status, 0) << wav.run.err;
    EXPECT_FALSE(rated.png.empty());
    EXPECT_TRUE(wav.png == rated.png);
}

// Returns whether two pictures of the same size agree on the waterfall and
// the strips, the first height pixel rows of it.
bool same_data_area(const image_t &a, const image_t &b, int height)
{
    for (int y = waterfall_top; y < waterfall_top + height; ++y)
        for (int x = marker_strip; x < waterfall_left + bins; ++x)
            if (!(a.at(x, y) == b.at(x, y)))
                return false;
    return true;
}

// The sample rate and the centre frequency change the labels, in the
// margins, and nothing of the waterfall or the strips; the margins hold text.
TEST(preview_labels, rate_and_frequency_change_only_the_margins)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const std::string raw = tone_stream(30, fixed_bin(200), {2}, {20});
    const picture_run_t plain = make_picture(dir, raw);
    const picture_run_t rated = make_picture(dir, raw, {"--sample-rate", "2.4e6"});
    const picture_run_t tuned = make_picture(dir, raw, {"--sample-rate=2.4e6", "--frequency=100e6"});
    for (const picture_run_t *r : {&plain, &rated, &tuned}) {
        ASSERT_EQ(r->run.status, 0) << r->run.err;
        ASSERT_EQ(r->image.error, "");
        ASSERT_EQ(r->image.height, picture_height(30));
        EXPECT_EQ(r->run.err, "30 records in\n30 records out\n");
    }
    EXPECT_TRUE(same_data_area(plain.image, rated.image, 30 * repeat_of(30)));
    EXPECT_TRUE(same_data_area(plain.image, tuned.image, 30 * repeat_of(30)));
    EXPECT_FALSE(plain.image.pixels == rated.image.pixels);
    EXPECT_FALSE(rated.image.pixels == tuned.image.pixels);
    // Dark text above the waterfall: the caption and the frequency labels.
    size_t dark = 0;
    for (int y = 0; y < waterfall_top; ++y)
        for (int x = 0; x < picture_width; ++x) {
            const rgb_t p = plain.image.at(x, y);
            dark += p.r < 100 && p.g < 100 && p.b < 100 ? 1 : 0;
        }
    EXPECT_GT(dark, 200u);
}

// Tells whether a pixel is the text's: the ink or one of the greys between it and white.
bool is_text(rgb_t p)
{
    return p.r == p.g && p.g == p.b && p.r < 255 && !(p == strip_grey);
}

// The columns from first to last of one label's ink.
struct ink_span_t {
    int first, last;
};

// Returns the labels in rows [top, bottom) and columns [0, right) left to
// right: runs of columns with text, a gap of more than 12 columns between
// two labels; a space within a label is narrower.
std::vector<ink_span_t> label_spans(const image_t &image, int top, int bottom, int right)
{
    std::vector<ink_span_t> spans;
    for (int x = 0; x < right; ++x) {
        bool ink = false;
        for (int y = top; y < bottom && !ink; ++y)
            ink = is_text(image.at(x, y));
        if (!ink)
            continue;
        if (!spans.empty() && x - spans.back().last <= 12)
            spans.back().last = x;
        else
            spans.push_back({x, x});
    }
    return spans;
}

// Returns the rows in [top, bottom) with text in columns [first, first + 4).
int rows_with_ink(const image_t &image, int top, int bottom, int first)
{
    int rows = 0;
    for (int y = top; y < bottom; ++y) {
        bool ink = false;
        for (int x = first; x < first + 4; ++x)
            ink = ink || is_text(image.at(x, y));
        rows += ink ? 1 : 0;
    }
    return rows;
}

struct layout_case_t {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> ticks;  // columns of the frequency ticks, worked out by hand
    size_t negative;         // labels, from the left, with a minus sign
    bool last_kept_inside;   // the last label, too wide to centre on its tick, ends at the picture's edge
};

void PrintTo(const layout_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class preview_layout : public ::testing::TestWithParam<layout_case_t> {};

// The frequency ticks stand at the columns of their values, above the
// waterfall (rows 30 to 34, the end rows half covered), each label centred
// on its tick unless that would cut it at the picture's edge; a negative
// label starts with a minus sign, a bar of one or two rows. The time label
// ends left of its tick (columns 66 to 70 of row 36), and the caption
// starts at x = 4.
TEST_P(preview_layout, ticks_and_labels_sit_where_the_axes_put_them)
{
    SKIP_WITHOUT_PICTURE();
    const layout_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const picture_run_t result = make_picture(dir, tone_stream(30, fixed_bin(200)), c.args, 2);
    ASSERT_EQ(result.run.status, 0) << result.run.err;
    ASSERT_EQ(result.image.error, "");
    const image_t &image = result.image;

    std::vector<int> tick_columns;
    for (int x = waterfall_left; x < picture_width; ++x)
        for (int y = 29; y < waterfall_top; ++y)
            if (is_text(image.at(x, y))) {
                tick_columns.push_back(x);
                break;
            }
    EXPECT_EQ(tick_columns, c.ticks);
    const rgb_t ink{40, 40, 40};
    for (const int x : c.ticks) {
        SCOPED_TRACE("tick at x = " + std::to_string(x));
        EXPECT_FALSE(is_text(image.at(x, 29)));
        EXPECT_TRUE(is_text(image.at(x, 30)) && !(image.at(x, 30) == ink));
        for (int y = 31; y <= 33; ++y)
            EXPECT_EQ(image.at(x, y), ink) << "row " << y;
        EXPECT_TRUE(is_text(image.at(x, 34)) && !(image.at(x, 34) == ink));
        EXPECT_FALSE(is_text(image.at(x, 35)));
    }

    const std::vector<ink_span_t> labels = label_spans(image, 17, 29, picture_width);
    ASSERT_EQ(labels.size(), c.ticks.size());
    for (size_t k = 0; k < labels.size(); ++k) {
        SCOPED_TRACE("label " + std::to_string(k));
        const double centre = (labels[k].first + labels[k].last) / 2.0, tick = c.ticks[k] + 0.5;
        if (c.last_kept_inside && k + 1 == labels.size()) {
            EXPECT_GE(labels[k].last, picture_width - 6);
            EXPECT_LE(labels[k].last, picture_width - 2);
            EXPECT_LT(centre, tick - 5);
        } else {
            EXPECT_NEAR(centre, tick, 3);
        }
        const int rows = rows_with_ink(image, 17, 29, labels[k].first);
        if (k < c.negative)
            EXPECT_LE(rows, 2) << "no minus sign";
        else
            EXPECT_GE(rows, 6) << "a sign where none belongs";
    }

    // The time axis: one label, 0, at the top row, right-aligned at x = 63.
    const std::vector<ink_span_t> time_label = label_spans(image, waterfall_top - 5, waterfall_top + 6, 64);
    ASSERT_FALSE(time_label.empty());
    EXPECT_GE(time_label.front().last, 60);
    EXPECT_LE(time_label.front().last, 63);
    std::vector<int> time_tick;
    for (int x = 64; x < marker_strip; ++x)
        if (is_text(image.at(x, waterfall_top)))
            time_tick.push_back(x);
    EXPECT_EQ(time_tick, (std::vector<int>{66, 67, 68, 69, 70}));

    const std::vector<ink_span_t> caption = label_spans(image, 0, 17, picture_width);
    ASSERT_FALSE(caption.empty());
    EXPECT_GE(caption.front().first, 4);
    EXPECT_LE(caption.front().first, 6);
}

// 2.4 MHz: 2,343.75 Hz a bin, so ticks every 500 kHz at offsets of
// -426.67, -213.33, 0, 213.33 and 426.67 bins from column 512, rounded.
// 1,146.88 Hz: 1.12 Hz a bin, ticks every 200 Hz; at 99,999,840 Hz, off
// their grid, they are at -392.86, -214.29, -35.71, 142.86, 321.43 and 500
// bins, the last, "100.0004 MHz", 27 columns from the waterfall's right end.
// 1 Hz at 10^18 Hz: absolute labels would need 19 digits, so the axis shows
// offsets, every 0.1 Hz (102.4 bins) from -0.5 Hz at column 0 to 0.4 Hz.
INSTANTIATE_TEST_SUITE_P(
    axes, preview_layout,
    ::testing::Values(layout_case_t{"offsets", {"--sample-rate", "2.4M"}, {177, 391, 604, 817, 1031}, 2,
                                    false},
                      layout_case_t{"absolute_near_the_edge",
                                    {"--sample-rate", "1146.88", "--frequency", "99999840"},
                                    {211, 390, 568, 747, 925, 1104},
                                    0,
                                    true},
                      layout_case_t{"offsets_from_a_centre_past_the_digits",
                                    {"--sample-rate", "1", "--frequency", "1e18"},
                                    {92, 194, 297, 399, 502, 604, 706, 809, 911, 1014},
                                    5,
                                    false}),
    [](const ::testing::TestParamInfo<layout_case_t> &info) { return std::string(info.param.name); });

// Returns the columns of the frequency ticks: where rows 31 to 33 have the ink.
std::vector<int> frequency_tick_columns(const image_t &image)
{
    const rgb_t ink{40, 40, 40};
    std::vector<int> columns;
    for (int x = waterfall_left; x < waterfall_left + bins; ++x)
        if (image.at(x, 31) == ink && image.at(x, 32) == ink && image.at(x, 33) == ink)
            columns.push_back(x);
    return columns;
}

struct extreme_case_t {
    const char *name;
    const char *rate;
    const char *frequency;
};

void PrintTo(const extreme_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class preview_extremes : public ::testing::TestWithParam<extreme_case_t> {};

// Every sample rate and centre frequency the command line takes gives a
// picture, however far apart they are: a run that ends, and a frequency
// axis with a tick at the centre (column 512) and at least one other, each
// under a label of its own that is no other's, and a time axis from 0 at
// the top row with more ticks below.
TEST_P(preview_extremes, the_axes_are_labelled_and_the_run_ends)
{
    SKIP_WITHOUT_PICTURE();
    const extreme_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const picture_run_t result = make_picture(dir, tone_stream(1, fixed_bin(40)),
                                              {"--sample-rate", c.rate, "--frequency", c.frequency}, 2);
    ASSERT_EQ(result.run.status, 0) << result.run.err;
    ASSERT_EQ(result.image.error, "");
    ASSERT_EQ(result.image.width, picture_width);
    const image_t &image = result.image;

    const std::vector<int> ticks = frequency_tick_columns(image);
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), waterfall_left + 512), ticks.end());
    const std::vector<ink_span_t> labels = label_spans(image, 17, 29, picture_width);
    ASSERT_EQ(labels.size(), ticks.size());
    for (size_t k = 0; k < labels.size(); ++k) {
        EXPECT_LE(labels[k].first, ticks[k]) << "label " << k;
        EXPECT_GE(labels[k].last, ticks[k]) << "label " << k;
    }

    ASSERT_EQ(image.height, picture_height(1));

    std::vector<int> time_ticks;
    for (int y = waterfall_top; y < waterfall_top + static_cast<int>(least_height); ++y)
        if (is_text(image.at(68, y)))
            time_ticks.push_back(y);
    ASSERT_GE(time_ticks.size(), 2u);
    EXPECT_EQ(time_ticks.front(), waterfall_top);
}

INSTANTIATE_TEST_SUITE_P(
    rates, preview_extremes,
    ::testing::Values(extreme_case_t{"one_hertz_at_the_highest_centre", "1", "1e18"},
                      extreme_case_t{"a_kilohertz_at_the_highest_centre", "1k", "1e18"},
                      extreme_case_t{"a_nanohertz_at_a_gigahertz", "1e-9", "1G"},
                      extreme_case_t{"a_tiny_rate_at_the_highest_centre", "1e-300", "1e18"},
                      extreme_case_t{"the_least_rate_at_the_highest_centre", "5e-324", "1e18"},
                      extreme_case_t{"the_least_rate_at_zero", "5e-324", "0"},
                      extreme_case_t{"the_largest_rate_at_zero", "1.7976931348623157e308", "0"},
                      extreme_case_t{"the_largest_rate_at_the_highest_centre", "1.7976931348623157e308",
                                     "1e18"}),
    [](const ::testing::TestParamInfo<extreme_case_t> &info) { return std::string(info.param.name); });

struct time_case_t {
    const char *name;
    size_t pages;
    std::vector<std::string> args;
    std::vector<int> rows;  // pixel rows of the time ticks, from the waterfall's top, worked out by hand
};

void PrintTo(const time_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class preview_time_axis : public ::testing::TestWithParam<time_case_t> {};

// Returns the pixel rows, from the waterfall's top, where the time axis has a tick.
std::vector<int> time_tick_rows(const image_t &image)
{
    std::vector<int> rows;
    for (int y = waterfall_top; y < image.height - margins_height + waterfall_top; ++y)
        if (is_text(image.at(68, y)))
            rows.push_back(y - waterfall_top);
    return rows;
}

// A time tick at t stands in the pixel row t falls in, the rows of a short
// capture repeated: row r of span S pages drawn k pixels high covers pairs
// 1,024 S r to 1,024 S (r + 1), so t (in pairs) is at pixel row
// floor(t k / (1,024 S)); the ticks go from 0 to the end of the capture.
TEST_P(preview_time_axis, ticks_follow_the_repeated_rows)
{
    SKIP_WITHOUT_PICTURE();
    const time_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const picture_run_t result = make_picture(dir, tone_stream(c.pages, fixed_bin(-80)), c.args, 2);
    ASSERT_EQ(result.run.status, 0) << result.run.err;
    ASSERT_EQ(result.image.error, "");
    EXPECT_EQ(time_tick_rows(result.image), c.rows);
}

// One page: 256 pixel rows of 4 pairs, a tick every 200 pairs (50 rows),
// the last at 1,000 of 1,024. Three pages: 86 rows each, 11.9 pairs a
// pixel row, a tick every 500 pairs (41.99 rows). 300 pages at 2.4 MHz: one
// pixel row each (426.7 us), a tick every 20 ms (46.875 rows) up to the
// capture's 128 ms. 2,049 pages: 4 pages a row, a tick every 200,000 pairs
// (48.83 rows).
INSTANTIATE_TEST_SUITE_P(
    lengths, preview_time_axis,
    ::testing::Values(time_case_t{"one_page", 1, {}, {0, 50, 100, 150, 200, 250}},
                      time_case_t{"three_pages", 3, {}, {0, 41, 83, 125, 167, 209, 251}},
                      time_case_t{"three_hundred_pages_in_seconds", 300, {"--sample-rate", "2.4M"},
                                  {0, 46, 93, 140, 187, 234, 281}},
                      time_case_t{"rows_of_four_pages", 2049, {}, {0, 48, 97, 146, 195, 244, 292, 341, 390, 439, 488}}),
    [](const ::testing::TestParamInfo<time_case_t> &info) { return std::string(info.param.name); });

// With --pps-time the time ticks are whole seconds of the day, at the rows
// their UTC times fall in: 300 pages at 10,240 pairs a second are one row a
// page, 10 rows a second, so the least step of 40 rows is 5 s. The pulses
// mark the I word of every 10,240th pair from pair 5,120, the first at
// 12:00:00; the line rose a quarter pair before that word, at 5,119.75
// pairs, so the ticks at 12:00:00 to 12:00:25 fall in the last pair of rows
// 4, 54, ... 254. A capture across midnight reads 00:00:00 after 23:59:55.
TEST(preview_time_axis_utc, ticks_fall_on_whole_seconds_of_the_day)
{
    SKIP_WITHOUT_PICTURE();
    std::string raw = tone_stream(300, fixed_bin(-80));
    for (size_t pair = 5120; pair < 300 * 1024; pair += 10240)
        raw[4 * pair + 1] = static_cast<char>(raw[4 * pair + 1] | 0x80);
    const std::string dir = make_temp_dir();
    for (const char *pps : {"2026-12-22T12:00:00Z", "2026-12-22T23:59:50Z"}) {
        SCOPED_TRACE(pps);
        const picture_run_t result =
            make_picture(dir, raw, {"--sample-rate", "10240", "--pps-time", pps}, 2);
        ASSERT_EQ(result.run.status, 0) << result.run.err;
        ASSERT_EQ(result.image.error, "");
        EXPECT_EQ(time_tick_rows(result.image), (std::vector<int>{4, 54, 104, 154, 204, 254}));
    }
    // The labels differ from the seconds-from-the-start ones: the same
    // capture without --pps-time ticks at 0, 5, ... s, rows 0, 50, ...
    const picture_run_t plain = make_picture(dir, raw, {"--sample-rate", "10240"}, 2);
    ASSERT_EQ(plain.run.status, 0) << plain.run.err;
    EXPECT_EQ(time_tick_rows(plain.image), (std::vector<int>{0, 50, 100, 150, 200, 250}));
}

// Returns a stream of noise: I and Q uniform in [-1500, 1500] from a fixed generator.
std::string noise_stream(size_t pages)
{
    uint32_t seed = 987654321;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % 3001) - 1500;
    };
    std::string bytes;
    for (size_t p = 0; p < pages; ++p)
        bytes += coded::to_bytes(coded::make_page([&](size_t, uint16_t &i, uint16_t &q) {
            i = coded::i_word(next(), false);
            q = coded::q_word(next());
        }));
    return bytes;
}

// The colours run from the 2nd to the 99.5th percentile of the values: on
// noise, where neighbouring values are close, about 2% of the waterfall's
// pixels take the first colour (palette entry 0) and about 0.5% the last
// (entry 239). Each colour step is a 240th of the range, and noise puts
// well under 0.3% of the values into the step at either end.
TEST(preview_scale, two_percent_take_the_lowest_colour_half_a_percent_the_highest)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const size_t pages = 100;
    const picture_run_t result = make_picture(dir, noise_stream(pages), {}, 2);
    ASSERT_EQ(result.run.status, 0) << result.run.err;
    ASSERT_EQ(result.image.error, "");
    ASSERT_EQ(result.image.indices.size(), result.image.pixels.size());
    ASSERT_EQ(result.image.height, picture_height(pages));
    const int height = static_cast<int>(pages) * repeat_of(pages);
    size_t lowest = 0, highest = 0;
    for (int y = waterfall_top; y < waterfall_top + height; ++y)
        for (int x = waterfall_left; x < waterfall_left + bins; ++x) {
            const uint8_t entry = result.image.indices[static_cast<size_t>(y) * picture_width + x];
            lowest += entry == 0 ? 1 : 0;
            highest += entry == 239 ? 1 : 0;
        }
    const double count = static_cast<double>(height) * bins;
    EXPECT_GE(lowest / count, 0.020);
    EXPECT_LE(lowest / count, 0.023);
    EXPECT_GE(highest / count, 0.004);
    EXPECT_LE(highest / count, 0.008);
}

// ---------------------------------------------------------------------------
// Runs that write no picture.

// A capture without a complete page converts as usual, writes no picture and says so.
TEST(preview_short, no_complete_page_writes_no_picture_and_warns)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    for (const size_t bytes : {size_t{0}, size_t{1}, size_t{4095}}) {
        const picture_run_t result = make_picture(dir, std::string(bytes, '\x60'));
        EXPECT_EQ(result.run.status, 0);
        EXPECT_EQ(result.run.err, dir + "/picture.png: no complete page in the capture, so no "
                                        "picture was written\n0 records in\n0 records out\n");
        EXPECT_TRUE(result.png.empty());
        EXPECT_EQ(entries(dir), (std::set<std::string>{"in.raw", "out.dat"}));
    }
}

// Runs the converter on dir/in.raw into dir/out.dat with a picture at
// dir/picture.png, leaving whatever is at the picture's path beforehand.
run_result_t make_picture_keeping(const std::string &dir)
{
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", dir + "/out.dat", "--preview", dir + "/picture.png"};
    request.threads = 2;
    return run_program(IQCONV_PATH, request);
}

// An older picture at the path describes data that is gone once a capture
// without a page has replaced the output, so it is removed; a run whose
// output fails leaves it as it was.
TEST(preview_short, an_older_picture_goes_with_the_data_it_showed)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", std::string(100, '\x60'));
    write_file(dir + "/picture.png", "older picture");
    const run_result_t empty = make_picture_keeping(dir);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/picture.png"));
    // A WAV output whose header the device refuses fails before any page.
    write_file(dir + "/picture.png", "older picture");
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", dir + "/full.wav", "--sample-rate", "1M",
                    "--preview", dir + "/picture.png"};
    ASSERT_EQ(symlink("/dev/full", (dir + "/full.wav").c_str()), 0);
    request.threads = 2;
    const run_result_t run = run_program(IQCONV_PATH, request);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(read_file(dir + "/picture.png"), "older picture");
}

struct refusal_case_t {
    const char *name;
    const char *picture;  // under the test's folder; "in.raw" and "out.dat" are the streams
    const char *message;  // after the picture's path, or the whole line when it starts with '!'
};

void PrintTo(const refusal_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class preview_refusals : public ::testing::TestWithParam<refusal_case_t> {};

// A picture that cannot be put at its path fails the run before the output
// is touched, and leaves nothing behind.
TEST_P(preview_refusals, fail_before_the_output_is_touched)
{
    SKIP_WITHOUT_PICTURE();
    const refusal_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    std::filesystem::create_directory(dir + "/folder");
    write_file(dir + "/in.raw", tone_stream(3, fixed_bin(9)));
    write_file(dir + "/out.dat", "old output");
    const std::string picture = dir + "/" + c.picture;
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", dir + "/out.dat", "--preview", picture};
    const run_result_t run = run_program(IQCONV_PATH, request);
    EXPECT_EQ(run.status, 1);
    const std::string want = c.message[0] == '!' ? std::string(c.message + 1) : picture + ": " + c.message;
    EXPECT_EQ(run.err, want + "\n");
    EXPECT_EQ(read_file(dir + "/out.dat"), "old output");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"folder", "in.raw", "out.dat"}));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/folder"));
}

INSTANTIATE_TEST_SUITE_P(
    paths, preview_refusals,
    ::testing::Values(
        refusal_case_t{"missing_folder", "missing/picture.png", "No such file or directory"},
        refusal_case_t{"a_directory", "folder", "Is a directory"},
        refusal_case_t{"the_input", "in.raw", "!cannot open preview file: input and preview are the same file"},
        refusal_case_t{"the_output", "out.dat",
                       "!cannot open preview file: output and preview are the same file"}),
    [](const ::testing::TestParamInfo<refusal_case_t> &info) { return std::string(info.param.name); });

// An output that fails to be written fails the run, and no picture is left:
// neither under its name nor a temporary one.
TEST(preview_failures, a_failed_output_leaves_no_picture_and_no_temporary)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", tone_stream(300, fixed_bin(-3)));
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", "/dev/full", "--preview", dir + "/picture.png"};
    const run_result_t run = run_program(IQCONV_PATH, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("/dev/full: No space left on device\n"), std::string::npos) << run.err;
    EXPECT_EQ(entries(dir), (std::set<std::string>{"in.raw"}));
}

// A picture that cannot be written (here: past a file-size limit, while the
// data goes to a pipe) is reported with its path and fails the run, and its
// temporary file is removed.
TEST(preview_failures, a_picture_that_cannot_be_written_fails_the_run)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", tone_stream(50, fixed_bin(44)));
    const std::string picture = dir + "/picture.png";
    child_t child = start_child(IQCONV_PATH, {"-i", dir + "/in.raw", "--preview", picture},
                                with_threads(2, 1000));
    ASSERT_GT(child.pid, 0);
    close_fd(child.in_fd);
    const finished_t run = finish_child(child, std::chrono::seconds(60));
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.size(), 50 * coded::page_bytes);
    EXPECT_EQ(run.err, picture + ": " + strerror(EFBIG) + "\n50 records in\n50 records out\n");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"in.raw"}));
}

// A build without the picture refuses --preview before the output is
// touched, and leaves nothing behind.
TEST(preview_absent, a_build_without_the_picture_fails_before_the_output_is_touched)
{
    if (picture_available())
        GTEST_SKIP() << "this build draws pictures";
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", tone_stream(3, fixed_bin(9)));
    write_file(dir + "/out.dat", "old output");
    run_request_t request;
    request.args = {"-i", dir + "/in.raw", "-o", dir + "/out.dat", "--preview", dir + "/picture.png"};
    request.threads = 2;
    const run_result_t run = run_program(IQCONV_PATH, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "--preview is not available: this iqconv was built without the picture's libraries\n");
    EXPECT_EQ(read_file(dir + "/out.dat"), "old output");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"in.raw", "out.dat"}));
}

// ---------------------------------------------------------------------------
// Memory.


// Everything the picture needs is allocated before the run, so however
// little memory there is, the run fails before the output is touched or
// makes the picture: just under the least limit (to 16 KiB) that makes it,
// the run stops at its start, the earlier output and picture as they were.
TEST(preview_memory, a_limit_fails_the_run_before_the_output_is_touched_or_not_at_all)
{
    SKIP_WITHOUT_PICTURE();
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", tone_stream(40, fixed_bin(-60), {3}, {30}));
    const std::vector<std::string> args = {"-i", dir + "/in.raw", "-o", dir + "/out.dat", "--preview",
                                           dir + "/picture.png", "--sample-rate", "2.4M"};
    const uint64_t high = smallest_working_limit("", args, 16);
    ASSERT_GT(high, 0u) << "fails under every limit";
    for (const uint64_t under : {16, 64, 256, 1024}) {
        SCOPED_TRACE("limit " + std::to_string(high - under) + " KiB, " + std::to_string(under) +
                     " under the least");
        write_file(dir + "/out.dat", "old output");
        write_file(dir + "/picture.png", "old picture");
        const run_result_t run = run_limited("", high - under, args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.rfind("cannot allocate buffers: ", 0), 0u) << run.err;
        EXPECT_EQ(read_file(dir + "/out.dat"), "old output");
        EXPECT_EQ(read_file(dir + "/picture.png"), "old picture");
        EXPECT_EQ(entries(dir), (std::set<std::string>{"in.raw", "out.dat", "picture.png"}));
    }
#endif
}

struct write_case_t {
    const char *name;
    const char *path;  // under the test's folder when relative
    int error;         // errno of a failed write; 0 when the picture is written
};

void PrintTo(const write_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class picture_memory : public ::testing::TestWithParam<write_case_t> {};

// The largest picture: 1,024 rows of a ramp of powers, with a tone in bin
// 100, a marker on row 10 and an invalid sample on row 1,000.
struct ramp_picture_t {
    static constexpr size_t rows = 1024;
    std::vector<float> power = std::vector<float>(rows * bins);
    std::vector<uint8_t> marks = std::vector<uint8_t>(rows, 0);
    picture_axes_t axes{2.4e6, true, 100e6, false, 0, 0, 0};
    ramp_picture_t()
    {
        for (size_t k = 0; k < power.size(); ++k)
            power[k] = 1e-9f * static_cast<float>(1 + k % 997);
        for (size_t r = 0; r < rows; ++r)
            power[r * bins + 512 + 100] = 0.5f;
        marks[10] = 1;
        marks[1000] = 2;
    }
    // Returns the waterfall, of rows that span 4 frames each.
    waterfall_view_t view() const { return waterfall_view_t{power.data(), marks.data(), rows, 4, 4096}; }
};

// Drawing and writing the picture, in this process with a waterfall made by
// hand, calls no allocator, whether the write succeeds or fails; one case
// after another, each also shows that the memory taken before is enough
// again for the next picture.
TEST_P(picture_memory, drawing_and_writing_allocate_nothing)
{
    SKIP_WITHOUT_PICTURE();
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator is not this program's";
#else
    const write_case_t &c = GetParam();
    // One picture for the cases in turn, as one run of the converter has.
    static picture_t *const picture = picture_prepare(3);
    ASSERT_TRUE(picture != nullptr) << strerror(errno);
    const ramp_picture_t ramp;
    const size_t rows = ramp.rows;
    const waterfall_view_t view = ramp.view();
    const picture_axes_t axes = ramp.axes;
    const std::string dir = make_temp_dir();
    const std::string path = c.path[0] == '/' ? c.path : dir + "/" + c.path;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);

    allocations = 0;
    counting_allocations = true;
    const bool written = picture_write_png(*picture, view, axes, fd);
    const int error = errno;
    counting_allocations = false;
    close(fd);
    EXPECT_EQ(allocations.load(), 0u);
    EXPECT_EQ(written, c.error == 0);
    if (c.error != 0) {
        EXPECT_EQ(error, c.error) << strerror(error);
        return;
    }
    const image_t image = decode_png(read_file(path));
    ASSERT_EQ(image.error, "");
    EXPECT_EQ(image.width, picture_width);
    EXPECT_EQ(image.height, picture_height(rows));
    EXPECT_TRUE(saturated(image, 100, 0) && saturated(image, 100, static_cast<int>(rows) - 1));
    EXPECT_EQ(image.at(marker_strip, waterfall_top + 10), marker_red);
    EXPECT_EQ(image.at(invalid_strip, waterfall_top + 1000), invalid_orange);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    writes, picture_memory,
    ::testing::Values(write_case_t{"to_a_file", "picture.png", 0},
                      write_case_t{"to_a_full_device", "/dev/full", ENOSPC},
                      write_case_t{"to_a_file_again", "again.png", 0}),
    [](const ::testing::TestParamInfo<write_case_t> &info) { return std::string(info.param.name); });

// A picture that cannot be written leaves no work of its own undone: with
// no helper thread, the drawing thread lets go of the memory it was given
// to let go itself, or the next picture in the process would wait for that
// for ever. In a child, with a watchdog, so that the fault fails the test
// instead of hanging it.
TEST(picture_crew, a_failed_write_does_not_hold_up_the_next_picture)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    const std::string again = dir + "/again.png";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        picture_t *picture = picture_prepare(1);
        if (picture == nullptr)
            _exit(10);
        std::vector<uint8_t> area(1 << 20, 1);
        picture_populate(*picture, area.data(), area.size());
        const ramp_picture_t ramp;
        int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || picture_write_png(*picture, ramp.view(), ramp.axes, fd))
            _exit(11);
        close(fd);
        fd = open(again.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        _exit(fd >= 0 && picture_write_png(*picture, ramp.view(), ramp.axes, fd) ? 0 : 12);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 600 && done == 0; ++waited) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the second picture did not finish in 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const image_t image = decode_png(read_file(again));
    EXPECT_EQ(image.error, "");
    EXPECT_EQ(image.height, picture_height(ramp_picture_t::rows));
}

// ---------------------------------------------------------------------------
// The status line.

// Off a terminal, --progress changes nothing on standard error, at any level.
TEST(progress, off_a_terminal_standard_error_is_as_without_it)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", tone_stream(200, fixed_bin(5), {7}, {9}));
    for (const char *level : {"0", "2"}) {
        SCOPED_TRACE(std::string("level ") + level);
        run_request_t request;
        request.args = {"-i", dir + "/in.raw", "-o", dir + "/out.dat", "--verbose", level};
        const run_result_t without = run_program(IQCONV_PATH, request);
        request.args.push_back("--progress");
        const run_result_t piped = run_program(IQCONV_PATH, request);
        EXPECT_EQ(piped.status, without.status);
        EXPECT_EQ(piped.err, without.err);
        // Standard error on a file, by a shell redirection.
        run_request_t shell;
        shell.args = {"-c", "\"$0\" \"$@\" 2>\"" + dir + "/err.txt\"", IQCONV_PATH};
        shell.args.insert(shell.args.end(), request.args.begin(), request.args.end());
        EXPECT_EQ(run_program("/bin/sh", shell).status, without.status);
        EXPECT_EQ(read_file(dir + "/err.txt"), without.err);
    }
}

// What a run under a pseudo-terminal printed on it.
struct terminal_run_t {
    int status = -1;
    std::string screen;
};

// Runs the converter with standard error (only) on a pseudo-terminal of
// the given width (0: none set), standard input from a pipe fed in pieces
// with pauses, or a file, and standard output on /dev/null.
// After the first piece the terminal is resized to resize_to columns when
// that is not 0; file_limit, when not 0, is the largest file the run may
// write; threads, when not 0, is the run's OMP_NUM_THREADS.
terminal_run_t run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &pieces,
                               unsigned short columns, unsigned short resize_to = 0,
                               rlim_t file_limit = 0, int threads = 0)
{
    terminal_run_t result;
    // A converter that fails and ends early must fail the feeding write,
    // not kill the test.
    signal(SIGPIPE, SIG_IGN);
    int feed[2];
    if (pipe(feed) != 0)
        return result;
    std::vector<std::string> argv_text = {IQCONV_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
    if (pid == 0) {
        // An ignored SIGPIPE would survive the exec; the converter must see the default.
        signal(SIGPIPE, SIG_DFL);
        const rlimit limit{file_limit, file_limit};
        if (file_limit > 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(126);
        if (threads > 0 && setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1) != 0)
            _exit(126);
        const int null_fd = open("/dev/null", O_WRONLY);
        if (dup2(feed[0], 0) < 0 || dup2(null_fd, 1) < 0)
            _exit(126);
        close(feed[0]);
        close(feed[1]);
        close(null_fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(feed[0]);
    if (pid < 0) {
        close(feed[1]);
        return result;
    }
    std::thread feeder([&] {
        bool first = true;
        for (const std::string &piece : pieces) {
            write_all(feed[1], piece.data(), piece.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (first && resize_to > 0) {
                winsize resized{};
                resized.ws_row = 24;
                resized.ws_col = resize_to;
                ioctl(master, TIOCSWINSZ, &resized);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            first = false;
        }
        close(feed[1]);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char chunk[4096];
    for (;;) {
        pollfd watched{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&watched, 1, 1000) <= 0)
            continue;
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got <= 0)
            break;  // EIO once the child has closed its side
        result.screen.append(chunk, static_cast<size_t>(got));
    }
    feeder.join();
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Splits the screen at each erase of the line.
std::vector<std::string> erase_pieces(const std::string &screen)
{
    static const std::string erase = "\r\033[K";
    std::vector<std::string> pieces;
    size_t at = 0;
    for (;;) {
        const size_t next = screen.find(erase, at);
        pieces.push_back(screen.substr(at, next - at));
        if (next == std::string::npos)
            return pieces;
        at = next + erase.size();
    }
}

struct terminal_case_t {
    const char *name;
    bool from_file;
    unsigned short columns;  // the terminal's width; 0 for none set
    size_t least_lines;      // status lines at least drawn
    const char *contains;    // in every status line
};

void PrintTo(const terminal_case_t &c, std::ostream *os)
{
    *os << c.name;
}

class progress_terminal : public ::testing::TestWithParam<terminal_case_t> {};

// On a terminal the status line is drawn, redrawn as the pages come, and
// erased before the summary, which then reads as without it; from a
// regular file it also has the size, the percentage and the time left. It
// never fills a row of the terminal, which would wrap it onto the next row,
// where the erase does not reach.
TEST_P(progress_terminal, lines_are_drawn_then_erased_before_the_summary)
{
    const terminal_case_t &c = GetParam();
    const std::string dir = make_temp_dir();
    const size_t pages = 400;
    const std::string raw = tone_stream(pages, fixed_bin(77));
    std::vector<std::string> args = {"--progress", "-o", "-"};
    std::vector<std::string> pieces;
    if (c.from_file) {
        write_file(dir + "/in.raw", raw);
        args.insert(args.end(), {"-i", dir + "/in.raw"});
    } else {
        for (size_t k = 0; k < 4; ++k)
            pieces.push_back(raw.substr(k * raw.size() / 4, raw.size() / 4));
    }
    const terminal_run_t run = run_on_terminal(args, pieces, c.columns);
    ASSERT_EQ(run.status, 0) << run.screen;
    const std::vector<std::string> parts = erase_pieces(run.screen);
    // Before the first erase nothing; after the last one only the summary
    // (the terminal ends its lines with CR LF).
    EXPECT_EQ(parts.front(), "");
    EXPECT_EQ(parts.back(), std::to_string(pages) + " records in\r\n" + std::to_string(pages) + " records out\r\n");
    size_t lines = 0;
    for (size_t k = 1; k + 1 < parts.size(); ++k) {
        if (parts[k].empty())
            continue;  // an erase right after another
        ++lines;
        if (c.columns == 0 || c.columns >= 30) {
            EXPECT_NE(parts[k].find(" pages, "), std::string::npos) << parts[k];
        }
        EXPECT_NE(parts[k].find(c.contains), std::string::npos) << parts[k];
        EXPECT_EQ(parts[k].find('\n'), std::string::npos) << parts[k];
        if (c.columns > 0) {
            EXPECT_LT(parts[k].size(), c.columns) << parts[k];
        }
    }
    EXPECT_GE(lines, c.least_lines) << run.screen;
    // A terminal of one column has no room: the line is only erased.
    if (c.columns == 1) {
        EXPECT_EQ(lines, 0u) << run.screen;
    }
}

INSTANTIATE_TEST_SUITE_P(
    sources, progress_terminal,
    ::testing::Values(terminal_case_t{"pipe_fed_in_pauses", false, 0, 2, " MB"},
                      terminal_case_t{"regular_file", true, 0, 1, " of 1.6 MB ("},
                      terminal_case_t{"narrow_terminal", true, 30, 1, " pages, "},
                      terminal_case_t{"two_columns", true, 2, 1, ""},
                      terminal_case_t{"one_column", true, 1, 0, ""}),
    [](const ::testing::TestParamInfo<terminal_case_t> &info) { return std::string(info.param.name); });

// The status line follows a resized terminal, makes room for every message
// (batch reports, a write error), and shows no rate until a second has gone.
TEST(progress_terminal_events, resizes_messages_and_the_first_rate)
{
    const std::string dir = make_temp_dir();
    const std::string raw = tone_stream(400, fixed_bin(77));
    std::vector<std::string> pieces;
    for (size_t k = 0; k < 4; ++k)
        pieces.push_back(raw.substr(k * raw.size() / 4, raw.size() / 4));

    // Narrowed from 80 columns to 12 after the first piece.
    const terminal_run_t resized = run_on_terminal({"--progress", "-o", "-"}, pieces, 80, 12);
    ASSERT_EQ(resized.status, 0) << resized.screen;
    const std::vector<std::string> parts = erase_pieces(resized.screen);
    ASSERT_GE(parts.size(), 3u);
    const std::string &last_line = parts[parts.size() - 2].empty() ? parts[parts.size() - 3]
                                                                   : parts[parts.size() - 2];
    EXPECT_LT(last_line.size(), 12u) << resized.screen;
    // The first line is drawn at once, before a second has passed: no rate yet.
    for (const std::string &part : parts) {
        if (!part.empty()) {
            EXPECT_EQ(part.find("MB/s"), std::string::npos) << part;
            break;
        }
    }

    // At -vvv every batch report starts on a line of its own.
    const terminal_run_t reports = run_on_terminal({"--progress", "-o", "-", "--verbose", "3"}, pieces, 80);
    ASSERT_EQ(reports.status, 0) << reports.screen;
    const std::string report = "--- Coded input block ---";
    size_t found = 0;
    for (size_t at = reports.screen.find(report); at != std::string::npos;
         at = reports.screen.find(report, at + 1), ++found) {
        const std::string before = reports.screen.substr(0, at);
        EXPECT_TRUE(before.empty() || before.back() == '\n' ||
                    (before.size() >= 3 && before.compare(before.size() - 3, 3, "\033[K") == 0))
            << "a report glued to the status line at byte " << at;
    }
    EXPECT_GT(found, 0u);

    // A write error after the line was drawn starts a line of its own.
    const std::vector<std::string> small_then_large = {raw.substr(0, 10 * 4096), raw.substr(10 * 4096)};
    const terminal_run_t failed = run_on_terminal({"--progress", "-o", dir + "/out.raw"},
                                                  small_then_large, 80, 0, 100 * 1024);
    EXPECT_EQ(failed.status, 1) << failed.screen;
    const std::string error = dir + "/out.raw: File too large\r\n";
    const size_t at = failed.screen.find(error);
    ASSERT_NE(at, std::string::npos) << failed.screen;
    EXPECT_TRUE(at == 0 || failed.screen.compare(at - 3, 3, "\033[K") == 0 ||
                failed.screen[at - 1] == '\n')
        << failed.screen;
    EXPECT_NE(failed.screen.find(" pages, "), std::string::npos) << "no line was drawn first";

    // So does a metadata write error in the middle of a SigMF recording: a
    // marker every eighth pair overflows the metadata's buffer mid-run, into
    // a device that takes nothing.
    std::string marked;
    for (size_t k = 0; k < 400; ++k)
        marked += coded::to_bytes(coded::make_page([](size_t p, uint16_t &i, uint16_t &q) {
            i = coded::i_word(0, p % 8 == 0);
            q = coded::q_word(0);
        }));
    ASSERT_EQ(symlink("/dev/full", (dir + "/x.sigmf-meta").c_str()), 0);
    const std::vector<std::string> recording = {marked.substr(0, 10 * 4096), marked.substr(10 * 4096)};
    const terminal_run_t meta = run_on_terminal({"--progress", "-o", dir + "/x.sigmf-data"}, recording, 80);
    EXPECT_EQ(meta.status, 1) << meta.screen;
    const std::string meta_error = dir + "/x.sigmf-meta: No space left on device\r\n";
    const size_t meta_at = meta.screen.find(meta_error);
    ASSERT_NE(meta_at, std::string::npos) << meta.screen;
    EXPECT_TRUE(meta_at == 0 || meta.screen.compare(meta_at - 3, 3, "\033[K") == 0 ||
                meta.screen[meta_at - 1] == '\n')
        << meta.screen;
}

// ---------------------------------------------------------------------------
// The health in the status line: captures of known pulses, fed through a
// pipe slowly enough that lines are drawn as they go.

// Pairs a second of the pulse captures, and a pulse a second.
constexpr uint64_t pulse_rate = 500000;
// Whole pages of 12 seconds of them.
constexpr size_t pulse_capture_pages = 12 * pulse_rate / 1024 + 1;

// What iqgen writes with args.
std::string generated(const std::vector<std::string> &args)
{
    run_request_t gen;
    gen.args = args;
    const run_result_t made = run_program(IQGEN_PATH, gen);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out;
}

// Twelve seconds of pulses, a second apart on a clock ppm fast, with
// args added. Pulse k lies at pair x = 1000.2 + k P, P the period, and
// marks sample ceil(2 x), pair 1000 + k P's second word: the periods of
// +2 and -3 ppm are whole pairs or half ones, so every edge lies on one
// line of exactly the clock's rate.
std::string pulse_capture(const char *ppm, const std::vector<std::string> &args = {})
{
    std::vector<std::string> all = {"--pulse-period", std::to_string(pulse_rate), "--rate",
                                    std::to_string(pulse_rate), "--ppm", ppm, "--pulse-first", "1000.2",
                                    "--invalid", "0", "--bytes", std::to_string(pulse_capture_pages * 4096)};
    all.insert(all.end(), args.begin(), args.end());
    return generated(all);
}

// Splits bytes into count pieces of whole pages.
std::vector<std::string> page_pieces(const std::string &bytes, size_t count)
{
    const size_t pages = bytes.size() / 4096;
    std::vector<std::string> pieces;
    for (size_t k = 0; k < count; ++k)
        pieces.push_back(bytes.substr(k * pages / count * 4096, ((k + 1) * pages / count - k * pages / count) * 4096));
    return pieces;
}

// The status lines a run drew: what lies between the erases, but the
// summary after the last one.
std::vector<std::string> drawn_lines(const terminal_run_t &run)
{
    const std::vector<std::string> parts = erase_pieces(run.screen);
    std::vector<std::string> lines;
    for (size_t k = 1; k + 1 < parts.size(); ++k)
        if (!parts[k].empty())
            lines.push_back(parts[k]);
    return lines;
}

// The pages a status line says were written, its first figure.
uint64_t pages_of(const std::string &line)
{
    return std::stoull(line);
}

// The figure after "; " and before " invalid".
uint64_t invalid_of(const std::string &line)
{
    const size_t end = line.find(" invalid");
    const size_t start = line.rfind("; ", end);
    EXPECT_NE(end, std::string::npos) << line;
    return end == std::string::npos ? 0 : std::stoull(line.substr(start + 2, end - start - 2));
}

// The converter's options of a timed run of the pulse captures.
const std::vector<std::string> timed_args = {"--progress", "-o", "-", "--timing", "--sample-rate",
                                              std::to_string(pulse_rate)};

TEST(progress_health, the_pps_locks_and_the_clock_shows_its_offset)
{
    struct offset_case_t {
        const char *ppm;
        const char *shown;
    };
    for (const offset_case_t &c : {offset_case_t{"2", ", +2.00 ppm;"}, offset_case_t{"-3", ", -3.00 ppm;"}}) {
        SCOPED_TRACE(std::string("--ppm ") + c.ppm);
        const terminal_run_t run = run_on_terminal(timed_args, page_pieces(pulse_capture(c.ppm), 8), 200, 0, 0, 2);
        ASSERT_EQ(run.status, 0) << run.screen;
        const std::vector<std::string> lines = drawn_lines(run);
        ASSERT_GE(lines.size(), 4u) << run.screen;
        // Searching until the lock, locked from then on; the offset is
        // shown only once measured, and then as built.
        bool locked = false;
        for (const std::string &line : lines) {
            SCOPED_TRACE(line);
            locked = locked || line.find("; PPS locked") != std::string::npos;
            EXPECT_NE(line.find(locked ? "; PPS locked" : "; PPS searching; "), std::string::npos);
            if (line.find(" ppm") != std::string::npos) {
                EXPECT_NE(line.find(c.shown), std::string::npos);
            }
            EXPECT_EQ(invalid_of(line), 0u);
        }
        EXPECT_NE(lines.back().find(std::string("; PPS locked") + c.shown + " 0 invalid"), std::string::npos)
            << lines.back();
    }
}

TEST(progress_health, the_pps_is_lost_for_the_seconds_since_its_last_pulse)
{
    // Pulses 0 to 3, the last at pair 1,501,000, then none for 8 seconds.
    const terminal_run_t run =
        run_on_terminal(timed_args, page_pieces(pulse_capture("0", {"--drop", "4,5,6,7,8,9,10,11"}), 8), 200, 0, 0, 2);
    ASSERT_EQ(run.status, 0) << run.screen;
    const uint64_t last = 1000 + 3 * pulse_rate;
    uint64_t longest = 0;
    for (const std::string &line : drawn_lines(run)) {
        SCOPED_TRACE(line);
        const uint64_t pairs = pages_of(line) * 1024;
        if (pairs > last + pulse_rate * 3 / 2) {
            const uint64_t seconds = (pairs - last) / pulse_rate;
            EXPECT_NE(line.find("; PPS lost for " + std::to_string(seconds) + " s, +0.00 ppm; 0 invalid"),
                      std::string::npos);
            longest = std::max(longest, seconds);
        } else {
            EXPECT_TRUE(line.find("; PPS locked") != std::string::npos ||
                        line.find("; PPS searching; ") != std::string::npos);
        }
    }
    EXPECT_GE(longest, 5u) << run.screen;
}

TEST(progress_health, a_run_cut_into_recordings_names_the_one_being_written)
{
    const std::string dir = make_temp_dir();
    const std::vector<std::string> args = {"--progress", "-o", dir + "/r-%n.sigmf-data", "--sample-rate",
                                           std::to_string(pulse_rate), "--segment", "1"};
    const terminal_run_t run = run_on_terminal(args, page_pieces(pulse_capture("0"), 8), 200, 0, 0, 2);
    ASSERT_EQ(run.status, 0) << run.screen;
    // Each line names a recording, by its file's name, and the names only
    // go up as the seconds are cut.
    int last = -1;
    for (const std::string &line : drawn_lines(run)) {
        SCOPED_TRACE(line);
        const size_t at = line.find("r-0");
        ASSERT_NE(at, std::string::npos);
        const int index = std::stoi(line.substr(at + 2, 4));
        EXPECT_GE(index, last);
        EXPECT_EQ(line.compare(at + 6, 11, ".sigmf-data"), 0);
        last = index;
    }
    EXPECT_GE(last, 2);
    std::filesystem::remove_all(dir);
}

TEST(progress_health, the_pps_is_shown_only_when_the_run_times_its_markers)
{
    const std::string dir = make_temp_dir();
    struct shown_case_t {
        const char *name;
        std::string capture;
        std::vector<std::string> args;
        const char *shown;   // in every line
        const char *absent;  // in none
    };
    const std::string unmarked =
        generated({"--otm-every", "0", "--invalid", "0", "--bytes", std::to_string(600 * 4096)});
    const std::string pulses = pulse_capture("2").substr(0, 2000 * 4096);
    const std::string rate = std::to_string(pulse_rate);
    const shown_case_t cases[] = {
        {"no marker, timed", unmarked, {"--timing", "--sample-rate", rate}, "; no PPS; 0 invalid", " ppm"},
        {"no marker, a table of them", unmarked, {"--markers", dir + "/m.csv"}, "; no PPS; 0 invalid", " ppm"},
        {"pulses, untimed", pulses, {"--sample-rate", rate}, "; 0 invalid", "PPS"},
        {"pulses, untimed, without a rate", pulses, {}, "; 0 invalid", "PPS"},
    };
    for (const shown_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--progress", "-o", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const terminal_run_t run = run_on_terminal(args, page_pieces(c.capture, 4), 200, 0, 0, 2);
        ASSERT_EQ(run.status, 0) << run.screen;
        const std::vector<std::string> lines = drawn_lines(run);
        ASSERT_GE(lines.size(), 2u) << run.screen;
        for (const std::string &line : lines) {
            EXPECT_NE(line.find(c.shown), std::string::npos) << line;
            EXPECT_EQ(line.find(c.absent), std::string::npos) << line;
        }
    }
}

TEST(progress_health, the_invalid_count_is_that_of_the_pages_written)
{
    // Page k holds k % 5 + 1 invalid words when k % 7 is 3, placed by hand:
    // every line's count is that of the pages it says were written.
    const size_t pages = 1200;
    std::string bytes;
    std::vector<uint64_t> invalid_before(pages + 1, 0);
    for (size_t k = 0; k < pages; ++k) {
        const size_t invalid = k % 7 == 3 ? k % 5 + 1 : 0;
        invalid_before[k + 1] = invalid_before[k] + invalid;
        bytes += coded::to_bytes(coded::make_page([&](size_t p, uint16_t &i, uint16_t &q) {
            i = coded::i_word(static_cast<int>(p % 100));
            q = coded::q_word(-static_cast<int>(p % 50));
            if (p < invalid)
                (p % 2 == 0 ? i : q) = coded::make_word(0, p % 2 == 0 ? 0 : 1, 1, 0);
        }));
    }
    const terminal_run_t built = run_on_terminal({"--progress", "-o", "-"}, page_pieces(bytes, 6), 200, 0, 0, 2);
    ASSERT_EQ(built.status, 0) << built.screen;
    const std::vector<std::string> lines = drawn_lines(built);
    ASSERT_GE(lines.size(), 3u) << built.screen;
    for (const std::string &line : lines) {
        ASSERT_LE(pages_of(line), pages) << line;
        EXPECT_EQ(invalid_of(line), invalid_before[pages_of(line)]) << line;
    }

    // iqgen's 37 invalid words, then a tail of valid ones that comes after a
    // pause: the lines drawn while the tail is written count all 37.
    const std::string invalid =
        generated({"--otm-every", "0", "--invalid", "37", "--bytes", std::to_string(800 * 4096)});
    const std::string tail = generated({"--otm-every", "0", "--invalid", "0", "--seed", "2", "--bytes",
                                        std::to_string(200 * 4096)});
    std::vector<std::string> pieces = page_pieces(invalid, 3);
    pieces.push_back(tail);
    const terminal_run_t generated_run = run_on_terminal({"--progress", "-o", "-"}, pieces, 200, 0, 0, 2);
    ASSERT_EQ(generated_run.status, 0) << generated_run.screen;
    size_t in_tail = 0;
    for (const std::string &line : drawn_lines(generated_run)) {
        EXPECT_LE(invalid_of(line), 37u) << line;
        if (pages_of(line) > 800) {
            EXPECT_EQ(invalid_of(line), 37u) << line;
            ++in_tail;
        }
    }
    EXPECT_GE(in_tail, 1u) << generated_run.screen;
}

} // namespace
