// Per-pair flags of decoded pages, and runs of pages decoded with them, for
// readers that want one marker and one invalid byte per I/Q pair.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>

// The samples that carried a marker and that were invalid, as the -v summary counts them.
struct flag_counts_t {
    uint64_t marker_samples;
    uint64_t invalid_samples;
};

// Turns one decoded page's per-sample flags into per-pair bytes, each 0 or 1.
void pair_flags(const uint8_t *otm, const uint8_t *xcc, uint8_t *marker, uint8_t *invalid);

// Decodes count pages in place and writes their per-pair flags, unless
// marker and invalid are null, and counts; otm and xcc are one page of
// scratch flags each.
void decode_pages(uint16_t *words, size_t count, const decode_keys_t &keys, uint8_t *marker,
                  uint8_t *invalid, uint8_t *otm, uint8_t *xcc, flag_counts_t &counts);

// Decodes count pages in place, as decode_pages does, and writes their
// samples as floats over 2,048 to out.
void decode_pages_to_floats(uint16_t *words, size_t count, const decode_keys_t &keys, float *out,
                            uint8_t *marker, uint8_t *invalid, uint8_t *otm, uint8_t *xcc,
                            flag_counts_t &counts);
