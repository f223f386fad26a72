// Draws a waterfall as a PNG picture with its axes, marker strips and colour scale.
#pragma once

#include "preview/axis_plan.h"
#include "preview/waterfall.h"

#include <cstddef>

// The layout, in pixels, that the README documents: the waterfall's column c
// (bin c - 512) is at x = picture_left + c and its row r at y = picture_top +
// r k, repeated in the k pixel rows from there, k = 1 for a waterfall of at
// least picture_min_waterfall_height rows and otherwise the least whole
// number that makes the rows that high, so a short capture is no sliver.
constexpr int picture_left = 92;
constexpr int picture_top = 36;
constexpr int picture_right_margin = 16;
constexpr int picture_bottom_margin = 28;
constexpr int picture_width = picture_left + static_cast<int>(waterfall_bins) + picture_right_margin;
constexpr int picture_marker_strip = 72;   // x of the marker strip, 8 pixels wide
constexpr int picture_invalid_strip = 82;  // x of the invalid-sample strip, 8 pixels wide
constexpr int picture_strip_width = 8;
constexpr size_t picture_min_waterfall_height = 256;

// Tells whether this build draws pictures: false when it was built without
// the picture's libraries, where the two calls below always fail.
bool picture_available();

// The picture's memory and its threads: made by picture_prepare and kept by
// its caller for the rest of the process, since the helper threads, once
// started, never end.
struct picture_t;

// Allocates all the memory the picture needs, before the run, and starts
// the threads that will draw it with the calling one, threads in all up to
// a few (and no more than the processors); null, with errno set, when the memory
// cannot be had (ENOTSUP in a build without pictures). The picture's bytes
// do not depend on the number of threads.
picture_t *picture_prepare(int threads);

// Starts a thread that, once let start, maps in the given area and the
// picture's memory while the run goes on, so that neither the run nor the
// drawing stops at the first touch of a page; no byte of them changes. The
// drawing stops it and waits for it.
void picture_populate(picture_t &picture, void *area, size_t bytes);

// Lets the thread start: done once the capture is large enough that it
// pays, since beside a small one it only slows the rest down.
void picture_start_populating(picture_t &picture);

// Wakes the drawing's helper threads ahead of picture_write_png, which
// finds them awake: woken together right after a busy conversion, some
// would take a processor from another for a time slice.
void picture_wake_helpers(picture_t &picture);

// Draws the waterfall and writes it as a PNG to fd, allocating nothing;
// false, with errno set, when it cannot be written.
bool picture_write_png(picture_t &picture, const waterfall_view_t &view, const picture_axes_t &axes, int fd);
