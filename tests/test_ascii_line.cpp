// Checks the fixed-width text line: its bytes for chosen values and flags,
// that it writes exactly 16 bytes, and how a page's flags reach its lines.

#include "format/text_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct line_case_t {
    int i, q;
    bool x, t;
    const char *line;  // the 16 bytes, written out by hand
};

const std::vector<line_case_t> line_cases = {
    {291, -2048, false, true, " +291,-2048, T\r\n"},
    {2047, 0, true, false, "+2047,   +0,X \r\n"},
    {0, 0, false, false, "   +0,   +0,  \r\n"},
    {-1, 1, true, true, "   -1,   +1,XT\r\n"},
    {-2048, 2047, false, false, "-2048,+2047,  \r\n"},
    {9, -10, false, false, "   +9,  -10,  \r\n"},
    {99, -100, false, false, "  +99, -100,  \r\n"},
    {999, -1000, false, false, " +999,-1000,  \r\n"},
    {1000, -999, true, false, "+1000, -999,X \r\n"},
};

// The line lands at the given place and not one byte beyond 16.
TEST(format_ascii_line, writes_sixteen_bytes)
{
    for (const line_case_t &c : line_cases) {
        std::string buffer(40, '#');
        format_ascii_line(buffer.data() + 8, static_cast<sample_t>(c.i), static_cast<sample_t>(c.q),
                          c.x, c.t);
        EXPECT_EQ(buffer.substr(8, 16), c.line) << c.i << "," << c.q;
        EXPECT_EQ(buffer.substr(0, 8), std::string(8, '#'));
        EXPECT_EQ(buffer.substr(24), std::string(16, '#'));
    }
}

// One pair of a decoded page with the flags of its two samples.
struct flagged_pair_t {
    size_t pair;
    int i, q;
    uint8_t i_xcc, i_otm, q_xcc, q_otm;
    const char *line;
};

// Either sample's flag marks the line; the rest of the page stays zero and unflagged.
const std::vector<flagged_pair_t> flagged_pairs = {
    {0, 291, -2048, 0, 0, 0, 1, " +291,-2048, T\r\n"},
    {1, 2047, 0, 1, 0, 0, 0, "+2047,   +0,X \r\n"},
    {2, -5, 5, 0, 0, 1, 0, "   -5,   +5,X \r\n"},
    {3, 7, -7, 0, 1, 0, 0, "   +7,   -7, T\r\n"},
    {4, 1, 2, 1, 1, 0, 0, "   +1,   +2,XT\r\n"},
    {5, 3, 4, 0, 0, 1, 1, "   +3,   +4,XT\r\n"},
    {6, 5, 6, 1, 0, 0, 1, "   +5,   +6,XT\r\n"},
    {511, -1234, 1234, 0, 1, 1, 0, "-1234,+1234,XT\r\n"},
    {1023, -2048, -2048, 1, 1, 1, 1, "-2048,-2048,XT\r\n"},
};

TEST(render_page, lines_follow_pairs_and_flags)
{
    std::vector<sample_t> page(page_words, 0);
    std::vector<uint8_t> otm(page_words, 0), xcc(page_words, 0);
    for (const flagged_pair_t &f : flagged_pairs) {
        page[2 * f.pair] = static_cast<sample_t>(f.i);
        page[2 * f.pair + 1] = static_cast<sample_t>(f.q);
        xcc[2 * f.pair] = f.i_xcc;
        otm[2 * f.pair] = f.i_otm;
        xcc[2 * f.pair + 1] = f.q_xcc;
        otm[2 * f.pair + 1] = f.q_otm;
    }
    // One spare byte after the page shows that nothing is written past its end.
    std::string text(text_page_bytes + 1, '#');
    render_page(text.data(), page.data(), otm.data(), xcc.data());

    ASSERT_EQ(text.back(), '#');
    std::vector<std::string> expected(page_pairs, "   +0,   +0,  \r\n");
    for (const flagged_pair_t &f : flagged_pairs)
        expected[f.pair] = f.line;
    for (size_t p = 0; p < page_pairs; ++p)
        ASSERT_EQ(text.substr(16 * p, 16), expected[p]) << "pair " << p;
}

} // namespace
