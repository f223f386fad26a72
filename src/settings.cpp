/*
 * Supplies the options' starting values and maps an output path to a format by its extension,
 * ignoring case; a path with no extension or an unlisted one means raw int16 binary.
 */
#include "settings.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

// Returns the starting values of every field.
settings_t default_settings()
{
    settings_t s{};
    s.input_name = nullptr;
    s.output_name = nullptr;
    s.input_is_named = false;
    s.output_is_named = false;
    // Mode and kind must agree: output_kind_for returns only a kind, so choosing output_text also
    // calls for mode "w".
    s.output_mode = "wb";
    s.output_kind = output_binary;
    s.preview_name = nullptr;
    s.progress = false;
    s.full_scale = false;
    s.timing = false;
    s.markers_name = nullptr;
    s.pps_time = nullptr;
    s.W = 0;
    s.verbose = 0;
    s.pps_polarity = 1;
    s.flag_mask = 3;
    s.flag_value = 3;
    s.iq_polarity = 0;
    s.sample_rate = 0;
    s.sample_rate_text = nullptr;
    s.frequency_given = false;
    s.frequency = 0;
    s.datetime = nullptr;
    s.description = nullptr;
    s.segment_seconds = 0;
    s.segment_text = nullptr;
    s.monitor_text = nullptr;
    // Copied into the struct's own 48-byte array, of which this takes 10 with the terminator.
    strcpy(s.monitor_host, "127.0.0.1");
    s.monitor_port = 0;
    return s;
}

// Returns the text after the path's last ".", or null.
const char *path_extension(const char *path)
{
    const char *dot = strrchr(path, '.');
    // "a.b.wav" gives "wav", but ".wav" gives null and so ends up binary.
    return dot == nullptr || dot == path ? nullptr : dot + 1;
}

// Returns the format that an output path's extension selects.
output_kind_t output_kind_for(const char *path)
{
    const char *extension = path_extension(path);
    // Leaves before the comparisons, since strcasecmp must not be given null.
    if (extension == nullptr)
        return output_binary;
    if (strcasecmp(extension, "csv") == 0 || strcasecmp(extension, "txt") == 0)
        return output_text;
    if (strcasecmp(extension, "sigmf-data") == 0)
        return output_sigmf;
    for (const char *name : {"cf32", "fc32", "cfile"})
        if (strcasecmp(extension, name) == 0)
            return output_cf32;
    if (strcasecmp(extension, "wav") == 0)
        return output_wav;
    return output_binary;
}
