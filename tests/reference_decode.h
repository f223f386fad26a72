// The decoding of one I/Q pair written the plain way, field by field, with no
// keys and no vector loop: what the converter's page decoder must agree with.
// The unit tests pin it to hand-made pairs, and the page fuzzer compares the
// shipping decoder with it on any words.
#pragma once

#include <cstdint>

namespace reference {

// The options that change how a pair is read, at their starting values.
struct reading_t {
    uint16_t iq_polarity = 0;   // 1: the Q word comes first
    uint16_t pps_polarity = 1;  // level of bit 15 that marks an on-time marker, 0 or 1
    uint16_t flag_mask = 3;
    uint16_t flag_value = 3;    // compared unmasked, so a value outside the mask never matches
};

// One decoded pair, I first, with its four flags, each 0 or 1.
struct pair_t {
    int16_t i;
    int16_t q;
    uint8_t i_xcc;
    uint8_t i_otm;
    uint8_t q_xcc;
    uint8_t q_otm;
};

// Returns the 12 sample bits of a word as a signed value.
inline int16_t sample_of(uint16_t w)
{
    return static_cast<int16_t>(static_cast<int>((w & 0x0FFFu) ^ 0x0800u) - 0x0800);
}

// Tells whether a word fails the select-bit or FLAG test of its place (expect_q: 1 for Q).
inline uint8_t is_invalid(uint16_t w, unsigned expect_q, const reading_t &r)
{
    const unsigned iqsel = (w >> 12) & 1u;
    const unsigned flag = (w >> 13) & r.flag_mask & 3u;
    return static_cast<uint8_t>(iqsel != expect_q || flag != r.flag_value);
}

// Decodes the two words of a pair in the order they were read.
inline pair_t decode_pair(uint16_t a, uint16_t b, const reading_t &r)
{
    const uint16_t iw = r.iq_polarity ? b : a;
    const uint16_t qw = r.iq_polarity ? a : b;
    pair_t p;
    p.i = sample_of(iw);
    p.q = sample_of(qw);
    p.i_xcc = is_invalid(iw, 0, r);
    p.q_xcc = is_invalid(qw, 1, r);
    p.i_otm = static_cast<uint8_t>((iw >> 15) == r.pps_polarity);
    p.q_otm = static_cast<uint8_t>((qw >> 15) == r.pps_polarity);
    return p;
}

} // namespace reference
