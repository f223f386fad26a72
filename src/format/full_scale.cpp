#include "format/full_scale.h"

// Writes the 2,048 samples of a decoded page at full scale.
void render_full_scale(sample_t *__restrict out, const sample_t *__restrict page)
{
    // A fixed trip count and no aliasing, so the compiler shifts whole vectors.
    for (size_t k = 0; k < page_words; ++k)
        out[k] = full_scale_sample(page[k]);
}
