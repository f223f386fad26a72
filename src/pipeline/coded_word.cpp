#include "pipeline/coded_word.h"

#include "cli/settings.h"
#include "diag/reports.h"
#include "pipeline/batch_driver.h"

#include <omp.h>

#include <cstring>

namespace {

// Tells whether a word fails the select-bit or FLAG test for its role.
inline uint8_t is_invalid(uint16_t w, unsigned expect_q, uint16_t mask, uint16_t value)
{
    const unsigned iqsel = (w >> 12) & 1u;
    const unsigned flag = (w >> 13) & mask & 3u;
    return static_cast<uint8_t>((iqsel != expect_q) | (flag != value));
}

// Swaps the two words of every pair, so that the I word comes first.
void swap_pair_words(uint16_t *__restrict words)
{
    for (size_t p = 0; p < page_pairs; ++p) {
        const uint16_t a = words[2 * p];
        const uint16_t b = words[2 * p + 1];
        words[2 * p] = b;
        words[2 * p + 1] = a;
    }
}

// The decoder is built twice on x86-64, for the baseline and for AVX2, and
// the loader picks the one the processor runs: wider vectors halve the time
// per page, and the program stays portable.
#if defined(__x86_64__)
#define WITH_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define WITH_AVX2_CLONE
#endif

} // namespace

// Decodes the two coded words of a pair as read, under the current settings.
pair_t decode_pair(uint16_t a, uint16_t b)
{
    const uint16_t iw = settings.iq_polarity ? b : a;
    const uint16_t qw = settings.iq_polarity ? a : b;
    pair_t r;
    r.i = sample_bits(iw);
    r.q = sample_bits(qw);
    r.i_xcc = is_invalid(iw, 0, settings.flag_mask, settings.flag_value);
    r.q_xcc = is_invalid(qw, 1, settings.flag_mask, settings.flag_value);
    r.i_otm = (iw >> 15) == settings.pps_polarity;
    r.q_otm = (qw >> 15) == settings.pps_polarity;
    return r;
}

// Decodes one page in place and rebuilds its otm and xcc flag pages, in
// whichever build of the loop suits the processor.
WITH_AVX2_CLONE static void decode_words_clone(uint16_t *__restrict words, uint8_t *__restrict otm,
                                               uint8_t *__restrict xcc)
{
    // With the Q word first, putting each pair in I, Q order leaves one loop
    // for both polarities: position 2p then expects select bit 0, 2p + 1 bit 1.
    if (settings.iq_polarity)
        swap_pair_words(words);

    // A word is valid when its select bit and masked FLAG bits equal a key
    // fixed per position. A FLAG value with bits outside the mask (or above 3)
    // can never match, so its keys are 0xFFFF, which no masked word equals.
    const unsigned mask = settings.flag_mask & 3u;
    const unsigned value = settings.flag_value;
    const uint16_t key_bits = static_cast<uint16_t>(0x1000u | (mask << 13));
    const bool matchable = (value & ~mask) == 0;
    const uint16_t i_key = matchable ? static_cast<uint16_t>(value << 13) : 0xFFFFu;
    const uint16_t q_key = matchable ? static_cast<uint16_t>(i_key | 0x1000u) : 0xFFFFu;
    const uint16_t pps = settings.pps_polarity;

    // Written per position in 16-bit lanes with a fixed trip count and no
    // aliasing, so GCC vectorizes it at -O2; both words of a pair are read
    // before either decoded value is stored.
    for (size_t p = 0; p < page_pairs; ++p) {
        const uint16_t a = words[2 * p];
        const uint16_t b = words[2 * p + 1];
        xcc[2 * p] = static_cast<uint8_t>((a & key_bits) != i_key);
        xcc[2 * p + 1] = static_cast<uint8_t>((b & key_bits) != q_key);
        otm[2 * p] = static_cast<uint8_t>((a >> 15) == pps);
        otm[2 * p + 1] = static_cast<uint8_t>((b >> 15) == pps);
        words[2 * p] = static_cast<uint16_t>(sample_bits(a));
        words[2 * p + 1] = static_cast<uint16_t>(sample_bits(b));
    }
}

// Decodes one page in place and rebuilds its otm and xcc flag pages.
void decode_words(uint16_t *words, uint8_t *otm, uint8_t *xcc)
{
    // A plain entry point, since some compilers give a cloned function's
    // dispatcher a name that other files cannot link to.
    decode_words_clone(words, otm, xcc);
}

// Decodes the page in one batch slot, with the diagnostics hooks around it.
void decode_page(size_t slot, size_t page_count, uint64_t pages_before)
{
    uint16_t *words = reinterpret_cast<uint16_t *>(buffers.page_buffer + slot * page_bytes);
    uint8_t *otm = buffers.otm_flags + slot * page_words;
    uint8_t *xcc = buffers.xcc_flags + slot * page_words;
    // In a team only worker 0 reports, about the slots it owns; when the main
    // thread does the batch alone it reports only about slot 0, the slot
    // worker 0 owns in a full team, so that the reports do not depend on who
    // did the work.
    const bool reporter = omp_get_level() > 0 ? omp_get_thread_num() == 0 : slot == 0;

    if (reporter)
        dump_coded_block(words);
    if (slot >= page_count) {
        memset(otm, 0, page_words);
        memset(xcc, 0, page_words);
        return;
    }
    decode_words(words, otm, xcc);
    if (reporter) {
        const sample_t *samples = reinterpret_cast<const sample_t *>(words);
        // The reports read only the finished page, so printing them after the
        // whole page gives the same lines as printing after each pair.
        report_flagged_samples(pages_before, samples, otm, xcc);
        dump_decoded_block(samples, otm, xcc);
    }
}
