// Diagnostics on standard error, gated by the verbosity level.
#pragma once

#include "engine/engine.h"
#include "format/coded_word.h"
#include "settings.h"

#include <cstddef>
#include <cstdint>

// The flagged-sample reports a run may print of each of I and Q.
constexpr int32_t report_budget = 10;

// What the reports of a run print under, and what they still may print:
// the run's own, which its caller owns and diagnostics_hooks sets.
struct report_state_t {
    int32_t verbose;
    bool full_scale;          // the int16 output holds the samples at full scale
    int32_t i_report_budget;  // flagged-sample reports still allowed, for the whole run
    int32_t q_report_budget;
};

// Writes the five-character label of page position k ("i0000", "q0000", ...) and a NUL.
void format_label(char out[6], size_t k);

// Prints the settings echo: names and worker count from level 1, fields from level 2.
void print_settings_echo(const settings_t &settings);

// Prints the first 32 coded words of a page before it is decoded, from level 3.
void dump_coded_block(const report_state_t &reports, const uint16_t *words);

// Prints flagged samples of a decoded page, from level 2, within the two
// run-wide budgets of at most 10 I and 10 Q reports.
void report_flagged_samples(report_state_t &reports, uint64_t pages_before, const sample_t *page, const uint8_t *otm,
                            const uint8_t *xcc);

// Prints the first 32 decoded samples of a page with their flags, from level 4.
void dump_decoded_block(const report_state_t &reports, const sample_t *page, const uint8_t *otm, const uint8_t *xcc);

// Prints the notice of a read that gave no complete page, from level 2.
void report_short_read(const report_state_t &reports);

// Prints the first 512 bytes of the batch's text, from level 4.
void dump_ascii_block(const report_state_t &reports, const char *text);

// Prints the first 32 samples of the batch's first page, from level 4.
void dump_binary_block(const report_state_t &reports, const sample_t *page);

// Prints the diagnostics of one batch: its first page's dumps and flagged samples.
void report_batch_diagnostics(report_state_t &reports, const batch_view_t *batch);

// Returns the hooks through which the engine prints the diagnostics of a
// run with these settings, under the report state given, which must
// outlive the run; its budgets start afresh.
engine_hooks_t diagnostics_hooks(report_state_t &reports, const settings_t &settings);

// Prints the closing counts: pages in and out, and from level 1 the flag and sample counts.
void print_summary(const settings_t &settings, const run_totals_t &totals);
