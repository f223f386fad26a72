// SigMF metadata beside a ".sigmf-data" recording: marker runs and invalid runs as annotations.
#pragma once

#include <cstddef>
#include <cstdint>

// What the metadata says about the recording as a whole.
struct recording_info_t {
    double sample_rate;       // hertz; 0 when unknown
    bool has_frequency;
    double frequency;         // centre frequency in hertz, when has_frequency
    const char *datetime;     // RFC 3339 UTC time of the first sample, or null
    const char *description;  // valid UTF-8, or null
};

// The largest centre frequency taken, so that the band edges stay finite.
constexpr double max_frequency = 1e18;

// Returns true when the output path's extension names a SigMF data file.
bool output_is_sigmf(const char *path);

// Returns the metadata path for a data path (the extension replaced), allocated once.
char *metadata_path_for(const char *data_path);

// Reads a positive decimal number of hertz, with an optional k, M or G
// multiplier (2.4M); false for anything else.
bool parse_sample_rate(const char *text, double *rate);

// Reads a centre frequency: a decimal number of hertz from 0 to
// max_frequency, with an optional k, M or G multiplier; false for anything else.
bool parse_frequency(const char *text, double *hertz);

// Tells whether text is an RFC 3339 UTC time, YYYY-MM-DDTHH:MM:SS[.fraction]Z,
// naming a real day of the Gregorian calendar.
bool datetime_is_valid(const char *text);

// Returns the first byte of text that is not part of well-formed UTF-8, or
// null when the whole text is.
const char *find_invalid_utf8(const char *text);

// Starts the metadata in a temporary file in the folder of its final path,
// unnamed where the file system allows it; false, with errno set, when the
// final path is a directory or the file cannot be made.
bool metadata_begin(const char *path, const recording_info_t &info);

// Removes the metadata at the final path: once the data file has been
// truncated it describes data that is gone.
void metadata_remove_old();

// Adds the annotations of a batch's decoded pages, continuing the runs open at its
// start; false when the metadata cannot be written.
bool metadata_add_batch(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t n,
                        uint64_t pages_before);

// Completes the metadata and puts it in place; false when that fails.
bool metadata_finish();

// Removes the unfinished metadata so a failed run leaves none behind.
void metadata_abandon();

// Removes the temporary metadata from inside a signal handler: only
// async-signal-safe calls on a path prepared in advance.
void metadata_discard_from_signal();
