// A run cut into recordings on the second (--segment DURATION). It is the
// engine's sink and takes the pages' flags in the place of one recording:
// the data goes at once into the current recording, whose name says it is
// incomplete, and the flags wait until the marker timeline has decided the
// edges before them. A cut falls at the page boundary just before the
// numbered edge of every UTC second that is a multiple of DURATION; without
// a numbered PPS, every DURATION of nominal rate after the last cut. As the
// cut is decided only after its pages went out, the pages after it move
// from the end of the closing recording to the start of the next, which is
// cheap: the timeline decides an edge at most a window after it once
// locked. Each recording is then finished on its own: its data, its
// metadata with its own annotations, captures from its sample 0 and the
// clock its edges measure, and its own table, whose seconds count across
// the run; then it is put under its final names.
#pragma once

#include "format/flag_groups.h"
#include "output/outputs.h"
#include "output/recording.h"
#include "settings.h"
#include "timing/stream_decoder.h"
#include "timing/utc_time.h"

#include <climits>
#include <cstddef>
#include <cstdint>

// A flag group held until the recording it belongs to is known.
struct held_group_t {
    uint64_t page;
    flag_group_t group;  // its index counted within its page
};

// A closed recording as the SigMF collection lists it.
struct collection_entry_t {
    char name[256];  // the recording's base name, without its extension
    char hash[129];  // the SHA-512 of its metadata, in hexadecimal
};

// The names of one recording: its final ones, and where its data grows.
struct segment_names_t {
    char data[PATH_MAX];
    char aside[PATH_MAX];
    char markers[PATH_MAX];
    char preview[PATH_MAX];
    char datetime[utc_text_bytes];
};

// The run's recordings and what routes the pages to them, which main owns
// and keeps in place from segmenter_prepare to segmenter_close.
struct segmenter_t {
    const settings_t *settings;  // the run's, whose names are the patterns
    outputs_t *outputs;          // the first recording is outputs->recording
    stream_decoder_t *decoder;
    recording_t spare;           // the other recording's place
    recording_t *current;
    settings_t slot_settings[2]; // the options of the recording in each place
    segment_names_t slot_names[2];
    const side_file_t *cleanup_files[2 * side_roles];
    stop_cleanup_t cleanup;      // both places' side files, for the stop signals' handler
    uint64_t duration;           // seconds
    double rate;                 // nominal pairs a second
    size_t record_bytes;         // output bytes a page
    size_t header_bytes;         // a WAV header before each recording's samples
    bool has_pps;
    utc_time_t pps;
    double base_utc;             // seconds since 1970 of the stream's first sample, by --datetime or the clock
    uint64_t index;              // the current recording's
    uint64_t first_page;         // its first page of the stream
    uint64_t bytes_before;       // data bytes of the closed recordings
    uint64_t pages;              // pages written so far
    held_group_t *held;
    flag_group_t *scratch;       // as many, for the list a recording is given
    size_t held_count;
    size_t held_room;
    double nominal_anchor;       // the stream's pair where the last cut's second fell, exactly
    uint64_t released;           // the pages before it have had their flags given on
    uint64_t next_edge;          // the next edge of the stream to look at for a cut
    char *move_buffer;           // for the pages that move to the next recording
    collection_entry_t *streams; // the closed recordings, for the collection
    size_t stream_count;
    size_t stream_room;
    char collection[PATH_MAX];   // the collection's path; empty without SigMF
    char last_name[PATH_MAX];    // the last closed recording's data name, and the suffix that made it
    unsigned last_suffix;
    // A picture of each recording, drawn by the caller's picture: the
    // segmenter hands it each page of the open recording once no cut can
    // fall before it, with its mark (1 a marker, 2 an invalid sample), then
    // has it drawn into the recording's picture file at its close, and
    // started anew. Null without a picture; given picture_context.
    bool (*feed_page)(void *context, const sample_t *page, uint8_t mark);
    picture_end_t (*draw_picture)(void *context, int fd, const run_timing_t *timing);
    bool (*restart_picture)(void *context);
    void *picture_context;
    sample_t picture_page[page_words];  // one page of the recording's samples, read back
    // Told the name of each recording as it opens, on the writer's thread;
    // may be null. Given recording_context.
    void (*recording_opened)(void *context, const char *name);
    void *recording_context;
    bool numbered_any;           // an edge of the run was numbered
    bool failed;                 // a cut or a recording failed; the run stops
};

// Reads the run's options and names the first recording, before the files
// are opened: its options are segmenter_first_settings, its data grows at
// segmenter_first_aside. False, with the reason printed, when a name cannot
// be made or memory had.
bool segmenter_prepare(segmenter_t &seg, const settings_t &settings);

// The first recording's options and where its data grows.
const settings_t &segmenter_first_settings(const segmenter_t &seg);
const char *segmenter_first_aside(const segmenter_t &seg);

// Starts routing the pages, once the first recording is open in outputs;
// the stop signals' handler then covers both places.
void segmenter_begin(segmenter_t &seg, outputs_t &outputs, stream_decoder_t &decoder);

// The engine's sink: appends a range to the current recording.
const char *segmenter_append(void *seg, const char *data, size_t bytes, uint64_t first_page, size_t pages,
                             size_t *put);

// The engine's flags hook: gives the flags to the stream decoder, cuts
// where the decided edges say, and gives each recording its flags.
const char *segmenter_take_flags(void *seg, const flag_group_t *groups, size_t group_count, size_t pages,
                                 uint64_t first_page);

// Tells whether any edge of the run was numbered.
bool segmenter_numbered_any(const segmenter_t &seg);

// Returns the bytes of the current recording's data file so far, its header included.
uint64_t segmenter_current_bytes(const segmenter_t &seg);

// Ends the run: makes the cuts the end decided, then finishes and commits
// the last recording, complete or not, its data bytes_out less those of
// the closed ones; the timeline is finished here when the run did not time
// it. Closes the input. False, with the reason printed, when a file failed.
bool segmenter_close(segmenter_t &seg, bool complete, uint64_t bytes_out);

// Gives back what the segmenter holds.
void segmenter_release(segmenter_t &seg);
