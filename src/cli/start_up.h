// Process set-up that must come before anything is opened: the standard
// descriptors, and the signal that would otherwise end a run without a word.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no
// file of the run can take a standard number, and notes in settings which of
// standard input and output were closed; false, with errno set, when
// /dev/null cannot be opened.
bool fill_closed_standard_streams();

// Ignores SIGXFSZ, so that a file-size limit fails the write instead of
// killing the process.
void install_signal_handlers();
