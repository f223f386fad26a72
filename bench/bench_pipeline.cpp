// Microbenchmarks of the page pipeline on one core: decoding (GB/s of coded
// input), text rendering (GB/s of text), the flag tally, and the whole per-page
// work of a batch of one slot. Rates are decimal: "GB/s=4.5/s" is 4.5e9 bytes
// per second. The decoders work in place, so the in-place cases decode the
// decoded page again; the loop is branch-free, so its speed does not depend on
// the words, and the "fresh" case decodes new coded pages to confirm it.

#include "cli/settings.h"
#include "pipeline/ascii_render.h"
#include "pipeline/batch_driver.h"
#include "pipeline/coded_word.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t fresh_pool_pages = 64;  // 256 KiB of coded words, half the L2 of a core

// Returns the next number of a fixed xorshift sequence.
uint32_t next_random(uint32_t &state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Fills a page with valid coded words of random samples, a marker on every
// 300th pair and one invalid word, as a capture would look.
void make_coded_page(uint16_t *words, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1u;
    for (size_t p = 0; p < page_pairs; ++p) {
        const uint16_t i_sample = static_cast<uint16_t>(next_random(state) & 0x0FFFu);
        const uint16_t q_sample = static_cast<uint16_t>(next_random(state) & 0x0FFFu);
        words[2 * p] = static_cast<uint16_t>(0x6000u | i_sample | (p % 300 == 0 ? 0x8000u : 0u));
        words[2 * p + 1] = static_cast<uint16_t>(0x7000u | q_sample);
    }
    words[2 * (seed % page_pairs) + 1] &= 0x1FFFu;
}

// Makes the batch buffers one slot wide, once for all benchmarks; false when memory is short.
bool one_slot_buffers()
{
    if (buffers.page_buffer == nullptr && !allocate_buffers(1))
        return false;
    clear_slots();
    return true;
}

// Adds the decimal byte rate and the page rate to a finished benchmark.
void set_rates(benchmark::State &state, size_t bytes_per_iteration)
{
    const double iterations = static_cast<double>(state.iterations());
    state.counters["GB/s"] = benchmark::Counter(
        iterations * static_cast<double>(bytes_per_iteration) * 1e-9, benchmark::Counter::kIsRate);
    state.counters["pages/s"] = benchmark::Counter(iterations, benchmark::Counter::kIsRate);
}

// Decodes one page in place again and again; the argument is iq_polarity.
void decode_words_in_place(benchmark::State &state)
{
    settings = default_settings();
    settings.iq_polarity = static_cast<uint16_t>(state.range(0));
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    make_coded_page(words.data(), 1);
    for (auto _ : state) {
        decode_words(words.data(), otm.data(), xcc.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, page_bytes);
}
BENCHMARK(decode_words_in_place)->ArgName("iq_polarity")->Arg(0)->Arg(1);

// Decodes a new coded page on every iteration, from a pool refilled off the clock.
void decode_words_fresh(benchmark::State &state)
{
    settings = default_settings();
    std::vector<uint16_t> coded(fresh_pool_pages * page_words);
    for (size_t k = 0; k < fresh_pool_pages; ++k)
        make_coded_page(coded.data() + k * page_words, static_cast<uint32_t>(k + 1));
    std::vector<uint16_t> pool(coded);
    std::vector<uint8_t> otm(fresh_pool_pages * page_words), xcc(fresh_pool_pages * page_words);
    size_t next = 0;
    for (auto _ : state) {
        if (next == fresh_pool_pages) {
            state.PauseTiming();
            memcpy(pool.data(), coded.data(), pool.size() * sizeof(uint16_t));
            next = 0;
            state.ResumeTiming();
        }
        decode_words(pool.data() + next * page_words, otm.data() + next * page_words,
                     xcc.data() + next * page_words);
        benchmark::ClobberMemory();
        ++next;
    }
    set_rates(state, page_bytes);
}
BENCHMARK(decode_words_fresh);

// Decodes slot 0 of a one-slot batch through the batch entry, hooks included (verbosity 0).
void decode_page_slot(benchmark::State &state)
{
    settings = default_settings();
    if (!one_slot_buffers()) {
        state.SkipWithError("no memory");
        return;
    }
    make_coded_page(reinterpret_cast<uint16_t *>(buffers.page_buffer), 1);
    for (auto _ : state) {
        decode_page(0, 1, 0);
        benchmark::ClobberMemory();
    }
    set_rates(state, page_bytes);
}
BENCHMARK(decode_page_slot);

// Renders the 1,024 text lines of one decoded page.
void render_page_text(benchmark::State &state)
{
    settings = default_settings();
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    std::vector<char> text(text_page_bytes);
    make_coded_page(words.data(), 1);
    decode_words(words.data(), otm.data(), xcc.data());
    const sample_t *samples = reinterpret_cast<const sample_t *>(words.data());
    for (auto _ : state) {
        render_page(text.data(), samples, otm.data(), xcc.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, text_page_bytes);
}
BENCHMARK(render_page_text);

// Counts the flags of one decoded page; the rate is of coded input, a page per page.
void tally_page_flags(benchmark::State &state)
{
    settings = default_settings();
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    make_coded_page(words.data(), 1);
    decode_words(words.data(), otm.data(), xcc.data());
    uint64_t otm_sum = 0, xcc_sum = 0;
    for (auto _ : state) {
        tally_page(otm.data(), xcc.data(), otm_sum, xcc_sum);
        benchmark::DoNotOptimize(otm_sum);
        benchmark::DoNotOptimize(xcc_sum);
    }
    set_rates(state, page_bytes);
}
BENCHMARK(tally_page_flags);

// Runs the per-batch work of a one-slot batch with a team of one: decode, tally
// and, when the argument is 1, the text; the rate is of coded input.
void batch_of_one_slot(benchmark::State &state)
{
    settings = default_settings();
    const bool ascii = state.range(0) != 0;
    omp_set_num_threads(1);
    if (!one_slot_buffers()) {
        state.SkipWithError("no memory");
        return;
    }
    make_coded_page(reinterpret_cast<uint16_t *>(buffers.page_buffer), 1);
    uint64_t otm_total = 0, invalid_total = 0;
    for (auto _ : state) {
        process_batch(1, 0, ascii, otm_total, invalid_total);
        benchmark::ClobberMemory();
    }
    set_rates(state, page_bytes);
}
BENCHMARK(batch_of_one_slot)->ArgName("ascii")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
