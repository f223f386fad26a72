// The one process-wide record of run settings and run state.
#pragma once

#include <cstdint>

// What the output receives.
enum output_kind_t {
    output_binary,  // interleaved int16 I/Q samples
    output_text,    // the fixed-width text lines
    output_cf32,    // interleaved float32 I/Q samples
    output_wav,     // int16 samples in a two-channel WAV (or RF64) file
    output_sigmf,   // int16 samples with SigMF metadata beside them
};

struct settings_t {
    const char *input_name;   // path from the command line; "stdin" once opened on standard input
    const char *output_name;  // path from the command line; "stdout" once opened on standard output
    const char *output_mode;  // "w" for the ASCII lines, "wb" for every binary format
    output_kind_t output_kind;
    const char *preview_name;  // --preview: where the picture of the capture goes, or unset
    bool progress;             // --progress: show a status line when standard error is a terminal
    int input_fd;             // -1 until opened
    int output_fd;
    int32_t W;                // worker count, and pages per full batch
    int32_t verbose;
    uint16_t pps_polarity;    // level of bit 15 that marks an on-time marker
    uint16_t flag_mask;
    uint16_t flag_value;      // FLAG code of valid data, compared unmasked
    uint16_t iq_polarity;     // 1: the Q word comes first in each pair
    int32_t i_report_budget;  // flagged-sample reports still allowed, for the whole run
    int32_t q_report_budget;
    const char *metadata_name;  // SigMF metadata path beside a .sigmf-data output, else unset
    double sample_rate;         // hertz for the metadata; 0 when not given
    bool frequency_given;       // --frequency was given
    double frequency;           // centre frequency in hertz for the metadata
    const char *datetime;       // RFC 3339 UTC time of the first sample for the metadata, or unset
    const char *description;    // valid UTF-8 text for the metadata, or unset
    bool stdin_was_closed;      // descriptor 0 was closed at start-up and now reads /dev/null
    bool stdout_was_closed;     // descriptor 1 was closed at start-up and now writes /dev/null
};

extern settings_t settings;

// Returns the starting values of every field.
settings_t default_settings();
