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

// Where the metadata's text goes, which the caller provides: the writer
// appends it, writes over a blank field or a moved stretch at an offset,
// reads back what it already wrote, and goes on at an offset; how and where
// the text is kept is the caller's business.
struct text_store_t {
    // Writes len bytes at offset, or at the end of what was appended when
    // offset is -1; returns the bytes written, fewer only with errno set.
    size_t (*write)(void *context, const char *data, size_t len, int64_t offset);
    // Reads up to len bytes from offset on; returns the bytes read, 0 past
    // the end, or -1 with errno set.
    int64_t (*read)(void *context, char *out, size_t len, uint64_t offset);
    // Makes the next appended text go at offset; false, with errno set, when it cannot.
    bool (*seek)(void *context, uint64_t offset);
    void *context;
};

// One open run of an annotation: where it starts, and its blank field.
struct run_state_t {
    bool open = false;
    uint64_t start = 0;
    uint64_t count_offset = 0;  // file offset of the run's blank count and comment
};

// An annotation known only after later ones were written: its start, and
// where its entry's text lies in the writer's store of them.
struct late_annotation_t {
    uint64_t start;
    size_t text_offset;
    size_t text_len;
    uint64_t place;  // file offset of the entry it goes before, found when the annotations close
};

// The state of one metadata text as it is written, which its caller owns:
// zero-initialised before the first metadata_begin.
struct metadata_writer_t {
    text_store_t store{};
    char *buffer = nullptr;
    char *edges = nullptr;      // the band-edge members that end every annotation, or null
    size_t edges_len = 0;
    char *marker_tail = nullptr;  // all of a lone marker's entry after its start
    size_t marker_tail_len = 0;
    double sample_rate = 0;     // hertz, for the durations in the comments; 0 when unknown
    size_t used = 0;            // bytes waiting in buffer
    uint64_t flushed = 0;       // bytes already in the file before buffer[0]
    bool any_annotation = false;
    run_state_t invalid;
    run_state_t marker;         // open once its entry is written
    bool marker_pending = false;  // a marker run of one pair so far, at marker.start, not yet written
    uint64_t pairs_seen = 0;    // pairs annotated so far, where an open run ends
    bool captures_at_end = false;
    bool captures_begun = false;
    size_t capture_count = 0;
    bool has_frequency = false;
    double frequency = 0;
    bool clock_wanted = false;
    uint64_t clock_offset = 0;  // file offset of the global's blank field for the measured clock
    uint64_t annotations_offset = 0;  // file offset just past the annotations array's '['
    bool annotations_closed = false;
    late_annotation_t *late = nullptr;  // the late annotations, in order of start
    size_t late_count = 0;
    size_t late_capacity = 0;
    char *late_text = nullptr;  // their entries, each "\n    {...}," as it is inserted
    size_t late_text_len = 0;
    size_t late_text_capacity = 0;
    int error = 0;              // errno of the first failure, 0 while all is well
};

// Starts the metadata text, to be written to store as it grows; false, with
// errno set, when its memory cannot be had.
bool metadata_begin(metadata_writer_t &meta, const text_store_t &store, const recording_info_t &info);

// Gives back what the writer holds; it may begin again afterwards.
void metadata_release(metadata_writer_t &meta);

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
bool metadata_add_pages(metadata_writer_t &meta, const flag_group_t *groups, size_t group_count, size_t pages,
                        uint64_t first_page);

// Adds an annotation of count pairs from pair start on, with a label and a
// comment (valid UTF-8, escaped here; either may be null to leave it out),
// that becomes known only after later annotations were written: it takes
// its place among them in order of start, after those of the same start,
// when the annotations close. Any number may be added, in any order, until
// then; false, with errno set, when it cannot be kept or the annotations
// are already closed (EINVAL), which fails the metadata. Putting it in
// place rewrites the text from its place on, which the store must then read
// back and write over, unless all of that is still in the buffer.
bool metadata_add_late_annotation(metadata_writer_t &meta, uint64_t start, uint64_t count,
                                  const char *label, const char *comment);

// With the captures at the end: closes the annotations and starts the
// captures, which metadata_add_capture then gives in order of their first
// samples; false, with errno set, when the metadata cannot be written.
bool metadata_begin_captures(metadata_writer_t &meta);

// Adds a capture segment from sample_start on, with its UTC time when
// datetime is not null, and the centre frequency when there is one.
bool metadata_add_capture(metadata_writer_t &meta, uint64_t sample_start, const char *datetime);

// With the clock at the end: puts the measured rate, pairs a second, and
// with has_ppm its offset from the nominal one into the global object, as
// the iqconv extension; false, with errno set, when the metadata cannot be
// written. Without a call the global object keeps a blank field there.
bool metadata_set_clock(metadata_writer_t &meta, double rate, bool has_ppm, double ppm);

// Completes the metadata and writes the rest of it; false, with errno set,
// when that fails.
bool metadata_finish(metadata_writer_t &meta);
