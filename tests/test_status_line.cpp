// Checks the text of the --progress status line, built from figures given
// by hand: every part as it reads, the PPS in each of its states, the
// clock's offset and its rounding, and how the parts give way, the least
// needed first, when the terminal is narrow, a recording's name shortened
// from its start and counted in characters, not bytes. And the name a
// recording is shown under: the last component of its path.

#include "diag/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds the line of figures at a width.
std::string line_of(const status_figures_t &figures, size_t columns)
{
    char out[1024];
    const size_t length = status_line(out, sizeof out, figures, columns);
    EXPECT_EQ(length, strlen(out));
    return std::string(out, length);
}

// The columns a UTF-8 string takes, one a character.
size_t columns_of(const std::string &text)
{
    size_t width = 0;
    for (const char c : text)
        width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return width;
}

// A quarter of a 64 MiB file converted at 812.4 MB/s, the PPS locked 1.523
// ppm fast, three invalid samples, into a recording of a long name.
status_figures_t file_figures(const char *recording)
{
    status_figures_t f{};
    f.pages = 4096;
    f.input_bytes = 64ull << 20;
    f.rate = 812.4e6;
    f.invalid = 3;
    f.pps_shown = true;
    f.pps = pps_health_t{pps_locked, 0};
    f.ppm_shown = true;
    f.ppm = 1.523;
    f.recording = recording;
    return f;
}

TEST(status_line, parts_give_way_the_least_needed_first_as_the_terminal_narrows)
{
    struct width_case_t {
        size_t columns;
        const char *line;
    };
    const width_case_t cases[] = {
        {0, "capture_2024-05-01_0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%), 812.4 MB/s, 0 s left; "
            "PPS locked, +1.52 ppm; 3 invalid"},
        {121, "capture_2024-05-01_0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%), 812.4 MB/s, 0 s left; "
              "PPS locked, +1.52 ppm; 3 invalid"},
        // The rate, then the time left.
        {120, "capture_2024-05-01_0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%), 0 s left; "
              "PPS locked, +1.52 ppm; 3 invalid"},
        {99, "capture_2024-05-01_0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked, +1.52 ppm; 3 invalid"},
        // The name keeps its end, then goes once less than 8 of its
        // characters would be left.
        {90, "...-05-01_0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked, +1.52 ppm; 3 invalid"},
        {83, "...0001.raw: 4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked, +1.52 ppm; 3 invalid"},
        {82, "4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked, +1.52 ppm; 3 invalid"},
        // Then the clock, the invalid count and the PPS.
        {69, "4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked; 3 invalid"},
        {58, "4096 pages, 16.8 of 67.1 MB (25.0%); PPS locked"},
        {47, "4096 pages, 16.8 of 67.1 MB (25.0%)"},
        // And last the pages' part is cut; one column shows nothing.
        {30, "4096 pages, 16.8 of 67.1 MB ("},
        {2, "4"},
        {1, ""},
    };
    for (const width_case_t &c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + " columns");
        const std::string line = line_of(file_figures("capture_2024-05-01_0001.raw"), c.columns);
        EXPECT_EQ(line, c.line);
        if (c.columns > 0) {
            EXPECT_LT(line.size(), c.columns);
        }
    }
}

TEST(status_line, tells_each_pps_state_and_rounds_the_offset)
{
    status_figures_t piped{};
    piped.pages = 10;
    piped.invalid = 0;
    struct state_case_t {
        const char *name;
        bool pps_shown;
        pps_health_t pps;
        bool ppm_shown;
        double ppm;
        uint64_t invalid;
        const char *line;
    };
    const state_case_t cases[] = {
        {"untimed", false, {pps_none, 0}, false, 0, 0, "10 pages, 0.0 MB; 0 invalid"},
        {"untimed, a clock measured", false, {pps_locked, 0}, true, 2, 5, "10 pages, 0.0 MB; 5 invalid"},
        {"no PPS", true, {pps_none, 0}, false, 0, 0, "10 pages, 0.0 MB; no PPS; 0 invalid"},
        {"searching", true, {pps_searching, 0}, false, 0, 0, "10 pages, 0.0 MB; PPS searching; 0 invalid"},
        {"locked", true, {pps_locked, 0}, true, 2.004, 1, "10 pages, 0.0 MB; PPS locked, +2.00 ppm; 1 invalid"},
        {"slow", true, {pps_locked, 0}, true, -0.396, 1, "10 pages, 0.0 MB; PPS locked, -0.40 ppm; 1 invalid"},
        {"off by less than the last digit", true, {pps_locked, 0}, true, -0.004, 0,
         "10 pages, 0.0 MB; PPS locked, +0.00 ppm; 0 invalid"},
        {"lost", true, {pps_lost, 7}, true, 12.5, 4000000000ull,
         "10 pages, 0.0 MB; PPS lost for 7 s, +12.50 ppm; 4000000000 invalid"},
    };
    for (const state_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        status_figures_t f = piped;
        f.pps_shown = c.pps_shown;
        f.pps = c.pps;
        f.ppm_shown = c.ppm_shown;
        f.ppm = c.ppm;
        f.invalid = c.invalid;
        EXPECT_EQ(line_of(f, 0), c.line);
    }
}

TEST(status_line, a_name_is_shown_safe_and_measured_in_characters)
{
    status_figures_t f{};
    f.pages = 10;
    // Control characters would move the cursor or end the line.
    f.recording = "a\tb\033[2J.raw";
    EXPECT_EQ(line_of(f, 0), "a?b?[2J.raw: 10 pages, 0.0 MB; 0 invalid");
    // 21 characters in 33 bytes: whole in 50 columns, and cut between
    // characters to the room left.
    const std::string name = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4_0001.raw";
    f.recording = name.c_str();
    EXPECT_EQ(line_of(f, 51), name + ": 10 pages, 0.0 MB; 0 invalid");
    const std::string cut = line_of(f, 45);
    EXPECT_EQ(cut, "...\u00e4\u00e4\u00e4_0001.raw: 10 pages, 0.0 MB; 0 invalid");
    EXPECT_EQ(columns_of(cut), 44u);
}

TEST(progress_set_recording, keeps_the_last_component_of_the_path)
{
    struct name_case_t {
        const char *given;
        std::string shown;
    };
    const std::string long_name = std::string(300, 'x') + "_tail.raw";
    // 255 bytes back from its end falls on the second byte of the "\u00e4".
    const std::string long_wide = std::string(10, 'x') + "\u00e4" + std::string(245, 'y') + "_tail.raw";
    const name_case_t cases[] = {
        {"rec_0001.raw", "rec_0001.raw"},
        {"/data/run 7/rec_0001.sigmf-data", "rec_0001.sigmf-data"},
        {"folder/", "folder/"},
        {"", ""},
        {nullptr, ""},
        {long_name.c_str(), long_name.substr(long_name.size() - 255)},
        // Cut where a character starts, not in the middle of one.
        {long_wide.c_str(), long_wide.substr(long_wide.size() - 254)},
    };
    for (const name_case_t &c : cases) {
        SCOPED_TRACE(c.given == nullptr ? "null" : std::string(c.given).substr(0, 40));
        progress_t progress{};
        progress_set_recording(progress, "an older name");
        progress_set_recording(progress, c.given);
        EXPECT_EQ(std::string(progress.recording), c.shown);
    }
}

} // namespace
