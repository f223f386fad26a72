// Complex float32 samples: I, Q, I, Q … little-endian, each sample over 2048.
#pragma once

#include "format/coded_word.h"

#include <cstddef>

constexpr size_t float_page_bytes = page_words * sizeof(float);

// Writes the 2,048 samples of a decoded page as floats in [-1, 1): exact,
// since the scale is a power of two.
void render_floats(float *out, const sample_t *page);
