// The picture of the capture (--preview): what main wires into the engine,
// and the drawing of the picture into the file the outputs prepared for it.
#pragma once

#include "engine/engine.h"
#include "settings.h"
#include "timing/run_timing.h"

#include <cstddef>
#include <cstdint>

struct picture_t;
struct waterfall_t;

// The picture of a run: main's, from before the engine starts to the
// drawing; what it points to, once made, lasts as long as the process.
struct preview_t {
    const settings_t *shown;  // the run's options, once a picture is asked for
    waterfall_t *fall;
    picture_t *picture;
    uint64_t frames_taken;
    // Pages fed one by one (preview_feed_page): their frames and marks in
    // places as the engine's ring would hold them, the pages fed, and the
    // first place not yet taken into the waterfall.
    uint16_t *fed_frames;
    uint8_t *fed_marks;
    uint64_t fed_pages;
    uint64_t fed_taken;
};

// Tells whether this build can draw a picture at all.
bool preview_available();

// Makes what the picture needs, when one is asked for, before the engine
// starts: the transform's plan cannot be made while converters run, and
// every buffer the drawing needs is allocated here. False, with errno set,
// when memory cannot be had. The settings must outlive the run.
bool preview_prepare(preview_t &preview, const settings_t &settings);

// Returns the frame values per page the engine must make room for: 0 without a picture.
size_t preview_frame_values(const preview_t &preview);

// Sets the hooks through which the converters make the frames and the writer takes them.
void preview_set_hooks(preview_t &preview, engine_hooks_t &hooks);

// Empties the picture, to draw another of the pages fed next: for a run
// that draws one picture of each of its recordings. False, with errno set,
// when memory cannot be had.
bool preview_restart(preview_t &preview);

// Adds the next page of a picture whose pages come one by one on one
// thread, not through the engine's hooks: its decoded samples and its mark
// (1 a marker, 2 an invalid sample, or both). False, with errno set, when
// the memory for the frames cannot be had.
bool preview_feed_page(preview_t &preview, const sample_t *page, uint8_t mark);

// Gives back the frames of the pages fed one by one.
void preview_release_fed(preview_t &preview);

// What became of the picture.
enum picture_result_t { picture_written, picture_skipped, picture_failed };

// After a complete conversion: draws the picture into fd, or warns that the
// capture holds no complete page and skips it; a failure is printed with
// the picture's path. With a timing that places the first sample in UTC,
// the time axis shows the time of day; timing may be null.
picture_result_t preview_draw(preview_t &preview, int fd, const run_timing_t *timing);
