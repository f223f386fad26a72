// The coded input word, the page, and the in-place page decoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Input words and output samples are little-endian and are used in place as
// native integers, which only a little-endian host does without a byte swap.
static_assert(std::endian::native == std::endian::little, "little-endian host required");

using sample_t = int16_t;

constexpr size_t page_bytes = 4096;
constexpr size_t page_words = 2048;
constexpr size_t page_pairs = 1024;

// How a run tells valid words and markers apart, worked out once from its options.
struct decode_keys_t {
    uint16_t key_bits;  // the select bit and the masked FLAG bits
    uint16_t i_key;     // what key_bits of a valid I word hold; 0xFFFF when nothing can match
    uint16_t q_key;
    uint16_t pps;       // level of bit 15 that marks an on-time marker
    bool q_first;       // the Q word comes first in each pair
};

// Sign-extends the 12 sample bits of a coded word.
inline sample_t sample_bits(uint16_t w)
{
    return static_cast<sample_t>(static_cast<sample_t>(w << 4) >> 4);
}

// Works out the keys of a run from its polarity, mask and value options.
decode_keys_t make_decode_keys(uint16_t pps_polarity, uint16_t iq_polarity, uint16_t flag_mask,
                               uint16_t flag_value);

// Decodes one page in place and rebuilds its otm and xcc flag pages.
void decode_words(uint16_t *words, uint8_t *otm, uint8_t *xcc, const decode_keys_t &keys);

// Adds the flags of one decoded page, each 0 or 1, to two sums.
void count_flags(const uint8_t *otm, const uint8_t *xcc, uint64_t &otm_sum, uint64_t &xcc_sum);
