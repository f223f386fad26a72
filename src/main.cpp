// iqconv: converts a raw stream of coded I/Q words into binary samples or text lines.
#include "cli/command_line.h"
#include "cli/start_up.h"
#include "diag/reports.h"
#include "engine/engine.h"
#include "preview/preview.h"
#include "preview/progress.h"
#include "settings.h"

#include <cstdio>

int main(int argc, char **argv)
{
    // Before anything is opened, so that no file of the run can take a
    // standard descriptor's number.
    if (!fill_closed_standard_streams()) {
        perror("/dev/null");
        return 1;
    }
    install_signal_handlers();
    if (!parse_command_line(argc, argv) || !check_output_needs() || !open_input())
        return 1;
    // Memory and threads come before the output is opened, so that a run that
    // cannot have them leaves an existing output file as it was. The engine's
    // threads start with the stop signals blocked, so the handler always runs
    // on this thread, where the metadata code can hold it off.
    // The picture's transform is planned here, before any converter runs.
    hold_stop_signals();
    const bool started = preview_prepare() && engine_start(preview_frame_floats());
    release_stop_signals();
    if (!started) {
        perror("cannot allocate buffers");
        return 1;
    }
    if (!preview_open() || !open_output())
        return 1;
    print_settings_echo();
    // A header the output refuses is a write error before any data: the
    // workers, still waiting for the run to start, end with the process.
    if (!write_output_header()) {
        print_summary(run_totals_t{});
        close_streams(true);
        return 1;
    }
    engine_hooks_t hooks = diagnostics_hooks();
    preview_set_hooks(hooks);
    progress_set_hooks(hooks);
    const run_totals_t totals = engine_convert(hooks);
    // Before the summary, which always ends standard error.
    const bool finished = finish_output_header(totals.bytes_out);
    progress_end();
    const bool pictured = preview_write(!totals.output_failed && finished);
    print_summary(totals);
    const bool closed = close_streams(totals.output_failed || !finished);
    const bool placed = preview_commit(closed);
    return totals.read_failed || totals.output_failed || !finished || !closed || !pictured || !placed ? 1 : 0;
}
