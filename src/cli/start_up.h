// Process set-up that must come before anything is opened.
#pragma once


// Which standard descriptors were closed when the process started, and now
// hold /dev/null so that no file of the run takes their numbers.
struct closed_streams_t {
    bool stdin_was_closed;
    bool stdout_was_closed;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, read-only
// for 0 and write-only for 1 and 2, so that no file of the run can take a
// standard number, and tells which of standard input and output were
// closed; false, with errno set, when /dev/null cannot be opened.
bool fill_closed_standard_streams(closed_streams_t &closed);
