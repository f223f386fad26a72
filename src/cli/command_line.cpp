#include "cli/command_line.h"

#include "cli/value_parsers.h"
#include "monitor/monitor.h"
#include "format/wav_header.h"
#include "output/segment_names.h"
#include "preview/preview.h"
#include "system/worker_count.h"
#include "timing/utc_time.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char usage_text[] =
    "Convert QWELTOstreamer raw stream into a I/Q output\n"
    "\n"
    "Usage:\n"
    "%s [OPTIONS]\n"
    "Where:\n"
    "  -i, --input-file FILE   Full path to file to be read or - for stdin\n"
    "  -o, --output-file FILE  Full path to file to be written or - for stdout\n"
    "  --iq-polarity N         Define starting I/Q polarity level\n"
    "                            (0=I sample first, 1=Q sample first, default=0)\n"
    "  --pps-polarity N        Define OTM/PPS polarity level\n"
    "                            (0=active low, 1=active high, default=1)\n"
    "  --flag-value HEX        Define FLAGs code for valid data\n"
    "                            (two bits, default=3)\n"
    "  --flag-mask HEX         Define FLAGs mask (two bits, default=3)\n"
    "  -v                      Increment verbosity level\n"
    "  --verbose N             Define verbosity level (0=quiet, 1=info, 2=trace)\n"
    "  -h, --help              Print this help\n"
    "\n"
    "Examples:\n"
    "\n"
    "%s < QWELTOviewer.raw > test.dat\n"
    "Converts the .raw file to a binary interleaved 16-bit signed I/Q format file.\n"
    "\n"
    "%s < QWELTOviewer.raw -o test.csv\n"
    "Converts the .raw file to an ASCII 16-bit signed I/Q comma separated file.\n"
    "\n";

enum option_kind_t {
    option_stop, option_usage, option_input, option_output, option_pps_polarity,
    option_iq_polarity, option_flag_mask, option_flag_value, option_more_verbose,
    option_verbose, option_version, option_sample_rate, option_frequency, option_datetime,
    option_description, option_preview, option_progress, option_full_scale, option_timing,
    option_markers, option_pps_time, option_segment, option_monitor, option_ignored
};

struct option_row_t {
    const char *text;
    bool exact;  // otherwise only the first strlen(text) characters must match
    option_kind_t kind;
};

// Tried in order; the first row that matches decides, so "-ofoo" is "-o" and
// "--verbose=2" is "--verbose".
const option_row_t option_rows[] = {
    {"--", true, option_stop},
    {"-h", false, option_usage},
    {"--help", false, option_usage},
    {"-i", true, option_input},
    {"--input-file", false, option_input},
    {"-o", false, option_output},
    {"--output-file", false, option_output},
    {"--pps-polarity", false, option_pps_polarity},
    {"--iq-polarity", false, option_iq_polarity},
    {"--flag-mask", false, option_flag_mask},
    {"--flag-value", false, option_flag_value},
    {"-v", false, option_more_verbose},
    {"--verbose", false, option_verbose},
    {"--version", true, option_version},
    {"--sample-rate", false, option_sample_rate},
    {"--frequency", false, option_frequency},
    {"--datetime", false, option_datetime},
    {"--description", false, option_description},
    {"--preview", false, option_preview},
    {"--progress", false, option_progress},
    {"--full-scale", false, option_full_scale},
    {"--timing", false, option_timing},
    {"--markers", false, option_markers},
    {"--pps-time", false, option_pps_time},
    {"--segment", false, option_segment},
    {"--monitor", false, option_monitor},
};

// The value the walk refused and the option it was given to, for the caller's message.
struct rejected_t {
    const char *value;
    option_kind_t kind;
};

// Returns what the first matching row makes of one argument.
option_kind_t classify_argument(const char *arg)
{
    for (const option_row_t &row : option_rows) {
        const bool match = row.exact ? strcmp(arg, row.text) == 0
                                     : strncmp(arg, row.text, strlen(row.text)) == 0;
        if (match)
            return row.kind;
    }
    return option_ignored;
}

// Returns the value attached to an option by "=", or null. Only the
// recording's values and the picture's path take that form; every other
// option keeps ignoring the rest of its argument and taking the next one, as
// it always has.
const char *attached_value(const char *arg, option_kind_t kind)
{
    if (kind != option_sample_rate && kind != option_frequency && kind != option_datetime &&
        kind != option_description && kind != option_preview && kind != option_markers &&
        kind != option_pps_time && kind != option_monitor)
        return nullptr;
    for (const option_row_t &row : option_rows)
        if (row.kind == kind) {
            const size_t len = strlen(row.text);
            return arg[len] == '=' ? arg + len + 1 : nullptr;
        }
    return nullptr;
}

// Tells whether text is an RFC 3339 UTC time naming a real day: the
// timing's own reading of it, so that what is taken is what it can time.
bool is_utc_time(const char *text)
{
    utc_time_t time;
    return parse_utc_time(text, &time);
}

// Tells whether text, a valid UTC time, has a fraction longer than every
// written time keeps.
bool fraction_too_long(const char *text)
{
    utc_time_t time;
    return parse_utc_time(text, &time) && time.fraction_digits > utc_fraction_digits_most;
}

// Takes one of the recording's values; false when it is refused.
bool take_recording_value(settings_t &settings, option_kind_t kind, const char *value)
{
    switch (kind) {
    case option_sample_rate:
        settings.sample_rate_text = value;
        return parse_sample_rate(value, &settings.sample_rate);
    case option_frequency:
        settings.frequency_given = parse_frequency(value, &settings.frequency);
        return settings.frequency_given;
    case option_datetime:
        settings.datetime = value;
        return is_utc_time(value) && !fraction_too_long(value);
    case option_pps_time:
        settings.pps_time = value;
        return is_utc_time(value) && !fraction_too_long(value);
    case option_description:
        settings.description = value;
        return find_invalid_utf8(value) == nullptr;
    case option_segment:
        settings.segment_text = value;
        return parse_duration(value, &settings.segment_seconds);
    case option_monitor:
        settings.monitor_text = value;
        return parse_listen_address(value, settings.monitor_host, sizeof settings.monitor_host,
                                    &settings.monitor_port);
    default: return true;
    }
}

// Prints why the walk refused a value.
void report_rejected_value(const rejected_t &rejected)
{
    const char *value = rejected.value;
    const option_kind_t rejected_kind = rejected.kind;
    switch (rejected_kind) {
    case option_sample_rate:
        fprintf(stderr, "invalid sample rate: %s (expected a positive number of hertz)\n", value);
        break;
    case option_frequency:
        fprintf(stderr, "invalid frequency: %s (expected a number of hertz from 0 to 1e18)\n",
                value);
        break;
    case option_datetime:
    case option_pps_time:
        if (is_utc_time(value)) {
            fprintf(stderr, "invalid %s: %s (a fraction of at most %zu digits is taken)\n",
                    rejected_kind == option_datetime ? "datetime" : "pps time", value,
                    utc_fraction_digits_most);
            break;
        }
        if (rejected_kind == option_pps_time) {
            fprintf(stderr,
                    "invalid pps time: %s (expected the UTC second of the first pulse, such as "
                    "2026-12-22T04:39:47Z)\n",
                    value);
            break;
        }
        fprintf(stderr,
                "invalid datetime: %s (expected a UTC time such as 2026-12-22T04:39:46.25Z)\n",
                value);
        break;
    case option_monitor:
        fprintf(stderr,
                "invalid monitor address: %s (expected [ADDRESS:]PORT, a numeric address and a port from 0 to "
                "65535, such as 8080, 127.0.0.1:8080 or [::1]:8080)\n",
                value);
        break;
    case option_segment:
        fprintf(stderr,
                "invalid segment duration: %s (expected whole seconds, or a whole number with s, m or h, "
                "such as 600, 10m or 1h, up to 10000h)\n",
                value);
        break;
    default:
        // The text itself is not printed: its bytes are what the terminal cannot show.
        fprintf(stderr, "invalid description: byte %zu is not valid UTF-8\n",
                static_cast<size_t>(find_invalid_utf8(value) - value) + 1);
        break;
    }
}

// Warns once for each recording value that the chosen output has no use for;
// it was still checked, so a bad one has already been refused.
void warn_unused_values(const settings_t &settings)
{
    const output_kind_t kind = settings.output_kind;
    const bool sigmf = kind == output_sigmf;
    // The picture labels its axes with the sample rate and the frequency.
    const bool pictured = settings.preview_name != nullptr;
    // The timing compares the measured rate with the given one, and the
    // table gives each edge's seconds from the first sample.
    const bool timed = timing_wanted(settings);
    // The monitor shows the clock's offset from the rate, and labels its
    // frequency axis with both.
    const bool monitored = settings.monitor_text != nullptr;
    if (settings.sample_rate > 0 && !sigmf && kind != output_wav && !pictured && !timed &&
        settings.segment_seconds == 0 && !monitored)
        fputs("iqconv: --sample-rate is ignored for this output (only .sigmf-data and .wav "
              "outputs use it)\n",
              stderr);
    // The text lines and the floats keep their scale, which is already the full one for floats.
    if (settings.full_scale && (kind == output_text || kind == output_cf32))
        fputs("iqconv: --full-scale is ignored for this output (only binary, .wav and "
              ".sigmf-data outputs use it)\n",
              stderr);
    const bool given[] = {settings.frequency_given, settings.datetime != nullptr,
                          settings.description != nullptr};
    const char *options[] = {"--frequency", "--datetime", "--description"};
    for (size_t k = 0; k < 3; ++k)
        // A run cut into recordings names them from --datetime.
        if (given[k] && !sigmf && !(k == 0 && (pictured || monitored)) && !(k == 1 && settings.segment_seconds > 0))
            fprintf(stderr, "iqconv: %s is ignored for this output (only .sigmf-data outputs use it)\n",
                    options[k]);
    if (settings.pps_time != nullptr && !sigmf && !pictured && !settings.timing &&
        settings.markers_name == nullptr && settings.segment_seconds == 0)
        fputs("iqconv: --pps-time is ignored for this output (only .sigmf-data outputs, "
              "--markers, --timing and --preview use it)\n",
              stderr);
}

// Ends a usage or version print: a stream that was closed at start-up, or
// that refused the text, is reported in perror form and fails the run.
[[noreturn]] void finish_standard_output(bool stdout_was_closed, int status)
{
    if (stdout_was_closed) {
        errno = EBADF;
        perror("stdout");
        exit(1);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("stdout");
        exit(1);
    }
    exit(status);
}

// Decides what the walk left to the end: the standard streams' names, the
// output's format from its extension, and the worker count.
void resolve_settings(settings_t &settings)
{
    settings.input_is_named = settings.input_name != nullptr && strcmp(settings.input_name, "-") != 0;
    if (!settings.input_is_named)
        settings.input_name = "stdin";
    settings.output_is_named =
        settings.output_name != nullptr && strcmp(settings.output_name, "-") != 0;
    if (settings.output_is_named) {
        settings.output_kind = output_kind_for(settings.output_name);
        settings.output_mode = settings.output_kind == output_text ? "w" : "wb";
    } else {
        // Standard output always gets the int16 samples, whatever else is named.
        settings.output_name = "stdout";
    }
    settings.W = configured_worker_count();
}

// Refuses an output whose format lacks a value it needs (a .wav output
// without a sample rate that fits), and a picture or a monitor this build
// cannot make; false, with the reason printed, when it does.
bool check_output_needs(const settings_t &settings)
{
    if (settings.monitor_text != nullptr && !monitor_available()) {
        fputs("--monitor is not available: this iqconv was built without libmicrohttpd\n", stderr);
        return false;
    }
    if (settings.preview_name != nullptr && !preview_available()) {
        fputs("--preview is not available: this iqconv was built without the picture's "
              "libraries\n",
              stderr);
        return false;
    }
    if (settings.output_kind != output_wav)
        return true;
    if (settings.sample_rate == 0) {
        fputs("a .wav output needs --sample-rate\n", stderr);
        return false;
    }
    if (wav_rate_field(settings.sample_rate) == 0) {
        fprintf(stderr,
                "invalid sample rate for a .wav output: %s (a WAV file holds 1 to %u hertz, "
                "rounded to a whole number)\n",
                settings.sample_rate_text, static_cast<unsigned>(wav_max_rate));
        return false;
    }
    return true;
}

// Refuses a --segment run that cannot be cut: one without a rate, on
// standard output, or with an output name that is no pattern or could give
// two recordings one name; false, with the reason
// printed, when it does.
bool check_segment(const settings_t &settings)
{
    if (settings.segment_seconds == 0)
        return true;
    if (settings.sample_rate == 0) {
        fputs("--segment needs --sample-rate\n", stderr);
        return false;
    }
    if (!settings.output_is_named) {
        fputs("--segment needs an output file: standard output cannot be cut into recordings\n", stderr);
        return false;
    }
    const char *names[] = {settings.output_name, settings.markers_name, settings.preview_name};
    for (const char *name : names) {
        if (name == nullptr)
            continue;
        // A device or a FIFO cannot be put aside and renamed, nor cut.
        struct stat st;
        if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
            fprintf(stderr, "--segment writes regular files: %s is not one\n", name);
            return false;
        }
        const char *fault = name_pattern_fault(name);
        if (fault != nullptr) {
            fprintf(stderr, "invalid name pattern: %s (%s)\n", name, fault);
            return false;
        }
        if (!name_pattern_unique(name)) {
            fprintf(stderr,
                    "--segment: %s would name two recordings alike: a name needs %%n, or all of %%Y %%m %%d "
                    "%%H %%M %%S\n",
                    name);
            return false;
        }
    }
    return true;
}

} // namespace

// Prints the usage text on standard output and exits with status 1.
void print_usage(const char *program, bool stdout_was_closed)
{
    if (!stdout_was_closed)
        printf(usage_text, program, program, program);
    finish_standard_output(stdout_was_closed, 1);
}

// Prints the program's version on standard output and exits with status 0.
void print_version(bool stdout_was_closed)
{
    if (!stdout_was_closed)
        printf("iqconv %s\n", IQCONV_VERSION);
    finish_standard_output(stdout_was_closed, 0);
}

int parse_hex_value(const char *text)
{
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+' || *p == '-')
        ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return static_cast<int>(strtol(text, nullptr, 16));
    return atoi(text);
}

namespace {

// Fills the walk's fields of settings from the arguments, noting a refused value.
walk_result_t walk_noting(int argc, char **argv, settings_t &settings, rejected_t &rejected)
{
    for (int j = 1; j < argc;) {
        const option_kind_t kind = classify_argument(argv[j]);
        if (kind == option_stop)
            break;
        if (kind == option_usage)
            return walk_show_usage;
        if (kind == option_version)
            return walk_show_version;
        if (kind == option_progress)
            settings.progress = true;
        if (kind == option_full_scale)
            settings.full_scale = true;
        if (kind == option_timing)
            settings.timing = true;
        if (kind == option_ignored || kind == option_more_verbose || kind == option_progress ||
            kind == option_full_scale || kind == option_timing) {
            // Saturates rather than overflowing after a huge "--verbose".
            if (kind == option_more_verbose && settings.verbose < INT32_MAX)
                settings.verbose += 1;
            j += 1;
            continue;
        }
        // A value option with nothing after it ends the walk and has no effect.
        const char *attached = attached_value(argv[j], kind);
        if (attached == nullptr && j + 1 >= argc)
            break;
        const char *value = attached != nullptr ? attached : argv[j + 1];
        switch (kind) {
        case option_input: settings.input_name = value; break;
        case option_output: settings.output_name = value; break;
        case option_pps_polarity: settings.pps_polarity = atoi(value) != 0; break;
        case option_iq_polarity: settings.iq_polarity = atoi(value) != 0; break;
        case option_flag_mask: settings.flag_mask = static_cast<uint16_t>(parse_hex_value(value)); break;
        case option_flag_value: settings.flag_value = static_cast<uint16_t>(parse_hex_value(value)); break;
        case option_verbose: settings.verbose = atoi(value); break;
        case option_preview: settings.preview_name = value; break;
        case option_markers: settings.markers_name = value; break;
        case option_sample_rate:
        case option_frequency:
        case option_datetime:
        case option_pps_time:
        case option_description:
        case option_segment:
        case option_monitor:
            if (!take_recording_value(settings, kind, value)) {
                rejected = rejected_t{value, kind};
                return walk_bad_value;
            }
            break;
        default: break;
        }
        j += attached != nullptr ? 1 : 2;
    }
    return walk_go_on;
}

} // namespace

walk_result_t walk_arguments(int argc, char **argv, settings_t &settings)
{
    rejected_t rejected{nullptr, option_ignored};
    return walk_noting(argc, argv, settings, rejected);
}

bool parse_command_line(int argc, char **argv, bool stdout_was_closed, settings_t &settings)
{
    settings = default_settings();
    rejected_t rejected{nullptr, option_ignored};
    const walk_result_t walk = walk_noting(argc, argv, settings, rejected);
    if (walk == walk_show_usage)
        print_usage(argv[0], stdout_was_closed);
    if (walk == walk_show_version)
        print_version(stdout_was_closed);
    if (walk == walk_bad_value) {
        report_rejected_value(rejected);
        return false;
    }
    // Both would say when the first sample was, and could disagree.
    if (settings.datetime != nullptr && settings.pps_time != nullptr) {
        fputs("--datetime and --pps-time cannot be used together (--pps-time places the first "
              "sample from the markers)\n",
              stderr);
        return false;
    }
    resolve_settings(settings);
    warn_unused_values(settings);
    // Once warned about, a scale that the output keeps is dropped, so that
    // the rest of the run reads the option as what it does.
    if (settings.output_kind == output_text || settings.output_kind == output_cf32)
        settings.full_scale = false;
    return check_output_needs(settings) && check_segment(settings);
}

engine_config_t engine_config_for(const settings_t &settings)
{
    engine_config_t config{};
    config.input_name = settings.input_name;
    config.output_kind = settings.output_kind;
    config.full_scale = settings.full_scale;
    config.W = settings.W;
    config.pps_polarity = settings.pps_polarity;
    config.iq_polarity = settings.iq_polarity;
    config.flag_mask = settings.flag_mask;
    config.flag_value = settings.flag_value;
    config.end_fd = -1;
    return config;
}
