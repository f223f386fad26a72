// iqconv: converts a raw stream of coded I/Q words into I/Q samples (int16,
// text lines, cf32, WAV or SigMF), and on request a picture of the capture
// and the timing of its marker edges.
//
// main builds the run and owns its state: the settings, the files
// (outputs_t: the input and the recording, which the engine's sink appends
// to), the engine, the picture and its
// waterfall (preview_t), the reports' and the status line's state, the
// live monitor (monitor_t) and the stream decoder, each passed to what
// needs it. The one global is the stop
// signals' pointer to the side files (output/stop_signals.cpp), since a
// signal handler has no caller to hand it anything; FFTW's wisdom is the
// process's own (preview/waterfall.cpp).
#include "cli/command_line.h"
#include "cli/start_up.h"
#include "diag/progress.h"
#include "diag/reports.h"
#include "diag/timing_report.h"
#include "engine/engine.h"
#include "monitor/monitor.h"
#include "output/outputs.h"
#include "output/segmenter.h"
#include "output/stop_signals.h"
#include "preview/preview.h"
#include "settings.h"
#include "timing/run_timing.h"
#include "timing/stream_decoder.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Who is told the name of each recording as it opens: the status line and the monitor.
struct recording_watchers_t {
    progress_t *progress;
    monitor_t *monitor;
};

// Tells both the name of the recording that opens.
void tell_recording_opened(void *context, const char *name)
{
    const recording_watchers_t &watchers = *static_cast<const recording_watchers_t *>(context);
    progress_set_recording(*watchers.progress, name);
    monitor_set_recording(*watchers.monitor, name);
}

} // namespace

int main(int argc, char **argv)
{
    // Before anything is opened, so that no file of the run can take a
    // standard descriptor's number.
    closed_streams_t closed;
    if (!fill_closed_standard_streams(closed)) {
        perror("/dev/null");
        return 1;
    }
    install_signal_handlers();
    settings_t settings;
    // The run's files, which every output call is given.
    outputs_t outputs = outputs_init();
    // The monitor listens before anything else is opened, so that a port in
    // use or an address not of this machine leaves every file as it was.
    monitor_t monitor{-1, nullptr, nullptr};
    if (!parse_command_line(argc, argv, closed.stdout_was_closed, settings) || !monitor_listen(monitor, settings) ||
        !open_input(outputs, settings, closed.stdin_was_closed))
        return 1;
    // Memory and threads come before the outputs are opened, so that a run
    // that cannot have them leaves every existing file as it was. The
    // engine's threads start with the stop signals blocked, so the handler
    // always runs on this thread, where the output code can hold it off.
    // The picture's transform is planned here, before any converter runs.
    hold_stop_signals();
    preview_t preview{};
    engine_t *engine = nullptr;
    engine_config_t config = engine_config_for(settings);
    // A recorded stream ends at the first stop signal as at its end, and
    // every file is finished; a stopped conversion of a file has failed.
    const bool stream = !input_is_regular(outputs);
    // The monitor's threads start here too, and its transform is planned
    // before the picture's; it prints its own reason.
    if (!monitor_start(monitor, settings)) {
        release_stop_signals();
        return 1;
    }
    const bool started =
        (!stream || (config.end_fd = end_stream_on_stop()) >= 0) && preview_prepare(preview, settings) &&
        (engine = engine_start(config, input_descriptor(outputs), preview_frame_values(preview))) != nullptr;
    release_stop_signals();
    if (!started) {
        perror("cannot allocate buffers");
        monitor_stop(monitor);
        return 1;
    }
    // A run cut into recordings names its first one before any file is opened.
    segmenter_t segments{};
    const bool segmented = settings.segment_seconds > 0;
    if (segmented && !segmenter_prepare(segments, settings)) {
        monitor_stop(monitor);
        return 1;
    }
    if (!open_outputs(outputs, segmented ? segmenter_first_settings(segments) : settings, closed.stdout_was_closed,
                      segmented ? segmenter_first_aside(segments) : nullptr)) {
        release_outputs(outputs);
        monitor_stop(monitor);
        return 1;
    }
    print_settings_echo(settings);
    // A header the output refuses is a write error before any data: the
    // workers, still waiting for the run to start, end with the process.
    recording_t &recording = outputs.recording;
    if (!recording_write_header(recording)) {
        engine_free(engine);
        close_outputs(outputs, false, picture_end_none, nullptr);
        monitor_stop(monitor);
        print_summary(settings, run_totals_t{});
        return 1;
    }
    // The reports' and the status line's state, which their hooks are given.
    report_state_t reports{};
    progress_t progress{};
    engine_hooks_t hooks = diagnostics_hooks(reports, settings);
    // A run cut into recordings draws a picture of each from its own pages,
    // which the segmenter hands over once they are its; the engine makes none.
    if (!segmented)
        preview_set_hooks(preview, hooks);
    progress_set_hooks(progress, settings, input_descriptor(outputs), hooks);
    monitor_set_hooks(monitor, hooks);
    // The marker edges are found and numbered, and a lost byte watched
    // for, as the pages are written; the monitor shows the PPS of any run.
    const bool monitored = settings.monitor_text != nullptr;
    stream_decoder_t decoder;
    stream_decoder_begin(decoder,
                         make_decode_keys(settings.pps_polarity, settings.iq_polarity, settings.flag_mask,
                                          settings.flag_value),
                         settings.sample_rate, timing_wanted(settings) || segmented || monitored);
    progress_follow_decoder(progress, decoder);
    // A run with neither a table nor a fit, nor recordings to cut, keeps no
    // edge the monitor has counted, so its memory stays flat.
    monitor_follow_decoder(monitor, decoder, timing_wanted(settings) || segmented);
    page_flag_sinks_t flag_sinks{&outputs, &decoder};
    if (recording_metadata_name(recording) != nullptr || timing_wanted(settings) || monitored) {
        hooks.take_flags = record_page_flags;
        hooks.flags_context = &flag_sinks;
    }
    // The engine hands what it writes to the recording, or to the
    // segmenter, which cuts it into recordings where the seconds fall.
    engine_sink_t sink{recording_append, &recording};
    recording_watchers_t watchers{&progress, &monitor};
    if (segmented) {
        // The status line and the monitor name the recording being written.
        segments.recording_opened = tell_recording_opened;
        segments.recording_context = &watchers;
        if (settings.preview_name != nullptr) {
            segments.feed_page = [](void *context, const sample_t *page, uint8_t mark) {
                return preview_feed_page(*static_cast<preview_t *>(context), page, mark);
            };
            segments.draw_picture = [](void *context, int fd, const run_timing_t *timing) {
                const picture_result_t drawn = preview_draw(*static_cast<preview_t *>(context), fd, timing);
                return drawn == picture_written ? picture_end_drawn
                       : drawn == picture_skipped ? picture_end_empty
                                                  : picture_end_none;
            };
            segments.restart_picture = [](void *context) {
                return preview_restart(*static_cast<preview_t *>(context));
            };
            segments.picture_context = &preview;
        }
        segmenter_begin(segments, outputs, decoder);
        monitor_follow_segments(monitor, segments);
        hooks.take_flags = segmenter_take_flags;
        hooks.flags_context = &segments;
        sink = engine_sink_t{segmenter_append, &segments};
    }
    const run_totals_t totals = engine_convert(*engine, input_descriptor(outputs), sink, hooks);

    // Everything that can still fail is reported before the summary, which
    // always ends standard error.
    const bool finished = segmented || recording_finish_data(recording, totals.bytes_out);
    progress_end(progress);
    const bool complete = !totals.output_failed && finished;
    // The edges are timed only from a complete conversion; the report and
    // the warnings come before the picture's and the files' messages.
    run_timing_t timing{};
    bool timed = false;
    // A lost byte misreads every word after it, the marker line too, so it
    // is told before what the timing makes of those words.
    const slip_watch_t &slip = stream_decoder_slip(decoder);
    if (slip.found)
        fprintf(stderr,
                "iqconv: from page %" PRIu64 " on, most words are invalid or out of I/Q order: "
                "the stream may have lost a byte there\n",
                slip.page);
    if (complete && timing_wanted(settings)) {
        timed = time_run(settings.sample_rate, settings.pps_time, stream_decoder_timeline(decoder), timing);
        // Cut into recordings, the run holds only the last one's edges at
        // the end; the --pps-time placed every recording with a numbered edge.
        if (timed && segmented && segmenter_numbered_any(segments))
            timing.placed = timing.has_pps;
        if (!timed) {
            perror("cannot time the marker edges");
        } else {
            warn_about_timing(settings, timing);
            if (settings.timing)
                print_timing_report(settings, timing);
        }
    }
    // A picture is drawn only of a complete conversion.
    picture_result_t picture = picture_skipped;
    picture_end_t picture_end = picture_end_none;
    if (complete && !segmented && recording_picture_descriptor(recording) >= 0) {
        picture = preview_draw(preview, recording_picture_descriptor(recording), timed ? &timing : nullptr);
        picture_end = picture == picture_written   ? picture_end_drawn
                      : picture == picture_skipped ? picture_end_empty
                                                   : picture_end_none;
    }
    const bool closed_well = segmented ? segmenter_close(segments, complete, totals.bytes_out)
                                       : close_outputs(outputs, complete, picture_end, timed ? &timing : nullptr);
    // The monitor counts the edges the end decided, shows the totals and
    // stops, its clients given the last update, before the summary.
    if (monitored) {
        stream_decoder_finish(decoder);
        monitor_finish(monitor, totals, timed && !segmented ? timing.fit.outliers : 0);
        monitor_stop(monitor);
    }
    // A stop that came as the stream ended by itself ended it all the same.
    if (stream_stop_signal() != 0)
        fprintf(stderr, "iqconv: stopped by SIG%s: the recording ends with the last whole page read\n",
                sigabbrev_np(stream_stop_signal()));
    print_summary(settings, totals);
    stream_decoder_end(decoder);
    if (segmented) {
        segmenter_release(segments);
        preview_release_fed(preview);
    }
    // The ring is given back only now, so that the timing and the files
    // have the memory that a run has always left them, no more.
    engine_free(engine);
    release_run_timing(timing);
    // A --pps-time that no numbered edge can place is time asked for and not given.
    const bool timing_failed = complete && timing_wanted(settings) && (!timed || (timing.has_pps && !timing.placed));
    return totals.read_failed || !complete || picture == picture_failed || !closed_well ||
                   timing_failed
               ? 1
               : 0;
}
