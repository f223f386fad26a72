// Fuzzes page decoding and the text lines. The first bytes of the input choose
// the settings, the rest is one page of coded words (zero-filled when short).
// The page decoder must agree pair by pair with the plain reference decoder of
// the tests, its flag count with the flags it left, and the text lines of the
// page must say exactly what the decoded samples and flags say.
//
// Input layout:
//   byte 0      bit 0: iq_polarity, bit 1: pps_polarity
//   bytes 1-2   flag_mask, little-endian
//   bytes 3-4   flag_value, little-endian
//   bytes 5-    the page's coded words, little-endian

#include "../reference_decode.h"
#include "format/coded_word.h"
#include "format/text_line.h"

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
    const uint8_t mode = size > 0 ? data[0] : 0;
    reference::reading_t reading;
    reading.iq_polarity = mode & 1u;
    reading.pps_polarity = (mode >> 1) & 1u;
    reading.flag_mask = read_u16(data, size, 1);
    reading.flag_value = read_u16(data, size, 3);
    const decode_keys_t keys = make_decode_keys(reading.pps_polarity, reading.iq_polarity,
                                                reading.flag_mask, reading.flag_value);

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

    decode_words(words.data(), otm.data(), xcc.data(), keys);
    const sample_t *samples = reinterpret_cast<const sample_t *>(words.data());
    render_page(text.data(), samples, otm.data(), xcc.data());
    uint64_t otm_sum = 0, xcc_sum = 0, otm_seen = 0, xcc_seen = 0;
    count_flags(otm.data(), xcc.data(), otm_sum, xcc_sum);

    for (size_t p = 0; p < page_pairs; ++p) {
        const size_t ki = 2 * p, kq = 2 * p + 1;
        // The decoded view.
        for (size_t k : {ki, kq}) {
            if (samples[k] < -2048 || samples[k] > 2047)
                fail("decoded sample outside -2048..2047", p);
            if (otm[k] > 1 || xcc[k] > 1)
                fail("flag neither 0 nor 1", p);
            otm_seen += otm[k];
            xcc_seen += xcc[k];
        }
        const reference::pair_t pair = reference::decode_pair(coded[ki], coded[kq], reading);
        if (pair.i != samples[ki] || pair.q != samples[kq])
            fail("decoded sample differs from the reference", p);
        if (pair.i_xcc != xcc[ki] || pair.q_xcc != xcc[kq])
            fail("invalid flag differs from the reference", p);
        if (pair.i_otm != otm[ki] || pair.q_otm != otm[kq])
            fail("marker flag differs from the reference", p);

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
    if (otm_sum != otm_seen || xcc_sum != xcc_seen) {
        fprintf(stderr, "invariant broken: flag count %llu/%llu, the flags hold %llu/%llu\n",
                static_cast<unsigned long long>(otm_sum), static_cast<unsigned long long>(xcc_sum),
                static_cast<unsigned long long>(otm_seen), static_cast<unsigned long long>(xcc_seen));
        abort();
    }
    return 0;
}
