// Full-scale int16 samples: the 12-bit samples moved to the top of the
// 16-bit word, for readers that divide by 32,768.
#pragma once

#include "format/coded_word.h"

// Multiplying by 16 is exact: -2048 becomes -32768 and 2047 becomes 32752.
constexpr int full_scale_shift = 4;

// Returns one decoded sample at full scale.
inline sample_t full_scale_sample(sample_t sample)
{
    return static_cast<sample_t>(sample * (1 << full_scale_shift));
}

// Writes the 2,048 samples of a decoded page at full scale.
void render_full_scale(sample_t *out, const sample_t *page);
