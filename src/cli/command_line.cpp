#include "cli/command_line.h"

#include "cli/start_up.h"
#include "format/full_write.h"
#include "format/sigmf_meta.h"
#include "format/wav_header.h"
#include "settings.h"

#include <fcntl.h>
#include <omp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <cctype>
#include <cerrno>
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
    option_description, option_preview, option_progress, option_ignored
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
};

// The value the walk refused and the option it was given to, for the caller's message.
const char *rejected_value = nullptr;
option_kind_t rejected_kind = option_ignored;

// The output is standard output rather than a named file.
bool to_standard_output = false;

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
        kind != option_description && kind != option_preview)
        return nullptr;
    for (const option_row_t &row : option_rows)
        if (row.kind == kind) {
            const size_t len = strlen(row.text);
            return arg[len] == '=' ? arg + len + 1 : nullptr;
        }
    return nullptr;
}

// Takes one of the recording's values; false when it is refused.
bool take_recording_value(option_kind_t kind, const char *value)
{
    switch (kind) {
    case option_sample_rate: return parse_sample_rate(value, &settings.sample_rate);
    case option_frequency:
        settings.frequency_given = parse_frequency(value, &settings.frequency);
        return settings.frequency_given;
    case option_datetime:
        settings.datetime = value;
        return datetime_is_valid(value);
    case option_description:
        settings.description = value;
        return find_invalid_utf8(value) == nullptr;
    default: return true;
    }
}

// Prints why the walk refused a value.
void report_rejected_value()
{
    const char *value = rejected_value;
    switch (rejected_kind) {
    case option_sample_rate:
        fprintf(stderr, "invalid sample rate: %s (expected a positive number of hertz)\n", value);
        break;
    case option_frequency:
        fprintf(stderr, "invalid frequency: %s (expected a number of hertz from 0 to 1e18)\n",
                value);
        break;
    case option_datetime:
        fprintf(stderr,
                "invalid datetime: %s (expected a UTC time such as 2026-12-22T04:39:46.25Z)\n",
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
void warn_unused_values()
{
    const char *name = settings.output_name;
    const output_kind_t kind = name == nullptr || strcmp(name, "-") == 0 ? output_binary
                                                                          : output_kind_for(name);
    const bool sigmf = kind == output_sigmf;
    // The picture labels its axes with the sample rate and the frequency.
    const bool pictured = settings.preview_name != nullptr;
    if (settings.sample_rate > 0 && !sigmf && kind != output_wav && !pictured)
        fputs("iqconv: --sample-rate is ignored for this output (only .sigmf-data and .wav "
              "outputs use it)\n",
              stderr);
    const bool given[] = {settings.frequency_given, settings.datetime != nullptr,
                          settings.description != nullptr};
    const char *options[] = {"--frequency", "--datetime", "--description"};
    for (size_t k = 0; k < 3; ++k)
        if (given[k] && !sigmf && !(k == 0 && pictured))
            fprintf(stderr, "iqconv: %s is ignored for this output (only .sigmf-data outputs use it)\n",
                    options[k]);
}

// Reports a failed open in perror form; returns false for the caller to pass on.
bool fail_open(const char *what)
{
    perror(what);
    return false;
}

// Refuses an output that is the very regular file being read; false, with
// the reason printed, when it is.
bool output_differs_from_input(const struct stat &out_stat)
{
    struct stat in_stat;
    if (fstat(settings.input_fd, &in_stat) != 0)
        return true;
    if (S_ISREG(out_stat.st_mode) && out_stat.st_dev == in_stat.st_dev &&
        out_stat.st_ino == in_stat.st_ino) {
        fputs("cannot open output file: input and output are the same file\n", stderr);
        return false;
    }
    return true;
}

// Refuses an output path that is the input, before it is truncated.
bool differs_from_input(const char *path)
{
    struct stat out_stat;
    return stat(path, &out_stat) != 0 || output_differs_from_input(out_stat);
}

// Empties the opened output file, and removes an old metadata file, whose
// data is then gone; false, with errno set, when the file cannot be emptied.
bool truncate_output()
{
    struct stat st;
    if (fstat(settings.output_fd, &st) != 0)
        return false;
    // A stop signal between the two would leave the old metadata beside the new data.
    hold_stop_signals();
    const bool emptied = !S_ISREG(st.st_mode) || ftruncate(settings.output_fd, 0) == 0;
    const int error = errno;
    if (emptied && settings.metadata_name != nullptr)
        metadata_remove_old();
    release_stop_signals();
    errno = error;
    return emptied;
}

// Ends a usage or version print: a stream that was closed at start-up, or
// that refused the text, is reported in perror form and fails the run.
[[noreturn]] void finish_standard_output(int status)
{
    if (settings.stdout_was_closed) {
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

} // namespace

// Prints the usage text on standard output and exits with status 1.
void print_usage(const char *program)
{
    if (!settings.stdout_was_closed)
        printf(usage_text, program, program, program);
    finish_standard_output(1);
}

// Prints the program's version on standard output and exits with status 0.
void print_version()
{
    if (!settings.stdout_was_closed)
        printf("iqconv %s\n", IQCONV_VERSION);
    finish_standard_output(0);
}

// Returns the value of a HEX option: 0x-prefixed hexadecimal, else decimal.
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

// Fills settings from the arguments without opening anything.
walk_result_t walk_arguments(int argc, char **argv)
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
        if (kind == option_ignored || kind == option_more_verbose || kind == option_progress) {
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
        case option_sample_rate:
        case option_frequency:
        case option_datetime:
        case option_description:
            if (!take_recording_value(kind, value)) {
                rejected_value = value;
                rejected_kind = kind;
                return walk_bad_value;
            }
            break;
        default: break;
        }
        j += attached != nullptr ? 1 : 2;
    }
    return walk_go_on;
}

// Fills settings from the arguments; shows the usage text or the version and
// exits when asked; false, with the reason printed, when a value is refused.
bool parse_command_line(int argc, char **argv)
{
    const walk_result_t walk = walk_arguments(argc, argv);
    if (walk == walk_show_usage)
        print_usage(argv[0]);
    if (walk == walk_show_version)
        print_version();
    if (walk == walk_bad_value) {
        report_rejected_value();
        return false;
    }
    warn_unused_values();
    return true;
}

// Returns true when the output path's extension selects the ASCII lines.
bool output_is_ascii(const char *path)
{
    const char *dot = strrchr(path, '.');
    if (dot == nullptr || dot == path)
        return false;
    return strcasecmp(dot + 1, "csv") == 0 || strcasecmp(dot + 1, "txt") == 0;
}

// Returns the format that an output path's extension selects.
output_kind_t output_kind_for(const char *path)
{
    if (output_is_ascii(path))
        return output_text;
    if (output_is_sigmf(path))
        return output_sigmf;
    const char *dot = strrchr(path, '.');
    if (dot == nullptr || dot == path)
        return output_binary;
    for (const char *name : {"cf32", "fc32", "cfile"})
        if (strcasecmp(dot + 1, name) == 0)
            return output_cf32;
    if (strcasecmp(dot + 1, "wav") == 0)
        return output_wav;
    return output_binary;
}

// Opens the input, sets W and picks the output format; false, with the reason printed, when it cannot be opened.
bool open_input()
{
    if (settings.input_name != nullptr && strcmp(settings.input_name, "-") != 0) {
        settings.input_fd = open(settings.input_name, O_RDONLY);
        if (settings.input_fd < 0)
            return fail_open("cannot open input file");
    } else {
        settings.input_name = "stdin";
        // Descriptor 0 is /dev/null now, and would pass for an empty input.
        if (settings.stdin_was_closed) {
            errno = EBADF;
            return fail_open(settings.input_name);
        }
        settings.input_fd = STDIN_FILENO;
    }
    // A runtime that reports no workers at all still has this thread.
    settings.W = std::max(omp_get_max_threads(), 1);
    if (settings.output_name == nullptr || strcmp(settings.output_name, "-") == 0) {
        settings.output_name = "stdout";
        to_standard_output = true;
    } else {
        settings.output_kind = output_kind_for(settings.output_name);
        settings.output_mode = settings.output_kind == output_text ? "w" : "wb";
    }
    return true;
}

// Picks the output format and opens the output, and the metadata beside a
// SigMF recording; false, with the reason printed, when either cannot be opened.
bool open_output()
{
    if (to_standard_output) {
        // Descriptor 1 is /dev/null now, and would swallow the samples.
        if (settings.stdout_was_closed) {
            errno = EBADF;
            return fail_open(settings.output_name);
        }
        // A shell redirection onto the input (">>", "1<>", or ">" that has
        // already emptied it) would read its own output or overwrite its input.
        struct stat out_stat;
        if (fstat(STDOUT_FILENO, &out_stat) == 0 && !output_differs_from_input(out_stat))
            return false;
        settings.output_fd = STDOUT_FILENO;
        return true;
    }
    if (!differs_from_input(settings.output_name))
        return false;
    if (output_is_sigmf(settings.output_name)) {
        settings.metadata_name = metadata_path_for(settings.output_name);
        if (settings.metadata_name == nullptr)
            return fail_open("cannot open metadata file");
        if (!differs_from_input(settings.metadata_name))
            return false;
        // The metadata is started first, so that its failure leaves an
        // existing data file as it was.
        const recording_info_t info = {settings.sample_rate, settings.frequency_given,
                                       settings.frequency, settings.datetime,
                                       settings.description};
        if (!metadata_begin(settings.metadata_name, info))
            return fail_open("cannot open metadata file");
    }
    // Opened without O_TRUNC, since opening a FIFO can wait for a reader,
    // and a wait must not hold off the stop signals.
    settings.output_fd = open(settings.output_name, O_WRONLY | O_CREAT, 0666);
    if (settings.output_fd < 0 || !truncate_output()) {
        if (settings.output_fd >= 0)
            close(settings.output_fd);
        settings.output_fd = -1;
        if (settings.metadata_name != nullptr)
            metadata_abandon();
        return fail_open("cannot open output file");
    }
    return true;
}

namespace {

// The WAV output's rate field, and whether its sizes are filled in at the
// end: only in an output that can be rewound.
uint32_t wav_rate = 0;
bool wav_patch_wanted = false;

} // namespace

// Refuses, before anything is opened, an output whose format lacks a value
// it needs; false, with the reason printed, when it does.
bool check_output_needs()
{
    const char *name = settings.output_name;
    // Standard output always gets the int16 samples, whatever else is named.
    if (name == nullptr || strcmp(name, "-") == 0 || output_kind_for(name) != output_wav)
        return true;
    if (settings.sample_rate == 0) {
        fputs("a .wav output needs --sample-rate\n", stderr);
        return false;
    }
    if (wav_rate_field(settings.sample_rate) == 0) {
        fprintf(stderr,
                "invalid sample rate for a .wav output: %.15g (a WAV file holds 1 to %u hertz, "
                "rounded to a whole number)\n",
                settings.sample_rate, static_cast<unsigned>(wav_max_rate));
        return false;
    }
    return true;
}

// Writes the header of a WAV output ahead of its samples; false, with the
// reason printed, when the output refuses it.
bool write_output_header()
{
    if (settings.output_kind != output_wav)
        return true;
    wav_rate = wav_rate_field(settings.sample_rate);
    // Every output starts with the sizes of a file of unknown length: a pipe
    // keeps them for good, and a file that a signal ends before its sizes are
    // filled in still reads to its end.
    wav_patch_wanted = lseek(settings.output_fd, 0, SEEK_CUR) >= 0;
    uint8_t header[wav_header_bytes];
    build_wav_stream_header(header, wav_rate);
    if (write_fully(settings.output_fd, header, sizeof header, -1) < sizeof header) {
        perror(settings.output_name);
        wav_patch_wanted = false;
        return false;
    }
    return true;
}

// Fills in the sizes of a WAV output once data_bytes of samples have gone
// out after its header, whether the run completed or not; false, with the
// reason printed, when they cannot be written.
bool finish_output_header(uint64_t data_bytes)
{
    if (!wav_patch_wanted)
        return true;
    // A failed write can stop inside an I/Q pair. The pair's bytes are cut
    // off, so that the data holds whole frames and the sizes match the file.
    const uint64_t whole = data_bytes - data_bytes % wav_frame_bytes;
    uint8_t header[wav_header_bytes];
    build_wav_header(header, wav_rate, whole);
    const bool cut = whole == data_bytes ||
                     ftruncate(settings.output_fd, static_cast<off_t>(wav_header_bytes + whole)) == 0;
    if (!cut || write_fully(settings.output_fd, header, sizeof header, 0) < sizeof header) {
        perror(settings.output_name);
        return false;
    }
    return true;
}

// Closes both streams and puts the metadata in place beside a complete
// recording; false, with the reason printed, when the output fails to close
// or the metadata cannot be finished.
bool close_streams(bool output_failed)
{
    close(settings.input_fd);
    bool ok = true;
    if (close(settings.output_fd) != 0 && !output_failed) {
        perror(settings.output_name);
        output_failed = true;
        ok = false;
    }
    // Metadata is put in place only beside a complete data file.
    if (settings.metadata_name != nullptr) {
        if (output_failed) {
            metadata_abandon();
        } else if (!metadata_finish()) {
            perror(settings.metadata_name);
            ok = false;
        }
    }
    return ok;
}
