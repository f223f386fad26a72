// The status line of --progress: pages, bytes, rate and time left, the
// health of the capture (the PPS, the clock's offset, the invalid samples)
// and the recording being written, redrawn on a terminal's standard error
// while the conversion runs.
#pragma once

#include "engine/engine.h"
#include "settings.h"
#include "timing/stream_decoder.h"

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
    bool active;           // the hooks are set: the line is drawn
    bool timed;            // the run times its markers: the PPS is shown
    double sample_rate;    // --sample-rate, pairs a second; 0 when not given
    const stream_decoder_t *decoder;  // the run's decoder, whose edges and clock are shown; null for none
    char recording[256];   // the name of the recording being written; empty for none
};

// Starts the status line when it is asked for and standard error is a
// terminal, and sets the hooks that draw and clear it; otherwise leaves the
// hooks as they are, so standard error stays exactly as without it.
// input_fd is the input being read, whose size gives the time left.
void progress_set_hooks(progress_t &progress, const settings_t &settings, int input_fd, engine_hooks_t &hooks);

// Has the line show the PPS and the clock's offset from the run's decoder,
// when the line is drawn and the run times its markers, and then has the
// decoder keep its live clock for it; otherwise changes nothing.
void progress_follow_decoder(progress_t &progress, stream_decoder_t &decoder);

// Names the recording being written, shown from the next draw on by the
// last component of its path; null or empty for none. The name is copied.
// Called on the thread that draws the line: the engine's sink or hooks.
void progress_set_recording(progress_t &progress, const char *name);

// Erases the status line, if one is shown, before the summary is printed.
void progress_end(progress_t &progress);

// What the status line shows at one draw.
struct status_figures_t {
    uint64_t pages;        // pages written
    uint64_t input_bytes;  // bytes of the input from where it stood at the start; 0 when unknown
    double rate;           // bytes a second; 0 while none is shown
    uint64_t invalid;      // invalid samples written
    bool pps_shown;        // the run times its markers
    pps_health_t pps;
    bool ppm_shown;        // the clock is measured and a rate was given
    double ppm;            // the clock's offset from that rate
    const char *recording; // null or empty for none
};

// Writes the line of figures to out, of size bytes, and returns its length.
// It fits in columns - 1 columns when columns is not 0: the parts least
// needed go first, then the pages' part is cut.
size_t status_line(char *out, size_t size, const status_figures_t &figures, size_t columns);
