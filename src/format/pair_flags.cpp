/*
 * Decodes a run of pages through one page of scratch flags, which are summed and folded into
 * per-pair bytes before the next page's decode overwrites them.
 */
#include "format/pair_flags.h"

#include "format/float_samples.h"

void pair_flags(const uint8_t *__restrict otm, const uint8_t *__restrict xcc,
                uint8_t *__restrict marker, uint8_t *__restrict invalid)
{
    // The CSV's rule: a pair shows X when either sample is invalid and T
    // when either carries a marker.
    for (size_t p = 0; p < page_pairs; ++p) {
        // Both flags are 0 or 1, so their OR is too; samples 6 and 7 give pair 3.
        marker[p] = static_cast<uint8_t>(otm[2 * p] | otm[2 * p + 1]);
        invalid[p] = static_cast<uint8_t>(xcc[2 * p] | xcc[2 * p + 1]);
    }
}

void decode_pages(uint16_t *words, size_t count, const decode_keys_t &keys, uint8_t *marker,
                  uint8_t *invalid, uint8_t *otm, uint8_t *xcc, flag_counts_t &counts)
{
    for (size_t k = 0; k < count; ++k) {
        decode_words(words + k * page_words, otm, xcc, keys);
        // Adds to the caller's sums without clearing them, so they run on across calls.
        count_flags(otm, xcc, counts.marker_samples, counts.invalid_samples);
        // Only marker is tested, so invalid must be non-null whenever marker is.
        if (marker != nullptr)
            pair_flags(otm, xcc, marker + k * page_pairs, invalid + k * page_pairs);
    }
}

void decode_pages_to_floats(uint16_t *words, size_t count, const decode_keys_t &keys, float *out,
                            uint8_t *marker, uint8_t *invalid, uint8_t *otm, uint8_t *xcc,
                            flag_counts_t &counts)
{
    for (size_t k = 0; k < count; ++k) {
        uint16_t *page = words + k * page_words;
        decode_words(page, otm, xcc, keys);
        count_flags(otm, xcc, counts.marker_samples, counts.invalid_samples);
        if (marker != nullptr)
            pair_flags(otm, xcc, marker + k * page_pairs, invalid + k * page_pairs);
        // Must follow the decode, which leaves signed samples where the coded words were; page k =
        // 2 goes to out + 4096.
        render_floats(out + k * page_words, reinterpret_cast<const sample_t *>(page));
    }
}
