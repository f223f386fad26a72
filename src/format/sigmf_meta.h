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

// Starts the metadata under a temporary name beside its final path; false on failure.
bool metadata_begin(const char *path, double sample_rate);

// Adds the annotations of a batch's decoded pages; false when the metadata cannot be written.
bool metadata_add_batch(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t n,
                        uint64_t pages_before);

// Completes the metadata and puts it in place; false when that fails.
bool metadata_finish();

// Removes the unfinished metadata so a failed run leaves none behind.
void metadata_abandon();
