// Every file the run reads or writes goes through here: the input, and the
// recording (recording.h) with its data and side files. This is the one
// place that checks their paths against each other before any is touched,
// and that opens and closes the run's recording.
#pragma once

#include "output/recording.h"
#include "timing/stream_decoder.h"
#include "timing/edge_timeline.h"
#include "settings.h"
#include "timing/run_timing.h"

#include <cstddef>
#include <cstdint>

// The files of one run and what is known of them, which main owns and
// passes to each call; made by outputs_init. The run's output is one
// recording, which the engine's sink appends to.
struct outputs_t {
    settings_t settings;  // the run's options, copied as the input is opened
    int input_fd;
    recording_t recording;
};

// Returns the state of a run that has opened nothing yet.
outputs_t outputs_init();

// Gives back the memory the outputs hold, as close_outputs does; for a run
// that ends before its files were opened.
void release_outputs(outputs_t &out);

// Opens the input; false, with the reason printed, when it cannot be opened.
// stdin_was_closed: descriptor 0 holds /dev/null in place of a closed one.
bool open_input(outputs_t &out, const settings_t &settings, bool stdin_was_closed);

// Checks every path the run will write, before any is touched: none empty,
// no two the same file, none the input, each in a folder that takes it;
// then prepares the recording's side files and opens and empties its data
// file, pointing the stop signals' handler at it. False, with the reason printed, when any check fails; the files
// that were there are then as they were.
// stdout_was_closed: descriptor 1 holds /dev/null in place of a closed one.
// aside_name, when not null, is where the data grows until its commit.
bool open_outputs(outputs_t &out, const settings_t &settings, bool stdout_was_closed,
                  const char *aside_name = nullptr);

// Opens a further recording of the run, named by settings, its data at
// aside_name until its commit: its paths checked against the input and
// each other, its side files prepared and its data opened; false, with the
// reason printed, when it cannot. The caller keeps rec in place and points
// the stop signals at it.
bool open_next_recording(outputs_t &out, recording_t &rec, const settings_t &settings, const char *aside_name);

// The descriptor of the open input.
int input_descriptor(outputs_t &out);

// Tells whether the open input is a regular file, which a read never makes wait.
bool input_is_regular(outputs_t &out);

// Where record_page_flags puts the flags: the run's stream decoder, which
// numbers the marker edges and watches for a lost byte when the run times
// its edges, and its outputs' metadata.
struct page_flag_sinks_t {
    outputs_t *outputs;
    stream_decoder_t *decoder;
};

// Adds the flags of pages just written to the run's marker edges and its
// SigMF metadata, given as the list of their groups that hold a flag;
// returns null, or the name to print errno under when one of them fails.
// The engine calls it in stream order, for a SigMF recording or a run that
// times its markers.
const char *record_page_flags(void *sinks, const flag_group_t *groups, size_t group_count,
                              size_t pages, uint64_t first_page);

// Closes every file: the input, then the recording, finished and committed
// (recording.h): its side files go in place only beside complete data, and
// are removed otherwise. The table of marker edges and the SigMF captures
// placed by --pps-time come from timing, null when the run could not be
// timed. False, with the reason printed, when a close, a write or a rename
// fails.
bool close_outputs(outputs_t &out, bool output_complete, picture_end_t picture, const run_timing_t *timing);
