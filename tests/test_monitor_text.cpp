// The monitor's text from hand-made figures: the Prometheus exposition and
// the page's JSON agree sample for sample, the families that only some runs
// have come and go with them, and the JSON strings and base64 the updates
// carry are what a reader decodes; and where --monitor listens.

#include "cli/value_parsers.h"
#include "monitor/monitor_parts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Writes the exposition of the figures.
std::string metrics_of(const monitor_figures_t &figures)
{
    // The last two initialisers are the length written so far and the overflow flag. The overflow
    // check matters because a cut text could still hold whole lines, and later failures would then
    // blame missing samples instead of a room that is too small.
    std::vector<char> room(16384);
    text_out_t out{room.data(), room.size(), 0, false};
    write_metrics(out, figures);
    EXPECT_FALSE(out.overflow);
    return std::string(room.data(), out.length);
}

// Writes the JSON of the figures, parsed.
nlohmann::json json_of(const monitor_figures_t &figures)
{
    std::vector<char> room(16384);
    text_out_t out{room.data(), room.size(), 0, false};
    write_figures_json(out, figures);
    EXPECT_FALSE(out.overflow);
    // The length bounds the text, so nothing here depends on a terminating null. A cut document
    // would make parse throw, after the check above has already named the cause.
    return nlohmann::json::parse(std::string(room.data(), out.length));
}

// Returns the samples of an exposition by their names with labels, and
// checks that each family's HELP and TYPE come once, before its samples.
std::map<std::string, std::string> samples_of(const std::string &text)
{
    std::map<std::string, std::string> samples;
    std::map<std::string, int> described;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            // Both prefixes are 7 characters long, so the family name runs from index 7 to the
            // next space.
            const std::string name = line.substr(7, line.find(' ', 7) - 7);
            // Characters 2 to 5 of the line are HELP or TYPE, so "# TYPE iqconv_pps_locked ..."
            // counts under "iqconv_pps_lockedTYPE".
            ++described[name + line.substr(2, 4)];
            continue;
        }
        // Splitting at the last space keeps the whole label set in the name, even if a label value
        // holds a space. It relies on the value being the last thing on the line, with no
        // timestamp after it.
        const std::string name = line.substr(0, line.rfind(' '));
        // Without labels, find gives npos and substr returns the whole name, so both kinds of
        // sample end up with their bare family.
        const std::string family = name.substr(0, name.find('{'));
        // Looking up a family not described yet inserts a count of 0, so a description that comes
        // after its first sample fails here, as does one given twice before it.
        EXPECT_EQ(described[family + "HELP"], 1) << family;
        EXPECT_EQ(described[family + "TYPE"], 1) << family;
        // emplace refuses a key that is already there, which makes a repeated name with the same
        // labels a failure instead of a silent overwrite.
        EXPECT_TRUE(samples.emplace(name, line.substr(line.rfind(' ') + 1)).second) << name;
    }
    return samples;
}

// A run with every figure set.
monitor_figures_t busy_run()
{
    monitor_figures_t f{};
    f.start_time = 1798000000.123456789;
    f.pages_read = 2048;
    f.pages_written = 2040;
    // Output is counted in pages of 4096 bytes, so 2040 pages make 8355840 bytes.
    f.bytes_written = 2040 * 4096;
    f.marked = 77;
    f.invalid = 5;
    f.numbered = 31;
    f.spurious = 2;
    f.outliers = 1;
    f.missing = 3;
    f.lost_pages = 4;
    // 2.0000000000000004 is the next double after 2. Printed with 15 significant digits it would
    // read back as 2, so it shows up any loss of precision in the writers.
    f.pps = pps_health_t{pps_lost, 2, 2.0000000000000004};
    f.rate_measured = true;
    f.measured_rate = 2400008.8671875;
    f.offset_known = true;
    // This agrees with the measured rate against a nominal 2400000: 8.8671875 / 2400000 is about
    // 3.69466 parts per million.
    f.offset_ppm = 3.6946614583333335;
    f.segmented = true;
    f.recording_index = 6;
    f.recording_bytes = 123456;
    f.clients = 3;
    f.clients_dropped = 1;
    return f;
}

TEST(monitor_text, the_page_and_the_exposition_show_the_same_samples)
{
    const monitor_figures_t figures = busy_run();
    const std::map<std::string, std::string> samples = samples_of(metrics_of(figures));
    const nlohmann::json shown = json_of(figures);
    // The exact count keeps the loop below from passing on an empty or shortened exposition. A
    // sample added to the metrics has to be counted here too.
    ASSERT_EQ(samples.size(), 21u);
    for (const auto &[name, text] : samples) {
        ASSERT_TRUE(shown.contains(name)) << name;
        // The comparison is exact, so both writers must give digits that parse to the same double.
        EXPECT_EQ(shown[name].get<double>(), std::stod(text)) << name;
    }
    // Every real figure is written in digits that read back to itself.
    EXPECT_EQ(std::stod(samples.at("iqconv_start_time_seconds")), figures.start_time);
    EXPECT_EQ(std::stod(samples.at("iqconv_measured_sample_rate_hertz")), figures.measured_rate);
    EXPECT_EQ(std::stod(samples.at("iqconv_seconds_since_numbered_edge")), figures.pps.since_seconds);
    EXPECT_EQ(samples.at("iqconv_input_bytes_total"), std::to_string(2048 * 4096));
    EXPECT_EQ(samples.at("iqconv_marker_edges_total{kind=\"outlier\"}"), "1");
    // The JSON also has keys without a counterpart in the exposition, such as this text, which is
    // why the loop above goes from samples to JSON only.
    EXPECT_EQ(shown["pps_state"], "lost");
    EXPECT_EQ(shown["pps_lost_seconds"], 2);
}

TEST(monitor_text, families_that_only_some_runs_have_come_with_them)
{
    struct case_t {
        const char *what;
        pps_state_t state;
        bool measured, offset, segmented;
        std::vector<std::string> present, absent;
    };
    // The seconds since a numbered edge are expected when locked or lost, but not before a lock,
    // while searching or with no PPS yet.
    const case_t cases[] = {
        {"no PPS yet", pps_none, false, false, false, {"iqconv_pps_locked"},
         {"iqconv_seconds_since_numbered_edge", "iqconv_measured_sample_rate_hertz", "iqconv_sample_rate_offset_ratio",
          "iqconv_recording_index", "iqconv_recording_bytes"}},
        {"searching", pps_searching, false, false, false, {}, {"iqconv_seconds_since_numbered_edge"}},
        {"locked, measured, no --sample-rate", pps_locked, true, false, false,
         {"iqconv_seconds_since_numbered_edge", "iqconv_measured_sample_rate_hertz"},
         {"iqconv_sample_rate_offset_ratio"}},
        {"lost, cut into recordings", pps_lost, true, true, true,
         {"iqconv_seconds_since_numbered_edge", "iqconv_sample_rate_offset_ratio", "iqconv_recording_index",
          "iqconv_recording_bytes"},
         {}},
    };
    for (const case_t &c : cases) {
        // Starting from the busy run leaves real values behind the cleared flags: measured_rate is
        // still 2400008.8671875 when rate_measured is false. A family can thus be absent only
        // because its flag or state says so.
        monitor_figures_t f = busy_run();
        f.pps.state = c.state;
        f.rate_measured = c.measured;
        f.offset_known = c.offset;
        f.segmented = c.segmented;
        const std::map<std::string, std::string> samples = samples_of(metrics_of(f));
        const nlohmann::json shown = json_of(f);
        for (const std::string &name : c.present)
            EXPECT_TRUE(samples.count(name) == 1 && shown.contains(name)) << c.what << ": " << name;
        for (const std::string &name : c.absent)
            EXPECT_TRUE(samples.count(name) == 0 && !shown.contains(name)) << c.what << ": " << name;
        // The lock sample is present in every state and reads 0 when not locked, so it is never
        // among the absent ones.
        EXPECT_EQ(samples.at("iqconv_pps_locked"), c.state == pps_locked ? "1" : "0") << c.what;
    }
}

TEST(monitor_text, strings_and_bytes_come_out_as_a_reader_decodes_them)
{
    const struct {
        const char *in;
        const char *json;
    } strings[] = {
        {"rec-0001.sigmf-data", "rec-0001.sigmf-data"},
        {"a \"quoted\" \\ name", "a \\\"quoted\\\" \\\\ name"},
        {"tab\there\nline\x7f", "tab\\u0009here\\u000aline\\u007f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1"},
        // Bytes that are not UTF-8: a lone continuation, a cut sequence, an
        // overlong form, a surrogate, past U+10FFFF.
        {"x\x80y\xe2\x82z\xc0\xafw\xed\xa0\x80v\xf4\x90\x80\x80",
         "x\\ufffdy\\ufffd\\ufffdz\\ufffd\\ufffdw\\ufffd\\ufffd\\ufffdv\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    for (const auto &c : strings) {
        char room[256];
        text_out_t out{room, sizeof room, 0, false};
        // The function writes only the inside of the string; the quotes are added where the parser
        // reads it back.
        text_json_string(out, c.in);
        EXPECT_EQ(std::string(room, out.length), c.json) << c.in;
        // And a JSON parser reads it back.
        EXPECT_NO_THROW(nlohmann::json::parse("\"" + std::string(room, out.length) + "\"")) << c.in;
    }
    // Entry n encodes the first n bytes of "foobar", so the lengths cover no padding, two signs
    // and one: "f" gives "Zg==", "fo" gives "Zm8=" and "foo" gives "Zm9v".
    const char *base64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t n = 0; n <= 6; ++n) {
        char room[32];
        text_out_t out{room, sizeof room, 0, false};
        text_base64(out, reinterpret_cast<const uint8_t *>("foobar"), n);
        EXPECT_EQ(std::string(room, out.length), base64[n]);
    }
    // Text past the room is cut and noted, never written past it.
    char room[16];
    memset(room, 'x', sizeof room);
    // The writer is told of 8 bytes out of 16, so the rest stays filled with x and shows a write
    // past the end.
    text_out_t out{room, 8, 0, false};
    text_printf(out, "%s", "123");
    // With "123" in place, these 5 characters would make exactly 8 and leave no place for a
    // terminating null. The expected "123" shows that a piece that does not fit is dropped whole.
    text_printf(out, "%s", "45678");
    // Six bytes encode to 8 characters, more than the 5 left after "123", so this adds nothing
    // either.
    text_base64(out, reinterpret_cast<const uint8_t *>("foobar"), 6);
    EXPECT_TRUE(out.overflow);
    EXPECT_EQ(std::string(room, out.length), "123");
    // This is the first byte past the room, where a terminating null after 8 characters would
    // land.
    EXPECT_EQ(room[8], 'x');
}

TEST(monitor_address, the_address_is_the_loopback_one_unless_given)
{
    // Refused rows have no host or port to compare. Among them, 65536 is one past the 16-bit
    // range, an IPv6 address without brackets cannot be told from its port, brackets around an
    // IPv4 address are not taken, and "0000008080" is refused although its value would fit.
    const struct {
        const char *text;
        bool taken;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"65535", true, "127.0.0.1", 65535},
        {"0.0.0.0:9100", true, "0.0.0.0", 9100},
        {"192.168.1.20:80", true, "192.168.1.20", 80},
        {"[::1]:8080", true, "::1", 8080},
        {"[::]:1", true, "::", 1},
        {"65536", false, nullptr, 0},
        {"", false, nullptr, 0},
        {"http", false, nullptr, 0},
        {"-1", false, nullptr, 0},
        {"+80", false, nullptr, 0},
        {"127.0.0.1:", false, nullptr, 0},
        {":8080", false, nullptr, 0},
        {"localhost:8080", false, nullptr, 0},
        {"::1:8080", false, nullptr, 0},
        {"[::1]8080", false, nullptr, 0},
        {"[]:8080", false, nullptr, 0},
        {"[127.0.0.1]:8080", false, nullptr, 0},
        {"256.0.0.1:80", false, nullptr, 0},
        {"0000008080", false, nullptr, 0},
    };
    for (const auto &c : cases) {
        // The preset text differs from every expected host, so a success that forgot to write the
        // host would fail as well. 48 bytes hold the longest textual IPv6 address with its null.
        char host[48] = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(parse_listen_address(c.text, host, sizeof host, &port), c.taken) << c.text;
        if (c.taken) {
            EXPECT_STREQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_STREQ(host, "unchanged") << c.text;
        }
    }
}

} // namespace
