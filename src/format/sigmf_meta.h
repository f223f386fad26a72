// SigMF metadata beside a ".sigmf-data" recording: markers and invalid runs as annotations.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns true when the output path's extension names a SigMF data file.
bool output_is_sigmf(const char *path);

// Returns the metadata path for a data path (the extension replaced), allocated once.
char *metadata_path_for(const char *data_path);

// Reads a positive decimal number of hertz; false for anything else.
bool parse_sample_rate(const char *text, double *rate);

// Starts the metadata in a temporary file in the folder of its final path,
// unnamed where the file system allows it; false, with errno set, when the
// final path is a directory or the file cannot be made.
bool metadata_begin(const char *path, double sample_rate);

// Removes the metadata at the final path: once the data file has been
// truncated it describes data that is gone.
void metadata_remove_old();

// Adds the annotations of a batch's decoded pages; false when the metadata cannot be written.
bool metadata_add_batch(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t n,
                        uint64_t pages_before);

// Completes the metadata and puts it in place; false when that fails.
bool metadata_finish();

// Removes the unfinished metadata so a failed run leaves none behind.
void metadata_abandon();

// Removes the temporary metadata from inside a signal handler: only
// async-signal-safe calls on a path prepared in advance.
void metadata_discard_from_signal();
