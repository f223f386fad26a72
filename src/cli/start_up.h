// Process set-up that must come before anything is opened: the standard
// descriptors, and the signals that would otherwise end a run without a word
// or leave a temporary file behind.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file of the run can take a standard number, and notes in settings which of
// standard input and output were closed; false, with errno set, when
// /dev/null cannot be opened.
bool fill_closed_standard_streams();

// Ignores SIGXFSZ, so that a file-size limit fails the write instead of
// killing the process, and makes SIGINT, SIGTERM and SIGHUP remove the
// temporary metadata before they end the process; a signal ignored on entry
// stays ignored.
void install_signal_handlers();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads it starts
// inherit the block) until release_stop_signals.
void hold_stop_signals();

// Undoes hold_stop_signals in the calling thread; a signal that came in the
// meantime is handled now.
void release_stop_signals();
