// Marks a hot loop to be built twice on x86-64, for the baseline and for
// AVX2, so that the loader picks the one the processor runs: wider vectors
// where the processor has them, and a program that stays portable.
#pragma once

#if defined(__x86_64__)
#define WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define WITH_AVX2_CLONE
#endif

// A loop written for AVX2 alone, where its baseline build is better written
// another way: it is built on x86-64 only, and called only where
// avx2_available() says the processor runs it.
#if defined(__x86_64__)
#define HAS_AVX2_BUILD 1
#define FOR_AVX2_ONLY __attribute__((target("avx2")))
inline bool avx2_available()
{
    return __builtin_cpu_supports("avx2");
}
#else
#define HAS_AVX2_BUILD 0
#endif
