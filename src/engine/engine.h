// The streaming engine: reads the input, converts it on a pool of workers and
// writes the output, all three at once, over a small ring of reused blocks.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>

// The counts of a finished run, for the summary and the exit status.
struct run_totals_t {
    uint64_t records_in;     // complete pages read
    uint64_t records_out;    // complete records written
    uint64_t bytes_out;      // bytes written, a partial record included
    uint64_t otm_total;      // samples with a marker
    uint64_t invalid_total;  // invalid samples
    bool read_failed;        // a read error was reported
    bool output_failed;      // a write or metadata error was reported, and the run stopped
};

// What the diagnostics see of one batch: its first page before and after decoding.
struct batch_view_t {
    uint64_t pages_before;  // pages read before the batch
    const uint16_t *coded;  // the first 32 coded words of the page, as read
    const sample_t *page;   // the decoded page
    const uint8_t *otm;     // its flag pages
    const uint8_t *xcc;
    const char *text;       // its first 32 lines when the output is text, else null
};

// The diagnostics the engine calls, always from one thread and in stream order.
struct engine_hooks_t {
    void (*report_batch)(const batch_view_t *batch);  // once per batch, after its read
    void (*report_short_read)();                      // when the last read gave no complete page
    bool batches_wanted;      // report_batch prints something at all
    bool coded_words_wanted;  // it shows the coded words, which must be kept before decoding

    // A picture of the capture, built in the same pass: the converters make
    // a frame of frame_floats values from each decoded page, in parallel,
    // and the writer hands the frames over in stream order with whether the
    // page holds a marker or an invalid sample. Null when no picture is made.
    void (*make_frame)(const sample_t *page, float *frame);
    void (*take_frame)(const float *frame, bool marker, bool invalid);
    size_t frame_floats;

    // Told after each write how many pages have been written; may be null.
    void (*report_progress)(uint64_t pages_written);
};

// Allocates the ring, with room for a picture's frames of that many values
// per page (0 for none), and starts the workers, which wait until the run
// starts; false, with errno set, when memory or threads cannot be had.
bool engine_start(size_t frame_floats);

// Converts the whole input to the output, then stops the workers.
run_totals_t engine_convert(const engine_hooks_t &hooks);
