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
// a colour step. The writer thread reads every frame once, after another
// processor wrote it, and at half the size that costs half the time on the
// one thread the whole run waits for.
//
// Rows are filled in stream order on the writer thread. A row holds the sum
// of span frames; when a frame would open row 1,025, neighbouring rows are
// added pairwise and span doubles. The rows therefore depend only on the
// frames and their order, never on how the reads arrived or on the worker
// count. The last row may hold fewer than span frames: it is shown as the
// mean of the frames it has, so the end of the capture, and a marker in it,
// is never lost.

#include "preview/waterfall.h"

#include "format/avx2_clone.h"

#include <fftw3.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t simd_alignment = 64;  // at least what any of FFTW's vector codes ask for

struct waterfall_t {
    fftwf_plan plan;
    float *window;    // per value: Hann x scale x (-1)^n, the same for I and Q of a pair
    float *rows;      // waterfall_max_rows x bins sums, then means
    uint8_t *marks;   // per row
    size_t rows_done; // complete rows
    uint64_t span;    // frames per row
    uint64_t in_row;  // frames in the open row
    uint64_t frames;
};

waterfall_t fall{};

// Adds row pairs (2i, 2i + 1) into row i, halving the rows and doubling the span.
void merge_rows()
{
    const size_t half = fall.rows_done / 2;
    for (size_t i = 0; i < half; ++i) {
        float *out = fall.rows + i * waterfall_bins;
        const float *a = fall.rows + 2 * i * waterfall_bins;
        const float *b = a + waterfall_bins;
        for (size_t k = 0; k < waterfall_bins; ++k)
            out[k] = a[k] + b[k];
        fall.marks[i] = static_cast<uint8_t>(fall.marks[2 * i] | fall.marks[2 * i + 1]);
    }
    fall.rows_done = half;
    fall.span *= 2;
}

// Adding each frame into its row is the one cost of the picture on the
// writer thread, which the whole run waits for, so it gets the AVX2 build too.

// Adds a frame's powers, bfloat16, to a row's sums.
WITH_AVX2_CLONE void add_frame(float *__restrict row, const uint16_t *__restrict frame)
{
    for (size_t k = 0; k < waterfall_bins; ++k)
        row[k] += std::bit_cast<float>(static_cast<uint32_t>(frame[k]) << 16);
}

// Multiplies a page's values by the window into the frame. A function of
// its own, so that the compiler sees the three arrays apart and vectorizes it.
void window_page(const sample_t *__restrict page, const float *__restrict window,
                 float *__restrict frame)
{
    for (size_t n = 0; n < 2 * waterfall_bins; ++n)
        frame[n] = static_cast<float>(page[n]) * window[n];
}

} // namespace

// Makes the plan, the window and the rows.
bool waterfall_prepare()
{
    const size_t frame_bytes = 2 * waterfall_bins * sizeof(float);
    float *probe_in = static_cast<float *>(aligned_alloc(simd_alignment, frame_bytes));
    float *probe_out = static_cast<float *>(aligned_alloc(simd_alignment, frame_bytes));
    fall.window = static_cast<float *>(malloc(2 * waterfall_bins * sizeof(float)));
    fall.rows = static_cast<float *>(malloc(waterfall_max_rows * waterfall_bins * sizeof(float)));
    fall.marks = static_cast<uint8_t *>(calloc(waterfall_max_rows, 1));
    if (probe_in == nullptr || probe_out == nullptr || fall.window == nullptr || fall.rows == nullptr ||
        fall.marks == nullptr) {
        free(probe_in);
        free(probe_out);
        errno = ENOMEM;
        return false;
    }
    // FFTW_ESTIMATE picks the algorithm without timing trials, so every run
    // on a machine computes the same values, and the picture's bytes repeat.
    fall.plan = fftwf_plan_dft_1d(static_cast<int>(waterfall_bins),
                                  reinterpret_cast<fftwf_complex *>(probe_in),
                                  reinterpret_cast<fftwf_complex *>(probe_out), FFTW_FORWARD,
                                  FFTW_ESTIMATE);
    free(probe_in);
    free(probe_out);
    if (fall.plan == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // The periodic Hann window sums to half its length.
    const double two_pi = 6.283185307179586476925286766559;
    const double scale = 1.0 / (2048.0 * (waterfall_bins / 2.0));
    for (size_t n = 0; n < waterfall_bins; ++n) {
        const double hann = 0.5 - 0.5 * cos(two_pi * static_cast<double>(n) / waterfall_bins);
        fall.window[2 * n] = fall.window[2 * n + 1] =
            static_cast<float>((n % 2 == 0 ? scale : -scale) * hann);
    }
    fall.rows_done = 0;
    fall.span = 1;
    fall.in_row = 0;
    fall.frames = 0;
    return true;
}

// Windows a page, transforms it and keeps the power of each bin in the frame.
void waterfall_make_frame(const sample_t *page, uint16_t *__restrict frame)
{
    alignas(simd_alignment) float windowed[2 * waterfall_bins];
    alignas(simd_alignment) float spectrum[2 * waterfall_bins];
    window_page(page, fall.window, windowed);
    fftwf_execute_dft(fall.plan, reinterpret_cast<fftwf_complex *>(windowed),
                      reinterpret_cast<fftwf_complex *>(spectrum));
    for (size_t k = 0; k < waterfall_bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        uint32_t bits = std::bit_cast<uint32_t>(re * re + im * im);
        bits += 0x7FFFu + ((bits >> 16) & 1u);
        frame[k] = static_cast<uint16_t>(bits >> 16);
    }
}

// Adds a frame to the open row, opening one (and merging rows) when needed.
void waterfall_take_frame(const uint16_t *__restrict frame, bool marker, bool invalid)
{
    if (fall.in_row == 0 && fall.rows_done == waterfall_max_rows)
        merge_rows();
    float *__restrict row = fall.rows + fall.rows_done * waterfall_bins;
    const uint8_t mark = static_cast<uint8_t>((marker ? 1 : 0) | (invalid ? 2 : 0));
    if (fall.in_row == 0) {
        memset(row, 0, waterfall_bins * sizeof(float));
        fall.marks[fall.rows_done] = 0;
    }
    add_frame(row, frame);
    fall.marks[fall.rows_done] |= mark;
    ++fall.frames;
    if (++fall.in_row == fall.span) {
        ++fall.rows_done;
        fall.in_row = 0;
    }
}

// Turns the sums into means and describes the rows.
waterfall_view_t waterfall_finish()
{
    const size_t rows = fall.rows_done + (fall.in_row > 0 ? 1 : 0);
    for (size_t r = 0; r < rows; ++r) {
        const uint64_t count = r < fall.rows_done ? fall.span : fall.in_row;
        const float inverse = 1.0f / static_cast<float>(count);
        float *row = fall.rows + r * waterfall_bins;
        for (size_t k = 0; k < waterfall_bins; ++k)
            row[k] *= inverse;
    }
    waterfall_view_t view;
    view.power = fall.rows;
    view.marks = fall.marks;
    view.rows = rows;
    view.span = fall.span;
    view.frames = fall.frames;
    return view;
}
