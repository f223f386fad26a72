// The run's files, opened, finished and closed in one place. A run writes
// up to four files (the data, the metadata, the picture and the table of
// marker edges), and before any is touched their paths go through the
// collision plan (path_plan.h), which refuses two outputs that are one file
// and an output that is the input.
//
// The checks that can fail come first, so a refused run leaves every file as
// it was: the paths, the picture's and the metadata's folders (their files
// are opened now, unnamed where possible), their memory; only then is the
// data file opened and emptied. At the end the data is closed first, then
// the metadata and the picture are put in place, and only beside data that
// is complete, so that a failed run never leaves a description of data that
// is not there.

#include "output/outputs.h"

#include "format/sigmf_meta.h"
#include "output/marker_table.h"
#include "output/path_plan.h"
#include "output/side_file.h"
#include "output/sigmf_timing.h"
#include "output/stop_signals.h"
#include "output/wav_patch.h"
#include "system/pipe_size.h"
#include "timing/edge_timeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


// Reports a failure in perror form; returns false for the caller to pass on.
bool fail(const char *what)
{
    perror(what);
    return false;
}

// Prints the refusal of two files that are one.
bool refuse_same(const path_refusal_t &refusal)
{
    fprintf(stderr, "cannot open %s file: %s and %s are the same file\n", refusal.opened,
            refusal.first, refusal.second);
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

// Gives up the side files prepared so far.
void abandon_side_files(outputs_t &out)
{
    if (out.metadata_open)
        side_file_abandon(out.metadata);
    if (out.picture_open)
        side_file_abandon(out.picture);
    if (out.markers_open)
        side_file_abandon(out.markers);
    out.metadata_open = out.picture_open = out.markers_open = false;
}

// Prepares the table's file, once its path has passed the plan.
bool prepare_markers(outputs_t &out, const path_plan_t &plan)
{
    if (plan.markers.refused)
        return refuse_same(plan.markers);
    if (!side_file_open(out.markers, out.settings.markers_name, "markers"))
        return fail(out.settings.markers_name);
    out.markers_open = true;
    return true;
}

// Prepares the picture's file, once its path has passed the plan.
bool prepare_picture(outputs_t &out, const path_plan_t &plan)
{
    if (plan.picture.refused)
        return refuse_same(plan.picture);
    if (!side_file_open(out.picture, out.settings.preview_name, "preview"))
        return fail(out.settings.preview_name);
    out.picture_open = true;
    return true;
}

// Starts the metadata's file, once its path has passed the plan.
bool prepare_metadata(outputs_t &out, const path_plan_t &plan)
{
    if (plan.metadata.refused)
        return refuse_same(plan.metadata);
    if (!side_file_open(out.metadata, out.metadata_name, "meta"))
        return fail("cannot open metadata file");
    out.metadata_open = true;
    const recording_info_t info = {out.settings.sample_rate, out.settings.frequency_given,
                                   out.settings.frequency, out.settings.datetime,
                                   out.settings.description,
                                   out.settings.pps_time != nullptr, timing_wanted(out.settings)};
    if (!metadata_begin(out.meta, out.metadata.fd, info))
        return fail("cannot open metadata file");
    return true;
}

// Empties the opened data file and removes an old metadata file, whose data
// is then gone; false, with errno set, when the file cannot be emptied.
bool truncate_output(outputs_t &out)
{
    struct stat st;
    if (fstat(out.output_fd, &st) != 0)
        return false;
    // A stop signal between the two would leave the old metadata beside the new data.
    hold_stop_signals();
    const bool emptied = !S_ISREG(st.st_mode) || ftruncate(out.output_fd, 0) == 0;
    const int error = errno;
    if (emptied && out.metadata_open)
        side_file_remove_old(out.metadata);
    release_stop_signals();
    errno = error;
    return emptied;
}

// Opens and empties the named data file.
bool open_data_file(outputs_t &out)
{
    // Opened without O_TRUNC, since opening a FIFO can wait for a reader,
    // and a wait must not hold off the stop signals.
    out.output_fd = open(out.settings.output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (out.output_fd >= 0 && truncate_output(out))
        return true;
    const int error = errno;
    if (out.output_fd >= 0)
        close(out.output_fd);
    out.output_fd = -1;
    errno = error;
    return false;
}

} // namespace

outputs_t outputs_init()
{
    outputs_t out{};
    out.input_fd = -1;
    out.output_fd = -1;
    return out;
}

bool open_input(outputs_t &out, const settings_t &settings, bool stdin_was_closed)
{
    out.settings = settings;
    if (settings.input_is_named) {
        out.input_fd = open(settings.input_name, O_RDONLY | O_CLOEXEC);
        if (out.input_fd < 0)
            return fail("cannot open input file");
        enlarge_pipe(out.input_fd);
        return true;
    }
    // Descriptor 0 is /dev/null now, and would pass for an empty input.
    if (stdin_was_closed) {
        errno = EBADF;
        return fail(settings.input_name);
    }
    out.input_fd = STDIN_FILENO;
    enlarge_pipe(out.input_fd);
    return true;
}

bool open_outputs(outputs_t &out, const settings_t &settings, bool stdout_was_closed)
{
    out.settings = settings;
    out.cleanup = stop_cleanup_t{{&out.metadata, &out.picture, &out.markers}};
    set_stop_cleanup(&out.cleanup);
    const bool named = settings.output_is_named;
    const bool empty_output = named && settings.output_name[0] == '\0';
    const bool empty_preview = settings.preview_name != nullptr && settings.preview_name[0] == '\0';
    const bool empty_markers = settings.markers_name != nullptr && settings.markers_name[0] == '\0';
    if (empty_output || empty_preview || empty_markers) {
        errno = ENOENT;
        return fail(empty_output    ? "cannot open output file"
                    : empty_preview ? "cannot open preview file"
                                    : "cannot open markers file");
    }
    if (named && settings.output_kind == output_sigmf) {
        out.metadata_name = metadata_path_for(settings.output_name);
        if (out.metadata_name == nullptr)
            return fail("cannot open metadata file");
    }
    planned_file_t files[plan_roles] = {};
    identify_descriptor(files[plan_input], out.input_fd);
    if (named)
        identify_path(files[plan_data], settings.output_name);
    else if (!stdout_was_closed)
        identify_descriptor(files[plan_data], STDOUT_FILENO);
    if (out.metadata_name != nullptr)
        identify_path(files[plan_metadata], out.metadata_name);
    if (settings.preview_name != nullptr)
        identify_path(files[plan_picture], settings.preview_name);
    if (settings.markers_name != nullptr)
        identify_path(files[plan_markers], settings.markers_name);
    const path_plan_t plan = plan_paths(files);

    if (settings.preview_name != nullptr && !prepare_picture(out, plan))
        return false;
    if (settings.markers_name != nullptr && !prepare_markers(out, plan)) {
        abandon_side_files(out);
        return false;
    }
    if (!named) {
        // Descriptor 1 is /dev/null now, and would swallow the samples.
        if (stdout_was_closed) {
            abandon_side_files(out);
            errno = EBADF;
            return fail(settings.output_name);
        }
        if (plan.data.refused) {
            abandon_side_files(out);
            return refuse_same(plan.data);
        }
        out.output_fd = STDOUT_FILENO;
        enlarge_pipe(out.output_fd);
        return true;
    }
    if (plan.data.refused) {
        abandon_side_files(out);
        return refuse_same(plan.data);
    }
    if (out.metadata_name != nullptr && !prepare_metadata(out, plan)) {
        abandon_side_files(out);
        return false;
    }
    if (!open_data_file(out)) {
        abandon_side_files(out);
        return fail("cannot open output file");
    }
    enlarge_pipe(out.output_fd);
    return true;
}

int input_descriptor(outputs_t &out)
{
    return out.input_fd;
}

// Returns the descriptor of the data output.
int output_descriptor(outputs_t &out)
{
    return out.output_fd;
}

// Returns the descriptor the picture is written to, or -1.
int picture_descriptor(outputs_t &out)
{
    return out.picture_open ? out.picture.fd : -1;
}

bool write_output_header(outputs_t &out)
{
    if (out.settings.output_kind != output_wav)
        return true;
    return wav_write_stream_header(out.wav, out.output_fd, out.settings.sample_rate,
                                   out.settings.output_name);
}

const char *record_page_flags(void *sinks, const flag_group_t *groups, size_t group_count,
                              size_t pages, uint64_t first_page)
{
    const page_flag_sinks_t &to = *static_cast<const page_flag_sinks_t *>(sinks);
    if (!stream_decoder_take(*to.decoder, groups, group_count, pages, first_page))
        return "cannot keep the marker edges";
    outputs_t &out = *to.outputs;
    if (out.metadata_name != nullptr && !metadata_add_pages(out.meta, groups, group_count, pages, first_page))
        return out.metadata_name;
    return nullptr;
}

const char *metadata_name(const outputs_t &out)
{
    return out.metadata_name;
}

bool finish_output_header(outputs_t &out, uint64_t data_bytes)
{
    return wav_patch_sizes(out.wav, out.output_fd, data_bytes, out.settings.output_name);
}

namespace {

// Writes the metadata beside complete data, to be put in place; false, with
// the reason printed and the file abandoned, when that fails.
bool finish_metadata(outputs_t &out, const run_timing_t *timing)
{
    if (!metadata_add_timing(out.meta, timing, out.settings.pps_time != nullptr) ||
        !metadata_finish(out.meta)) {
        side_file_abandon(out.metadata);
        return fail(out.metadata_name);
    }
    return true;
}

// Writes the table of marker edges, to be put in place; false, with the
// reason printed and the file abandoned, when that fails.
bool finish_markers(outputs_t &out, const run_timing_t *timing)
{
    if (timing == nullptr || !write_marker_table(out.markers.fd, out.settings, *timing)) {
        if (timing == nullptr)
            errno = ENOMEM;
        side_file_abandon(out.markers);
        return fail(out.settings.markers_name);
    }
    return true;
}

} // namespace

bool close_outputs(outputs_t &out, bool output_complete, picture_end_t picture, const run_timing_t *timing)
{
    close(out.input_fd);
    bool ok = true;
    if (close(out.output_fd) != 0 && output_complete) {
        perror(out.settings.output_name);
        output_complete = false;
        ok = false;
    }
    // The metadata and the table tell of one timing, so both are put in
    // place or neither. A run that could not time its edges has no times to
    // describe, and has said so: no new metadata goes in place.
    bool metadata_ready = false, markers_ready = false;
    if (out.metadata_open) {
        out.metadata_open = false;
        if (!output_complete || (timing_wanted(out.settings) && timing == nullptr))
            side_file_abandon(out.metadata);
        else if (finish_metadata(out, timing))
            metadata_ready = true;
        else
            ok = false;
    }
    if (out.markers_open) {
        out.markers_open = false;
        if (!output_complete)
            side_file_abandon(out.markers);
        else if (finish_markers(out, timing))
            markers_ready = true;
        else
            ok = false;
    }
    if (!ok) {
        if (metadata_ready)
            side_file_abandon(out.metadata);
        if (markers_ready)
            side_file_abandon(out.markers);
    } else {
        if (metadata_ready && !side_file_commit(out.metadata))
            ok = fail(out.metadata_name);
        if (markers_ready && !side_file_commit(out.markers))
            ok = fail(out.settings.markers_name);
    }
    if (out.picture_open) {
        out.picture_open = false;
        if (output_complete && picture == picture_end_empty)
            side_file_remove_old(out.picture);
        if (!output_complete || picture != picture_end_drawn)
            side_file_abandon(out.picture);
        else if (!side_file_commit(out.picture))
            ok = fail(out.settings.preview_name);
    }
    // Nothing is left for a stop signal to remove.
    set_stop_cleanup(nullptr);
    release_outputs(out);
    return ok;
}

// Gives back the memory the outputs hold; safe to call more than once.
void release_outputs(outputs_t &out)
{
    metadata_release(out.meta);
    free(out.metadata_name);
    out.metadata_name = nullptr;
}
