// Microbenchmarks of the page work on one core: decoding (GB/s of coded
// input), text rendering (GB/s of text), the flag count, and the whole work a
// converter thread does for each page of a block, run through the converters'
// own convert_page, and the picture's frame of a page. Rates are decimal: "GB/s=4.5/s" is 4.5e9 bytes
// per second. The decoders work in place, so the in-place cases decode the
// decoded page again; the loop is branch-free, so its speed does not depend on
// the words, and the "fresh" case decodes new coded pages to confirm it.

// The tests' word builder, by path, so that the benchmark target needs no test library.
#include "../tests/coded_stream.h"
#include "engine/convert_page.h"
#include "engine/engine.h"
#include "format/coded_word.h"
#include "format/float_samples.h"
#include "format/text_line.h"
#include "preview/picture.h"
#include "preview/waterfall.h"
#include "settings.h"

#include <benchmark/benchmark.h>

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
        const int i_sample = static_cast<int>(next_random(state) & 0x0FFFu);
        const int q_sample = static_cast<int>(next_random(state) & 0x0FFFu);
        words[2 * p] = coded::i_word(i_sample, p % 300 == 0);
        words[2 * p + 1] = coded::q_word(q_sample);
    }
    // FLAG 0 on one Q word.
    words[2 * (seed % page_pairs) + 1] &= 0x1FFFu;
}

// Returns the keys of a run with the starting options and the given I/Q polarity.
decode_keys_t starting_keys(uint16_t iq_polarity = 0)
{
    return make_decode_keys(1, iq_polarity, 3, 3);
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
    const decode_keys_t keys = starting_keys(static_cast<uint16_t>(state.range(0)));
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    make_coded_page(words.data(), 1);
    for (auto _ : state) {
        decode_words(words.data(), otm.data(), xcc.data(), keys);
        benchmark::ClobberMemory();
    }
    set_rates(state, page_bytes);
}
BENCHMARK(decode_words_in_place)->ArgName("iq_polarity")->Arg(0)->Arg(1);

// Decodes a new coded page on every iteration, from a pool refilled off the clock.
void decode_words_fresh(benchmark::State &state)
{
    const decode_keys_t keys = starting_keys();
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
                     xcc.data() + next * page_words, keys);
        benchmark::ClobberMemory();
        ++next;
    }
    set_rates(state, page_bytes);
}
BENCHMARK(decode_words_fresh);

// Renders the 1,024 text lines of one decoded page.
void render_page_text(benchmark::State &state)
{
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    std::vector<char> text(text_page_bytes);
    make_coded_page(words.data(), 1);
    decode_words(words.data(), otm.data(), xcc.data(), starting_keys());
    const sample_t *samples = reinterpret_cast<const sample_t *>(words.data());
    for (auto _ : state) {
        render_page(text.data(), samples, otm.data(), xcc.data());
        benchmark::ClobberMemory();
    }
    set_rates(state, text_page_bytes);
}
BENCHMARK(render_page_text);

// Counts the flags of one decoded page; the rate is of coded input, a page per page.
void count_page_flags(benchmark::State &state)
{
    std::vector<uint16_t> words(page_words);
    std::vector<uint8_t> otm(page_words), xcc(page_words);
    make_coded_page(words.data(), 1);
    decode_words(words.data(), otm.data(), xcc.data(), starting_keys());
    uint64_t otm_sum = 0, xcc_sum = 0;
    for (auto _ : state) {
        count_flags(otm.data(), xcc.data(), otm_sum, xcc_sum);
        benchmark::DoNotOptimize(otm_sum);
        benchmark::DoNotOptimize(xcc_sum);
    }
    set_rates(state, page_bytes);
}
BENCHMARK(count_page_flags);

// Runs convert_page, the work a converter thread does for each page of a
// block, on fresh coded pages laid out as in a block of the ring: decode,
// count and render the int16, text or cf32 output of the case; the rate is
// of coded input.
void page_of_a_block(benchmark::State &state, output_kind_t kind)
{
    const page_work_t work{starting_keys(), false, kind == output_text, kind == output_cf32,
                           false, nullptr, 0, nullptr};
    const size_t output_page_bytes = kind == output_text   ? text_page_bytes
                                     : kind == output_cf32 ? float_page_bytes
                                                           : 0;
    std::vector<uint16_t> coded(fresh_pool_pages * page_words);
    for (size_t k = 0; k < fresh_pool_pages; ++k)
        make_coded_page(coded.data() + k * page_words, static_cast<uint32_t>(k + 1));
    std::vector<uint16_t> pool(coded);
    std::vector<uint8_t> otm(fresh_pool_pages * page_words), xcc(fresh_pool_pages * page_words);
    std::vector<char> output(fresh_pool_pages * output_page_bytes);
    const page_areas_t areas{reinterpret_cast<uint8_t *>(pool.data()), otm.data(), xcc.data(),
                             nullptr, output.data(), nullptr, nullptr};
    uint64_t otm_total = 0, invalid_total = 0;
    size_t next = 0;
    for (auto _ : state) {
        if (next == fresh_pool_pages) {
            state.PauseTiming();
            memcpy(pool.data(), coded.data(), pool.size() * sizeof(uint16_t));
            next = 0;
            state.ResumeTiming();
        }
        convert_page(work, areas, next, next, otm_total, invalid_total, 0, nullptr);
        benchmark::ClobberMemory();
        ++next;
    }
    benchmark::DoNotOptimize(otm_total);
    benchmark::DoNotOptimize(invalid_total);
    set_rates(state, page_bytes);
}
BENCHMARK_CAPTURE(page_of_a_block, int16, output_binary);
BENCHMARK_CAPTURE(page_of_a_block, text, output_text);
BENCHMARK_CAPTURE(page_of_a_block, cf32, output_cf32);

// Makes the picture's frame of each page of a block in turn, as a converter
// does with --preview: window, transform, power, and the group's sum. The
// pages' stream indices are those of the second half of a 512 MiB capture,
// where rows span 128 pages and the converters make whole rows only once
// the writer has merged the rows for that span, which no writer does here.
void make_frame(benchmark::State &state)
{
    waterfall_t *fall = picture_available() ? waterfall_create() : nullptr;
    if (fall == nullptr || !waterfall_prepare(*fall)) {
        state.SkipWithError("built without the picture");
        return;
    }
    std::vector<sample_t> pages(engine_block_pages * 2 * page_pairs);
    uint32_t seed = 7;
    for (sample_t &value : pages)
        value = static_cast<sample_t>(next_random(seed) % 4096) - 2048;
    std::vector<uint16_t> frames(engine_block_pages * waterfall_frame_values);
    const uint64_t first_stream_page = 65536;
    uint64_t stream_page = first_stream_page;
    for (auto _ : state) {
        const size_t place = stream_page % engine_block_pages;
        waterfall_make_frame(*fall, pages.data() + place * 2 * page_pairs, frames.data() + place * waterfall_frame_values,
                             place, stream_page);
        benchmark::ClobberMemory();
        if (++stream_page == 2 * first_stream_page)
            stream_page = first_stream_page;
    }
    set_rates(state, page_bytes);
}
BENCHMARK(make_frame);

} // namespace

BENCHMARK_MAIN();
