#include "format/float_samples.h"

void render_floats(float *__restrict out, const sample_t *__restrict page)
{
    // A fixed trip count and no aliasing, so the compiler converts eight
    // samples per instruction; a multiply by 2^-11 is exact, as a division is.
    constexpr float scale = 1.0f / 2048.0f;
    for (size_t k = 0; k < page_words; ++k)
        out[k] = static_cast<float>(page[k]) * scale;
}
