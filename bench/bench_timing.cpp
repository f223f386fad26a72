// Microbenchmarks of the timing's work on a dense marker line, a marker
// every 300 pairs, as the generator makes by default: 447,393 edges in 512
// MiB. Each case times one stage of a run on all its edges, one core unless
// said: the
// timeline that finds and numbers them from the pages' flag groups, the
// clock measured against them, and the table written to /dev/null by the
// run's workers.

#include "output/marker_table.h"
#include "settings.h"
#include "timing/clock_fit.h"
#include "timing/edge_timeline.h"
#include "timing/run_timing.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <omp.h>

#include <vector>

namespace {

constexpr size_t dense_pages = 131072;  // 512 MiB
constexpr uint64_t dense_every = 300;   // pairs from one marker to the next

// The flag groups of the dense capture's pages, one list a page, as the
// converters hand them on: a one-pair marker on the I word every 300 pairs.
std::vector<std::vector<flag_group_t>> dense_groups()
{
    std::vector<std::vector<flag_group_t>> pages(dense_pages);
    for (uint64_t pair = 150; pair < dense_pages * page_pairs; pair += dense_every) {
        const uint64_t page = pair / page_pairs, in_page = pair % page_pairs;
        const uint16_t bit = static_cast<uint16_t>(1u << (in_page % flag_group_pairs));
        pages[page].push_back(flag_group_t{static_cast<uint32_t>(in_page / flag_group_pairs), bit, 0, bit});
    }
    return pages;
}

// A timeline fed every page of the dense capture, and finished.
void feed(edge_timeline_t &timeline, const std::vector<std::vector<flag_group_t>> &pages)
{
    timeline_begin(timeline, 2.4e6);
    for (size_t p = 0; p < pages.size(); ++p)
        timeline_take_groups(timeline, pages[p].data(), pages[p].size(), 1, p);
    timeline_finish(timeline);
}

void timeline_dense(benchmark::State &state)
{
    const auto pages = dense_groups();
    edge_timeline_t timeline;
    size_t edges = 0;
    for (auto _ : state) {
        feed(timeline, pages);
        edges = timeline.count;
        timeline_end(timeline);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * edges));
}
BENCHMARK(timeline_dense)->Unit(benchmark::kMillisecond);

void measure_clock_dense(benchmark::State &state)
{
    edge_timeline_t timeline;
    feed(timeline, dense_groups());
    clock_fit_t fit;
    for (auto _ : state) {
        measure_clock(timeline.edges, timeline.count, 2.4e6, timeline.timing, fit);
        benchmark::DoNotOptimize(fit.rate);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * timeline.count));
    timeline_end(timeline);
}
BENCHMARK(measure_clock_dense)->Unit(benchmark::kMillisecond);

// The whole table with every column filled: a rate and a UTC second.
void marker_table_dense(benchmark::State &state)
{
    edge_timeline_t timeline;
    feed(timeline, dense_groups());
    settings_t settings = default_settings();
    settings.sample_rate = 2.4e6;
    settings.pps_time = "2026-12-22T04:00:00Z";
    settings.W = omp_get_max_threads();
    run_timing_t timing;
    time_run(settings.sample_rate, settings.pps_time, timeline, timing);
    const int fd = open("/dev/null", O_WRONLY);
    for (auto _ : state)
        benchmark::DoNotOptimize(write_marker_table(fd, settings, timing));
    close(fd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * timeline.count));
    timeline_end(timeline);
}
BENCHMARK(marker_table_dense)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
