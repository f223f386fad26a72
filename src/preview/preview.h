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

// What became of the picture.
enum picture_result_t { picture_written, picture_skipped, picture_failed };

// After a complete conversion: draws the picture into fd, or warns that the
// capture holds no complete page and skips it; a failure is printed with
// the picture's path. With a timing that places the first sample in UTC,
// the time axis shows the time of day; timing may be null.
picture_result_t preview_draw(preview_t &preview, int fd, const run_timing_t *timing);
