// Fuzzes page decoding and the text lines. The first bytes of the input choose
// the settings, the rest is one page of coded words (zero-filled when short).
// The decoded samples must agree with the coded words, and the text lines of the
// page must say exactly what the decoded samples and flags say.
//
// Input layout:
//   byte 0      bit 0: iq_polarity, bit 1: pps_polarity
//   bytes 1-2   flag_mask, little-endian
//   bytes 3-4   flag_value, little-endian
//   bytes 5-    the page's coded words, little-endian

#include "cli/settings.h"
#include "pipeline/ascii_render.h"
#include "pipeline/coded_word.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t header_bytes = 5;

// Reports a broken invariant with the pair it concerns and aborts.
[[noreturn]] void fail(const char *what, size_t pair)
{
    fprintf(stderr, "invariant broken at pair %zu: %s\n", pair, what);
    abort();
}

// Reads a little-endian 16-bit number from the input, zero past its end.
uint16_t read_u16(const uint8_t *data, size_t size, size_t at)
{
    const unsigned lo = at < size ? data[at] : 0u;
    const unsigned hi = at + 1 < size ? data[at + 1] : 0u;
    return static_cast<uint16_t>(lo | (hi << 8));
}

// Returns the 12 sample bits of a coded word as a signed value.
int sample_of(uint16_t w)
{
    return static_cast<int>((w & 0x0FFFu) ^ 0x0800u) - 0x0800;
}

// Tells whether a coded word fails the select-bit or FLAG test for its role.
bool invalid_word(uint16_t w, unsigned expect_q, const settings_t &s)
{
    return ((w >> 12) & 1u) != expect_q || ((w >> 13) & s.flag_mask & 3u) != s.flag_value;
}

// Parses a "%+5d" field strictly: padding, a sign, then digits with no leading zero.
bool parse_field(const char *f, int *value)
{
    size_t k = 0;
    while (k < 5 && f[k] == ' ')
        ++k;
    if (k >= 4 || (f[k] != '+' && f[k] != '-'))
        return false;
    const bool negative = f[k] == '-';
    ++k;
    if (f[k] == '0' && k != 4)
        return false;
    int v = 0;
    for (; k < 5; ++k) {
        if (f[k] < '0' || f[k] > '9')
            return false;
        v = v * 10 + (f[k] - '0');
    }
    if (negative && v == 0)
        return false;
    *value = negative ? -v : v;
    return true;
}

} // namespace

// Decodes and renders one page under settings taken from the input, and checks both views.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    settings = default_settings();
    const uint8_t mode = size > 0 ? data[0] : 0;
    settings.iq_polarity = mode & 1u;
    settings.pps_polarity = (mode >> 1) & 1u;
    settings.flag_mask = read_u16(data, size, 1);
    settings.flag_value = read_u16(data, size, 3);

    // Exact-size buffers, and flag and text buffers full of garbage, so a
    // position the decoder or the renderer forgets shows up as a wrong value.
    std::vector<uint16_t> coded(page_words);
    for (size_t k = 0; k < page_words; ++k)
        coded[k] = read_u16(data, size, header_bytes + 2 * k);
    std::vector<uint16_t> words(coded);
    std::vector<uint8_t> otm(page_words, 0xA5);
    std::vector<uint8_t> xcc(page_words, 0x5A);
    std::vector<char> text(text_page_bytes, '?');
    std::vector<char> single(line_bytes, '?');

    decode_words(words.data(), otm.data(), xcc.data());
    const sample_t *samples = reinterpret_cast<const sample_t *>(words.data());
    render_page(text.data(), samples, otm.data(), xcc.data());

    for (size_t p = 0; p < page_pairs; ++p) {
        const size_t ki = 2 * p, kq = 2 * p + 1;
        const uint16_t iw = settings.iq_polarity ? coded[kq] : coded[ki];
        const uint16_t qw = settings.iq_polarity ? coded[ki] : coded[kq];

        // The decoded view.
        for (size_t k : {ki, kq}) {
            if (samples[k] < -2048 || samples[k] > 2047)
                fail("decoded sample outside -2048..2047", p);
            if (otm[k] > 1 || xcc[k] > 1)
                fail("flag neither 0 nor 1", p);
        }
        if (samples[ki] != sample_of(iw) || samples[kq] != sample_of(qw))
            fail("decoded sample differs from the coded sample bits", p);
        if (xcc[ki] != invalid_word(iw, 0, settings) || xcc[kq] != invalid_word(qw, 1, settings))
            fail("invalid flag differs from the select-bit and FLAG test", p);
        if (otm[ki] != ((iw >> 15) == settings.pps_polarity) ||
            otm[kq] != ((qw >> 15) == settings.pps_polarity))
            fail("marker flag differs from the PPS bit", p);

        const pair_t pair = decode_pair(coded[ki], coded[kq]);
        if (pair.i != samples[ki] || pair.q != samples[kq] || pair.i_xcc != xcc[ki] ||
            pair.q_xcc != xcc[kq] || pair.i_otm != otm[ki] || pair.q_otm != otm[kq])
            fail("decode_pair disagrees with the page decoder", p);

        // The text view of the same pair.
        const char *line = text.data() + line_bytes * p;
        if (line[5] != ',' || line[11] != ',' || line[14] != '\r' || line[15] != '\n')
            fail("line is not 16 bytes of the fixed layout ending in CR LF", p);
        int i_value = 0, q_value = 0;
        if (!parse_field(line, &i_value) || !parse_field(line + 6, &q_value))
            fail("sample field is not a right-aligned signed number", p);
        if (i_value != samples[ki] || q_value != samples[kq])
            fail("line's numbers differ from the decoded samples", p);
        const bool x = xcc[ki] || xcc[kq], t = otm[ki] || otm[kq];
        if (line[12] != (x ? 'X' : ' ') || line[13] != (t ? 'T' : ' '))
            fail("X/T columns differ from the flags", p);

        // One line formatted alone fills exactly its 16 bytes, no terminator after.
        format_ascii_line(single.data(), samples[ki], samples[kq], x, t);
        if (memcmp(single.data(), line, line_bytes) != 0)
            fail("a line formatted alone differs from the page's line", p);
    }
    return 0;
}
