// The options that the decoding and timing core reads, as the Python module
// and the GNU Radio block take them from their users: made once, then
// read-only. Each value is kept as given, in range or not, so that a check
// can refuse it and show it; timing/option_checks.h holds that check.
#pragma once

#include <cstdint>

// The largest centre frequency taken, as the converter's own bound.
constexpr double core_frequency_most = 1e18;

struct core_options_t {
    int64_t iq_polarity;     // 1: the Q word comes first in each pair
    int64_t pps_polarity;    // level of bit 15 that marks an on-time marker
    int64_t flag_value;      // FLAG code of valid data, compared unmasked
    int64_t flag_mask;
    bool sample_rate_given;  // a rate was given, and must then be usable
    double sample_rate;      // pairs a second
    bool frequency_given;
    double frequency;        // centre frequency in hertz
    const char *pps_time;    // RFC 3339 UTC second of the first numbered edge, or null
};

// Returns the converter's starting options, with no rate, frequency or time given.
inline core_options_t default_core_options()
{
    core_options_t options{};
    options.iq_polarity = 0;
    options.pps_polarity = 1;
    options.flag_value = 3;
    options.flag_mask = 3;
    options.sample_rate_given = false;
    options.sample_rate = 0;
    options.frequency_given = false;
    options.frequency = 0;
    options.pps_time = nullptr;
    return options;
}
