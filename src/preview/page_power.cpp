// A frame is one page's 1,024 pairs taken as I + jQ, windowed, transformed
// and squared. The window carries three things at once, so that the
// transform's output needs no further pass: the Hann shape; the scale that
// makes a full-scale tone 1 (samples over 2,048, and the window's sum); and
// the sign (-1)^n, which moves DC from bin 0 to the middle bin, so the
// spectrum comes out with negative frequencies first.
//
// The windowed values and the transform's output stay in two buffers on the
// calling thread's stack, so each converter thread has its own without any
// state of its own, and they stay in its cache; only the power goes into the
// frame the engine hands over. Out of place, the transform takes under half
// the time it takes in place. Both buffers are aligned as the plan's were,
// as FFTW requires of arrays other than the planned ones.
//
// The power is kept in a frame as bfloat16, the upper half of a float,
// rounded to nearest: 8 bits of precision, within 0.01 dB, far finer than
// a colour step.

#include "preview/page_power.h"

#include "system/avx2_clone.h"

#include <fftw3.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t simd_alignment = 64;  // at least what any of FFTW's vector codes ask for

// Making the frames is a third of the converters' work with a picture, and
// at two workers they are as busy as the writer, so the two loops around
// the transform get an AVX2 build too, with the same roundings, so the same
// bits: the window's as a clone, the power's as a function of its own.

// Multiplies a page's values by the window into the frame. A function of
// its own, so that the compiler sees the three arrays apart and vectorizes it.
WITH_AVX2_CLONE void window_page(const sample_t *__restrict page, const float *__restrict window,
                                 float *__restrict frame)
{
    for (size_t n = 0; n < 2 * power_bins; ++n)
        frame[n] = static_cast<float>(page[n]) * window[n];
}

// Keeps the power of each bin of a spectrum, rounded to bfloat16, in the frame.
void keep_power_plain(const float *__restrict spectrum, uint16_t *__restrict frame)
{
    for (size_t k = 0; k < power_bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        uint32_t bits = std::bit_cast<uint32_t>(re * re + im * im);
        bits += 0x7FFFu + ((bits >> 16) & 1u);
        frame[k] = static_cast<uint16_t>(bits >> 16);
    }
}

#if HAS_AVX2_BUILD
// Vectors of the compiler's own, so that keep_power_avx2 says which
// values go where in one step: the loop above, built for AVX2, gathers each
// re and im across a whole vector and takes twice as long. A cast between
// two of them keeps the bits. Built for the baseline, this form would take
// eight times as long as the loop, hence two functions.
typedef float float8_t __attribute__((vector_size(32)));
typedef uint32_t uint32x8_t __attribute__((vector_size(32)));
typedef uint16_t uint16x16_t __attribute__((vector_size(32)));
static_assert(power_bins % 16 == 0, "keep_power_avx2 takes 16 bins at a time");

// The same, 16 bins at a time, with the same roundings, so the same bits.
// The squares are paired within each half of a vector, which costs one step
// where pairing across halves costs several, and the bins' order, which that
// leaves in pairs out of place, is put right once, when the 16 are packed.
FOR_AVX2_ONLY void keep_power_avx2(const float *__restrict spectrum, uint16_t *__restrict frame)
{
    for (size_t k = 0; k < power_bins; k += 16) {
        // Bins k to k + 3, k + 4 to k + 7, and so on, re and im in turn.
        float8_t a, b, c, d;
        memcpy(&a, spectrum + 2 * k, sizeof a);
        memcpy(&b, spectrum + 2 * k + 8, sizeof b);
        memcpy(&c, spectrum + 2 * k + 16, sizeof c);
        memcpy(&d, spectrum + 2 * k + 24, sizeof d);
        a *= a;
        b *= b;
        c *= c;
        d *= d;
        // re^2 + im^2 of bins 0 1 4 5 2 3 6 7 from k, and of 8 to 15 likewise.
        const float8_t low = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
                             __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
        const float8_t high = __builtin_shufflevector(c, d, 0, 2, 8, 10, 4, 6, 12, 14) +
                              __builtin_shufflevector(c, d, 1, 3, 9, 11, 5, 7, 13, 15);
        // Rounded to bfloat16, to nearest, each in the low half of its value.
        uint32x8_t low_bits = (uint32x8_t)low, high_bits = (uint32x8_t)high;
        low_bits = (low_bits + 0x7FFFu + ((low_bits >> 16) & 1u)) >> 16;
        high_bits = (high_bits + 0x7FFFu + ((high_bits >> 16) & 1u)) >> 16;
        // Each half's values side by side, then the pairs of bins in order.
        const uint16x16_t packed =
            __builtin_shufflevector((uint16x16_t)low_bits, (uint16x16_t)high_bits,
                                    0, 2, 4, 6, 16, 18, 20, 22, 8, 10, 12, 14, 24, 26, 28, 30);
        uint32x8_t pairs = (uint32x8_t)packed;
        pairs = __builtin_shufflevector(pairs, pairs, 0, 4, 1, 5, 2, 6, 3, 7);
        memcpy(frame + k, &pairs, sizeof pairs);
    }
}
#endif

// The plan FFTW's patient planner chose for this transform with Debian 12's
// FFTW: two passes of 32 with AVX codelets and a table of twiddles, 0.78 us
// a transform against 0.97 us for the one FFTW_ESTIMATE guesses, which
// takes 8% off making a frame.
const char fftw_wisdom[] =
    "(fftw-3.3.10 fftwf_wisdom #x9e7d4dee #xdb14fed1 #x34bf76a4 #xeb6e8fdf\n"
    "  (fftwf_codelet_t2fv_32_avx 0 #x11048 #x11048 #x0 #xc6ca45ce #xf08c5f4a #x61a53ade #xe5e374c8)\n"
    "  (fftwf_codelet_n2fv_32_avx 0 #x11048 #x11048 #x0 #x407181dc #x8a77cb1e #xa88df8c5 #xa32373b5)\n"
    ")\n";
// FFTW's wisdom is the library's own, for the whole process, whichever
// spectrum imports it: once imported it stays, so this flag is process-wide
// too, not a spectrum's.
bool wisdom_imported = false;

// Plans the transform, from the wisdom unless portable; null when memory cannot be had.
fftwf_plan choose_plan(bool portable)
{
    // The plan must not come from timing trials, which pick another one from
    // run to run: the values, and so the picture's bytes, would not repeat.
    // So it comes from wisdom. Another FFTW does not take this wisdom, and a
    // processor without AVX finds no plan in it; both get FFTW_ESTIMATE's
    // plan, which is just as fixed.
    const size_t frame_bytes = 2 * power_bins * sizeof(float);
    float *probe_in = static_cast<float *>(aligned_alloc(simd_alignment, frame_bytes));
    float *probe_out = static_cast<float *>(aligned_alloc(simd_alignment, frame_bytes));
    if (probe_in == nullptr || probe_out == nullptr) {
        free(probe_in);
        free(probe_out);
        return nullptr;
    }
    const auto plan = [probe_in, probe_out](unsigned flags) {
        return fftwf_plan_dft_1d(static_cast<int>(power_bins), reinterpret_cast<fftwf_complex *>(probe_in),
                                 reinterpret_cast<fftwf_complex *>(probe_out), FFTW_FORWARD, flags);
    };
    fftwf_plan chosen = nullptr;
    if (!portable && !wisdom_imported)
        wisdom_imported = fftwf_import_wisdom_from_string(fftw_wisdom) != 0;
    if (!portable && wisdom_imported)
        chosen = plan(FFTW_PATIENT | FFTW_WISDOM_ONLY);
    if (chosen == nullptr)
        chosen = plan(FFTW_ESTIMATE);
    free(probe_in);
    free(probe_out);
    return chosen;
}

// Returns the window: the periodic Hann shape, the scale and the sign; null
// when memory cannot be had.
float *make_window()
{
    float *window = static_cast<float *>(malloc(2 * power_bins * sizeof(float)));
    if (window == nullptr)
        return nullptr;
    // The periodic Hann window sums to half its length.
    const double two_pi = 6.283185307179586476925286766559;
    const double scale = 1.0 / (2048.0 * (power_bins / 2.0));
    for (size_t n = 0; n < power_bins; ++n) {
        const double hann = 0.5 - 0.5 * cos(two_pi * static_cast<double>(n) / power_bins);
        window[2 * n] = window[2 * n + 1] = static_cast<float>((n % 2 == 0 ? scale : -scale) * hann);
    }
    return window;
}

} // namespace

bool page_power_prepare(page_power_t &spectrum, bool portable)
{
    if (spectrum.window == nullptr && (spectrum.window = make_window()) == nullptr) {
        errno = ENOMEM;
        return false;
    }
    fftwf_plan chosen = choose_plan(portable);
    if (chosen == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (spectrum.plan != nullptr)
        fftwf_destroy_plan(spectrum.plan);
    spectrum.plan = chosen;
    spectrum.keep_power = keep_power_plain;
#if HAS_AVX2_BUILD
    if (!portable && avx2_available())
        spectrum.keep_power = keep_power_avx2;
#endif
    return true;
}

void page_power_frame(const page_power_t &spectrum, const sample_t *page, uint16_t *__restrict frame)
{
    alignas(simd_alignment) float windowed[2 * power_bins];
    alignas(simd_alignment) float out[2 * power_bins];
    window_page(page, spectrum.window, windowed);
    fftwf_execute_dft(spectrum.plan, reinterpret_cast<fftwf_complex *>(windowed),
                      reinterpret_cast<fftwf_complex *>(out));
    spectrum.keep_power(out, frame);
}

void page_power_release(page_power_t &spectrum)
{
    if (spectrum.plan != nullptr)
        fftwf_destroy_plan(spectrum.plan);
    free(spectrum.window);
    spectrum = page_power_t{};
}
