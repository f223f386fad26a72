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

// Starts the metadata text, to be written to fd as it grows; false, with
// errno set, when its memory cannot be had.
bool metadata_begin(int fd, const recording_info_t &info);

// Adds the annotations of decoded pages, which follow those already added,
// continuing the runs open at their start; false, with errno set, when the
// metadata cannot be written.
bool metadata_add_pages(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t pages,
                        uint64_t first_page);

// Completes the metadata and writes the rest of it; false, with errno set,
// when that fails.
bool metadata_finish();
