// The streaming engine: reads the input, converts it on a pool of workers and
// writes the output, all three at once, over a small ring of reused blocks.
#pragma once

#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "settings.h"  // output_kind_t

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
    bool output_failed;      // a write or side-output error was reported, and the run stopped
};

// How much of a batch's first page the reports show, and so the engine keeps.
constexpr size_t dump_words = 32;        // coded, decoded or output words
constexpr size_t dump_text_bytes = 512;  // the first 32 text lines

// What the diagnostics see of one batch: its first page before and after decoding.
struct batch_view_t {
    uint64_t pages_before;  // pages read before the batch
    const uint16_t *coded;  // the first dump_words coded words of the page, as read
    const sample_t *page;   // the decoded page
    const uint8_t *otm;     // its flag pages
    const uint8_t *xcc;
    const char *text;       // its first dump_text_bytes of text when the output is text, else null
};

// The places of the pages in the ring, which the picture's hooks are told: a
// block fills the places from a multiple of engine_block_pages on, its pages
// in stream order, so places kG to kG + G - 1 (G a power of two no larger
// than a block) are G pages that follow each other in the stream once they
// all hold pages of one block.
constexpr size_t engine_block_pages = 128;
constexpr size_t engine_ring_pages = 1024;

// What a live view is told after each write: the counts so far and the
// last page the write put out.
struct write_view_t {
    uint64_t pages_read;       // complete pages read
    uint64_t pages_written;    // pages written, the range's included
    uint64_t bytes_written;    // bytes the sink took
    uint64_t marked_written;   // samples with a marker in the pages written
    uint64_t invalid_written;  // invalid samples in them
    const sample_t *last_page; // the range's last page, decoded: I at even, Q at odd places
    uint64_t last_page_index;  // its index in the stream
};

// The diagnostics the engine calls, always from one thread and in stream order.
struct engine_hooks_t {
    // The reports are each given report_context, their caller's own.
    void (*report_batch)(void *context, const batch_view_t *batch);  // once per batch, after its read
    void (*report_short_read)(void *context);  // when the last read gave no complete page
    void *report_context;
    bool batches_wanted;      // report_batch prints something at all
    bool coded_words_wanted;  // it shows the coded words, which must be kept before decoding

    // A picture of the capture, built in the same pass: the converters make
    // a frame of frame_values 16-bit values from each decoded page, in
    // parallel, and the writer hands over the frames of the pages each write
    // put out, in stream order, a run of places at a time, with a mark a
    // page: 1 when it holds a marker, 2 when an invalid sample, or both.
    // Both are told the pages' places in the ring, so that the picture can
    // keep what the converters make of places kG to kG + G - 1 of one block
    // together; the converters are also told the page's index in the
    // stream, and make a block's frames in order, one after another in the
    // frames' area. Null when no picture is made. Both are given the
    // picture's frame_context.
    void (*make_frame)(void *context, const sample_t *page, uint16_t *frame, size_t ring_page, uint64_t stream_page);
    void (*take_frames)(void *context, const uint16_t *frames, const uint8_t *marks, size_t first_ring_page,
                        size_t pages);
    size_t frame_values;
    void *frame_context;

    // The side outputs of the pages' flags (the SigMF annotations, the
    // marker edges): given the pages just written a block at a time, in
    // stream order, as the list of their groups of 16 pairs that hold a
    // flag, which the converters make, so that the writer never reads the
    // flags themselves and a block without a flag comes as an empty list.
    // Returns null when all is well, else the name to print the error
    // (errno) under, and the run stops as after a failed write. May be null;
    // is given flags_context, the caller's own.
    const char *(*take_flags)(void *context, const flag_group_t *groups, size_t group_count,
                              size_t pages, uint64_t first_page);
    void *flags_context;

    // Told after each write how many pages have been written, and how many
    // invalid samples those pages hold; may be null.
    void (*report_progress)(void *context, uint64_t pages_written, uint64_t invalid_written);

    // Called before the engine prints a message of its own (a read or a
    // write error), so that a status line can make room; may be null.
    void (*before_message)(void *context);

    // A live view of the run, told after each write, once the other hooks
    // have had the range; may be null. Given watch_context.
    void (*watch_write)(void *context, const write_view_t &view);
    void *watch_context;
};


// Where the engine's output goes: each write range, the output of pages
// that follow those before, as one piece, in stream order. The engine knows
// no file; the sink may be one descriptor, or recordings that change
// between two ranges.
struct engine_sink_t {
    // Puts bytes, the output of pages pages from first_page on, and sets put
    // to the bytes that went out; returns null when all did, else the name
    // to print errno under, and the run stops.
    const char *(*append)(void *context, const char *data, size_t bytes, uint64_t first_page, size_t pages,
                          size_t *put);
    void *context;
};

// What the engine is told of the run, decided before it starts and then
// read-only. The engine keeps its own copy; the name is only pointed to,
// and must outlive the engine.
struct engine_config_t {
    const char *input_name;   // what a read error is printed under
    output_kind_t output_kind;
    bool full_scale;          // int16 samples go out times 16
    int32_t W;                // pages per batch, and the most converters wanted
    uint16_t pps_polarity;    // level of bit 15 that marks an on-time marker
    uint16_t iq_polarity;     // 1: the Q word comes first in each pair
    uint16_t flag_mask;
    uint16_t flag_value;      // FLAG code of valid data, compared unmasked
    // Readable once the stream is to end where it stands, as at its end: the
    // whole pages read so far are converted and written, a partial one is
    // dropped. Watched only on an input that is not a regular file; -1 for none.
    int end_fd;
};

// One engine: its ring, its stages and their shared state (ring.h). Each
// engine is its own, so a process may run several, one after another or at
// once, each on its own descriptors.
struct engine_t;

// Allocates an engine's ring for the run's output, with room for a
// picture's frames of frame_values values per page (0 for none), and starts
// its workers, which wait until the run starts: no more converters than the
// input needs when it is a regular file of a known size. Null, with errno
// set, when memory or threads cannot be had.
engine_t *engine_start(const engine_config_t &config, int input_fd, size_t frame_values);

// Converts the whole input into the sink, then stops the engine's workers.
// Runs once per engine.
run_totals_t engine_convert(engine_t &engine, int input_fd, const engine_sink_t &sink, const engine_hooks_t &hooks);

// Stops the workers of an engine that never converted (they read nothing),
// waits for them, and gives back all the engine holds. Takes null.
void engine_free(engine_t *engine);
