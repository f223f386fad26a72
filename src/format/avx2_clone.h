// Marks a hot loop to be built twice on x86-64, for the baseline and for
// AVX2, so that the loader picks the one the processor runs: wider vectors
// where the processor has them, and a program that stays portable.
#pragma once

#if defined(__x86_64__)
#define WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define WITH_AVX2_CLONE
#endif
