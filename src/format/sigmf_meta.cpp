// The metadata is streamed: each batch's annotations are appended as soon as the
// batch is written, so memory stays fixed however long the capture. An invalid
// run's count is known only when the run ends, so its entry is written at the
// run's start with a blank fixed-width count that is filled in place later;
// JSON allows the trailing blanks.
//
// The file is built in the final path's folder, so the rename cannot cross
// file systems. Where the file system allows it, the file has no name while
// it grows (O_TMPFILE), so that neither a signal nor a crash can leave it
// behind; otherwise it has a temporary name that the signal handler of the
// stop signals removes. Only once everything reached the disk does it get a
// temporary name (linked in through /proc, since a link cannot replace a
// file) and is renamed over the final path. Every signal is held while a
// temporary name is made or taken away, so that a handler sees either no
// name or one that fully exists.

#include "format/sigmf_meta.h"

#include "format/coded_word.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

constexpr size_t meta_buffer_bytes = size_t{1} << 20;
constexpr size_t count_width = 20;  // digits of the largest 64-bit count

struct metadata_writer_t {
    int fd;
    const char *final_path;
    char *temp_path;
    char *buffer;
    size_t used;            // bytes waiting in buffer
    uint64_t flushed;       // bytes already in the file before buffer[0]
    bool any_annotation;
    bool in_run;
    uint64_t run_start;
    uint64_t count_offset;  // file offset of the open run's blank count
    uint64_t pairs_seen;    // pairs annotated so far, where an open run ends
    int error;              // errno of the first failure, 0 while all is well
    bool unnamed;           // an O_TMPFILE file, linked in only when finished
    char link_source[32];   // its /proc/self/fd path, for the link
};

metadata_writer_t meta{-1, nullptr, nullptr, nullptr, 0, 0, false, false, 0, 0, 0, 0, false, {}};

// Whether temp_path names a file of this run, for the signal handler.
volatile sig_atomic_t temp_named = 0;

// Blocks every signal in this thread; the previous mask goes to saved.
void hold_signals(sigset_t *saved)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, saved);
}

// Puts back the mask that hold_signals saved.
void restore_signals(const sigset_t *saved)
{
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

// Puts a fresh random suffix in the last six characters of the temporary path.
void choose_temp_suffix(uint64_t attempt)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 12) ^ (attempt * 0x9e3779b97f4a7c15u);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    char *end = meta.temp_path + strlen(meta.temp_path);
    for (int k = 1; k <= 6; ++k) {
        end[-k] = letters[x % 62];
        x /= 62;
    }
}

// Opens an unnamed file in the folder; false when the file system or /proc cannot do it.
bool open_unnamed(const char *folder)
{
    const int fd = open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    snprintf(meta.link_source, sizeof meta.link_source, "/proc/self/fd/%d", fd);
    // The link at the end goes through /proc; without it the file could never get a name.
    struct stat st;
    if (stat(meta.link_source, &st) != 0) {
        close(fd);
        return false;
    }
    meta.fd = fd;
    meta.unnamed = true;
    return true;
}

// Makes the file under a temporary name; false, with errno set, when it cannot.
bool open_named()
{
    sigset_t saved;
    hold_signals(&saved);
    meta.fd = mkostemp(meta.temp_path, O_CLOEXEC);
    if (meta.fd >= 0)
        temp_named = 1;
    const int error = errno;
    restore_signals(&saved);
    if (meta.fd < 0) {
        errno = error;
        return false;
    }
    // mkstemp makes the file private; the finished file gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(meta.fd, 0666 & ~mask);
    return true;
}

// Gives the unnamed file a fresh temporary name; signals must be held.
bool link_temp_name()
{
    for (uint64_t attempt = 0; attempt < 100; ++attempt) {
        choose_temp_suffix(attempt);
        if (linkat(AT_FDCWD, meta.link_source, AT_FDCWD, meta.temp_path, AT_SYMLINK_FOLLOW) == 0) {
            temp_named = 1;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    meta.error = errno;
    return false;
}

// Writes all of len bytes at the file's current end, or records the failure.
bool write_all(const char *data, size_t len)
{
    while (len > 0) {
        const ssize_t put = write(meta.fd, data, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            meta.error = put < 0 ? errno : EIO;
            return false;
        }
        data += put;
        len -= static_cast<size_t>(put);
        meta.flushed += static_cast<uint64_t>(put);
    }
    return true;
}

// Sends the buffered text to the file.
bool flush_buffer()
{
    const bool ok = write_all(meta.buffer, meta.used);
    meta.used = 0;
    return ok;
}

// Appends text to the buffer, flushing first when it would not fit.
bool append(const char *text, size_t len)
{
    if (meta.error != 0)
        return false;
    if (meta.used + len > meta_buffer_bytes && !flush_buffer())
        return false;
    memcpy(meta.buffer + meta.used, text, len);
    meta.used += len;
    return true;
}

// Appends a NUL-terminated text.
bool append_text(const char *text)
{
    return append(text, strlen(text));
}

// Appends a number in decimal.
bool append_number(uint64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return append(digits, static_cast<size_t>(end - digits));
}

// Starts one annotation entry at a pair index.
bool begin_annotation(uint64_t sample_start)
{
    append_text(meta.any_annotation ? ",\n    {\"core:sample_start\": " : "\n    {\"core:sample_start\": ");
    meta.any_annotation = true;
    append_number(sample_start);
    return append_text(", \"core:sample_count\": ");
}

// Writes the entry of a marker pair.
bool note_marker(uint64_t pair)
{
    begin_annotation(pair);
    return append_text("1, \"core:label\": \"OTM\"}");
}

// Writes the entry of an invalid run that starts at pair, with its count left blank.
bool open_run(uint64_t pair)
{
    static const char blanks[count_width + 1] = "                    ";
    begin_annotation(pair);
    meta.in_run = true;
    meta.run_start = pair;
    meta.count_offset = meta.flushed + meta.used;
    append(blanks, count_width);
    return append_text(", \"core:label\": \"INVALID\"}");
}

// Fills in the count of the open run, which ends before pair end.
bool close_run(uint64_t end)
{
    meta.in_run = false;
    if (meta.error != 0)
        return false;
    char digits[count_width];
    const size_t len = static_cast<size_t>(
        std::to_chars(digits, digits + sizeof digits, end - meta.run_start).ptr - digits);
    if (meta.count_offset >= meta.flushed) {
        memcpy(meta.buffer + (meta.count_offset - meta.flushed), digits, len);
        return true;
    }
    if (pwrite(meta.fd, digits, len, static_cast<off_t>(meta.count_offset)) !=
        static_cast<ssize_t>(len)) {
        meta.error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

// Tells whether 8 pairs need no look: no marker, and no change of the invalid state.
inline bool quiet_pairs(const uint8_t *otm, const uint8_t *xcc, bool in_run)
{
    uint64_t o[2], x[2];
    memcpy(o, otm, sizeof o);
    memcpy(x, xcc, sizeof x);
    if ((o[0] | o[1]) != 0)
        return false;
    if (!in_run)
        return (x[0] | x[1]) == 0;
    // Inside a run every pair with both samples invalid keeps it going.
    constexpr uint64_t all_set = 0x0101010101010101u;
    return x[0] == all_set && x[1] == all_set;
}

} // namespace

// Returns true when the output path's extension names a SigMF data file.
bool output_is_sigmf(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot != nullptr && dot != path && strcasecmp(dot + 1, "sigmf-data") == 0;
}

// Returns the metadata path for a data path (the extension replaced), allocated once.
char *metadata_path_for(const char *data_path)
{
    const size_t stem = static_cast<size_t>(strrchr(data_path, '.') - data_path);
    char *path = static_cast<char *>(malloc(stem + sizeof ".sigmf-meta"));
    if (path != nullptr) {
        memcpy(path, data_path, stem);
        memcpy(path + stem, ".sigmf-meta", sizeof ".sigmf-meta");
    }
    return path;
}

// Reads a positive decimal number of hertz; false for anything else.
bool parse_sample_rate(const char *text, double *rate)
{
    // Only plain decimal forms: strtod alone would also take hex, "inf" and "nan".
    const char *p = text;
    size_t digits = 0;
    while (*p >= '0' && *p <= '9') {
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            ++p;
            ++digits;
        }
    }
    if (digits == 0)
        return false;
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-')
            ++p;
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            ++p;
    }
    if (*p != '\0')
        return false;
    const double value = strtod(text, nullptr);
    if (!std::isfinite(value) || value <= 0)
        return false;
    *rate = value;
    return true;
}

// Starts the metadata in a temporary file in the folder of its final path.
bool metadata_begin(const char *path, double sample_rate)
{
    // A directory in the way would fail only the final rename, after the
    // whole conversion had replaced the data; a symbolic link is replaced.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // The temporary name is short, so it fits wherever the final name fits.
    static const char temp_name[] = ".iqconv-meta.XXXXXX";
    const char *slash = strrchr(path, '/');
    const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    meta.final_path = path;
    meta.temp_path = static_cast<char *>(malloc(folder + sizeof temp_name));
    meta.buffer = static_cast<char *>(malloc(meta_buffer_bytes));
    char *folder_path = static_cast<char *>(malloc(folder + 2));
    if (meta.temp_path == nullptr || meta.buffer == nullptr || folder_path == nullptr) {
        free(folder_path);
        errno = ENOMEM;
        return false;
    }
    memcpy(meta.temp_path, path, folder);
    memcpy(meta.temp_path + folder, temp_name, sizeof temp_name);
    memcpy(folder_path, folder == 0 ? "." : path, folder == 0 ? 1 : folder);
    folder_path[folder == 0 ? 1 : folder] = '\0';
    const bool opened = open_unnamed(folder_path) || open_named();
    const int error = errno;
    free(folder_path);
    if (!opened) {
        errno = error;
        return false;
    }

    append_text("{\n  \"global\": {\n    \"core:datatype\": \"ci16_le\",\n"
                "    \"core:version\": \"1.2.0\",\n    \"core:recorder\": \"iqconv " IQCONV_VERSION "\"");
    if (sample_rate > 0) {
        char number[32];
        const auto end = std::to_chars(number, number + sizeof number, sample_rate).ptr;
        append_text(",\n    \"core:sample_rate\": ");
        append(number, static_cast<size_t>(end - number));
    }
    append_text("\n  },\n  \"captures\": [\n    {\"core:sample_start\": 0}\n  ],\n  \"annotations\": [");
    return meta.error == 0;
}

// Adds the annotations of a batch's decoded pages; false when the metadata cannot be written.
bool metadata_add_batch(const uint8_t *otm_flags, const uint8_t *xcc_flags, size_t n,
                        uint64_t pages_before)
{
    const size_t positions = n * page_words;
    uint64_t pair = pages_before * page_pairs;
    for (size_t k = 0; k < positions; k += 2, ++pair) {
        if (k % 16 == 0 && k + 16 <= positions && quiet_pairs(otm_flags + k, xcc_flags + k, meta.in_run)) {
            k += 14;
            pair += 7;
            continue;
        }
        const bool invalid = (xcc_flags[k] | xcc_flags[k + 1]) != 0;
        if (invalid != meta.in_run) {
            if (invalid)
                open_run(pair);
            else
                close_run(pair);
        }
        if ((otm_flags[k] | otm_flags[k + 1]) != 0)
            note_marker(pair);
    }
    meta.pairs_seen = pair;
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

// Completes the metadata and puts it in place; false when that fails.
bool metadata_finish()
{
    if (meta.in_run)
        close_run(meta.pairs_seen);
    append_text(meta.any_annotation ? "\n  ]\n}\n" : "]\n}\n");
    if (meta.error == 0)
        flush_buffer();
    // The data must be on disk before the name points at it, or a crash could
    // leave a complete-looking but empty file.
    if (meta.error == 0 && fsync(meta.fd) != 0)
        meta.error = errno;
    sigset_t saved;
    hold_signals(&saved);
    if (meta.error == 0 && meta.unnamed)
        link_temp_name();
    if (close(meta.fd) != 0 && meta.error == 0)
        meta.error = errno;
    meta.fd = -1;
    if (meta.error == 0 && rename(meta.temp_path, meta.final_path) != 0)
        meta.error = errno;
    if (meta.error != 0 && temp_named)
        unlink(meta.temp_path);
    temp_named = 0;
    restore_signals(&saved);
    if (meta.error != 0) {
        errno = meta.error;
        return false;
    }
    return true;
}

// Removes the unfinished metadata so a failed run leaves none behind.
void metadata_abandon()
{
    const int saved_errno = errno;
    sigset_t saved;
    hold_signals(&saved);
    if (meta.fd >= 0)
        close(meta.fd);
    meta.fd = -1;
    if (temp_named)
        unlink(meta.temp_path);
    temp_named = 0;
    restore_signals(&saved);
    errno = saved_errno;
}

// Removes the metadata at the final path, whose data has been truncated.
void metadata_remove_old()
{
    const int saved_errno = errno;
    if (meta.final_path != nullptr)
        unlink(meta.final_path);
    errno = saved_errno;
}

// Removes the temporary metadata from inside a signal handler.
void metadata_discard_from_signal()
{
    if (temp_named)
        unlink(meta.temp_path);
}

