// The timing report of --timing, and the timing's warnings, on standard error.
#pragma once

#include "settings.h"
#include "timing/run_timing.h"

// Prints the warnings that the timing gives whatever was asked: a measured
// pulse far from the given rate, and a --pps-time that could not be placed.
void warn_about_timing(const settings_t &settings, const run_timing_t &timing);

// Prints the timing report: the edges, their intervals, the measured clock,
// the residuals, then the gaps and the spurious edges.
void print_timing_report(const settings_t &settings, const run_timing_t &timing);
