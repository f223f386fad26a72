// The monitor in a build without libmicrohttpd (IQCONV_MONITOR off, or the
// library not found): the same functions, which serve nothing, so the rest
// of the converter builds unchanged and the command line can refuse
// --monitor before anything is opened.

#include "monitor/monitor.h"

// Tells that this build serves no monitor.
bool monitor_available()
{
    return false;
}

// Listens nowhere: the command line has refused --monitor.
bool monitor_listen(monitor_t &, const settings_t &)
{
    return true;
}

// Starts nothing.
bool monitor_start(monitor_t &, const settings_t &)
{
    return true;
}

// Sets no hook.
void monitor_set_hooks(monitor_t &, engine_hooks_t &) {}

// Follows nothing.
void monitor_follow_decoder(monitor_t &, stream_decoder_t &, bool) {}

// Follows nothing.
void monitor_follow_segments(monitor_t &, const segmenter_t &) {}

// Shows nothing.
void monitor_set_recording(monitor_t &, const char *) {}

// Shows nothing.
void monitor_finish(monitor_t &, const run_totals_t &, uint64_t) {}

// Stops nothing.
void monitor_stop(monitor_t &) {}
