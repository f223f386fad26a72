// The percentiles are found by counting the upper 16 bits of the values,
// then the lower 16 of the values in the buckets found, a byte at a time:
// for non-negative floats the order of the values is the order of their
// bits, so the result is exact. Each count is shared out among the drawing
// threads in tasks of some rows, each thread counting into its own buckets,
// which are then added up.

#include "preview/percentiles.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr size_t buckets = percentile_buckets;
constexpr size_t byte_buckets = 256;  // values of a byte, for the lower 16 bits a byte at a time

// Returns the float whose bits are given.
float float_of(uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// Finds the bucket that holds the value of a rank, given the counts; the
// rank becomes the rank within that bucket.
uint32_t find_bucket(const uint32_t *counts, size_t &rank)
{
    uint32_t bucket = 0;
    while (rank >= counts[bucket]) {
        rank -= counts[bucket];
        ++bucket;
    }
    return bucket;
}

constexpr size_t rank_task_values = 32768;  // values a task counts
constexpr size_t add_task_buckets = 4096;   // buckets a task adds up

// Returns the thread's counts.
uint32_t *counts_of(const ranking_t &ranking, int thread)
{
    return ranking.thread_counts + static_cast<size_t>(thread) * buckets;
}

// Counts the upper 16 bits of a share of the values into the thread's
// counts, which its first share empties.
void count_upper_bits(void *context, int thread, size_t task)
{
    const ranking_t &ranking = *static_cast<const ranking_t *>(context);
    uint32_t *counts = counts_of(ranking, thread);
    if (crew_first_task(*ranking.crew, thread))
        std::fill(counts, counts + buckets, 0u);
    const size_t end = std::min(ranking.count, (task + 1) * rank_task_values);
    for (size_t k = task * rank_task_values; k < end; ++k)
        ++counts[std::bit_cast<uint32_t>(ranking.values[k]) >> 16];
}

// Adds up, for a share of the buckets, the counts of the threads that counted.
void add_upper_counts(void *context, int, size_t task)
{
    const ranking_t &ranking = *static_cast<const ranking_t *>(context);
    const size_t start = task * add_task_buckets, end = start + add_task_buckets;
    std::fill(ranking.counts + start, ranking.counts + end, 0u);
    for (int t = 0; t < ranking.counters; ++t) {
        const uint32_t *counts = counts_of(ranking, ranking.counter[t]);
        for (size_t k = start; k < end; ++k)
            ranking.counts[k] += counts[k];
    }
}

// Lists the threads that took part in the job just done.
void list_counters(ranking_t &ranking)
{
    ranking.counters = 0;
    for (int t = 0; t < ranking.crew->threads; ++t)
        if (crew_took_part(*ranking.crew, t))
            ranking.counter[ranking.counters++] = t;
}

// Counts the byte at the shift of a value whose bits above it are either
// rank's prefix, in the first or the second set of buckets.
template <int shift>
void count_byte(uint32_t *counts, uint32_t bits, uint32_t prefix_a, uint32_t prefix_b)
{
    const uint32_t prefix = bits >> (shift + 8), byte = (bits >> shift) & 0xFF;
    if (prefix == prefix_a)
        ++counts[byte];
    if (prefix == prefix_b)
        ++counts[byte_buckets + byte];
}

// Counts, among a share of the values, the byte at the shift of
// those whose bits above it are either rank's prefix: two sets of buckets.
// Few values have either prefix, so runs of 16 are first tested at once, in
// a loop the compiler vectorizes: four times as fast as one by one.
template <int shift>
void count_next_byte(void *context, int thread, size_t task)
{
    const ranking_t &ranking = *static_cast<const ranking_t *>(context);
    constexpr size_t run = 16;
    uint32_t *counts = counts_of(ranking, thread);
    if (crew_first_task(*ranking.crew, thread))
        std::fill(counts, counts + 2 * byte_buckets, 0u);
    const uint32_t prefix_a = ranking.prefix_a, prefix_b = ranking.prefix_b;
    const float *values = ranking.values;
    const size_t end = std::min(ranking.count, (task + 1) * rank_task_values);
    size_t k = task * rank_task_values;
    for (; k + run <= end; k += run) {
        uint32_t bits[run];
        memcpy(bits, values + k, sizeof bits);
        uint32_t hit = 0;
        for (size_t j = 0; j < run; ++j)
            hit |= static_cast<uint32_t>(bits[j] >> (shift + 8) == prefix_a) |
                   static_cast<uint32_t>(bits[j] >> (shift + 8) == prefix_b);
        if (hit != 0)
            for (size_t j = 0; j < run; ++j)
                count_byte<shift>(counts, bits[j], prefix_a, prefix_b);
    }
    for (; k < end; ++k)
        count_byte<shift>(counts, std::bit_cast<uint32_t>(values[k]), prefix_a, prefix_b);
}

} // namespace

// Finds the values of two ranks among non-negative floats, whose order is
// the order of their bits: by their upper 16 bits, then by the next byte of
// those that share the upper ones of each rank, then by the last byte. Each
// count is shared out among the drawing threads in tasks of some rows.
bool find_ranks(ranking_t &ranking, const float *values, size_t count, size_t rank_a, size_t rank_b, float &a,
                float &b)
{
    if (rank_a >= count || rank_b >= count)
        return false;
    drawing_crew_t &crew = *ranking.crew;
    ranking.values = values;
    ranking.count = count;
    const size_t tasks = (count + rank_task_values - 1) / rank_task_values;
    crew_run(crew, count_upper_bits, &ranking, tasks);
    list_counters(ranking);
    crew_run(crew, add_upper_counts, &ranking, buckets / add_task_buckets);
    size_t within_a = rank_a, within_b = rank_b;
    uint32_t prefix_a = find_bucket(ranking.counts, within_a);
    uint32_t prefix_b = find_bucket(ranking.counts, within_b);
    for (const int shift : {8, 0}) {
        ranking.prefix_a = prefix_a;
        ranking.prefix_b = prefix_b;
        crew_run(crew, shift == 8 ? count_next_byte<8> : count_next_byte<0>, &ranking, tasks);
        list_counters(ranking);
        std::fill(ranking.counts, ranking.counts + 2 * byte_buckets, 0u);
        for (int t = 0; t < ranking.counters; ++t) {
            const uint32_t *counts = counts_of(ranking, ranking.counter[t]);
            for (size_t k = 0; k < 2 * byte_buckets; ++k)
                ranking.counts[k] += counts[k];
        }
        prefix_a = prefix_a << 8 | find_bucket(ranking.counts, within_a);
        prefix_b = prefix_b << 8 | find_bucket(ranking.counts + byte_buckets, within_b);
    }
    a = float_of(prefix_a);
    b = float_of(prefix_b);
    return true;
}

