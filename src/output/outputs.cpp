// The run's files: the input and one recording. Before any file is touched,
// the paths of all of them go through the collision plan (path_plan.h),
// which refuses two outputs that are one file and an output that is the
// input.
//
// The checks that can fail come first, so a refused run leaves every file as
// it was: the paths, the picture's and the metadata's folders (their files
// are opened now, unnamed where possible), their memory; only then is the
// data file opened and emptied.

#include "output/outputs.h"

#include "output/path_plan.h"
#include "output/recording.h"
#include "output/stop_signals.h"
#include "system/pipe_size.h"
#include "timing/edge_timeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

// Takes the identity of the input and of every file of a recording and plans their paths.
path_plan_t plan_run_paths(int input_fd, const recording_t &rec, bool stdout_was_closed)
{
    planned_file_t files[plan_roles] = {};
    identify_descriptor(files[plan_input], input_fd);
    if (rec.settings.output_is_named)
        identify_path(files[plan_data], rec.settings.output_name);
    else if (!stdout_was_closed)
        identify_descriptor(files[plan_data], STDOUT_FILENO);
    const struct {
        planned_role_t plan;
        side_role_t side;
    } roles[] = {{plan_metadata, side_metadata}, {plan_picture, side_picture}, {plan_markers, side_markers}};
    for (const auto &role : roles)
        if (recording_side_path(rec, role.side) != nullptr)
            identify_path(files[role.plan], recording_side_path(rec, role.side));
    return plan_paths(files);
}

// Opens a named recording's metadata and data once its other side files
// are prepared; false, with the reason printed and its side files given up,
// when it cannot.
bool open_named(recording_t &rec, const path_plan_t &plan)
{
    if (plan.data.refused) {
        recording_abandon(rec);
        return refuse_same(plan.data);
    }
    if ((recording_side_path(rec, side_metadata) != nullptr &&
         !recording_prepare(rec, side_metadata, plan.metadata)) ||
        !recording_open_data(rec)) {
        recording_abandon(rec);
        return false;
    }
    enlarge_pipe(recording_data_descriptor(rec));
    return true;
}

} // namespace

outputs_t outputs_init()
{
    outputs_t out{};
    out.input_fd = -1;
    out.recording.data_fd = -1;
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

bool open_outputs(outputs_t &out, const settings_t &settings, bool stdout_was_closed, const char *aside_name)
{
    out.settings = settings;
    recording_t &rec = out.recording;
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
    if (!recording_init(rec, settings))
        return fail("cannot open metadata file");
    recording_watch_stops(rec);
    recording_write_aside(rec, aside_name);
    const path_plan_t plan = plan_run_paths(out.input_fd, rec, stdout_was_closed);

    // The side files are prepared in the order the plan checks them, the
    // metadata only once the data has passed its own check.
    if ((recording_side_path(rec, side_picture) != nullptr && !recording_prepare(rec, side_picture, plan.picture)) ||
        (recording_side_path(rec, side_markers) != nullptr && !recording_prepare(rec, side_markers, plan.markers))) {
        recording_abandon(rec);
        return false;
    }
    if (!named) {
        // Descriptor 1 is /dev/null now, and would swallow the samples.
        if (stdout_was_closed) {
            recording_abandon(rec);
            errno = EBADF;
            return fail(settings.output_name);
        }
        if (plan.data.refused) {
            recording_abandon(rec);
            return refuse_same(plan.data);
        }
        recording_use_descriptor(rec, STDOUT_FILENO);
        enlarge_pipe(STDOUT_FILENO);
        return true;
    }
    return open_named(rec, plan);
}

bool open_next_recording(outputs_t &out, recording_t &rec, const settings_t &settings, const char *aside_name)
{
    if (!recording_init(rec, settings))
        return fail("cannot open metadata file");
    recording_write_aside(rec, aside_name);
    const path_plan_t plan = plan_run_paths(out.input_fd, rec, false);
    if ((recording_side_path(rec, side_picture) != nullptr && !recording_prepare(rec, side_picture, plan.picture)) ||
        (recording_side_path(rec, side_markers) != nullptr && !recording_prepare(rec, side_markers, plan.markers))) {
        recording_abandon(rec);
        return false;
    }
    return open_named(rec, plan);
}

int input_descriptor(outputs_t &out)
{
    return out.input_fd;
}

bool input_is_regular(outputs_t &out)
{
    struct stat st;
    return fstat(out.input_fd, &st) == 0 && S_ISREG(st.st_mode);
}

const char *record_page_flags(void *sinks, const flag_group_t *groups, size_t group_count,
                              size_t pages, uint64_t first_page)
{
    const page_flag_sinks_t &to = *static_cast<const page_flag_sinks_t *>(sinks);
    if (!stream_decoder_take(*to.decoder, groups, group_count, pages, first_page))
        return "cannot keep the marker edges";
    return recording_take_flags(to.outputs->recording, groups, group_count, pages, first_page);
}

bool close_outputs(outputs_t &out, bool output_complete, picture_end_t picture, const run_timing_t *timing)
{
    close(out.input_fd);
    const bool finished = recording_finish(out.recording, output_complete, timing);
    const bool committed = recording_commit(out.recording, picture);
    release_outputs(out);
    return finished && committed;
}

void release_outputs(outputs_t &out)
{
    recording_release(out.recording);
}
