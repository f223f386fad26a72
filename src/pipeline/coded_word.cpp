#include "pipeline/coded_word.h"

#include "cli/settings.h"
#include "diag/reports.h"
#include "pipeline/batch_driver.h"

#include <omp.h>

#include <cstring>

namespace {

// Sign-extends the 12 sample bits of a coded word.
inline sample_t sample_bits(uint16_t w)
{
    return static_cast<sample_t>(static_cast<sample_t>(w << 4) >> 4);
}

// Tells whether a word fails the select-bit or FLAG test for its role.
inline uint8_t is_invalid(uint16_t w, unsigned expect_q, uint16_t mask, uint16_t value)
{
    const unsigned iqsel = (w >> 12) & 1u;
    const unsigned flag = (w >> 13) & mask & 3u;
    return static_cast<uint8_t>((iqsel != expect_q) | (flag != value));
}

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

// Decodes one page in place and rebuilds its otm and xcc flag pages.
void decode_words(uint16_t *__restrict words, uint8_t *__restrict otm, uint8_t *__restrict xcc)
{
    // Settings are copied to locals so the loop does not reload them after every store.
    const unsigned swap = settings.iq_polarity ? 1u : 0u;
    const uint16_t mask = settings.flag_mask;
    const uint16_t value = settings.flag_value;
    const unsigned pps = settings.pps_polarity;
    for (size_t p = 0; p < page_pairs; ++p) {
        // Both words are read before either is overwritten by its decoded value.
        const uint16_t a = words[2 * p];
        const uint16_t b = words[2 * p + 1];
        const uint16_t iw = swap ? b : a;
        const uint16_t qw = swap ? a : b;
        xcc[2 * p] = is_invalid(iw, 0, mask, value);
        xcc[2 * p + 1] = is_invalid(qw, 1, mask, value);
        otm[2 * p] = (iw >> 15) == pps;
        otm[2 * p + 1] = (qw >> 15) == pps;
        words[2 * p] = static_cast<uint16_t>(sample_bits(iw));
        words[2 * p + 1] = static_cast<uint16_t>(sample_bits(qw));
    }
}

// Decodes the page in one batch slot, with the diagnostics hooks around it.
void decode_page(size_t slot, size_t page_count, uint64_t pages_before)
{
    uint16_t *words = reinterpret_cast<uint16_t *>(buffers.page_buffer + slot * page_bytes);
    uint8_t *otm = buffers.otm_flags + slot * page_words;
    uint8_t *xcc = buffers.xcc_flags + slot * page_words;
    const bool reporter = omp_get_thread_num() == 0;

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
