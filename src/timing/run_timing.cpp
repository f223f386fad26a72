#include "timing/run_timing.h"

#include "timing/marker_edges.h"

#include <cerrno>
#include <cstdlib>

// Times the run's marker edges.
bool time_run(const settings_t &settings, run_timing_t &out)
{
    out = run_timing_t{};
    out.edges = marker_edges(&out.count);
    out.timing = static_cast<edge_timing_t *>(malloc((out.count == 0 ? 1 : out.count) * sizeof(edge_timing_t)));
    if (out.timing == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (!fit_clock(out.edges, out.count, settings.sample_rate, out.timing, out.fit))
        return false;
    out.rate = timing_rate(out.fit, settings.sample_rate);
    out.has_pps = settings.pps_time != nullptr && parse_utc_time(settings.pps_time, &out.pps);
    out.placed = out.has_pps && out.fit.numbered > 0;
    if (!out.placed)
        return true;
    // Second 0 lies where the fit puts it; without a fit, at the first numbered edge.
    double zero = 0;
    if (out.fit.has_fit) {
        zero = out.fit.intercept;
    } else {
        for (size_t k = 0; k < out.count; ++k)
            if (out.timing[k].second == 0) {
                zero = edge_position(out.edges[k]);
                break;
            }
    }
    out.start_placed = out.rate > 0;
    out.start_before_pps = out.start_placed ? zero / out.rate : 0;
    return true;
}

// Gives back the timing's memory and the run's edges.
void release_run_timing(run_timing_t &timing)
{
    free(timing.timing);
    timing = run_timing_t{};
    marker_edges_reset();
}
