/*
 * Prints a run's diagnostics to standard error, each kind from its own verbosity level up. The
 * engine comes in through the two function pointers that diagnostics_hooks sets, which get the
 * report state back as their context and pass it on. A batch then goes through
 * report_batch_diagnostics, in the order coded words, flagged samples, decoded samples, output.
 * The dumps only read the state, but the flagged-sample reports count down its two budgets with no
 * lock, so calls sharing one state must not overlap.
 */
#include "diag/reports.h"

#include "format/full_scale.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Prints one flagged-sample report and counts it against its budget.
void report_sample(uint64_t pages_before, size_t k, sample_t value, uint8_t xcc, uint8_t otm,
                   int32_t &budget, const char *max_notice)
{
    // An unflagged sample costs no budget, and a spent budget silences its channel.
    if (!(xcc || otm) || budget <= 0)
        return;
    char label[6];
    format_label(label, k);
    // Going through uint16_t first keeps a negative sample to four hex digits: -1 prints as
    // 0xffff, not 0xffffffff.
    fprintf(stderr, "block=%" PRIu64 ",%s=0x%04x%s%s\n", pages_before, label,
            static_cast<unsigned>(static_cast<uint16_t>(value)), xcc ? ",INVALID" : "",
            otm ? ",OTM" : "");
    // The notice follows the report that spends the budget, so it appears once a run: the test at
    // the top keeps the count from reaching zero again.
    if (--budget == 0)
        fputs(max_notice, stderr);
}

} // namespace

void format_label(char out[6], size_t k)
{
    snprintf(out, 6, "%c%04d", (k & 1) ? 'q' : 'i', static_cast<int>(k / 2));
}

void print_settings_echo(const settings_t &settings)
{
    if (settings.verbose >= 1) {
        fprintf(stderr, "input=%s\n", settings.input_name);
        fprintf(stderr, "output=%s, fmt=%s\n", settings.output_name, settings.output_mode);
        fprintf(stderr, "CPU Threads=%d\n", settings.W);
    }
    if (settings.verbose >= 2) {
        fprintf(stderr, "sizeof(sample_t)=%zu\n", sizeof(sample_t));
        fprintf(stderr, "polarity otm,iq=%hu,%hu\n", settings.pps_polarity, settings.iq_polarity);
        fprintf(stderr, "flag_mask,value=%hu,%hu\n", settings.flag_mask, settings.flag_value);
    }
}

void dump_coded_block(const report_state_t &reports, const uint16_t *words)
{
    // Tested before words is read, because diagnostics_hooks asks the engine for coded words from
    // level 3 only.
    if (reports.verbose < 3)
        return;
    fputs("--- Coded input block ---\n", stderr);
    for (size_t k = 0; k < dump_words; ++k) {
        char label[6];
        format_label(label, k);
        const unsigned w = words[k];
        // Above the sample lie bit 12 (iqsel), bits 13 and 14 (flag) and bit 15 (pps): 0xb005
        // prints iqsel=1, flag=0x1, pps=1.
        const int sample = sample_bits(static_cast<uint16_t>(w));
        fprintf(stderr, "%s=0x%04x, sample=%+5d, iqsel=%u, flag=%#x, pps=%u\n", label, w, sample,
                (w >> 12) & 1u, (w >> 13) & 3u, w >> 15);
    }
}

void report_flagged_samples(report_state_t &reports, uint64_t pages_before, const sample_t *page, const uint8_t *otm,
                            const uint8_t *xcc)
{
    if (reports.verbose < 2)
        return;
    for (size_t p = 0; p < page_pairs; ++p) {
        // Stops only when both budgets are spent; with one left, the walk goes on for that channel
        // and report_sample skips the other.
        if (reports.i_report_budget <= 0 && reports.q_report_budget <= 0)
            return;
        const size_t k = 2 * p;
        report_sample(pages_before, k, page[k], xcc[k], otm[k], reports.i_report_budget,
                      "*** MAX I sample diagnostic output\n");
        report_sample(pages_before, k + 1, page[k + 1], xcc[k + 1], otm[k + 1],
                      reports.q_report_budget, "*** MAX Q sample diagnostic output\n");
    }
}

void dump_decoded_block(const report_state_t &reports, const sample_t *page, const uint8_t *otm, const uint8_t *xcc)
{
    if (reports.verbose < 4)
        return;
    fputs("--- Decoded input block ---\n", stderr);
    for (size_t k = 0; k < dump_words; ++k) {
        char label[6];
        format_label(label, k);
        fprintf(stderr, "%s, sample=%+5d, otm=%d, xcc=%d\n", label, page[k], otm[k], xcc[k]);
    }
}

void report_short_read(const report_state_t &reports)
{
    if (reports.verbose >= 2)
        fputs("did not read enough bytes to process a full PAGE\n", stderr);
}

void dump_ascii_block(const report_state_t &reports, const char *text)
{
    if (reports.verbose < 4)
        return;
    // The text need not end in a NUL, so it is copied and ended here; it must hold at least
    // dump_text_bytes bytes.
    char copy[dump_text_bytes + 1];
    memcpy(copy, text, dump_text_bytes);
    copy[dump_text_bytes] = '\0';
    fputs("--- ASCII output block ---\n", stderr);
    fprintf(stderr, "%s\n", copy);
}

void dump_binary_block(const report_state_t &reports, const sample_t *page)
{
    if (reports.verbose < 4)
        return;
    fputs("--- Binary output block ---\n", stderr);
    for (size_t k = 0; k < dump_words; ++k) {
        char label[6];
        format_label(label, k);
        // What goes out, which is the decoded sample unless it is at full scale.
        const sample_t out = reports.full_scale ? full_scale_sample(page[k]) : page[k];
        fprintf(stderr, "%s=0x%04x, sample=%+5d\n", label,
                static_cast<unsigned>(static_cast<uint16_t>(out)), out);
    }
}

void report_batch_diagnostics(report_state_t &reports, const batch_view_t *batch)
{
    dump_coded_block(reports, batch->coded);
    report_flagged_samples(reports, batch->pages_before, batch->page, batch->otm, batch->xcc);
    dump_decoded_block(reports, batch->page, batch->otm, batch->xcc);
    // Null text selects the sample dump, which works the output values out again from the decoded
    // page instead of reading rendered bytes.
    if (batch->text != nullptr)
        dump_ascii_block(reports, batch->text);
    else
        dump_binary_block(reports, batch->page);
}

namespace {

// Prints a batch's diagnostics under the report state at context.
void batch_hook(void *context, const batch_view_t *batch)
{
    report_batch_diagnostics(*static_cast<report_state_t *>(context), batch);
}

// Prints the short-read notice under the report state at context.
void short_read_hook(void *context)
{
    report_short_read(*static_cast<report_state_t *>(context));
}

} // namespace

engine_hooks_t diagnostics_hooks(report_state_t &reports, const settings_t &settings)
{
    // The values follow the field order of report_state_t; swapping fields there without changing
    // this line would mix them up. Assigning the whole state also refills budgets spent by an
    // earlier run.
    reports = report_state_t{settings.verbose, settings.full_scale, report_budget, report_budget};
    engine_hooks_t hooks;
    hooks.report_batch = batch_hook;
    hooks.report_short_read = short_read_hook;
    hooks.report_context = &reports;
    // Below these levels a batch shows nothing, so the engine keeps nothing for it.
    hooks.batches_wanted = settings.verbose >= 2;
    hooks.coded_words_wanted = settings.verbose >= 3;
    // These nulls carry meaning: without make_frame convert_page makes no frames or marks, and
    // without take_flags convert_block lists no flag groups.
    hooks.make_frame = nullptr;
    hooks.take_frames = nullptr;
    hooks.frame_values = 0;
    hooks.frame_context = nullptr;
    hooks.take_flags = nullptr;
    hooks.flags_context = nullptr;
    hooks.report_progress = nullptr;
    hooks.before_message = nullptr;
    hooks.watch_write = nullptr;
    hooks.watch_context = nullptr;
    return hooks;
}

void print_summary(const settings_t &settings, const run_totals_t &totals)
{
    fprintf(stderr, "%" PRIu64 " records in\n", totals.records_in);
    fprintf(stderr, "%" PRIu64 " records out\n", totals.records_out);
    if (settings.verbose < 1)
        return;
    if (totals.otm_total != 0)
        fprintf(stderr, "%" PRIu64 " On-Time-Markers\n", totals.otm_total);
    if (totals.invalid_total != 0)
        fprintf(stderr, "%" PRIu64 " Invalid Samples\n", totals.invalid_total);
    if (totals.records_in != 0)
        fprintf(stderr, "%" PRIu64 " Total Samples\n", totals.records_in * page_words);
}
