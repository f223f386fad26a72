#include "preview/preview.h"

#include "preview/picture.h"
#include "preview/waterfall.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Frames after which the picture's memory and the rows are mapped in ahead
// of use (the rows in use by then already are): the capture is then large
// enough that the drawing's first touches cost more than the thread's work
// beside the run.
constexpr size_t populate_after_frames = 256;
// Takes frames into the waterfall, and lets the memory be mapped in once
// the capture proves large enough.
void take_frames(void *context, const uint16_t *frames, const uint8_t *marks, size_t first_ring_page, size_t pages)
{
    preview_t &preview = *static_cast<preview_t *>(context);
    waterfall_take_frames(*preview.fall, frames, marks, first_ring_page, pages);
    const bool was_small = preview.frames_taken < populate_after_frames;
    preview.frames_taken += pages;
    if (was_small && preview.frames_taken >= populate_after_frames)
        picture_start_populating(*preview.picture);
}

// Makes a page's frame in the waterfall.
void make_frame(void *context, const sample_t *page, uint16_t *frame, size_t ring_page, uint64_t stream_page)
{
    waterfall_make_frame(*static_cast<preview_t *>(context)->fall, page, frame, ring_page, stream_page);
}

// Takes the pages fed since the last take into the waterfall: at most a
// block, which never crosses the places' end.
void take_fed_frames(preview_t &preview)
{
    const uint64_t pending = preview.fed_pages - preview.fed_taken;
    if (pending == 0)
        return;
    const size_t first = static_cast<size_t>(preview.fed_taken % engine_ring_pages);
    take_frames(&preview, preview.fed_frames + first * waterfall_frame_values, preview.fed_marks + first, first,
                static_cast<size_t>(pending));
    preview.fed_taken = preview.fed_pages;
}

} // namespace

bool preview_available()
{
    return picture_available();
}

bool preview_prepare(preview_t &preview, const settings_t &settings)
{
    if (settings.preview_name == nullptr)
        return true;
    preview.shown = &settings;
    if (preview.fall == nullptr && (preview.fall = waterfall_create()) == nullptr)
        return false;
    if (!waterfall_prepare(*preview.fall))
        return false;
    // The picture is drawn once the conversion is done, on as many threads
    // as it kept at work: the workers and the writer, this thread.
    if (preview.picture == nullptr && (preview.picture = picture_prepare(settings.W + 1)) == nullptr)
        return false;
    size_t rows_bytes = 0;
    void *rows = waterfall_rows_area(*preview.fall, rows_bytes);
    preview.frames_taken = 0;
    picture_populate(*preview.picture, rows, rows_bytes);
    return true;
}

size_t preview_frame_values(const preview_t &preview)
{
    return preview.shown == nullptr ? 0 : waterfall_frame_values;
}

// Sets the frame hooks when a picture is made.
void preview_set_hooks(preview_t &preview, engine_hooks_t &hooks)
{
    if (preview.shown == nullptr)
        return;
    hooks.make_frame = make_frame;
    hooks.take_frames = take_frames;
    hooks.frame_values = waterfall_frame_values;
    hooks.frame_context = &preview;
}

bool preview_restart(preview_t &preview)
{
    preview.fed_pages = 0;
    preview.fed_taken = 0;
    return preview_prepare(preview, *preview.shown);
}

void preview_release_fed(preview_t &preview)
{
    free(preview.fed_frames);
    free(preview.fed_marks);
    preview.fed_frames = nullptr;
    preview.fed_marks = nullptr;
}

bool preview_feed_page(preview_t &preview, const sample_t *page, uint8_t mark)
{
    if (preview.fed_frames == nullptr) {
        preview.fed_frames = static_cast<uint16_t *>(calloc(engine_ring_pages * waterfall_frame_values, sizeof(uint16_t)));
        preview.fed_marks = static_cast<uint8_t *>(calloc(engine_ring_pages, 1));
        if (preview.fed_frames == nullptr || preview.fed_marks == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    // The places follow the engine's: a block's pages from a multiple of
    // its size on, taken into the waterfall a block at a time.
    const size_t place = static_cast<size_t>(preview.fed_pages % engine_ring_pages);
    make_frame(&preview, page, preview.fed_frames + place * waterfall_frame_values, place, preview.fed_pages);
    preview.fed_marks[place] = mark;
    ++preview.fed_pages;
    if (preview.fed_pages % engine_block_pages == 0)
        take_fed_frames(preview);
    return true;
}

picture_result_t preview_draw(preview_t &preview, int fd, const run_timing_t *timing)
{
    take_fed_frames(preview);
    const settings_t *shown = preview.shown;
    const char *path = shown->preview_name;
    picture_wake_helpers(*preview.picture);
    const waterfall_view_t view = waterfall_finish(*preview.fall);
    if (view.frames == 0) {
        fprintf(stderr, "%s: no complete page in the capture, so no picture was written\n", path);
        return picture_skipped;
    }
    picture_axes_t axes;
    axes.sample_rate = shown->sample_rate;
    axes.absolute = shown->frequency_given;
    axes.centre = shown->frequency;
    axes.utc = false;
    axes.utc_second = 0;
    axes.utc_fraction = 0;
    axes.clock_rate = 0;
    // The first sample's time, whole seconds apart so that its place in
    // the day stays exact: the time of the first numbered edge less the
    // seconds before it.
    if (timing != nullptr && timing->start_placed && timing->rate > 0 &&
        fabs(timing->start_before_pps) < 4e11) {
        const double before = timing->start_before_pps - timing->pps.nanoseconds * 1e-9;
        const double whole = ceil(before);
        axes.utc = true;
        axes.utc_second = timing->pps.seconds - static_cast<int64_t>(whole);
        axes.utc_fraction = whole - before;
        if (axes.utc_fraction >= 1) {
            axes.utc_fraction = 0;
            axes.utc_second += 1;
        }
        axes.clock_rate = timing->rate;
    }
    if (!picture_write_png(*preview.picture, view, axes, fd)) {
        perror(path);
        return picture_failed;
    }
    return picture_written;
}
