// Checks the argument walk on its own (what each command line leaves in the
// settings, without opening anything), the reading of HEX option values, and
// the extension rule that picks the text or the binary format.

#include "cli/command_line.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What the walk must leave behind; null names mean "not set".
struct expected_t {
    walk_result_t result = walk_go_on;
    const char *input_name = nullptr;
    const char *output_name = nullptr;
    int32_t verbose = 0;
    uint16_t pps_polarity = 1;
    uint16_t iq_polarity = 0;
    uint16_t flag_mask = 3;
    uint16_t flag_value = 3;
    double sample_rate = 0;
    bool frequency_given = false;
    double frequency = 0;
    const char *datetime = nullptr;
    const char *description = nullptr;
    bool full_scale = false;
    const char *preview_name = nullptr;
};

struct walk_case_t {
    const char *name;
    std::vector<std::string> args;  // after the program name
    expected_t expected;
};

// Names the case in failure messages.
void PrintTo(const walk_case_t &c, std::ostream *os)
{
    *os << c.name;
}

// Returns the expectation for a run with the starting values but the given changes.
expected_t with(void (*change)(expected_t &))
{
    expected_t e;
    change(e);
    return e;
}

const std::vector<walk_case_t> walk_cases = {
    {"no_arguments", {}, {}},
    {"short_names", {"-i", "in.raw", "-o", "out.csv"},
     with([](expected_t &e) { e.input_name = "in.raw"; e.output_name = "out.csv"; })},
    {"long_names", {"--input-file", "in.raw", "--output-file", "out.raw"},
     with([](expected_t &e) { e.input_name = "in.raw"; e.output_name = "out.raw"; })},
    {"dash_values_are_kept_as_given", {"-i", "-", "-o", "-"},
     with([](expected_t &e) { e.input_name = "-"; e.output_name = "-"; })},
    // Prefix matching: the rest of the argument is ignored and the value is the next one.
    {"o_prefix_takes_next_argument", {"-ofile", "x.csv"},
     with([](expected_t &e) { e.output_name = "x.csv"; })},
    {"input_file_with_equals_takes_next_argument", {"--input-file=in.raw", "out.raw"},
     with([](expected_t &e) { e.input_name = "out.raw"; })},
    {"output_file_prefix", {"--output-filename", "o.txt"},
     with([](expected_t &e) { e.output_name = "o.txt"; })},
    {"verbose_with_equals_takes_next_argument", {"--verbose=2", "5"},
     with([](expected_t &e) { e.verbose = 5; })},
    // "-i" must match exactly, so "-ifoo" is ignored and so is what follows it.
    {"i_is_exact", {"-ifoo", "bar"}, {}},
    {"short_prefix_of_long_name_ignored", {"--in", "a", "--pps", "0"}, {}},
    {"unknown_arguments_ignored", {"-x", "y.raw", "input.raw", "-o", "z.raw"},
     with([](expected_t &e) { e.output_name = "z.raw"; })},
    // A value option's value is the next argument even when it looks like an option.
    {"input_value_that_looks_like_option", {"-i", "-o", "out.csv"},
     with([](expected_t &e) { e.input_name = "-o"; })},
    {"input_value_h_is_no_help", {"-i", "-h"}, with([](expected_t &e) { e.input_name = "-h"; })},
    {"verbose_swallows_v", {"--verbose", "-v", "-v"}, with([](expected_t &e) { e.verbose = 1; })},
    // A value option with nothing after it ends the walk and has no effect.
    {"i_last", {"-o", "o.raw", "-i"}, with([](expected_t &e) { e.output_name = "o.raw"; })},
    {"verbose_last", {"-v", "--verbose"}, with([](expected_t &e) { e.verbose = 1; })},
    {"flag_mask_last", {"--flag-mask"}, {}},
    // "--" ends the walk.
    {"double_dash_then_help", {"--", "-h"}, {}},
    {"double_dash_stops_options", {"-i", "a.raw", "--", "-i", "b.raw", "-v"},
     with([](expected_t &e) { e.input_name = "a.raw"; })},
    {"double_dash_as_value", {"-o", "--", "-v"},
     with([](expected_t &e) { e.output_name = "--"; e.verbose = 1; })},
    {"triple_dash_is_not_a_stop", {"---", "-v"}, with([](expected_t &e) { e.verbose = 1; })},
    // Help, by any argument that begins with "-h" or "--help".
    {"h", {"-h"}, with([](expected_t &e) { e.result = walk_show_usage; })},
    {"help", {"--help"}, with([](expected_t &e) { e.result = walk_show_usage; })},
    {"single_dash_help", {"-help"}, with([](expected_t &e) { e.result = walk_show_usage; })},
    {"hz", {"-hz"}, with([](expected_t &e) { e.result = walk_show_usage; })},
    {"helpful", {"--helpful"}, with([](expected_t &e) { e.result = walk_show_usage; })},
    {"help_after_valid_options", {"-i", "in.raw", "-v", "-h"},
     with([](expected_t &e) { e.result = walk_show_usage; })},
    {"double_dash_h_is_ignored", {"--h"}, {}},
    // Verbosity: each "-v" adds to whatever is there, "--verbose" sets.
    {"three_v", {"-v", "-v", "-v"}, with([](expected_t &e) { e.verbose = 3; })},
    {"vv_counts_once", {"-vv"}, with([](expected_t &e) { e.verbose = 1; })},
    {"verbose_then_v", {"--verbose", "1", "-v"}, with([](expected_t &e) { e.verbose = 2; })},
    {"v_then_verbose_zero", {"-v", "--verbose", "0"}, {}},
    {"verbose_atoi", {"--verbose", " 4x"}, with([](expected_t &e) { e.verbose = 4; })},
    {"verbose_negative", {"--verbose", "-3", "-v"}, with([](expected_t &e) { e.verbose = -2; })},
    {"v_after_largest_level_stays_there", {"--verbose", "2147483647", "-v"},
     with([](expected_t &e) { e.verbose = 2147483647; })},
    // Polarities keep 1 for any non-zero number and read decimal only.
    {"pps_seven", {"--pps-polarity", "7"}, with([](expected_t &e) { e.pps_polarity = 1; })},
    {"pps_zero", {"--pps-polarity", "0"}, with([](expected_t &e) { e.pps_polarity = 0; })},
    {"pps_hex_is_zero", {"--pps-polarity", "0x1"}, with([](expected_t &e) { e.pps_polarity = 0; })},
    {"iq_one", {"--iq-polarity", "1"}, with([](expected_t &e) { e.iq_polarity = 1; })},
    {"iq_abc", {"--iq-polarity", "1", "--iq-polarity", "abc"}, {}},
    {"iq_negative", {"--iq-polarity", "-1"}, with([](expected_t &e) { e.iq_polarity = 1; })},
    // FLAG options: hexadecimal after "0x", decimal otherwise, low 16 bits kept.
    {"flag_value_hex", {"--flag-value", "0x2"}, with([](expected_t &e) { e.flag_value = 2; })},
    {"flag_value_decimal", {"--flag-value", "1"}, with([](expected_t &e) { e.flag_value = 1; })},
    {"flag_value_not_octal", {"--flag-value", "010"}, with([](expected_t &e) { e.flag_value = 10; })},
    {"flag_value_bare_prefix", {"--flag-value", "0x"}, with([](expected_t &e) { e.flag_value = 0; })},
    {"flag_value_five_kept", {"--flag-value", "5"}, with([](expected_t &e) { e.flag_value = 5; })},
    {"flag_mask_hex_upper", {"--flag-mask", "0X1"}, with([](expected_t &e) { e.flag_mask = 1; })},
    {"flag_mask_low_16_bits", {"--flag-mask", "65538"}, with([](expected_t &e) { e.flag_mask = 2; })},
    {"flag_mask_hex_low_16_bits", {"--flag-mask", "0x10001"},
     with([](expected_t &e) { e.flag_mask = 1; })},
    {"flag_mask_negative_hex", {"--flag-mask", "-0x1"},
     with([](expected_t &e) { e.flag_mask = 0xFFFF; })},
    {"later_option_wins", {"--flag-mask", "1", "-o", "a.csv", "--flag-mask", "0x2", "-o", "b.raw"},
     with([](expected_t &e) { e.flag_mask = 2; e.output_name = "b.raw"; })},
    // The recording's values: "=" attaches the value, any other text after
    // the name is ignored and the value is next, like every other option.
    {"rate_equals_takes_what_follows", {"--sample-rate=2.4M", "-v"},
     with([](expected_t &e) { e.sample_rate = 2.4e6; e.verbose = 1; })},
    {"rate_other_prefix_takes_next_argument", {"--sample-ratex", "5k"},
     with([](expected_t &e) { e.sample_rate = 5000; })},
    {"frequency_equals_as_last_argument", {"-o", "a.sigmf-data", "--frequency=5"},
     with([](expected_t &e) { e.output_name = "a.sigmf-data"; e.frequency_given = true; e.frequency = 5; })},
    {"frequency_zero_is_given", {"--frequency", "0"},
     with([](expected_t &e) { e.frequency_given = true; })},
    {"frequency_last_has_no_effect", {"-v", "--frequency"}, with([](expected_t &e) { e.verbose = 1; })},
    {"datetime_equals", {"--datetime=2026-12-22T04:39:46Z"},
     with([](expected_t &e) { e.datetime = "2026-12-22T04:39:46Z"; })},
    {"description_keeps_later_equals", {"--description=a=b"},
     with([](expected_t &e) { e.description = "a=b"; })},
    {"description_value_h_is_no_help", {"--description", "-h"},
     with([](expected_t &e) { e.description = "-h"; })},
    {"description_other_prefix_takes_next_argument", {"--descriptions=x", "y"},
     with([](expected_t &e) { e.description = "y"; })},
    {"double_dash_before_a_bad_value", {"--", "--frequency=abc"}, {}},
    // Flags without a value, and the picture's path by "=" or as the next argument.
    {"full_scale_takes_no_value", {"--full-scale", "-v"},
     with([](expected_t &e) { e.full_scale = true; e.verbose = 1; })},
    {"preview_equals", {"--preview=p.png", "-v"},
     with([](expected_t &e) { e.preview_name = "p.png"; e.verbose = 1; })},
    {"preview_next_argument", {"--preview", "-v"}, with([](expected_t &e) { e.preview_name = "-v"; })},
    {"rate_equals_nothing_is_refused", {"--sample-rate="},
     with([](expected_t &e) { e.result = walk_bad_value; })},
    {"frequency_negative_is_refused", {"--frequency", "-1"},
     with([](expected_t &e) { e.result = walk_bad_value; })},
    {"datetime_refused", {"--datetime", "yesterday"},
     with([](expected_t &e) { e.result = walk_bad_value; })},
    {"description_not_utf8_is_refused", {"--description=\xFF"},
     with([](expected_t &e) { e.result = walk_bad_value; })},
    // The first bad value ends the walk, before a help request after it.
    {"bad_value_before_help", {"--frequency", "x", "-h"},
     with([](expected_t &e) { e.result = walk_bad_value; })},
};

class walk_test : public testing::TestWithParam<walk_case_t> {};

TEST_P(walk_test, leaves_settings)
{
    const walk_case_t &c = GetParam();
    std::vector<std::string> text = {"iqconv"};
    text.insert(text.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);

    settings_t settings = default_settings();
    const walk_result_t result = walk_arguments(static_cast<int>(text.size()), argv.data(), settings);

    const expected_t &e = c.expected;
    EXPECT_EQ(result, e.result);
    if (e.result != walk_go_on)
        return;  // what the walk left behind does not matter once help is shown
    EXPECT_STREQ(settings.input_name, e.input_name);
    EXPECT_STREQ(settings.output_name, e.output_name);
    EXPECT_EQ(settings.verbose, e.verbose);
    EXPECT_EQ(settings.pps_polarity, e.pps_polarity);
    EXPECT_EQ(settings.iq_polarity, e.iq_polarity);
    EXPECT_EQ(settings.flag_mask, e.flag_mask);
    EXPECT_EQ(settings.flag_value, e.flag_value);
    EXPECT_EQ(settings.sample_rate, e.sample_rate);
    EXPECT_EQ(settings.frequency_given, e.frequency_given);
    EXPECT_EQ(settings.frequency, e.frequency);
    EXPECT_STREQ(settings.datetime, e.datetime);
    EXPECT_STREQ(settings.description, e.description);
    EXPECT_EQ(settings.full_scale, e.full_scale);
    EXPECT_STREQ(settings.preview_name, e.preview_name);
    // The walk leaves the format and the worker count to what follows it.
    EXPECT_STREQ(settings.output_mode, "wb");
    EXPECT_EQ(settings.W, 0);
}

INSTANTIATE_TEST_SUITE_P(command_lines, walk_test, testing::ValuesIn(walk_cases),
                         [](const testing::TestParamInfo<walk_case_t> &info) {
                             return std::string(info.param.name);
                         });

struct hex_case_t {
    const char *text;
    int value;
};

// Decimal unless the digits begin with 0x or 0X after white space and a sign.
const std::vector<hex_case_t> hex_cases = {
    {"0x3", 3},     {"3", 3},       {"010", 10},    {"0x", 0},      {"0X1f", 31},
    {"0xff", 255},  {" 0x10", 16},  {"\t0x2", 2},   {"+0x2", 2},    {"-0x2", -2},
    {"  -7", -7},   {"12abc", 12},  {"0x1g", 1},    {"abc", 0},     {"", 0},
    {"x3", 0},      {"00x3", 0},    {"0 x3", 0},    {"0xFFFF", 65535},
};

TEST(parse_hex_value, reads_hex_after_prefix_else_decimal)
{
    for (const hex_case_t &c : hex_cases)
        EXPECT_EQ(parse_hex_value(c.text), c.value) << '"' << c.text << '"';
}

struct extension_case_t {
    const char *path;
    bool ascii;
};

const std::vector<extension_case_t> extension_cases = {
    {"out.csv", true},      {"OUT.CSV", true},       {"notes.Txt", true},
    {"x.tXt", true},        {"/tmp/a.b/run.csv", true}, {"./x.csv", true},
    {"runs.d/.csv", true},  // the last "." is not the path's first character
    {"a.csv.bak", false},   {".csv", false},         {".txt", false},
    {"out", false},         {"runs.d/out", false},   {"csv", false},
    {"a.", false},          {"a.csvx", false},       {"a.cs", false},
    {"a.dat", false},       {"dir.csv/out", false},  {"a.text", false},
};

TEST(output_is_ascii, extension_rule)
{
    for (const extension_case_t &c : extension_cases)
        EXPECT_EQ(output_kind_for(c.path) == output_text, c.ascii) << c.path;
}

} // namespace
