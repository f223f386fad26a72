// The power spectrum of one page, as the picture and the live monitor show
// it: the page's 1,024 pairs taken as I + jQ, through a Hann window, FFTW's
// transform and the square, kept as bfloat16 with negative frequencies
// first.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>

// Bins of a page's spectrum, one for each pair; DC at bin power_bins / 2.
constexpr size_t power_bins = page_pairs;

struct fftwf_plan_s;

// The transform's plan, window and power loop: made once, then only read,
// so that many threads make spectra with one.
struct page_power_t {
    fftwf_plan_s *plan;  // null until prepared
    // keep_power_plain, or keep_power_avx2 where the processor runs it.
    void (*keep_power)(const float *__restrict spectrum, uint16_t *__restrict frame);
    float *window;       // per value: Hann x scale x (-1)^n, the same for I and Q of a pair
};

// Makes the window the first time, and the plan, and picks the power loop:
// as a processor without AVX2 would, with the portable loop and FFTW's
// estimated plan, when portable, else as this processor does best. FFTW's
// planning is not thread-safe: no other plan may be made meanwhile. False,
// with errno set and the way unchanged, when memory cannot be had.
bool page_power_prepare(page_power_t &spectrum, bool portable);

// Turns a decoded page (I at even, Q at odd positions) into its power
// spectrum in frame, power_bins values of bfloat16 (the upper half of a
// float), full scale 1. Safe from several threads at once.
void page_power_frame(const page_power_t &spectrum, const sample_t *page, uint16_t *frame);

// Gives back the plan and the window.
void page_power_release(page_power_t &spectrum);
