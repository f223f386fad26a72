// SigMF metadata beside a ".sigmf-data" recording: marker runs and invalid runs as annotations.
#pragma once

#include "format/flag_groups.h"

#include <cstddef>
#include <cstdint>

// What the metadata says about the recording as a whole.
struct recording_info_t {
    double sample_rate;       // hertz; 0 when unknown
    bool has_frequency;
    double frequency;         // centre frequency in hertz, when has_frequency
    const char *datetime;     // RFC 3339 UTC time of the first sample, or null
    const char *description;  // valid UTF-8, or null
    bool captures_at_end;     // the captures come after the annotations, from the markers' timing
    bool clock_at_end;        // the global object gets the clock measured against the markers
};

// Starts the metadata text, to be written to fd as it grows; false, with
// errno set, when its memory cannot be had.
bool metadata_begin(int fd, const recording_info_t &info);

// The longest comment that format_run_comment writes, in bytes.
constexpr size_t run_comment_bytes = 83;

// Writes the comment of a run of count pairs, invalid or marked, to out
// (room for run_comment_bytes), with its duration when sample_rate is above
// 0; returns its length. "on-time marker, 1 pair (417 ns)", "invalid
// samples, 1,001 pairs (417 µs)".
size_t format_run_comment(bool invalid, uint64_t count, double sample_rate, char *out);

// Adds the annotations of decoded pages, which follow those already added,
// continuing the runs open at their start, from the list of their groups
// that hold a flag, in order; false, with errno set, when the metadata
// cannot be written.
bool metadata_add_pages(const flag_group_t *groups, size_t group_count, size_t pages,
                        uint64_t first_page);

// With the captures at the end: closes the annotations and starts the
// captures, which metadata_add_capture then gives in order of their first
// samples; false, with errno set, when the metadata cannot be written.
bool metadata_begin_captures();

// Adds a capture segment from sample_start on, with its UTC time when
// datetime is not null, and the centre frequency when there is one.
bool metadata_add_capture(uint64_t sample_start, const char *datetime);

// With the clock at the end: puts the measured rate, pairs a second, and
// with has_ppm its offset from the nominal one into the global object, as
// the iqconv extension; false, with errno set, when the metadata cannot be
// written. Without a call the global object keeps a blank field there.
bool metadata_set_clock(double rate, bool has_ppm, double ppm);

// Completes the metadata and writes the rest of it; false, with errno set,
// when that fails.
bool metadata_finish();
