#include "settings.h"

settings_t settings = default_settings();

// Returns the starting values of every field.
settings_t default_settings()
{
    settings_t s{};
    s.input_name = nullptr;
    s.output_name = nullptr;
    s.output_mode = "wb";
    s.output_kind = output_binary;
    s.preview_name = nullptr;
    s.progress = false;
    s.input_fd = -1;
    s.output_fd = -1;
    s.W = 0;
    s.verbose = 0;
    s.pps_polarity = 1;
    s.flag_mask = 3;
    s.flag_value = 3;
    s.iq_polarity = 0;
    s.i_report_budget = 10;
    s.q_report_budget = 10;
    s.metadata_name = nullptr;
    s.sample_rate = 0;
    s.frequency_given = false;
    s.frequency = 0;
    s.datetime = nullptr;
    s.description = nullptr;
    s.stdin_was_closed = false;
    s.stdout_was_closed = false;
    return s;
}
