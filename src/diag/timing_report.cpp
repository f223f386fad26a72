/*
 * Turns a run's finished timing into lines on standard error: warnings that begin with iqconv, and
 * a report whose lines begin with timing. Both only read the timing. The report goes from edge
 * counts through the intervals, the fit and the start time to lists of single events. Each list
 * helper walks the edges once in order, taking edges[k] and timing[k] as the same edge, prints the
 * first listed_edges matches and then counts the rest. Edges are numbered from one in the text and
 * from zero in the arrays.
 */
#include "diag/timing_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// How many gaps and spurious edges the report lists one by one.
constexpr size_t listed_edges = 10;

// Returns "s" for a count other than one.
const char *plural(uint64_t count)
{
    return count == 1 ? "" : "s";
}

// Prints the gaps or the spurious edges, at most listed_edges, then how many more.
void list_edges(const run_timing_t &timing, edge_kind_t kind)
{
    size_t listed = 0, more = 0;
    const marker_edge_t *pulse = nullptr;  // the last numbered edge so far
    for (size_t k = 0; k < timing.count; ++k) {
        const edge_timing_t &t = timing.timing[k];
        // Comes before the kind test, which would otherwise skip the numbered edges while spurious
        // ones are listed and leave no pulse to measure from.
        if (is_numbered(t))
            pulse = &timing.edges[k];
        if (t.kind != kind)
            continue;
        // Past the limit the walk goes on only to count: 13 gaps give ten lines and then 3 more.
        if (listed == listed_edges) {
            ++more;
            continue;
        }
        ++listed;
        const marker_edge_t &e = timing.edges[k];
        // A spurious edge is placed by its distance from the last numbered pulse. Edge samples are
        // half pairs, so positions 1000 and 2001 differ by 1001 and print as 500.5 pairs. Before
        // the first numbered pulse there is no such distance, hence the separate wording.
        if (kind == edge_gap)
            fprintf(stderr,
                    "timing: gap of %" PRIu64 " missing pulse%s before edge %zu (pair %" PRIu64
                    ", second %" PRId64 ")\n",
                    t.missing, plural(t.missing), k + 1, e.pair, t.second);
        else if (pulse == nullptr)
            fprintf(stderr, "timing: spurious edge %zu at pair %" PRIu64 ", before the first numbered pulse\n",
                    k + 1, e.pair);
        else
            fprintf(stderr, "timing: spurious edge %zu at pair %" PRIu64 ", %.1f pairs after the last pulse\n",
                    k + 1, e.pair,
                    static_cast<double>(edge_sample(e) - edge_sample(*pulse)) / 2);
    }
    if (more != 0)
        fprintf(stderr, "timing: %zu more %s\n", more,
                kind == edge_gap ? (more == 1 ? "gap" : "gaps")
                                 : (more == 1 ? "spurious edge" : "spurious edges"));
}

// Prints the places where pages were lost, at most listed_edges, then how many more.
void list_losses(const run_timing_t &timing)
{
    size_t listed = 0, previous = 0;
    for (size_t k = 0; k < timing.count; ++k) {
        const edge_timing_t &t = timing.timing[k];
        // Spurious edges neither report a loss nor move previous, so a loss is named between two
        // numbered edges even when spurious ones lie between them.
        if (!is_numbered(t))
            continue;
        // The increment runs only for an edge with lost pages, and goes on past the limit, so
        // listed ends as the total number of losses. The page count is widened to 64 bits before
        // the multiplication so that the pairs cannot wrap at 32.
        if (t.lost_pages != 0 && listed++ < listed_edges)
            fprintf(stderr,
                    "timing: %" PRIu32 " page%s (%" PRIu64 " pairs) lost between edges %zu and %zu"
                    " (pairs %" PRIu64 " and %" PRIu64 ")\n",
                    t.lost_pages, plural(t.lost_pages), uint64_t{t.lost_pages} * page_pairs, previous + 1, k + 1,
                    timing.edges[previous].pair, timing.edges[k].pair);
        // Moved on only after the line is printed, which needs the edge before this one.
        previous = k;
    }
    if (listed > listed_edges)
        fprintf(stderr, "timing: %zu more losses\n", listed - listed_edges);
}

// Prints the edges left out of the fit, at most listed_edges, then how many more.
void list_outliers(const run_timing_t &timing)
{
    size_t listed = 0;
    const double rate = timing.fit.rate;
    for (size_t k = 0; k < timing.count; ++k) {
        const edge_timing_t &t = timing.timing[k];
        // The increment must stay last: the tests before it keep edges that are not outliers out
        // of the count, which the closing line uses as the total.
        if (!is_numbered(t) || !t.outlier || listed++ >= listed_edges)
            continue;
        // Pairs over pairs a second give seconds: 0.5 pairs at a rate of 10000000 is 50 ns. The
        // second argument of rounded_for_print goes with the decimals printed, 1e3 for three and 1
        // for none, so change it together with the format.
        fprintf(stderr,
                "timing: outlier edge %zu at pair %" PRIu64 ", second %" PRId64
                ", %+.3f pairs (%+.0f ns) off the fit, left out of it\n",
                k + 1, timing.edges[k].pair, t.second, rounded_for_print(t.residual, 1e3),
                rounded_for_print(t.residual / rate * 1e9, 1));
    }
    if (listed > listed_edges)
        fprintf(stderr, "timing: %zu more outliers\n", listed - listed_edges);
}

} // namespace

void warn_about_timing(const settings_t &settings, const run_timing_t &timing)
{
    // The warnings are independent of each other, so one run can print several.
    const clock_fit_t &fit = timing.fit;
    if (fit.rate_disagrees)
        fprintf(stderr,
                "iqconv: the markers come every %.1f pairs, more than 1%% from --sample-rate %s: "
                "the rate or the pulse period may be wrong\n",
                fit.pulse_pairs, settings.sample_rate_text);
    if (fit.line_high)
        fputs("iqconv: the marker line is high for most of each pulse period: --pps-polarity may be wrong\n",
              stderr);
    if (timing.has_pps && !timing.placed)
        fputs("iqconv: --pps-time could not be placed: no marker edge was numbered\n", stderr);
    // The s moves from noun to verb with the count: 1 edge falls and has, 2 edges fall and have.
    if (timing.utc_unwritable != 0)
        fprintf(stderr, "iqconv: %zu numbered marker edge%s fall%s outside years 0001 to 9999 and %s no UTC time\n",
                timing.utc_unwritable, plural(timing.utc_unwritable), timing.utc_unwritable == 1 ? "s" : "",
                timing.utc_unwritable == 1 ? "has" : "have");
    if (timing.start_unwritable)
        fputs("iqconv: the first sample falls outside years 0001 to 9999 and has no UTC time\n", stderr);
}

void print_timing_report(const settings_t &settings, const run_timing_t &timing)
{
    const clock_fit_t &fit = timing.fit;
    fprintf(stderr,
            "timing: %zu marker edge%s, %zu numbered, %zu spurious, %zu gap%s (%" PRIu64
            " missing pulse%s)\n",
            fit.edges, plural(fit.edges), fit.numbered, fit.spurious, fit.gaps, plural(fit.gaps),
            fit.missing, plural(fit.missing));
    // More edges than timed ones means there is at least one edge, so reading edges[0] is in
    // bounds.
    if (fit.edges > fit.timed)
        fprintf(stderr, "timing: edge 1 is a run at the capture's start, %" PRIu64
                        " pair%s long, and is not timed\n",
                timing.edges[0].run_pairs, plural(timing.edges[0].run_pairs));
    if (!fit.has_interval) {
        fputs("timing: no fit: fewer than two timed edges\n", stderr);
    } else {
        fprintf(stderr, "timing: interval median %.2f pairs, min %.1f, max %.1f\n", fit.pulse_pairs,
                fit.interval_min, fit.interval_max);
        // Only the first reason that applies is printed, so the order matters. With a given rate
        // and nothing numbered, the rate is named as the cause; without one, the same markers fall
        // through to the tests for periodicity and for too few edges.
        if (fit.numbered == 0 && settings.sample_rate > 0)
            fprintf(stderr,
                    "timing: no seconds: the markers come every %.1f pairs, and no train of them within 1%% of "
                    "--sample-rate %s\n",
                    fit.pulse_pairs, settings.sample_rate_text);
        else if (!fit.periodic)
            fputs("timing: no fit: the markers are not periodic (intervals beyond 1% of the median)\n",
                  stderr);
        else if (!fit.has_fit)
            fputs("timing: no fit: fewer than two numbered edges\n", stderr);
    }
    // Everything that divides by fit.rate stays inside this test, since the rate is a measured one
    // only when there is a fit.
    if (fit.has_fit) {
        if (fit.has_ppm)
            fprintf(stderr, "timing: measured rate %.3f pairs/s, %+.3f ppm from %s\n", fit.rate,
                    rounded_for_print(fit.ppm, 1e3), settings.sample_rate_text);
        else
            fprintf(stderr, "timing: measured rate %.3f pairs/s\n", fit.rate);
        // What reading the line once a half pair gives by itself, beside the
        // residuals, so that the clock's own jitter shows.
        fprintf(stderr,
                "timing: residuals RMS %.3f pairs (%.0f ns), largest %.3f pairs (%.0f ns), "
                "half-pair steps alone %.3f pairs (%.0f ns)\n",
                rounded_for_print(fit.residual_rms, 1e3), rounded_for_print(fit.residual_rms / fit.rate * 1e9, 1),
                rounded_for_print(fit.residual_max, 1e3), rounded_for_print(fit.residual_max / fit.rate * 1e9, 1),
                rounded_for_print(half_pair_rms, 1e3), rounded_for_print(half_pair_rms / fit.rate * 1e9, 1));
        if (fit.outliers != 0)
            fprintf(stderr, "timing: %zu outlier%s beyond %.3f pairs (%.0f ns) left out of the fit\n", fit.outliers,
                    plural(fit.outliers), rounded_for_print(fit.outlier_bound, 1e3),
                    rounded_for_print(fit.outlier_bound / fit.rate * 1e9, 1));
    }
    if (timing.start_placed) {
        char text[utc_text_bytes];
        // When no text can be made the line is simply left out; a start outside the writable years
        // is reported by warn_about_timing.
        if (format_start_utc(timing, text))
            fprintf(stderr, "timing: first sample at %s\n", text);
    }
    // The lists print nothing when they find no match, so they need no test for a fit here.
    list_losses(timing);
    list_edges(timing, edge_gap);
    // With no edge numbered every edge is spurious, and the lines above say why.
    if (fit.numbered > 0)
        list_edges(timing, edge_spurious);
    list_outliers(timing);
}
