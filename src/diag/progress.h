// The status line of --progress: pages, bytes, rate and time left, redrawn
// on a terminal's standard error while the conversion runs.
#pragma once

#include "engine/engine.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>

// The status line's state, which its caller owns: zero-initialised before
// progress_set_hooks.
struct progress_t {
    double start;
    double last_draw;
    uint64_t input_bytes;  // bytes left in the input at the start; 0 when unknown
    size_t columns;        // the terminal's width; 0 when unknown
    bool shown;            // the line is on the terminal now
    bool drawn_once;
    void (*report_batch)(void *, const batch_view_t *);  // the hooks the line wraps
    void (*report_short_read)(void *);
    void *report_context;  // and what they are given
};

// Starts the status line when it is asked for and standard error is a
// terminal, and sets the hooks that draw and clear it; otherwise leaves the
// hooks as they are, so standard error stays exactly as without it.
// input_fd is the input being read, whose size gives the time left.
void progress_set_hooks(progress_t &progress, const settings_t &settings, int input_fd, engine_hooks_t &hooks);

// Erases the status line, if one is shown, before the summary is printed.
void progress_end(progress_t &progress);
