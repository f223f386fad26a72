// The run's options: decided once from the command line, then read-only and
// passed to whatever needs them. The run's state (descriptors, budgets,
// counts) lives with the part that owns it.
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
    const char *input_name;   // the input's path, or "stdin"
    const char *output_name;  // the output's path, or "stdout"
    bool input_is_named;      // the input is input_name, not standard input
    bool output_is_named;     // the output is output_name, not standard output
    const char *output_mode;  // "w" for the ASCII lines, "wb" for every binary format
    output_kind_t output_kind;
    const char *preview_name;  // --preview: where the picture of the capture goes, or unset
    bool progress;             // --progress: show a status line when standard error is a terminal
    bool full_scale;           // --full-scale, for an int16 output: the samples times 16
    bool timing;               // --timing: report the marker edges' timing before the summary
    const char *markers_name;  // --markers: where the table of marker edges goes, or unset
    const char *pps_time;      // --pps-time: RFC 3339 UTC second of the first numbered edge, or unset
    int32_t W;                // worker count, and pages per full batch
    int32_t verbose;
    uint16_t pps_polarity;    // level of bit 15 that marks an on-time marker
    uint16_t flag_mask;
    uint16_t flag_value;      // FLAG code of valid data, compared unmasked
    uint16_t iq_polarity;     // 1: the Q word comes first in each pair
    double sample_rate;       // hertz; 0 when not given
    const char *sample_rate_text;  // the rate as given, for messages; unset when not given
    bool frequency_given;     // --frequency was given
    double frequency;         // centre frequency in hertz
    const char *datetime;     // RFC 3339 UTC time of the first sample, or unset
    const char *description;  // valid UTF-8 text for the metadata, or unset
    uint32_t segment_seconds; // --segment: each recording's length in seconds; 0 for one recording
    const char *segment_text; // the duration as given, for messages; unset when not given
    const char *monitor_text; // --monitor: where the live monitor is served, as given; unset for none
    char monitor_host[48];    // its numeric address, IPv6 without brackets: 127.0.0.1 unless one is given
    uint16_t monitor_port;    // its port; 0 for one the system picks
};

// Tells whether the run times its marker edges: asked for a report, a table
// or a time from them.
inline bool timing_wanted(const settings_t &settings)
{
    return settings.timing || settings.markers_name != nullptr || settings.pps_time != nullptr;
}

// Returns the starting values of every field.
settings_t default_settings();

// Returns the extension of a path: the text after its last ".", or null when
// it has none or the "." is the path's first character.
const char *path_extension(const char *path);

// Returns the format that an output path's extension selects.
output_kind_t output_kind_for(const char *path);
