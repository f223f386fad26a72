// The picture: the waterfall in the middle, one pixel per bin and per row;
// the frequency axis above it, the time axis and the two strips on its left,
// and the colour scale below it. Power is shown in dB of full scale with the
// viridis map, between the 2nd and the 99.5th percentile of all the values,
// so that one strong tone does not push everything else into one colour.
//
// The PNG is written with libpng as 8-bit indexed colour, unfiltered, with
// zlib's run-length matching only: a third of the bytes of RGB, and the runs
// of equal indices are what compresses in a waterfall. That is smaller and
// faster than zlib's fastest level; with RGB and libpng's default settings,
// writing a full picture took longer than converting a 512 MiB capture. The 256 palette entries are 240 evenly spaced colours of viridis
// for the waterfall, then the background, the ink, the strips' three colours
// and 11 greys between ink and background for the edges of the text.
//
// The colour of a power is found from a table indexed by the upper 16 bits
// of the float, then checked against the step thresholds worked back from
// dB into power, so no logarithm is taken per value; the percentiles are
// found by counting those same 16 bits, then the lower 16 of the values in
// the buckets found. Both give exact results.
//
// Text comes from one font file, loaded by path with FreeType and drawn
// without hinting, so the picture's bytes do not depend on which other fonts
// are installed or how the font configuration is set. Without that file the
// picture is drawn without text. Text and ticks, all in the one ink, are
// drawn by cairo as coverage in an 8-bit mask, and every pixel they cover is
// then given the ink or the grey nearest its coverage.

#include "preview/picture.h"

#include "format/full_write.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef IQCONV_FONT_FILE
#define IQCONV_FONT_FILE "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#endif

namespace {

struct rgb_t {
    uint8_t r, g, b;
};

const rgb_t viridis[256] = {
    {68, 1, 84}, {68, 2, 86}, {69, 4, 87}, {69, 5, 89}, {70, 7, 90}, {70, 8, 92}, {70, 10, 93},
    {70, 11, 94}, {71, 13, 96}, {71, 14, 97}, {71, 16, 99}, {71, 17, 100}, {71, 19, 101},
    {72, 20, 103}, {72, 22, 104}, {72, 23, 105}, {72, 24, 106}, {72, 26, 108}, {72, 27, 109},
    {72, 28, 110}, {72, 29, 111}, {72, 31, 112}, {72, 32, 113}, {72, 33, 115}, {72, 35, 116},
    {72, 36, 117}, {72, 37, 118}, {72, 38, 119}, {72, 40, 120}, {72, 41, 121}, {71, 42, 122},
    {71, 44, 122}, {71, 45, 123}, {71, 46, 124}, {71, 47, 125}, {70, 48, 126}, {70, 50, 126},
    {70, 51, 127}, {70, 52, 128}, {69, 53, 129}, {69, 55, 129}, {69, 56, 130}, {68, 57, 131},
    {68, 58, 131}, {68, 59, 132}, {67, 61, 132}, {67, 62, 133}, {66, 63, 133}, {66, 64, 134},
    {66, 65, 134}, {65, 66, 135}, {65, 68, 135}, {64, 69, 136}, {64, 70, 136}, {63, 71, 136},
    {63, 72, 137}, {62, 73, 137}, {62, 74, 137}, {62, 76, 138}, {61, 77, 138}, {61, 78, 138},
    {60, 79, 138}, {60, 80, 139}, {59, 81, 139}, {59, 82, 139}, {58, 83, 139}, {58, 84, 140},
    {57, 85, 140}, {57, 86, 140}, {56, 88, 140}, {56, 89, 140}, {55, 90, 140}, {55, 91, 141},
    {54, 92, 141}, {54, 93, 141}, {53, 94, 141}, {53, 95, 141}, {52, 96, 141}, {52, 97, 141},
    {51, 98, 141}, {51, 99, 141}, {50, 100, 142}, {50, 101, 142}, {49, 102, 142}, {49, 103, 142},
    {49, 104, 142}, {48, 105, 142}, {48, 106, 142}, {47, 107, 142}, {47, 108, 142}, {46, 109, 142},
    {46, 110, 142}, {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142}, {44, 114, 142},
    {44, 115, 142}, {43, 116, 142}, {43, 117, 142}, {42, 118, 142}, {42, 119, 142}, {42, 120, 142},
    {41, 121, 142}, {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142}, {39, 126, 142},
    {39, 127, 142}, {39, 128, 142}, {38, 129, 142}, {38, 130, 142}, {38, 130, 142}, {37, 131, 142},
    {37, 132, 142}, {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142}, {35, 137, 142},
    {35, 138, 141}, {34, 139, 141}, {34, 140, 141}, {34, 141, 141}, {33, 142, 141}, {33, 143, 141},
    {33, 144, 141}, {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140}, {31, 148, 140},
    {31, 149, 139}, {31, 150, 139}, {31, 151, 139}, {31, 152, 139}, {31, 153, 138}, {31, 154, 138},
    {30, 155, 138}, {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136}, {31, 160, 136},
    {31, 161, 136}, {31, 161, 135}, {31, 162, 135}, {32, 163, 134}, {32, 164, 134}, {33, 165, 133},
    {33, 166, 133}, {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131}, {37, 171, 130},
    {37, 172, 130}, {38, 173, 129}, {39, 173, 129}, {40, 174, 128}, {41, 175, 127}, {42, 176, 127},
    {44, 177, 126}, {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123}, {50, 182, 122},
    {52, 182, 121}, {53, 183, 121}, {55, 184, 120}, {56, 185, 119}, {58, 186, 118}, {59, 187, 117},
    {61, 188, 116}, {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112}, {70, 192, 111},
    {72, 193, 110}, {74, 193, 109}, {76, 194, 108}, {78, 195, 107}, {80, 196, 106}, {82, 197, 105},
    {84, 197, 104}, {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99}, {94, 201, 98},
    {96, 202, 96}, {99, 203, 95}, {101, 203, 94}, {103, 204, 92}, {105, 205, 91}, {108, 205, 90},
    {110, 206, 88}, {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83}, {122, 209, 81},
    {124, 210, 80}, {127, 211, 78}, {129, 211, 77}, {132, 212, 75}, {134, 213, 73}, {137, 213, 72},
    {139, 214, 70}, {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64}, {152, 216, 62},
    {155, 217, 60}, {157, 217, 59}, {160, 218, 57}, {162, 218, 55}, {165, 219, 54}, {168, 219, 52},
    {170, 220, 50}, {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43}, {184, 222, 41},
    {186, 222, 40}, {189, 223, 38}, {192, 223, 37}, {194, 223, 35}, {197, 224, 33}, {200, 224, 32},
    {202, 225, 31}, {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26}, {216, 226, 25},
    {218, 227, 25}, {221, 227, 24}, {223, 227, 24}, {226, 228, 24}, {229, 228, 25}, {231, 228, 25},
    {234, 229, 26}, {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30}, {246, 230, 32},
    {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
};

const rgb_t background{255, 255, 255};
const rgb_t ink{40, 40, 40};
const rgb_t strip_blank{225, 225, 225};
const rgb_t marker_colour{228, 26, 28};
const rgb_t invalid_colour{255, 140, 0};

// The palette's layout.
constexpr int levels = 240;  // colours of the waterfall
constexpr uint8_t background_entry = levels;
constexpr uint8_t ink_entry = levels + 1;
constexpr uint8_t blank_entry = levels + 2;
constexpr uint8_t marker_entry = levels + 3;
constexpr uint8_t invalid_entry = levels + 4;
constexpr uint8_t first_grey_entry = levels + 5;
constexpr int greys = 256 - first_grey_entry;  // between ink and background

constexpr int max_height = picture_top + static_cast<int>(waterfall_max_rows) + picture_bottom_margin;
constexpr double font_size = 11;
constexpr double power_floor = 1e-20;  // -200 dB: the least the scale shows, for exact zeros
constexpr int colour_bar_width = 256;
constexpr int colour_bar_height = 10;
constexpr size_t buckets = 65536;  // values of a float's upper or lower 16 bits

struct picture_t {
    FT_Library library;
    cairo_font_face_t *face;  // null without the font file
    uint8_t *mask;            // the text's coverage, room for the largest picture
    int stride;               // bytes per row of the mask
    uint8_t *indices;         // the picture as palette entries, picture_width per row
    uint32_t *counts;         // two sets of buckets, for the percentiles
    uint8_t *first_level;     // per upper 16 bits of a power: the least level it can have
    int write_fd;
    int write_error;
};

picture_t pic{};

// Frees the FreeType face once the drawing library lets go of it.
void done_face(void *face)
{
    FT_Done_Face(static_cast<FT_Face>(face));
}

uint8_t *mask_row(int y)
{
    return pic.mask + static_cast<size_t>(y) * pic.stride;
}

uint8_t *index_row(int y)
{
    return pic.indices + static_cast<size_t>(y) * picture_width;
}

// Returns the viridis colour of a waterfall level.
rgb_t level_colour(int level)
{
    return viridis[(level * 255 + (levels - 1) / 2) / (levels - 1)];
}

// Returns grey k of the ramp between ink (k = 0) and background (k = greys + 1).
rgb_t grey_colour(int k)
{
    const auto mix = [k](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(a + ((b - a) * k + (greys + 1) / 2) / (greys + 1));
    };
    return {mix(ink.r, background.r), mix(ink.g, background.g), mix(ink.b, background.b)};
}

// Returns a step of 1, 2 or 5 times a power of ten, at least raw.
double nice_step(double raw)
{
    const double power = pow(10.0, floor(log10(raw)));
    const double mantissa = raw / power;
    const double nice = mantissa <= 1.000001 ? 1 : mantissa <= 2.000001 ? 2 : mantissa <= 5.000001 ? 5 : 10;
    return nice * power;
}

// How tick values are written: a unit with its SI prefix and enough decimals for the step.
struct number_style_t {
    double unit;         // the value of one prefixed unit
    const char *suffix;  // " MHz", " ms", "k", ...
    int decimals;
};

// Picks the prefix from the largest magnitude on the axis and the decimals from the step.
number_style_t style_for(double largest, double step, const char *const names[4])
{
    number_style_t style{1, names[0], 0};
    const double units[4] = {1, 1e3, 1e6, 1e9};
    for (int k = 3; k > 0; --k)
        if (largest >= units[k]) {
            style.unit = units[k];
            style.suffix = names[k];
            break;
        }
    style.decimals = std::max(0, static_cast<int>(ceil(-log10(step / style.unit) - 1e-9)));
    return style;
}

// Like style_for, with prefixes below the unit: seconds.
number_style_t seconds_style(double largest, double step)
{
    number_style_t style{1, " s", 0};
    const double units[3] = {1e-3, 1e-6, 1e-9};
    const char *const names[3] = {" ms", " \u00b5s", " ns"};
    for (int k = 0; k < 3 && largest < units[k] * 1000; ++k) {
        style.unit = units[k];
        style.suffix = names[k];
    }
    style.decimals = std::max(0, static_cast<int>(ceil(-log10(step / style.unit) - 1e-9)));
    return style;
}

// Writes a tick value: a true minus sign, the digits, the unit.
void format_tick(char *out, size_t size, double value, const number_style_t &style)
{
    const double scaled = value / style.unit;
    // A value that rounds to zero is written without a sign.
    const double shown = fabs(scaled) < 0.5 * pow(10.0, -style.decimals) ? 0.0 : scaled;
    snprintf(out, size, "%s%.*f%s", shown < 0 ? "\u2212" : "", style.decimals, fabs(shown),
             style.suffix);
}

// Writes a whole number with thousands separators.
void format_count(char *out, size_t size, uint64_t value)
{
    char digits[32];
    const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    size_t at = 0;
    for (int k = 0; k < n && at + 2 < size; ++k) {
        if (k > 0 && (n - k) % 3 == 0)
            out[at++] = ',';
        out[at++] = digits[k];
    }
    out[at] = '\0';
}

// Draws text with its left end, centre or right end (align 0, 0.5, 1) at x, baseline at y.
void draw_text(cairo_t *cr, const char *text, double x, double y, double align)
{
    if (pic.face == nullptr)
        return;
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    double left = x - align * extents.x_advance;
    left = std::clamp(left, 1.0, std::max(1.0, picture_width - 1 - extents.x_advance));
    cairo_move_to(cr, round(left), y);
    cairo_show_text(cr, text);
}

// Returns the x advance of text, 0 without the font.
double text_width(cairo_t *cr, const char *text)
{
    if (pic.face == nullptr)
        return 0;
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    return extents.x_advance;
}

// Draws a one-pixel line between pixel centres.
void draw_line(cairo_t *cr, double x0, double y0, double x1, double y1)
{
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
    cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
    cairo_stroke(cr);
}

// Returns the float whose bits are given.
float float_of(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// Finds the bucket that holds the value of a rank, given the counts; the
// rank becomes the rank within that bucket.
uint32_t find_bucket(const uint32_t *counts, size_t &rank)
{
    uint32_t bucket = 0;
    while (rank >= counts[bucket]) {
        rank -= counts[bucket];
        ++bucket;
    }
    return bucket;
}

// Finds the values of two ranks among non-negative floats, whose order is
// the order of their bits: by their upper 16 bits, then by the lower 16 of
// those that share the upper ones of each rank.
void find_ranks(const float *values, size_t count, size_t rank_a, size_t rank_b, float &a, float &b)
{
    uint32_t *upper = pic.counts, *lower = pic.counts + buckets;
    std::fill(upper, upper + buckets, 0u);
    for (size_t k = 0; k < count; ++k)
        ++upper[std::bit_cast<uint32_t>(values[k]) >> 16];
    size_t within_a = rank_a, within_b = rank_b;
    const uint32_t bucket_a = find_bucket(upper, within_a);
    const uint32_t bucket_b = find_bucket(upper, within_b);
    // The lower counts of both buckets, one after the other in the same space.
    std::fill(upper, upper + buckets, 0u);
    std::fill(lower, lower + buckets, 0u);
    for (size_t k = 0; k < count; ++k) {
        const uint32_t bits = std::bit_cast<uint32_t>(values[k]);
        if (bits >> 16 == bucket_a)
            ++upper[bits & 0xFFFF];
        if (bits >> 16 == bucket_b)
            ++lower[bits & 0xFFFF];
    }
    a = float_of(bucket_a << 16 | find_bucket(upper, within_a));
    b = float_of(bucket_b << 16 | find_bucket(lower, within_b));
}

// Returns a power in dB of full scale, no lower than the floor.
double decibels(double power)
{
    return 10.0 * log10(std::max(power, power_floor));
}

// The colour scale: equal steps in dB from lo to hi, as power thresholds.
struct colour_scale_t {
    float lo;                  // power at or below which a value takes the first level
    float threshold[levels];   // threshold[i]: the least power of level i, for i from 1
};

// Works out the thresholds between two powers, and the least level of each
// bucket of upper 16 bits: the last threshold its lowest value reaches.
colour_scale_t make_scale(float lo, float hi)
{
    colour_scale_t scale;
    scale.lo = lo;
    const double lo_db = decibels(lo), step = (decibels(hi) - lo_db) / levels;
    scale.threshold[0] = 0;
    for (int i = 1; i < levels; ++i)
        scale.threshold[i] = static_cast<float>(pow(10.0, (lo_db + i * step) / 10.0));
    int level = 0;
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        const float lowest = float_of(bucket << 16);
        while (level + 1 < levels && lowest >= scale.threshold[level + 1])
            ++level;
        pic.first_level[bucket] = static_cast<uint8_t>(level);
    }
    return scale;
}

// Returns the level of a power: the last threshold it reaches.
int level_of(float power, const colour_scale_t &scale)
{
    if (!(power > scale.lo))
        return 0;
    int level = pic.first_level[std::bit_cast<uint32_t>(power) >> 16];
    while (level + 1 < levels && power >= scale.threshold[level + 1])
        ++level;
    return level;
}

// Paints the waterfall, the two strips and the colour bar as palette entries.
void paint_indices(const waterfall_view_t &view, int height, const colour_scale_t &scale)
{
    memset(pic.indices, background_entry, static_cast<size_t>(picture_width) * height);
    for (size_t r = 0; r < view.rows; ++r) {
        uint8_t *line = index_row(picture_top + static_cast<int>(r));
        const float *values = view.power + r * waterfall_bins;
        for (size_t c = 0; c < waterfall_bins; ++c)
            line[picture_left + c] = static_cast<uint8_t>(level_of(values[c], scale));
        memset(line + picture_marker_strip, (view.marks[r] & 1) != 0 ? marker_entry : blank_entry,
               picture_strip_width);
        memset(line + picture_invalid_strip, (view.marks[r] & 2) != 0 ? invalid_entry : blank_entry,
               picture_strip_width);
    }
    const int bar_top = picture_top + static_cast<int>(view.rows) + 8;
    for (int y = bar_top; y < bar_top + colour_bar_height; ++y)
        for (int k = 0; k < colour_bar_width; ++k)
            index_row(y)[picture_left + k] = static_cast<uint8_t>(k * levels / colour_bar_width);
}

// Gives every pixel that the text covers the ink or the grey nearest its coverage.
void index_covered_pixels(int height)
{
    for (int y = 0; y < height; ++y) {
        const uint8_t *coverage = mask_row(y);
        uint8_t *line = index_row(y);
        for (int x = 0; x < picture_width; ++x) {
            if (coverage[x] == 0)
                continue;
            // Grey k of the ramp is ink over (greys + 1 - k) / (greys + 1) of the pixel.
            const int k = ((255 - coverage[x]) * (greys + 1) + 127) / 255;
            if (k <= greys)
                line[x] = k == 0 ? ink_entry : static_cast<uint8_t>(first_grey_entry + k - 1);
        }
    }
}

// Draws the frequency ticks and labels above the waterfall.
void draw_frequency_axis(cairo_t *cr, const picture_axes_t &axes)
{
    const double half = waterfall_bins / 2.0;
    const double per_bin = axes.sample_rate > 0 ? axes.sample_rate / waterfall_bins : 1.0;
    const double centre = axes.sample_rate > 0 && axes.absolute ? axes.centre : 0.0;
    const double low = centre - half * per_bin, high = centre + (half - 1) * per_bin;
    // Labels at least 90 pixels apart.
    const double step = nice_step(90.0 * per_bin);
    static const char *const hertz[4] = {" Hz", " kHz", " MHz", " GHz"};
    static const char *const plain[4] = {"", "k", "M", "G"};
    const number_style_t style =
        style_for(std::max(fabs(low), fabs(high)), step, axes.sample_rate > 0 ? hertz : plain);
    // Each tick is a whole multiple of the step, so no error adds up along the axis.
    for (double k = ceil(low / step - 1e-9); k * step <= high + step * 1e-9; ++k) {
        const double tick = k * step;
        const double x = picture_left + half + round((tick - centre) / per_bin);
        draw_line(cr, x, picture_top - 6, x, picture_top - 2);
        char label[48];
        format_tick(label, sizeof label, tick, style);
        draw_text(cr, label, x + 0.5, picture_top - 9, 0.5);
    }
}

// Draws the time ticks and labels at the tops of the rows they fall in.
void draw_time_axis(cairo_t *cr, const waterfall_view_t &view, const picture_axes_t &axes)
{
    const double pairs_per_row = static_cast<double>(view.span) * page_pairs;
    const double per_pair = axes.sample_rate > 0 ? 1.0 / axes.sample_rate : 1.0;
    const double last = (static_cast<double>(view.rows) - 1) * pairs_per_row * per_pair;
    // Labels at least 40 pixels apart.
    const double step = nice_step(40.0 * pairs_per_row * per_pair);
    static const char *const plain[4] = {"", "k", "M", "G"};
    // The unit follows the last label, or the step when 0 is the only one.
    const number_style_t style =
        axes.sample_rate > 0 ? seconds_style(std::max(last, step), step)
                             : style_for(std::max(last, step), step, plain);
    const int x = picture_marker_strip;
    for (double k = 0; k * step <= last + step * 1e-9; ++k) {
        const double tick = k * step;
        const double y = picture_top + floor(tick / per_pair / pairs_per_row + 1e-9);
        draw_line(cr, x - 6, y, x - 2, y);
        char label[48];
        format_tick(label, sizeof label, tick, style);
        draw_text(cr, label, x - 9, y + 4, 1);
    }
}

// Draws the title line above the frequency labels.
void draw_caption(cairo_t *cr, const waterfall_view_t &view, const picture_axes_t &axes)
{
    char frames[32], span[32], caption[256];
    format_count(frames, sizeof frames, view.frames);
    format_count(span, sizeof span, view.span);
    const char *axes_text = axes.sample_rate <= 0 ? "frequency in bins, time in pairs"
                            : axes.absolute        ? "frequency in Hz, time in s"
                                                   : "frequency offset in Hz, time in s";
    snprintf(caption, sizeof caption, "%s frame%s of 1,024 pairs, %s per row; %s", frames,
             view.frames == 1 ? "" : "s", span, axes_text);
    draw_text(cr, caption, 4, 13, 0);
}

// Writes the colour bar's range and the strips' legend beside it, the
// legend's squares straight into the palette entries.
void draw_legend(cairo_t *cr, size_t rows, double lo, double hi)
{
    const int y = picture_top + static_cast<int>(rows) + 8;
    const number_style_t decibel_style{1, "", 1};
    char lo_text[32], hi_text[32], range[128];
    format_tick(lo_text, sizeof lo_text, lo, decibel_style);
    format_tick(hi_text, sizeof hi_text, hi, decibel_style);
    snprintf(range, sizeof range, "%s to %s dBFS (2nd to 99.5th percentile)", lo_text, hi_text);
    double x = picture_left + colour_bar_width + 8;
    draw_text(cr, range, x, y + 9, 0);
    x += text_width(cr, range) + 24;
    const struct {
        uint8_t entry;
        const char *name;
    } legend[2] = {{marker_entry, "on-time marker"}, {invalid_entry, "invalid sample"}};
    for (const auto &item : legend) {
        const int left = static_cast<int>(round(x));
        for (int dy = 1; dy <= 8; ++dy)
            memset(index_row(y + dy) + left, item.entry, 8);
        draw_text(cr, item.name, left + 12, y + 9, 0);
        x += 12 + text_width(cr, item.name) + 16;
    }
}

// Draws the text and the ticks as coverage; false when cairo fails.
bool draw_text_layer(const waterfall_view_t &view, const picture_axes_t &axes, int height, double lo_db,
                     double hi_db)
{
    memset(pic.mask, 0, static_cast<size_t>(pic.stride) * height);
    cairo_surface_t *surface =
        cairo_image_surface_create_for_data(pic.mask, CAIRO_FORMAT_A8, picture_width, height, pic.stride);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    if (pic.face != nullptr) {
        cairo_set_font_face(cr, pic.face);
        cairo_set_font_size(cr, font_size);
        cairo_font_options_t *options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
    }
    draw_caption(cr, view, axes);
    draw_frequency_axis(cr, axes);
    draw_time_axis(cr, view, axes);
    draw_legend(cr, view.rows, lo_db, hi_db);
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    return drawn;
}

// Hands the PNG bytes to the file; a failure ends the PNG through its error path.
void write_bytes(png_structp png, png_bytep data, size_t length)
{
    if (write_fully(pic.write_fd, data, length, -1) < length) {
        pic.write_error = errno;
        png_error(png, "write");
    }
}

void flush_bytes(png_structp) {}

// Ends the PNG at an error without a word: the caller reports it with the path.
[[noreturn]] void png_failed(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Writes the first height rows of the indices as an 8-bit indexed-colour PNG; false when that fails.
bool write_png(int height)
{
    png_color palette[256];
    const auto put = [&palette](int entry, rgb_t c) { palette[entry] = {c.r, c.g, c.b}; };
    for (int level = 0; level < levels; ++level)
        put(level, level_colour(level));
    put(background_entry, background);
    put(ink_entry, ink);
    put(blank_entry, strip_blank);
    put(marker_entry, marker_colour);
    put(invalid_entry, invalid_colour);
    for (int k = 1; k <= greys; ++k)
        put(first_grey_entry + k - 1, grey_colour(k));

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Only plain values live in this frame, so the jump back skips no destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, nullptr, write_bytes, flush_bytes);
    png_set_IHDR(png, info, picture_width, static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, 256);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y)
        png_write_row(png, index_row(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

// Loads the font and allocates the pixels, the indices and the tables.
bool picture_prepare()
{
    pic.stride = cairo_format_stride_for_width(CAIRO_FORMAT_A8, picture_width);
    pic.mask = static_cast<uint8_t *>(malloc(static_cast<size_t>(pic.stride) * max_height));
    pic.indices = static_cast<uint8_t *>(malloc(static_cast<size_t>(picture_width) * max_height));
    pic.counts = static_cast<uint32_t *>(malloc(2 * buckets * sizeof(uint32_t)));
    pic.first_level = static_cast<uint8_t *>(malloc(buckets));
    if (pic.mask == nullptr || pic.indices == nullptr || pic.counts == nullptr ||
        pic.first_level == nullptr) {
        errno = ENOMEM;
        return false;
    }
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&pic.library) != 0) {
        pic.library = nullptr;
    } else if (FT_New_Face(pic.library, IQCONV_FONT_FILE, 0, &face) != 0) {
        face = nullptr;
    }
    if (face == nullptr) {
        fputs("preview: cannot load the font " IQCONV_FONT_FILE "; the picture has no text\n", stderr);
        return true;
    }
    pic.face = cairo_ft_font_face_create_for_ft_face(face, 0);
    static const cairo_user_data_key_t face_key{};
    if (cairo_font_face_set_user_data(pic.face, &face_key, face, done_face) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(pic.face);
        FT_Done_Face(face);
        pic.face = nullptr;
    }
    return true;
}

// Draws the waterfall and writes it as a PNG to fd.
bool picture_write_png(const waterfall_view_t &view, const picture_axes_t &axes, int fd)
{
    const size_t count = view.rows * waterfall_bins;
    float lo = 0, hi = 0;
    find_ranks(view.power, count, (count - 1) * 20 / 1000, (count - 1) * 995 / 1000, lo, hi);
    const colour_scale_t scale = make_scale(lo, hi);
    const int height = picture_top + static_cast<int>(view.rows) + picture_bottom_margin;
    paint_indices(view, height, scale);
    if (!draw_text_layer(view, axes, height, decibels(lo), decibels(hi))) {
        errno = ENOMEM;
        return false;
    }
    index_covered_pixels(height);
    pic.write_fd = fd;
    pic.write_error = 0;
    if (!write_png(height)) {
        errno = pic.write_error != 0 ? pic.write_error : ENOMEM;
        return false;
    }
    return true;
}

// Tells whether this build draws pictures at all.
bool picture_available()
{
    return true;
}
