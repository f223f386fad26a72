// The one check of the core's options that the Python module and the GNU
// Radio block share, so that both refuse the same values with the same
// words; each turns a refusal into its own kind of error. The values are
// shown as Python writes them, since both are used from Python.
#pragma once

#include "core_options.h"

#include <cstddef>

// The option a refusal names.
enum core_option_t {
    core_iq_polarity,
    core_pps_polarity,
    core_flag_value,
    core_flag_mask,
    core_sample_rate,
    core_frequency,
    core_pps_time,
};

// Why an option is refused.
enum refusal_reason_t {
    refused_range,        // a number outside what it may be
    refused_time_form,    // not an RFC 3339 UTC time
    refused_fraction,     // a fraction longer than every written time keeps
    refused_before_1970,  // before a time tag's seconds can count
};

// Room for a refusal's message, its terminating zero included; a longer
// value is cut to fit.
constexpr size_t refusal_text_bytes = 256;

struct option_refusal_t {
    core_option_t option;
    refusal_reason_t reason;
    char text[refusal_text_bytes];  // "flag_mask must be from 0 to 65535, not 65536"
};

// Returns an option's name as the module's and the block's arguments call it.
const char *core_option_name(core_option_t option);

// Checks every option given, keys first, then the rate, the frequency and
// the time; false, with refusal filled, at the first one refused.
bool check_core_options(const core_options_t &options, option_refusal_t &refusal);

// Writes the message of a refusal of option for reason into text
// (refusal_text_bytes), showing the refused value as the text shown, or
// none when null; shown is cut to fit. For a front end whose value the
// options record cannot hold, such as an integer past 64 bits.
void write_refusal(core_option_t option, refusal_reason_t reason, const char *shown, char *text);
