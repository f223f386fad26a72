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

// One decoded pair with its four flags, each 0 or 1.
struct pair_t {
    sample_t i;
    sample_t q;
    uint8_t i_xcc;
    uint8_t i_otm;
    uint8_t q_xcc;
    uint8_t q_otm;
};

// Sign-extends the 12 sample bits of a coded word.
inline sample_t sample_bits(uint16_t w)
{
    return static_cast<sample_t>(static_cast<sample_t>(w << 4) >> 4);
}

// Decodes the two coded words of a pair as read, under the current settings.
pair_t decode_pair(uint16_t a, uint16_t b);

// Decodes one page in place and rebuilds its otm and xcc flag pages.
void decode_words(uint16_t *words, uint8_t *otm, uint8_t *xcc);

// Decodes the page in one batch slot, with the diagnostics hooks around it.
void decode_page(size_t slot, size_t page_count, uint64_t pages_before);
