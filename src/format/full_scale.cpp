#include "format/full_scale.h"

void render_full_scale(sample_t *__restrict out, const sample_t *__restrict page)
{
    // A fixed trip count and no aliasing, so the compiler shifts whole vectors.
    for (size_t k = 0; k < page_words; ++k)
        out[k] = full_scale_sample(page[k]);
}
