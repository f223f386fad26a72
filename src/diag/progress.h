// The status line of --progress: pages, bytes, rate and time left, redrawn
// on a terminal's standard error while the conversion runs.
#pragma once

#include "engine/engine.h"
#include "settings.h"

// Starts the status line when it is asked for and standard error is a
// terminal, and sets the hooks that draw and clear it; otherwise leaves the
// hooks as they are, so standard error stays exactly as without it.
// input_fd is the input being read, whose size gives the time left.
void progress_set_hooks(const settings_t &settings, int input_fd, engine_hooks_t &hooks);

// Erases the status line, if one is shown, before the summary is printed.
void progress_end();
