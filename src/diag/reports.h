// Diagnostics on standard error, gated by the verbosity level.
#pragma once

#include "engine/engine.h"
#include "format/coded_word.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>

// Writes the five-character label of page position k ("i0000", "q0000", ...) and a NUL.
void format_label(char out[6], size_t k);

// Prints the settings echo: names and worker count from level 1, fields from level 2.
void print_settings_echo(const settings_t &settings);

// Prints the first 32 coded words of a page before it is decoded, from level 3.
void dump_coded_block(const uint16_t *words);

// Prints flagged samples of a decoded page, from level 2, within the two
// run-wide budgets of at most 10 I and 10 Q reports.
void report_flagged_samples(uint64_t pages_before, const sample_t *page, const uint8_t *otm,
                            const uint8_t *xcc);

// Prints the first 32 decoded samples of a page with their flags, from level 4.
void dump_decoded_block(const sample_t *page, const uint8_t *otm, const uint8_t *xcc);

// Prints the notice of a read that gave no complete page, from level 2.
void report_short_read();

// Prints the first 512 bytes of the batch's text, from level 4.
void dump_ascii_block(const char *text);

// Prints the first 32 samples of the batch's first page, from level 4.
void dump_binary_block(const sample_t *page);

// Prints the diagnostics of one batch: its first page's dumps and flagged samples.
void report_batch_diagnostics(const batch_view_t *batch);

// Returns the hooks through which the engine prints the diagnostics of a
// run with these settings, which must outlive it; the report budgets start
// afresh.
engine_hooks_t diagnostics_hooks(const settings_t &settings);

// Prints the closing counts: pages in and out, and from level 1 the flag and sample counts.
void print_summary(const settings_t &settings, const run_totals_t &totals);
