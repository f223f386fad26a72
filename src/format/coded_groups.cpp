#include "format/coded_groups.h"

#include "system/avx2_clone.h"

#include <cstring>

namespace {

// Lists the flagged groups, in whichever build of the loop suits the processor.
WITH_AVX2_CLONE flag_group_t *list_coded_groups_clone(const uint16_t *__restrict words, size_t pages,
                                                      decode_keys_t keys, flag_group_t *__restrict out)
{
    // A word is marked when bit 15 is at the marker's level, and valid when
    // its select bit and FLAG bits equal the key of its place in the pair:
    // in stream order the I word first, or the Q word with q_first.
    const uint16_t flip = keys.pps != 0 ? 0 : 0x8000;
    const uint16_t first_key = keys.q_first ? keys.q_key : keys.i_key;
    const uint16_t second_key = keys.q_first ? keys.i_key : keys.q_key;
    const uint64_t marks = 0x8000800080008000u, flips = flip * 0x0001000100010001u;
    const uint64_t key_bits = keys.key_bits * 0x0001000100010001u;
    const uint64_t key_words = (first_key | uint64_t{second_key} << 16) * 0x0000000100000001u;
    constexpr size_t group_words = 2 * flag_group_pairs;
    const size_t groups = pages * (page_pairs / flag_group_pairs);
    for (size_t g = 0; g < groups; ++g) {
        const uint16_t *w = words + g * group_words;
        // Four words at a time: most groups hold no flag at all.
        uint64_t any = 0;
        for (size_t k = 0; k < group_words; k += 4) {
            uint64_t v;
            memcpy(&v, w + k, 8);
            any |= ((v ^ flips) & marks) | ((v & key_bits) ^ key_words);
        }
        if (any == 0)
            continue;
        unsigned marked = 0, invalid = 0, marked_first = 0;
        for (size_t i = 0; i < flag_group_pairs; ++i) {
            const uint16_t a = w[2 * i], b = w[2 * i + 1];
            const unsigned first_marked = ((a ^ flip) >> 15) & 1u, second_marked = ((b ^ flip) >> 15) & 1u;
            marked |= (first_marked | second_marked) << i;
            marked_first |= first_marked << i;
            invalid |= static_cast<unsigned>((a & keys.key_bits) != first_key || (b & keys.key_bits) != second_key) << i;
        }
        *out++ = flag_group_t{static_cast<uint32_t>(g), static_cast<uint16_t>(marked), static_cast<uint16_t>(invalid),
                              static_cast<uint16_t>(marked_first)};
    }
    return out;
}

} // namespace

flag_group_t *list_coded_groups(const uint16_t *words, size_t pages, const decode_keys_t &keys, flag_group_t *out)
{
    // A plain entry point, since some compilers give a cloned function's
    // dispatcher a name that other files cannot link to.
    return list_coded_groups_clone(words, pages, keys, out);
}
