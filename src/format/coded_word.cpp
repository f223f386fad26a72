#include "format/coded_word.h"

#include "system/avx2_clone.h"

namespace {

// Swaps the two words of every pair, so that the I word comes first.
void swap_pair_words(uint16_t *__restrict words)
{
    for (size_t p = 0; p < page_pairs; ++p) {
        const uint16_t a = words[2 * p];
        const uint16_t b = words[2 * p + 1];
        words[2 * p] = b;
        words[2 * p + 1] = a;
    }
}

// AVX2's wider vectors halve the decoder's time per page.

// Decodes one page in place, in whichever build of the loop suits the processor.
WITH_AVX2_CLONE void decode_words_clone(uint16_t *__restrict words, uint8_t *__restrict otm,
                                        uint8_t *__restrict xcc, decode_keys_t keys)
{
    // With the Q word first, putting each pair in I, Q order leaves one loop
    // for both polarities: position 2p then expects select bit 0, 2p + 1 bit 1.
    if (keys.q_first)
        swap_pair_words(words);
    const uint16_t key_bits = keys.key_bits, i_key = keys.i_key, q_key = keys.q_key;
    const uint16_t pps = keys.pps;

    // Written per position in 16-bit lanes with a fixed trip count and no
    // aliasing, so GCC vectorizes it at -O2; both words of a pair are read
    // before either decoded value is stored.
    for (size_t p = 0; p < page_pairs; ++p) {
        const uint16_t a = words[2 * p];
        const uint16_t b = words[2 * p + 1];
        xcc[2 * p] = static_cast<uint8_t>((a & key_bits) != i_key);
        xcc[2 * p + 1] = static_cast<uint8_t>((b & key_bits) != q_key);
        otm[2 * p] = static_cast<uint8_t>((a >> 15) == pps);
        otm[2 * p + 1] = static_cast<uint8_t>((b >> 15) == pps);
        words[2 * p] = static_cast<uint16_t>(sample_bits(a));
        words[2 * p + 1] = static_cast<uint16_t>(sample_bits(b));
    }
}

} // namespace

decode_keys_t make_decode_keys(uint16_t pps_polarity, uint16_t iq_polarity, uint16_t flag_mask,
                               uint16_t flag_value)
{
    // A word is valid when its select bit and masked FLAG bits equal a key
    // fixed per position. The FLAG value is compared whole, so one with bits
    // outside the mask (or above 3) can never match: its keys are 0xFFFF,
    // which no masked word equals.
    const unsigned mask = flag_mask & 3u;
    const bool matchable = (flag_value & ~mask) == 0;
    decode_keys_t keys;
    keys.key_bits = static_cast<uint16_t>(0x1000u | (mask << 13));
    keys.i_key = matchable ? static_cast<uint16_t>(flag_value << 13) : 0xFFFFu;
    keys.q_key = matchable ? static_cast<uint16_t>(keys.i_key | 0x1000u) : 0xFFFFu;
    keys.pps = pps_polarity != 0;
    keys.q_first = iq_polarity != 0;
    return keys;
}

void decode_words(uint16_t *words, uint8_t *otm, uint8_t *xcc, const decode_keys_t &keys)
{
    // A plain entry point, since some compilers give a cloned function's
    // dispatcher a name that other files cannot link to.
    decode_words_clone(words, otm, xcc, keys);
}

void count_flags(const uint8_t *otm, const uint8_t *xcc, uint64_t &otm_sum, uint64_t &xcc_sum)
{
    // Flags are 0 or 1, so the sum of a block of 128 fits in a byte; adding
    // bytes lets the compiler sum sixteen flags per vector instruction.
    constexpr size_t block = 128;
    unsigned otm_count = 0, xcc_count = 0;
    for (size_t start = 0; start < page_words; start += block) {
        uint8_t o = 0, x = 0;
        for (size_t k = 0; k < block; ++k) {
            o = static_cast<uint8_t>(o + otm[start + k]);
            x = static_cast<uint8_t>(x + xcc[start + k]);
        }
        otm_count += o;
        xcc_count += x;
    }
    otm_sum += otm_count;
    xcc_sum += xcc_count;
}
