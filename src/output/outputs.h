// Every file the run reads or writes goes through here: the input, the data
// (with a WAV file's header and its patch), the SigMF metadata and the
// picture, the table of marker edges. This is the one place that checks their paths against each other,
// opens, truncates, finishes and closes them, and removes what a failed or
// stopped run must not leave behind.
#pragma once

#include "format/sigmf_meta.h"
#include "output/side_file.h"
#include "output/wav_patch.h"
#include "output/stop_signals.h"
#include "timing/stream_decoder.h"
#include "timing/edge_timeline.h"
#include "settings.h"
#include "timing/run_timing.h"

#include <cstddef>
#include <cstdint>

// The files of one run and what is known of them, which main owns and
// passes to each call; made by outputs_init.
struct outputs_t {
    settings_t settings;  // the run's options, copied as the input is opened
    int input_fd;
    int output_fd;
    char *metadata_name;  // beside a SigMF recording, else null
    side_file_t metadata;
    side_file_t picture;
    side_file_t markers;  // the table of marker edges
    metadata_writer_t meta;  // the metadata's text as it is written
    bool metadata_open;
    bool picture_open;
    bool markers_open;
    wav_patch_t wav;          // a WAV output's header and its patch
    stop_cleanup_t cleanup;   // the side files, for the stop signals' handler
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
// then prepares the metadata and the picture and opens and empties the
// data file. False, with the reason printed, when any check fails; the files
// that were there are then as they were.
// stdout_was_closed: descriptor 1 holds /dev/null in place of a closed one.
bool open_outputs(outputs_t &out, const settings_t &settings, bool stdout_was_closed);

// The descriptors of the open input, the data and the picture (-1 without one).
int input_descriptor(outputs_t &out);
int output_descriptor(outputs_t &out);
int picture_descriptor(outputs_t &out);

// Writes the header of a WAV output ahead of its samples; false, with the
// reason printed, when the output refuses it. Does nothing for other formats.
bool write_output_header(outputs_t &out);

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

// Returns the path of the run's SigMF metadata, or null when it writes none.
const char *metadata_name(const outputs_t &out);

// Fills in the sizes of a WAV output that can be rewound once data_bytes of
// samples have gone out, whether the run completed or not, and turns it into
// RF64 past 4 GiB; false, with the reason printed, when it cannot.
bool finish_output_header(outputs_t &out, uint64_t data_bytes);

// What became of the picture at the end of the run.
enum picture_end_t {
    picture_end_drawn,  // written whole, to be put in place
    picture_end_none,   // not drawn: the run failed, or there is no picture
    picture_end_empty,  // not drawn because the capture holds no complete page
};

// Closes every file: the input, the data, then the metadata and the picture,
// which are put in place only beside a complete, closed data file (the
// picture only when it was drawn whole), and removed otherwise. An older
// picture is removed when a complete capture had no page to draw, since it
// describes data that is gone. The table of marker edges and the SigMF
// captures placed by --pps-time come from timing, null when the run could
// not be timed; the metadata and the table go in place together or not at
// all. False, with the reason printed, when a close, a write or a rename
// fails.
bool close_outputs(outputs_t &out, bool output_complete, picture_end_t picture, const run_timing_t *timing);
