// One recording: its data, and beside it the side files the options ask
// for (the SigMF metadata, the table of marker edges, the picture), opened,
// appended to, finished and put in place, or abandoned, as one object. The
// side files are a table by role, so each is prepared, finished and
// committed by the same code; the stop signals' handler is pointed at the
// recording's side files, so a stop removes what is not yet in place.
//
// The order of the calls is the run's: prepare each side file (each after
// its own path check), open the data, write the header, append the ranges
// and their flags, finish the data, then finish and commit the recording;
// abandon at any point gives up what is not in place.
#pragma once

#include "format/flag_groups.h"
#include "format/sigmf_meta.h"
#include "output/path_plan.h"
#include "output/side_file.h"
#include "output/stop_signals.h"
#include "output/wav_patch.h"
#include "settings.h"
#include "timing/run_timing.h"

#include <cstddef>
#include <cstdint>

// The side files of a recording, in the order they are prepared.
enum side_role_t { side_picture, side_markers, side_metadata, side_roles };

// What became of the picture at the end of the run.
enum picture_end_t {
    picture_end_drawn,  // written whole, to be put in place
    picture_end_none,   // not drawn: the run failed, or there is no picture
    picture_end_empty,  // not drawn because the capture holds no complete page
};

// A side file of the recording and where it stands.
struct side_output_t {
    const char *path;  // as given, null when the recording has none of this role
    side_file_t file;
    bool open;         // prepared, and neither put in place nor abandoned
    bool ready;        // finished, waiting to be put in place
};

// One recording, which its owner keeps in place from recording_init until
// it is committed or abandoned, since the stop signals' handler points at it.
struct recording_t {
    settings_t settings;     // the run's options; their names are the recording's
    int data_fd;             // -1 until the data is open
    bool data_named;         // a file of its own, not standard output
    char *metadata_name;     // beside a SigMF recording, else null
    side_output_t side[side_roles];
    metadata_writer_t meta;  // the metadata's text as it is written
    wav_patch_t wav;         // a WAV output's header and its patch
    const char *aside_name;  // where the data grows until the commit names it, or null
    bool complete;           // the data was finished and closed whole
    bool failed;             // a side file could not be finished
    stop_cleanup_t cleanup;  // the side files, for the stop signals' handler
    const side_file_t *cleanup_files[side_roles];
};

// Starts a recording for the run's options that has opened nothing; false,
// with errno set, when the metadata's name cannot be had.
bool recording_init(recording_t &rec, const settings_t &settings);

// Points the stop signals' handler at the recording's side files.
void recording_watch_stops(recording_t &rec);

// Returns the path of the side file of a role, or null when there is none.
const char *recording_side_path(const recording_t &rec, side_role_t role);

// Prepares the side file of a role once its path passed the plan: refuses
// a refused path, opens its temporary file and, for the metadata, starts
// its text. False, with the reason printed, when it cannot.
bool recording_prepare(recording_t &rec, side_role_t role, const path_refusal_t &refusal);

// Makes the data grow at aside_name, a path in the data's folder whose
// name says it is incomplete, until the commit renames it to the data's
// name, once every side file is in place; before recording_open_data.
void recording_write_aside(recording_t &rec, const char *aside_name);

// Gives the recording other final names before it is committed: the data's
// (and so the metadata's), the table's and the picture's, in the same
// folders; false, with the reason printed, when a name cannot be had.
bool recording_rename(recording_t &rec, const char *data_name, const char *markers_name, const char *preview_name);

// Opens and empties the named data file, removing an older metadata file
// whose data is then gone; false, with the reason printed, when it cannot.
bool recording_open_data(recording_t &rec);

// Writes the data to an open descriptor of the caller's, such as standard output.
void recording_use_descriptor(recording_t &rec, int fd);

// Returns the descriptor of the data, or -1.
int recording_data_descriptor(const recording_t &rec);

// Returns the descriptor the picture is written to, or -1.
int recording_picture_descriptor(const recording_t &rec);

// Returns the path of the metadata, or null when the recording has none.
const char *recording_metadata_name(const recording_t &rec);

// Writes the header of a WAV recording ahead of its samples; false, with
// the reason printed, when the output refuses it. Nothing for other formats.
bool recording_write_header(recording_t &rec);

// Appends bytes of data, the output of pages pages from first_page on, and
// sets put to the bytes that went out; null when all did, else the name to
// print errno under. Has the shape of the engine's sink.
const char *recording_append(void *rec, const char *data, size_t bytes, uint64_t first_page, size_t pages,
                             size_t *put);

// Adds the flags of pages just appended to the metadata's annotations,
// given as the list of their groups that hold a flag; null, or the name to
// print errno under when the metadata cannot be written.
const char *recording_take_flags(recording_t &rec, const flag_group_t *groups, size_t group_count, size_t pages,
                                 uint64_t first_page);

// Finishes the data once data_bytes went out: fills in a WAV header's
// sizes where the output can be rewound; false, with the reason printed,
// when it cannot.
bool recording_finish_data(recording_t &rec, uint64_t data_bytes);

// Closes the data and finishes the side files: the metadata with the timing,
// the table from it. Only complete data gets its side files finished; the
// metadata of a run that wanted timing and has none is given up. The
// timing may be null. False, with the reason printed, when the data's close
// or a side file failed.
bool recording_finish(recording_t &rec, bool data_complete, const run_timing_t *timing);

// Puts the finished side files in place: the metadata and the table tell of
// one timing, so both go in place or neither, and neither when the finish
// failed; the picture goes in place when it was drawn whole beside complete
// data, and an older one is removed when a complete capture had no page to
// draw. Data written aside is then renamed to its name, and its folder
// synced, so a closed recording survives a crash whole. The rest is abandoned, and the stop handler let go. False, with the
// reason printed, when a side file cannot be put in place.
bool recording_commit(recording_t &rec, picture_end_t picture);

// Gives up every side file not yet in place and lets the stop handler go.
void recording_abandon(recording_t &rec);

// Gives back the memory the recording holds; safe to call more than once.
void recording_release(recording_t &rec);
