// The picture of the capture (--preview): what main wires into the engine,
// and the file the picture goes to.
#pragma once

#include "engine/engine.h"

#include <cstddef>

// Makes what the picture needs, when one is asked for, before the engine
// starts: the transform's plan cannot be made while converters run. False,
// with errno set, when memory cannot be had.
bool preview_prepare();

// Returns the frame values per page the engine must make room for: 0 without a picture.
size_t preview_frame_floats();

// Checks, before the output is touched, that the picture can be put at its
// path: not a directory, not the input or the output, in a folder that takes
// a new file. False, with the reason printed, when it cannot.
bool preview_open();

// Sets the hooks through which the converters make the frames and the writer takes them.
void preview_set_hooks(engine_hooks_t &hooks);

// After the conversion, when the output is complete: draws the picture into
// a temporary file beside its path, or warns that the capture holds no
// complete page. False, with the reason printed, when it cannot be written.
// From here until preview_commit the stop signals are held, so that no
// signal can leave the temporary file behind.
bool preview_write(bool output_complete);

// Renames the picture into place when the output also closed well, else
// removes it; false, with the reason printed, when the rename fails.
bool preview_commit(bool output_closed);
