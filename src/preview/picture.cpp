// The picture: the waterfall in the middle, one pixel per bin and one per
// row, or k per row when fewer than picture_min_waterfall_height rows would
// leave a short capture a sliver; the frequency axis above it, the time axis
// and the two strips on its left, and the colour scale below it. Power is shown in dB of full scale with the
// viridis map, between the 2nd and the 99.5th percentile of all the values,
// so that one strong tone does not push everything else into one colour.
// The parts have files of their own: the colours (palette.cpp), the axes'
// ticks and the numbers' writing (axis_plan.cpp), the text (glyphs.cpp), the
// percentiles (percentiles.cpp), the PNG's framing (png_frame.cpp), the
// drawing's threads (drawing_crew.cpp) and the mapping in of the memory
// (page_populator.cpp); this file paints the picture and writes its captions.
//
// Deflating a full picture took 12.5 ms on one thread, nearly all of it
// zlib coding one symbol per pixel, and the run waits for it. So the
// picture is painted and deflated in pieces of piece_rows rows, on as many
// threads as the conversion kept at work, its workers and the writer (up to
// most_drawing_threads), each piece deflated on its own (png_frame.cpp). The
// pieces' bounds are fixed rows, so the bytes are the same whichever thread
// deflates which piece, and however many there are. The percentiles are
// counted on the same threads.
//
// The colour of a power is found from a table indexed by the upper 16 bits
// of the float, then checked against the step thresholds worked back from
// dB into power, so no logarithm is taken per value; the percentiles are
// found by counting those same 16 bits, then the lower 16 of the values in
// the buckets found. Both give exact results.
//
// Everything the picture needs is allocated by picture_prepare, before the
// run, and the drawing's threads are started there: libpng takes its memory
// from an arena reserved there and each thread's deflate state was made
// there, so drawing and writing the picture allocate nothing, and a limit on
// memory can only fail the run before its output is touched. A thread started
// there maps in that memory, and the waterfall's rows, while the conversion
// runs (page_populator.cpp).

#include "preview/picture.h"

#include "preview/axis_plan.h"
#include "preview/drawing_crew.h"
#include "preview/glyphs.h"
#include "preview/page_populator.h"
#include "preview/palette.h"
#include "preview/percentiles.h"
#include "preview/png_frame.h"
#include "system/threads.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The palette's entries, by the names the painting uses.
constexpr int levels = palette_levels;
constexpr uint8_t background_entry = palette_background;
constexpr uint8_t ink_entry = palette_ink;
constexpr uint8_t blank_entry = palette_blank;
constexpr uint8_t marker_entry = palette_marker;
constexpr uint8_t invalid_entry = palette_invalid;
constexpr uint8_t first_grey_entry = palette_first_grey;
constexpr int greys = palette_greys;

// A waterfall of fewer rows than the least height is under twice that high.
constexpr int max_height = picture_top + static_cast<int>(std::max(waterfall_max_rows, 2 * picture_min_waterfall_height)) +
                           picture_bottom_margin;
constexpr double power_floor = 1e-20;  // -200 dB: the least the scale shows, for exact zeros
constexpr int colour_bar_width = 256;
constexpr int colour_bar_height = 10;
constexpr size_t buckets = percentile_buckets;  // values of a float's upper 16 bits
constexpr size_t arena_alignment = alignof(max_align_t);
// A row of the image as PNG deflates it: the filter type, then the pixels.
constexpr size_t row_stride = picture_width + 1;
// Rows painted and deflated together: 34 pieces in a full picture, so that
// up to 8 threads share them out evenly, and a piece's own compressed block
// headers cost under 1% of its bytes.
constexpr int piece_rows = 32;
constexpr int most_pieces = (max_height + piece_rows - 1) / piece_rows;
constexpr size_t piece_bytes = piece_rows * row_stride;
constexpr size_t mask_bytes = static_cast<size_t>(picture_width) * max_height;
constexpr size_t sheet_bytes = mask_bytes + static_cast<size_t>(max_height) * row_stride;
static_assert(most_drawing_threads * buckets * sizeof(uint32_t) <= sheet_bytes,
              "every drawing thread's counts fit in the sheet");
static_assert(most_pieces <= png_most_pieces, "the PNG has room for every piece");

// The legend's two squares, 8 pixels wide, in the 8 rows below top: where
// the legend's text puts them, and their colours.
constexpr int legend_squares = 2;
struct legend_t {
    int top;
    int left[legend_squares];
    uint8_t entry[legend_squares];
};

// What the threads painting and deflating the pieces share.
struct drawing_t {
    const waterfall_view_t *view;
    const struct colour_scale_t *scale;
    int repeat;
    int height;
    int pieces;
    legend_t legend;
};

} // namespace

// The picture's memory and threads, made by picture_prepare before the run.
struct picture_t {
    uint8_t *sheet;        // the mask, then the indices
    text_mask_t mask;      // the text's coverage, picture_width per row, room for the largest picture
    uint8_t *indices;      // the picture as PNG rows: a filter byte, then palette entries
    uint32_t *counts;      // buckets: all the threads' counts of the upper 16 bits
    uint8_t *first_level;  // per upper 16 bits of a power: the least level it can have
    float *next_threshold; // per upper 16 bits: the threshold of the level after that one
    uint8_t *more_steps;   // per upper 16 bits: a value may be more than one level past it
    // The counting of the percentiles, whose per-thread counts lie in the
    // sheet: the percentiles are found before the text and the pixels are
    // drawn there.
    ranking_t ranking;
    png_frame_t frame;
    drawing_crew_t crew;
    page_populator_t populating;
    drawing_t drawing;
};

namespace {

// Returns the coverage of pixel row y.
uint8_t *mask_row(picture_t &pic, int y)
{
    return pic.mask.pixels + static_cast<size_t>(y) * picture_width;
}

// Returns the palette entries of pixel row y, after its filter byte.
uint8_t *index_row(picture_t &pic, int y)
{
    return pic.indices + static_cast<size_t>(y) * row_stride + 1;
}

// Returns the float whose bits are given.
float float_of(uint32_t bits)
{
    return std::bit_cast<float>(bits);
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
// bucket of upper 16 bits: the last threshold its lowest value reaches; then
// the threshold after it, which a value of the bucket may reach too, and
// whether one may reach more. Buckets of infinities, NaNs and negative
// values are marked as reaching more, so that they take the full search.
colour_scale_t make_scale(picture_t &pic, float lo, float hi)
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
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        const int first = pic.first_level[bucket];
        const float highest = float_of(bucket << 16 | 0xFFFF);
        // No level after the last: a NaN, which no value reaches.
        pic.next_threshold[bucket] = first + 1 < levels ? scale.threshold[first + 1] : std::nanf("");
        pic.more_steps[bucket] = bucket >= 0x7F80 || (first + 2 < levels && !(highest < scale.threshold[first + 2]));
    }
    return scale;
}

// Gives a row's powers their levels, the last threshold each reaches: the
// bucket's least level, one more when the value reaches the next threshold,
// and a search on only in the rare buckets where it may reach more. Looked
// up rather than searched, the two loads do not wait on each other, and no
// branch turns on the noise of the values: three times as fast. The row
// apart, so that the compiler knows the pixels it writes are not the
// tables it reads.
void paint_levels(const picture_t &pic, uint8_t *__restrict pixels, const float *__restrict values,
                  const colour_scale_t &scale)
{
    const float lo = scale.lo;
    const float *__restrict threshold = scale.threshold;
    const uint8_t *__restrict first_level = pic.first_level;
    const float *__restrict next_threshold = pic.next_threshold;
    const uint8_t *__restrict more_steps = pic.more_steps;
    for (size_t c = 0; c < waterfall_bins; ++c) {
        const float power = values[c];
        const uint32_t bucket = std::bit_cast<uint32_t>(power) >> 16;
        int level = first_level[bucket] + static_cast<int>(power >= next_threshold[bucket]);
        if (more_steps[bucket] != 0)
            while (level + 1 < levels && power >= threshold[level + 1])
                ++level;
        pixels[c] = static_cast<uint8_t>(power > lo ? level : 0);
    }
}

// Returns how many pixel rows each row of the waterfall takes: one, or as
// many as make a short capture's waterfall picture_min_waterfall_height high.
int row_repeat(size_t rows)
{
    const size_t least = picture_min_waterfall_height;
    return rows >= least ? 1 : static_cast<int>((least + rows - 1) / rows);
}

// Paints pixel rows y0 to y1 - 1 as palette entries, each behind its filter
// byte: the background, the waterfall's rows and the two strips, each row
// of the waterfall once and then copied into the pixel rows that repeat
// it, the colour bar and the legend's squares.
void paint_rows(picture_t &pic, int y0, int y1)
{
    const drawing_t &drawing = pic.drawing;
    const waterfall_view_t &view = *drawing.view;
    const int repeat = drawing.repeat;
    const int waterfall_end = picture_top + static_cast<int>(view.rows) * repeat;
    const int bar_top = waterfall_end + 8;
    const legend_t &legend = drawing.legend;
    for (int y = y0; y < y1; ++y) {
        uint8_t *line = index_row(pic, y);
        line[-1] = PNG_FILTER_VALUE_NONE;
        if (y >= picture_top && y < waterfall_end) {
            const size_t r = static_cast<size_t>((y - picture_top) / repeat);
            if (y > y0 && y - 1 >= picture_top && static_cast<size_t>((y - 1 - picture_top) / repeat) == r) {
                memcpy(line, index_row(pic, y - 1), picture_width);
                continue;
            }
            memset(line, background_entry, picture_width);
            paint_levels(pic, line + picture_left, view.power + r * waterfall_bins, *drawing.scale);
            memset(line + picture_marker_strip, (view.marks[r] & 1) != 0 ? marker_entry : blank_entry,
                   picture_strip_width);
            memset(line + picture_invalid_strip, (view.marks[r] & 2) != 0 ? invalid_entry : blank_entry,
                   picture_strip_width);
            continue;
        }
        memset(line, background_entry, picture_width);
        if (y >= bar_top && y < bar_top + colour_bar_height)
            for (int k = 0; k < colour_bar_width; ++k)
                line[picture_left + k] = static_cast<uint8_t>(k * levels / colour_bar_width);
        if (y > legend.top && y <= legend.top + 8)
            for (int k = 0; k < legend_squares; ++k)
                memset(line + legend.left[k], legend.entry[k], 8);
    }
}

// Gives every pixel of rows y0 to y1 - 1 that the text covers the ink or
// the grey nearest its coverage.
void index_covered_rows(picture_t &pic, int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        const uint8_t *coverage = mask_row(pic, y);
        uint8_t *line = index_row(pic, y);
        for (int x = 0; x < picture_width; ++x) {
            // Text covers few pixels: most runs of 8 are passed over at once.
            if (x % 8 == 0 && x + 8 <= picture_width) {
                uint64_t any;
                memcpy(&any, coverage + x, 8);
                if (any == 0) {
                    x += 7;
                    continue;
                }
            }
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
void draw_frequency_axis(text_mask_t &mask, const tick_plan_t &plan)
{
    for (int k = 0; k < plan.count; ++k) {
        const int x = picture_left + plan.place[k];
        draw_line(mask, x, picture_top - 6, x, picture_top - 2);
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        draw_text(mask, label, x + 0.5, picture_top - 9, 0.5);
    }
}

// Draws the time ticks and labels left of the strips.
void draw_time_axis(text_mask_t &mask, const tick_plan_t &plan)
{
    const int x = picture_marker_strip;
    for (int k = 0; k < plan.count; ++k) {
        const int y = picture_top + plan.place[k];
        draw_line(mask, x - 6, y, x - 2, y);
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        draw_text(mask, label, x - 9, y + 4, 1);
    }
}

// Writes what the time axis shows: the unit its ticks are in, or, for the
// time of day, the UTC date of the first sample, and of the last when that
// is another day.
void format_time_caption(char *out, size_t size, const waterfall_view_t &view, const picture_axes_t &axes,
                         const tick_plan_t &time_ticks)
{
    if (!axes.utc) {
        snprintf(out, size, "time in %s", axes.sample_rate <= 0 ? "pairs" : time_axis_unit(time_ticks));
        return;
    }
    const double pairs = static_cast<double>(view.frames) * page_pairs;
    const int64_t last = axes.utc_second + static_cast<int64_t>(floor(axes.utc_fraction + (pairs - 1) / axes.clock_rate));
    char first_date[32], last_date[32];
    format_date(first_date, sizeof first_date, axes.utc_second);
    format_date(last_date, sizeof last_date, last);
    if (strcmp(first_date, last_date) == 0)
        snprintf(out, size, "time of day in UTC, %s", first_date);
    else
        snprintf(out, size, "time of day in UTC, %s to %s", first_date, last_date);
}

// Draws the title line above the frequency labels.
void draw_caption(text_mask_t &mask, const waterfall_view_t &view, const picture_axes_t &axes, int repeat,
                  bool from_centre, const tick_plan_t &time_ticks)
{
    char frames[32], span[32], height[48], centre[48], time[112], axes_text[192], caption[384];
    format_count(frames, sizeof frames, view.frames);
    format_count(span, sizeof span, view.span);
    height[0] = '\0';
    if (repeat > 1)
        snprintf(height, sizeof height, ", each %d pixels high", repeat);
    format_time_caption(time, sizeof time, view, axes, time_ticks);
    if (axes.sample_rate <= 0) {
        snprintf(axes_text, sizeof axes_text, "frequency in bins, %s", time);
    } else if (from_centre) {
        format_centre(centre, sizeof centre, axes.centre);
        snprintf(axes_text, sizeof axes_text, "frequency offset in Hz from %s Hz, %s", centre, time);
    } else {
        snprintf(axes_text, sizeof axes_text, "%s, %s",
                 axes.absolute ? "frequency in Hz" : "frequency offset in Hz", time);
    }
    snprintf(caption, sizeof caption, "%s frame%s of 1,024 pairs, %s per row%s; %s", frames,
             view.frames == 1 ? "" : "s", span, height, axes_text);
    draw_text(mask, caption, 4, 13, 0);
}

// Writes the colour bar's range and the strips' legend beside it, and
// places the legend's squares, which the painting draws; y is the bar's top.
void draw_legend(picture_t &pic, int y, double lo, double hi)
{
    text_mask_t &mask = pic.mask;
    drawing_t &drawing = pic.drawing;
    char lo_text[32], hi_text[32], range[128];
    format_decibels(lo_text, sizeof lo_text, lo);
    format_decibels(hi_text, sizeof hi_text, hi);
    snprintf(range, sizeof range, "%s to %s dBFS (2nd to 99.5th percentile)", lo_text, hi_text);
    double x = picture_left + colour_bar_width + 8;
    draw_text(mask, range, x, y + 9, 0);
    x += text_width(range) + 24;
    const struct {
        uint8_t entry;
        const char *name;
    } legend[legend_squares] = {{marker_entry, "on-time marker"}, {invalid_entry, "invalid sample"}};
    drawing.legend.top = y;
    for (int k = 0; k < legend_squares; ++k) {
        const int left = static_cast<int>(round(x));
        drawing.legend.left[k] = left;
        drawing.legend.entry[k] = legend[k].entry;
        draw_text(mask, legend[k].name, left + 12, y + 9, 0);
        x += 12 + text_width(legend[k].name) + 16;
    }
}

// Draws the text and the ticks as coverage in the mask.
void draw_text_layer(picture_t &pic, const waterfall_view_t &view, const picture_axes_t &axes, int repeat,
                     int height, double lo_db, double hi_db)
{
    text_mask_t &mask = pic.mask;
    mask.height = height;
    memset(mask.pixels, 0, static_cast<size_t>(picture_width) * height);
    const frequency_axis_t frequency = plan_frequency_axis(axes);
    const tick_plan_t time = axes.utc ? plan_clock_axis(view, repeat, axes) : plan_time_axis(view, repeat, axes);
    draw_caption(mask, view, axes, repeat, frequency.from_centre, time);
    draw_frequency_axis(mask, frequency.ticks);
    draw_time_axis(mask, time);
    draw_legend(pic, picture_top + static_cast<int>(view.rows) * repeat + 8, lo_db, hi_db);
}

// Paints, indexes and deflates a piece; its deflated bytes, their count and
// its Adler-32 are kept in its place. The thread's deflate state is made at
// its first piece, on the thread, for each picture, so that its memory can
// be let go once the pieces are done.
void draw_piece(void *context, int thread, size_t task)
{
    picture_t &pic = *static_cast<picture_t *>(context);
    const drawing_t &drawing = pic.drawing;
    const int k = static_cast<int>(task);
    if (crew_first_task(pic.crew, thread))
        png_start_deflater(pic.frame, thread);
    if (!pic.frame.deflaters[thread].started) {
        pic.frame.piece_failed[k] = true;
        return;
    }
    const int y0 = k * piece_rows, y1 = std::min(drawing.height, y0 + piece_rows);
    paint_rows(pic, y0, y1);
    index_covered_rows(pic, y0, y1);
    const size_t in_bytes = static_cast<size_t>(y1 - y0) * row_stride;
    png_deflate_piece(pic.frame, thread, k, index_row(pic, y0) - 1, in_bytes, k == drawing.pieces - 1);
}

// Frees what picture_prepare allocated, before any thread started.
void free_picture(picture_t *pic)
{
    free(pic->sheet);
    free(pic->counts);
    free(pic->first_level);
    free(pic->next_threshold);
    free(pic->more_steps);
    png_frame_free(pic->frame);
    delete pic;
}

} // namespace

// Allocates the mask, the indices, the tables, libpng's arena, a deflate
// state per drawing thread and the pieces' room, and starts the helpers.
picture_t *picture_prepare(int threads)
{
    threads = std::clamp(std::min(threads, processor_count()), 1, most_drawing_threads);
    picture_t *made = new (std::nothrow) picture_t();
    if (made == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    picture_t &pic = *made;
    pic.sheet = static_cast<uint8_t *>(aligned_alloc(arena_alignment, sheet_bytes));
    pic.mask = text_mask_t{pic.sheet, picture_width, 0};
    pic.indices = pic.sheet + mask_bytes;
    pic.counts = static_cast<uint32_t *>(malloc(buckets * sizeof(uint32_t)));
    pic.first_level = static_cast<uint8_t *>(malloc(buckets));
    pic.next_threshold = static_cast<float *>(malloc(buckets * sizeof(float)));
    pic.more_steps = static_cast<uint8_t *>(malloc(buckets));
    const bool ready = pic.sheet != nullptr && pic.counts != nullptr && pic.first_level != nullptr &&
                       pic.next_threshold != nullptr && pic.more_steps != nullptr &&
                       png_frame_allocate(pic.frame, threads, most_pieces, piece_bytes);
    if (!ready) {
        free_picture(made);
        errno = ENOMEM;
        return nullptr;
    }
    pic.ranking.crew = &pic.crew;
    pic.ranking.counts = pic.counts;
    pic.ranking.thread_counts = reinterpret_cast<uint32_t *>(pic.sheet);
    // Fewer helpers only make the drawing slower: the pieces are the same.
    crew_start(pic.crew, threads);
    return made;
}

// Wakes the drawing's helpers, so that they are at work when it begins.
void picture_wake_helpers(picture_t &pic)
{
    crew_wake(pic.crew);
}

void picture_start_populating(picture_t &pic)
{
    populator_go(pic.populating);
}

void picture_populate(picture_t &pic, void *area, size_t bytes)
{
    page_populator_t &populating = pic.populating;
    populator_reset(populating);
    populator_list(populating, area, bytes, true);
    populator_list(populating, pic.counts, buckets * sizeof(uint32_t), true);
    populator_list(populating, pic.sheet, sheet_bytes, true);
    populator_list(populating, pic.first_level, buckets, true);
    populator_list(populating, pic.next_threshold, buckets * sizeof(float), true);
    populator_list(populating, pic.more_steps, buckets, true);
    for (int t = 0; t < pic.crew.threads; ++t)
        populator_list(populating, pic.frame.deflaters[t].arena, pic.frame.deflate_state_bytes, true);
    populator_list(populating, pic.frame.piece_out, most_pieces * pic.frame.piece_out_bytes, false);
    populator_list(populating, pic.frame.arena, png_arena_bytes, false);
    populator_list(populating, pic.frame.out, png_out_bytes, false);
    populator_start(populating);
}

bool picture_available()
{
    return true;
}

bool picture_write_png(picture_t &pic, const waterfall_view_t &view, const picture_axes_t &axes, int fd)
{
    populator_stop(pic.populating);
    const size_t count = view.rows * waterfall_bins;
    float lo = 0, hi = 0;
    find_ranks(pic.ranking, view.power, count, (count - 1) * 20 / 1000, (count - 1) * 995 / 1000, lo, hi);
    const colour_scale_t scale = make_scale(pic, lo, hi);
    const int repeat = row_repeat(view.rows);
    const int height = picture_top + static_cast<int>(view.rows) * repeat + picture_bottom_margin;
    drawing_t &drawing = pic.drawing;
    drawing.view = &view;
    drawing.scale = &scale;
    drawing.repeat = repeat;
    drawing.height = height;
    drawing.pieces = (height + piece_rows - 1) / piece_rows;
    // The text first, since the pieces lay it over what they paint.
    draw_text_layer(pic, view, axes, repeat, height, decibels(lo), decibels(hi));
    crew_run(pic.crew, draw_piece, &pic, static_cast<size_t>(drawing.pieces));
    crew_give(pic.crew, populator_release, &pic.populating, populator_released_pieces(pic.populating));
    bool drawn = true;
    for (int k = 0; k < drawing.pieces; ++k)
        if (pic.frame.piece_failed[k])
            drawn = false;
    rgb_t palette[256];
    palette_colours(palette);
    const bool written = drawn && png_write(pic.frame, fd, picture_width, height, palette, drawing.pieces,
                                            piece_rows, row_stride);
    // This thread joins in letting go whatever the outcome: with no helper
    // at work, the job would otherwise stay undone, and the next drawing in
    // this process would wait for it for ever.
    crew_take_tasks(pic.crew, 0);
    if (!drawn) {
        errno = ENOMEM;
        return false;
    }
    if (!written) {
        errno = pic.frame.write_error != 0 ? pic.frame.write_error : ENOMEM;
        return false;
    }
    return true;
}
