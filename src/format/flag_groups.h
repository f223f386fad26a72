// The flags of decoded pages in groups of 16 pairs, listed only where a group
// holds a flag: what the side outputs (the SigMF annotations, the marker
// edges) need of a page, 8 bytes where the flags take 32.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t flag_group_pairs = 16;

struct flag_group_t {
    uint32_t index;        // the group's place: its pairs are 16 * index to 16 * index + 15
    uint16_t marked;       // bit i: pair i of the group has a marker on either sample
    uint16_t invalid;      // bit i: pair i of the group has an invalid sample
    uint16_t marked_first; // bit i: the first word of pair i in stream order has a marker,
                           // which places a marker edge to the word
};

// Adds the groups of a decoded page that hold a flag to the list at out, the
// page's first group being number first; returns the end of the list. The
// flags are indexed as decoded, I at 2p and Q at 2p + 1; q_first says that
// the Q word is the first of each pair in the stream.
inline flag_group_t *list_flag_groups(const uint8_t *otm, const uint8_t *xcc, uint32_t first,
                                      bool q_first, flag_group_t *out)
{
    constexpr size_t group_flags = 2 * flag_group_pairs;
    static_assert(page_words % group_flags == 0 && group_flags % 8 == 0);
    const size_t lead = q_first ? 1 : 0;
    for (size_t g = 0; g < page_words / group_flags; ++g) {
        const uint8_t *o = otm + g * group_flags, *x = xcc + g * group_flags;
        uint64_t any = 0;
        for (size_t k = 0; k < group_flags; k += 8) {
            uint64_t a, b;
            memcpy(&a, o + k, 8);
            memcpy(&b, x + k, 8);
            any |= a | b;
        }
        if (any == 0)
            continue;
        unsigned marked = 0, invalid = 0, marked_first = 0;
        for (size_t i = 0; i < flag_group_pairs; ++i) {
            marked |= static_cast<unsigned>(o[2 * i] | o[2 * i + 1]) << i;
            marked_first |= static_cast<unsigned>(o[2 * i + lead]) << i;
            invalid |= static_cast<unsigned>(x[2 * i] | x[2 * i + 1]) << i;
        }
        *out++ = flag_group_t{first + static_cast<uint32_t>(g), static_cast<uint16_t>(marked),
                              static_cast<uint16_t>(invalid), static_cast<uint16_t>(marked_first)};
    }
    return out;
}
