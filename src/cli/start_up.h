// Process set-up that must come before anything is opened.
#pragma once

#include "output/outputs.h"

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, read-only
// for 0 and write-only for 1 and 2, so that no file of the run can take a
// standard number, and tells which of standard input and output were
// closed; false, with errno set, when /dev/null cannot be opened.
bool fill_closed_standard_streams(closed_streams_t &closed);
