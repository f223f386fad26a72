// The waterfall of a capture: one power spectrum per page, averaged into at
// most 1,024 rows of equal span, built in the same pass as the conversion.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>

constexpr size_t waterfall_bins = page_pairs;  // columns: one per frequency bin
constexpr size_t waterfall_max_rows = 1024;
// A frame: the power of each bin as bfloat16, the upper half of a float.
constexpr size_t waterfall_frame_values = waterfall_bins;
// Pages whose frames the converters add up together, in groups aligned to
// the stream's page index; once a row spans at least a group, rows are sums
// of these groups' sums.
constexpr size_t waterfall_group_pages = 16;

// What a finished waterfall holds, for the picture.
struct waterfall_view_t {
    const float *power;    // rows x bins mean power, full scale 1; DC at column bins / 2
    const uint8_t *marks;  // per row: 1 when it holds a marker, 2 when an invalid sample
    size_t rows;           // rows with frames, the last one partial when frames % span != 0
    uint64_t span;         // frames per complete row
    uint64_t frames;       // pages taken
};

// A waterfall's plan, rows and sums, and the thread that merges its rows:
// made by waterfall_create and kept by its caller for the rest of the
// process, since the merging thread, once started, never ends.
struct waterfall_t;

// Returns a new waterfall, not yet prepared; null, with errno set, when
// memory cannot be had (ENOTSUP in a build without pictures).
waterfall_t *waterfall_create();

// Makes the FFT plan, the window, the rows and the groups' sums the first
// time, and empties the rows, before any converter runs, since planning is
// not thread-safe; false, with errno set, when memory cannot be had.
bool waterfall_prepare(waterfall_t &fall);

// Makes the frames from now on as a processor without AVX2 would, with the
// portable power loop and FFTW's estimated plan, when portable, else as this
// processor does best; so that the portable way can be checked on any
// processor. Prepares the waterfall first; not while frames are being made.
// False, with errno set and the way unchanged, when memory cannot be had.
bool waterfall_use_portable_frames(waterfall_t &fall, bool portable);

// Returns where the rows' sums lie and their size, in bytes.
void *waterfall_rows_area(const waterfall_t &fall, size_t &bytes);

// Turns a decoded page (I at even, Q at odd positions), the stream's page
// of that index, into its power spectrum in the frame, negative frequencies
// first, and adds the frame to the sum of its group of places in the ring;
// when the page ends a row that lies in its block, makes the whole row, and
// when it ends a block of a row that spans more, the sum of the block's groups.
// Safe to call from several threads at once on pages of distinct blocks,
// each block's pages in order, their frames one after another.
void waterfall_make_frame(waterfall_t &fall, const sample_t *page, uint16_t *frame, size_t ring_page, uint64_t stream_page);

// Takes the frames of pages that follow each other in the stream and in
// the ring from first_ring_page on, in stream order: adds each to its row,
// or its group's sum once a group starts at it; each row's marks gain its
// pages' marks (1 a marker, 2 an invalid sample).
void waterfall_take_frames(waterfall_t &fall, const uint16_t *frames, const uint8_t *marks, size_t first_ring_page, size_t pages);

// Ends the rows: turns their sums into means and describes them.
waterfall_view_t waterfall_finish(waterfall_t &fall);
