// A recording's files. The side files are built under temporary names in
// their final folders (side_file.h) and put in place only beside data that
// is complete, so that a failed or stopped run never leaves a description
// of data that is not there. The metadata and the table tell of one timing,
// so they go in place together; the picture goes on its own.

#include "output/recording.h"

#include "output/descriptor_store.h"
#include "output/marker_table.h"
#include "output/sigmf_timing.h"
#include "output/stop_signals.h"
#include "system/full_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What differs between the roles of side files.
struct side_kind_t {
    const char *tag;           // names the temporary file: ".iqconv-TAG.XXXXXX"
    const char *open_failure;  // what a failure to prepare it is printed under; null for its path
};

constexpr side_kind_t side_kinds[side_roles] = {
    {"preview", nullptr},
    {"markers", nullptr},
    {"meta", "cannot open metadata file"},
};

// The side files written from the timing, in the order they are finished and put in place.
constexpr side_role_t text_roles[] = {side_metadata, side_markers};

// Reports a failure in perror form; returns false for the caller to pass on.
bool fail(const char *what)
{
    perror(what);
    return false;
}

// Returns the metadata path for a data path (its extension replaced), or null.
char *metadata_path_for(const char *data_path)
{
    const size_t stem = static_cast<size_t>(path_extension(data_path) - 1 - data_path);
    char *path = static_cast<char *>(malloc(stem + sizeof ".sigmf-meta"));
    if (path != nullptr) {
        memcpy(path, data_path, stem);
        memcpy(path + stem, ".sigmf-meta", sizeof ".sigmf-meta");
    }
    return path;
}

// Starts the metadata's text in its prepared file.
bool begin_metadata(recording_t &rec)
{
    const settings_t &s = rec.settings;
    const recording_info_t info = {s.sample_rate, s.frequency_given, s.frequency, s.datetime, s.description,
                                   s.pps_time != nullptr, timing_wanted(s)};
    return metadata_begin(rec.meta, descriptor_store(rec.side[side_metadata].file.fd), info);
}

// Tells whether the metadata's file lets its writer go back over its text,
// whose offsets count from the file's start: a regular file behind an open
// descriptor does only at its start and without O_APPEND, under which
// Linux puts every positioned write at the end.
bool metadata_can_go_back(const side_file_t &file)
{
    struct stat st;
    if (!file.through_descriptor || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    const int flags = fcntl(file.fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) == 0 && lseek(file.fd, 0, SEEK_CUR) == 0;
}

// Gives up one side file, if it is open.
void abandon_side(recording_t &rec, side_role_t role)
{
    side_output_t &side = rec.side[role];
    if (side.open)
        side_file_abandon(side.file);
    side.open = side.ready = false;
}

// Empties the opened data file and removes an old metadata file, whose data
// is then gone; false, with errno set, when the file cannot be emptied.
bool truncate_data(recording_t &rec)
{
    struct stat st;
    if (fstat(rec.data_fd, &st) != 0)
        return false;
    // A stop signal between the two would leave the old metadata beside the new data.
    hold_stop_signals();
    const bool emptied = !S_ISREG(st.st_mode) || ftruncate(rec.data_fd, 0) == 0;
    const int error = errno;
    if (emptied && rec.side[side_metadata].open)
        side_file_remove_old(rec.side[side_metadata].file);
    release_stop_signals();
    errno = error;
    return emptied;
}

// Writes a text side file from the timing, ready to be put in place; false,
// with the reason printed and the file abandoned, when that fails.
bool finish_text(recording_t &rec, side_role_t role, const run_timing_t *timing)
{
    side_output_t &side = rec.side[role];
    bool written;
    if (role == side_metadata) {
        written = metadata_add_timing(rec.meta, timing, rec.settings.pps_time != nullptr) &&
                  metadata_finish(rec.meta);
    } else {
        written = timing != nullptr && write_marker_table(side.file.fd, rec.settings, *timing);
        if (timing == nullptr)
            errno = ENOMEM;
    }
    if (!written) {
        abandon_side(rec, role);
        return fail(side.path);
    }
    side.ready = true;
    return true;
}

// Puts a finished side file in place; false, with the reason printed, when it cannot.
bool commit_side(recording_t &rec, side_role_t role)
{
    side_output_t &side = rec.side[role];
    side.open = side.ready = false;
    return side_file_commit(side.file) || fail(side.path);
}

// Renames data written aside to its name and syncs its folder; false, with
// the reason printed, when that fails.
bool name_data(recording_t &rec)
{
    if (rename(rec.aside_name, rec.settings.output_name) != 0)
        return fail(rec.settings.output_name);
    const char *slash = strrchr(rec.settings.output_name, '/');
    char folder[4096] = ".";
    if (slash != nullptr && static_cast<size_t>(slash - rec.settings.output_name) < sizeof folder - 1) {
        const size_t len = slash == rec.settings.output_name ? 1 : static_cast<size_t>(slash - rec.settings.output_name);
        memcpy(folder, rec.settings.output_name, len);
        folder[len] = '\0';
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

} // namespace

bool recording_init(recording_t &rec, const settings_t &settings)
{
    rec = recording_t{};
    rec.settings = settings;
    rec.data_fd = -1;
    rec.data_named = settings.output_is_named;
    for (int k = 0; k < side_roles; ++k) {
        rec.side[k].file.fd = rec.side[k].file.folder_fd = -1;
        rec.cleanup_files[k] = &rec.side[k].file;
    }
    rec.cleanup = stop_cleanup_t{rec.cleanup_files, side_roles};
    rec.side[side_picture].path = settings.preview_name;
    rec.side[side_markers].path = settings.markers_name;
    if (rec.data_named && settings.output_kind == output_sigmf) {
        rec.metadata_name = metadata_path_for(settings.output_name);
        if (rec.metadata_name == nullptr)
            return false;
        rec.side[side_metadata].path = rec.metadata_name;
    }
    return true;
}

void recording_watch_stops(recording_t &rec)
{
    set_stop_cleanup(&rec.cleanup);
}

const char *recording_side_path(const recording_t &rec, side_role_t role)
{
    return rec.side[role].path;
}

bool recording_prepare(recording_t &rec, side_role_t role, const path_refusal_t &refusal)
{
    if (refusal.refused) {
        fprintf(stderr, "cannot open %s file: %s and %s are the same file\n", refusal.opened, refusal.first,
                refusal.second);
        return false;
    }
    side_output_t &side = rec.side[role];
    const side_kind_t &kind = side_kinds[role];
    const char *failure = kind.open_failure != nullptr ? kind.open_failure : side.path;
    if (!side_file_open(side.file, side.path, kind.tag))
        return fail(failure);
    side.open = true;
    if (role == side_metadata && !metadata_can_go_back(side.file)) {
        errno = ESPIPE;
        return fail(failure);
    }
    if (role == side_metadata && !begin_metadata(rec))
        return fail(failure);
    return true;
}

void recording_write_aside(recording_t &rec, const char *aside_name)
{
    rec.aside_name = aside_name;
}

bool recording_rename(recording_t &rec, const char *data_name, const char *markers_name, const char *preview_name)
{
    rec.settings.output_name = data_name;
    if (rec.metadata_name != nullptr) {
        char *meta = metadata_path_for(data_name);
        if (meta == nullptr)
            return fail(data_name);
        free(rec.metadata_name);
        rec.metadata_name = meta;
        rec.side[side_metadata].path = meta;
        if (!side_file_rename_target(rec.side[side_metadata].file, meta))
            return fail(meta);
    }
    if (markers_name != nullptr && rec.side[side_markers].path != nullptr) {
        rec.settings.markers_name = markers_name;
        rec.side[side_markers].path = markers_name;
        if (!side_file_rename_target(rec.side[side_markers].file, markers_name))
            return fail(markers_name);
    }
    if (preview_name != nullptr && rec.side[side_picture].path != nullptr) {
        rec.settings.preview_name = preview_name;
        rec.side[side_picture].path = preview_name;
        if (!side_file_rename_target(rec.side[side_picture].file, preview_name))
            return fail(preview_name);
    }
    return true;
}

bool recording_open_data(recording_t &rec)
{
    // Opened without O_TRUNC, since opening a FIFO can wait for a reader,
    // and a wait must not hold off the stop signals.
    const char *path = rec.aside_name != nullptr ? rec.aside_name : rec.settings.output_name;
    // Data put aside is read back when pages move to the next recording.
    rec.data_fd = open(path, (rec.aside_name != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC, 0666);
    if (rec.data_fd >= 0 && truncate_data(rec))
        return true;
    const int error = errno;
    if (rec.data_fd >= 0)
        close(rec.data_fd);
    rec.data_fd = -1;
    errno = error;
    return fail("cannot open output file");
}

void recording_use_descriptor(recording_t &rec, int fd)
{
    rec.data_fd = fd;
}

int recording_data_descriptor(const recording_t &rec)
{
    return rec.data_fd;
}

int recording_picture_descriptor(const recording_t &rec)
{
    return rec.side[side_picture].open ? rec.side[side_picture].file.fd : -1;
}

const char *recording_metadata_name(const recording_t &rec)
{
    return rec.metadata_name;
}

bool recording_write_header(recording_t &rec)
{
    if (rec.settings.output_kind != output_wav)
        return true;
    return wav_write_stream_header(rec.wav, rec.data_fd, rec.settings.sample_rate, rec.settings.output_name);
}

const char *recording_append(void *recording, const char *data, size_t bytes, uint64_t, size_t, size_t *put)
{
    recording_t &rec = *static_cast<recording_t *>(recording);
    *put = write_fully(rec.data_fd, data, bytes, -1);
    if (*put < bytes)
        return rec.settings.output_name;
    // Data put aside is synced at its commit; its writeback starts now, so
    // that the sync finds little left to wait for.
    if (rec.aside_name != nullptr) {
        const off_t end = lseek(rec.data_fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(bytes))
            sync_file_range(rec.data_fd, end - static_cast<off_t>(bytes), static_cast<off_t>(bytes),
                            SYNC_FILE_RANGE_WRITE);
    }
    return nullptr;
}

const char *recording_take_flags(recording_t &rec, const flag_group_t *groups, size_t group_count, size_t pages,
                                 uint64_t first_page)
{
    if (rec.metadata_name != nullptr && !metadata_add_pages(rec.meta, groups, group_count, pages, first_page))
        return rec.metadata_name;
    return nullptr;
}

bool recording_finish_data(recording_t &rec, uint64_t data_bytes)
{
    return wav_patch_sizes(rec.wav, rec.data_fd, data_bytes, rec.settings.output_name);
}

bool recording_finish(recording_t &rec, bool data_complete, const run_timing_t *timing)
{
    bool ok = true;
    // Data put aside reaches the disk before its name says it is whole.
    if (rec.aside_name != nullptr && data_complete && fdatasync(rec.data_fd) != 0) {
        perror(rec.settings.output_name);
        data_complete = false;
        ok = false;
    }
    if (close(rec.data_fd) != 0 && data_complete) {
        perror(rec.settings.output_name);
        data_complete = false;
        ok = false;
    }
    rec.data_fd = -1;
    rec.complete = data_complete;
    // A run that could not time its edges has no times to describe, and has
    // said so: no new metadata goes in place.
    const bool untimed = timing_wanted(rec.settings) && timing == nullptr;
    for (const side_role_t role : text_roles) {
        if (!rec.side[role].open)
            continue;
        if (!data_complete || (role == side_metadata && untimed))
            abandon_side(rec, role);
        else if (!finish_text(rec, role, timing))
            ok = false;
    }
    rec.failed = !ok;
    return ok;
}

bool recording_commit(recording_t &rec, picture_end_t picture)
{
    bool ok = true;
    for (const side_role_t role : text_roles) {
        if (!rec.side[role].ready)
            continue;
        if (rec.failed)
            abandon_side(rec, role);
        else if (!commit_side(rec, role))
            ok = false;
    }
    side_output_t &drawn = rec.side[side_picture];
    if (drawn.open) {
        if (rec.complete && picture == picture_end_empty)
            side_file_remove_old(drawn.file);
        if (!rec.complete || picture != picture_end_drawn)
            abandon_side(rec, side_picture);
        else if (!commit_side(rec, side_picture))
            ok = false;
    }
    if (rec.aside_name != nullptr && rec.complete && !rec.failed && ok && !name_data(rec))
        ok = false;
    // Nothing is left for a stop signal to remove.
    set_stop_cleanup(nullptr);
    return ok;
}

void recording_abandon(recording_t &rec)
{
    for (int k = 0; k < side_roles; ++k)
        abandon_side(rec, static_cast<side_role_t>(k));
    set_stop_cleanup(nullptr);
}

void recording_release(recording_t &rec)
{
    metadata_release(rec.meta);
    free(rec.metadata_name);
    rec.metadata_name = nullptr;
    rec.side[side_metadata].path = nullptr;
}
