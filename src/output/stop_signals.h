// The signals that stop a run: a stopped run must leave no temporary side
// file behind, so their handler removes those before the process ends, and
// the output code can hold them off while it swaps a file for another. A
// run that records a stream can instead take the first SIGINT, SIGTERM or
// SIGHUP as the end of its stream, and finish its files as at any end.
#pragma once

#include "output/side_file.h"

#include <cstddef>

// The side files a stop signal removes, set up by the recording that owns
// them before any of them is opened; a null slot is skipped.
struct stop_cleanup_t {
    const side_file_t *const *files;
    size_t count;
};

// Ignores SIGXFSZ, so that a file-size limit fails the write instead of
// killing the process, and makes every signal that ends a run remove the
// run's temporary files before it ends the process; a signal whose action
// is not the default on entry (ignored, or someone else's) is left alone.
void install_signal_handlers();

// Tells the handler which side files to remove; null for none. The record
// must stay in place until it is replaced or cleared.
void set_stop_cleanup(const stop_cleanup_t *cleanup);

// Blocks the stop signals in the calling thread (threads it starts inherit
// the block) until release_stop_signals.
void hold_stop_signals();

// Undoes hold_stop_signals in the calling thread; a signal that came in the
// meantime is handled now.
void release_stop_signals();

// From now on, the first SIGINT, SIGTERM or SIGHUP (among those the handler
// was installed for) ends the input stream instead of the process: it makes
// the returned descriptor readable, and the run goes on to finish. A second
// stop signal ends the process as any stop signal does. Returns -1, with
// errno set, when the descriptor cannot be had.
int end_stream_on_stop();

// Returns the signal that ended the stream, or 0 when none did.
int stream_stop_signal();
