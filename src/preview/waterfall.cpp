// How a page becomes a frame is told in page_power.cpp, which the live
// monitor shares.
//
// Rows are filled in stream order on the writer thread. A row holds the sum
// of span frames; when a frame would open row 1,025, neighbouring rows are
// added pairwise and span doubles. While span is below a group (16 pages),
// each frame is added into its row in turn. From then on a row is the sum,
// in order, of the sums of its groups: pages 16g to 16g + 15 of the stream,
// added in order from the first. Adding every frame into its row on the
// writer, the one thread the whole run waits for, cost a fifth of the run,
// so the converters make each group's sum as they make its frames, where
// the frame is still in their cache: the places 16j to 16j + 15 of one
// block in the ring. The writer takes that sum when the group's pages are
// those places, which is the case for every group of a regular file, whose
// blocks start at multiples of 128 pages. A group that a read from a pipe
// split across two blocks, or whose block starts off the groups' grid, the
// writer adds up itself from the frames, in the same order from the same
// start, so the sum has the same bits either way. Better still, a converter
// that makes the last page of a row whose pages all lie in its block adds
// the whole row up itself, in that same order, into the row's place: the
// writer then takes only the row's marks. A row of more than 128 pages (a
// capture of more than 512 MiB) lies across blocks, so it is the sum, in
// order, of the sums of its chunks: pages 128c to 128c + 127, each the sum
// of its 8 groups' in order. A chunk that is one block's places, every
// chunk of a regular file but perhaps the last, its converter adds up; the
// writer adds up the others from their groups, the same way. And the
// pairwise merging of the rows runs on a thread of its own, from one set of
// rows into another, while the run goes on into the second. The rows
// therefore depend only on the frames and their order, never on how the
// reads arrived or on the worker count. The last row may hold fewer than
// span frames (and end in part of a group): it is shown as the mean of the
// frames it has, so the end of the capture, and a marker in it, is never
// lost.

#include "preview/waterfall.h"

#include "preview/page_power.h"

#include "engine/engine.h"
#include "system/avx2_clone.h"
#include "system/threads.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t simd_alignment = 64;  // at least what any of FFTW's vector codes ask for
constexpr size_t group = waterfall_group_pages;
constexpr size_t ring_groups = engine_ring_pages / group;
static_assert(power_bins == waterfall_bins, "a column for each bin of a page's spectrum");
static_assert(std::has_single_bit(group) && engine_block_pages % group == 0,
              "a group of places lies inside one block");
// Pages whose groups' sums are added up together once a row spans more
// than this: a block's places, aligned to the stream's page index.
constexpr size_t chunk = engine_block_pages;
constexpr size_t chunk_groups = chunk / group;
constexpr size_t ring_chunks = engine_ring_pages / chunk;

constexpr size_t cache_line = 64;

// What the converters read, the writer's own state and the one value both
// change lie on cache lines of their own: the writer updates its counts at
// every frame, and a line the converters read beside them would move
// between the processors each time.
// The merging thread's work, under the waterfall's merge_lock: the set of
// rows to merge pairwise and the set to put their sums in, while one is
// asked for.
struct merging_t {
    const float *from;
    float *to;
    uint64_t span;  // of the merged rows
    bool asked;
    bool threaded;  // the thread runs; without it the writer merges
};

} // namespace

struct waterfall_t {
    page_power_t spectrum;  // what makes each page's frame
    // Two sets of waterfall_max_rows x bins sums, then means: the rows of
    // span 2^k are in set k % 2, so that rows merge from one set into the
    // other while the run goes on into the second.
    float *row_sets;
    // The converters' side: per group of places in the ring, the sum of its
    // frames, and whether all its places were made from one block.
    float *group_sums;       // ring_groups x bins
    uint8_t *group_whole;    // ring_groups
    // Per place in the ring: the stream index of the row that starts there
    // when its converter made the whole row in its place among the rows,
    // else no_row.
    uint64_t *row_made;
    // Per block's places in the ring, once rows span more than a chunk: the
    // sum of its groups' sums, and the stream index of the chunk's first
    // page when its converter made that sum from all its places, else no_row.
    float *chunk_sums;       // ring_chunks x bins
    uint64_t *chunk_made;    // ring_chunks
    // The span the last merge that is done merged the rows into: the set
    // it merged from is then free for rows of twice that span, which the
    // converters read before they make a row there. 1 before any merge,
    // when the set of span 2 is free.
    alignas(cache_line) std::atomic<uint64_t> freed_span;
    // The writer's side.
    alignas(cache_line) float *rows;     // the set of the current span
    uint8_t *marks;   // per row
    size_t rows_done; // complete rows
    uint64_t span;    // frames per row
    uint64_t in_row;  // frames in the open row
    uint64_t frames;
    // For the group the stream is in once span >= group.
    float *own_sum;          // bins: the writer's sum of the group's frames so far
    // For the chunk the stream is in once span > chunk.
    float *own_chunk;        // bins: the writer's sum of the chunk's groups so far
    bool group_taken;        // the group's sum came from the converters
    bool chunk_taken;        // the chunk's sum came from the converters
    bool row_taken;          // the open row was made whole by a converter
    char end_of_line[cache_line];
    // The merging thread's, apart from both sides.
    alignas(cache_line) merging_t merging;
    pthread_mutex_t merge_lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t merge_cv = PTHREAD_COND_INITIALIZER;
};

namespace {

constexpr uint64_t no_row = UINT64_MAX;
constexpr size_t set_floats = waterfall_max_rows * waterfall_bins;

constexpr size_t merge_stack_bytes = 64 * 1024;

// Adding each frame into its row is the one cost of the picture on the
// writer thread, which the whole run waits for, so it gets the AVX2 build too.

// Adds a frame's powers, bfloat16, to a row's sums.
WITH_AVX2_CLONE void add_frame(float *__restrict row, const uint16_t *__restrict frame)
{
    for (size_t k = 0; k < waterfall_bins; ++k)
        row[k] += std::bit_cast<float>(static_cast<uint32_t>(frame[k]) << 16);
}

// Starts a group's sum with its first frame: the same as 0 plus the frame,
// since no power is -0.
void start_sum(float *__restrict sum, const uint16_t *__restrict frame)
{
    for (size_t k = 0; k < waterfall_bins; ++k)
        sum[k] = std::bit_cast<float>(static_cast<uint32_t>(frame[k]) << 16);
}

// Adds a group's sum to a row's.
WITH_AVX2_CLONE void add_sum(float *__restrict row, const float *__restrict sum)
{
    for (size_t k = 0; k < waterfall_bins; ++k)
        row[k] += sum[k];
}

// Starts a row's sum with its first group's: the same as 0 plus the sum.
void start_row(float *__restrict row, const float *__restrict sum)
{
    memcpy(row, sum, waterfall_bins * sizeof(float));
}

// Adds two rows into a third that lies apart from both.
WITH_AVX2_CLONE void add_rows(float *__restrict out, const float *__restrict a, const float *__restrict b)
{
    for (size_t k = 0; k < waterfall_bins; ++k)
        out[k] = a[k] + b[k];
}

// Adds the row pairs (2i, 2i + 1) of one set into row i of the other, in
// rows apart, so that the compiler vectorizes the adds.
void add_row_pairs(const float *from, float *to)
{
    for (size_t i = 0; i < waterfall_max_rows / 2; ++i)
        add_rows(to + i * waterfall_bins, from + 2 * i * waterfall_bins, from + (2 * i + 1) * waterfall_bins);
}

// Merges the sets it is asked to, for good.
void *merge_main(void *argument)
{
    waterfall_t &fall = *static_cast<waterfall_t *>(argument);
    merging_t &merging = fall.merging;
    pthread_mutex_lock(&fall.merge_lock);
    for (;;) {
        while (!merging.asked)
            pthread_cond_wait(&fall.merge_cv, &fall.merge_lock);
        const float *from = merging.from;
        float *to = merging.to;
        const uint64_t span = merging.span;
        pthread_mutex_unlock(&fall.merge_lock);
        add_row_pairs(from, to);
        fall.freed_span.store(span, std::memory_order_release);
        pthread_mutex_lock(&fall.merge_lock);
        merging.asked = false;
        pthread_cond_broadcast(&fall.merge_cv);
    }
    return nullptr;
}

// Waits until the merge asked for, if any, is done.
void wait_for_merge(waterfall_t &fall)
{
    merging_t &merging = fall.merging;
    pthread_mutex_lock(&fall.merge_lock);
    while (merging.asked)
        pthread_cond_wait(&fall.merge_cv, &fall.merge_lock);
    pthread_mutex_unlock(&fall.merge_lock);
}

// Starts the merging thread; without it the writer merges.
void start_merging(waterfall_t &fall)
{
    pthread_t thread;
    fall.merging.threaded = start_thread(&thread, merge_main, &fall, merge_stack_bytes, true);
    if (fall.merging.threaded)
        pthread_detach(thread);
}

// Merges the rows pairwise into the other set, halving the rows and
// doubling the span, and goes on in that set. The merging thread adds the
// rows, 2 ms of the writer's time in a 512 MiB capture, while the writer
// and the converters fill the new rows from 512 on, which the merge does
// not touch; the set they are in was the last merge's, which is done
// first. The marks, a byte a row, the writer merges in place.
void merge_rows(waterfall_t &fall)
{
    merging_t &merging = fall.merging;
    wait_for_merge(fall);
    const float *from = fall.rows;
    float *to = fall.rows == fall.row_sets ? fall.row_sets + set_floats : fall.row_sets;
    const size_t half = fall.rows_done / 2;
    for (size_t i = 0; i < half; ++i)
        fall.marks[i] = static_cast<uint8_t>(fall.marks[2 * i] | fall.marks[2 * i + 1]);
    fall.rows = to;
    fall.rows_done = half;
    fall.span *= 2;
    if (!merging.threaded) {
        add_row_pairs(from, to);
        fall.freed_span.store(fall.span, std::memory_order_release);
        return;
    }
    pthread_mutex_lock(&fall.merge_lock);
    merging.from = from;
    merging.to = to;
    merging.span = fall.span;
    merging.asked = true;
    pthread_cond_broadcast(&fall.merge_cv);
    pthread_mutex_unlock(&fall.merge_lock);
}

// Returns the span of the rows when the stream's frame of that index is
// taken, as the writer's merging makes it: rows merge as a frame would open
// row 1,025.
uint64_t span_at(uint64_t frame)
{
    uint64_t span = 1;
    while (frame >= waterfall_max_rows * span)
        span *= 2;
    return span;
}

// Makes the whole row that ends at this page, when it lies in the page's
// block: the sum its frames, or its groups' sums, add up to, in the same
// order from the same start as the writer would add them, straight into
// its place among the rows of its span's set, from 512 on. That set is
// free once the merge of the rows into half the span is done, long before
// the converters reach the rows of the span but for a capture's first
// pages; before that, and for rows that blocks split, the writer adds the
// row up as it takes the frames. The rows of one frame, the capture's first
// 1,024, are made here too: each is the first touch of a page of the rows'
// memory, a fault that would otherwise cost the writer 2 to 4 ms in all.
void make_whole_row(waterfall_t &fall, const uint16_t *frame, size_t ring_page, uint64_t stream_page)
{
    const uint64_t span = span_at(stream_page);
    if ((stream_page + 1) % span != 0 || ring_page % engine_block_pages + 1 < span ||
        span > 2 * fall.freed_span.load(std::memory_order_acquire))
        return;
    const size_t first = ring_page + 1 - span;
    const uint16_t *first_frame = frame - (span - 1) * waterfall_frame_values;
    float *set = fall.row_sets + std::countr_zero(span) % 2 * set_floats;
    float *__restrict row = set + stream_page / span * waterfall_bins;
    if (span < group) {
        start_sum(row, first_frame);
        for (size_t k = 1; k < span; ++k)
            add_frame(row, first_frame + k * waterfall_frame_values);
    } else {
        // The row starts on a multiple of group in the stream; its groups
        // are places of the ring's groups when the block started on one.
        alignas(simd_alignment) float own[waterfall_bins];
        for (size_t g = 0; g < span / group; ++g) {
            const size_t place = first + g * group;
            const float *sum = fall.group_sums + place / group * waterfall_bins;
            if (place % group != 0) {
                const uint16_t *frames = first_frame + g * group * waterfall_frame_values;
                start_sum(own, frames);
                for (size_t k = 1; k < group; ++k)
                    add_frame(own, frames + k * waterfall_frame_values);
                sum = own;
            }
            if (g == 0)
                start_row(row, sum);
            else
                add_sum(row, sum);
        }
    }
    fall.row_made[first] = stream_page + 1 - span;
}

// Makes the sum of the chunk that ends at this page, when rows span more
// than a chunk and the chunk's pages are all its block's places, in their
// order: its groups' sums added in order from the first, as the writer
// would add them. The writer then adds one sum a block to the row instead
// of eight, each from memory another processor wrote: 2.5 ms of its time
// in a 2 GiB capture instead of 8.7 ms.
void make_chunk(waterfall_t &fall, size_t ring_page, uint64_t stream_page)
{
    if (ring_page % chunk != chunk - 1 || stream_page % chunk != chunk - 1 || span_at(stream_page) <= chunk)
        return;
    const size_t at = ring_page / chunk;
    const float *sums = fall.group_sums + at * chunk_groups * waterfall_bins;
    float *__restrict sum = fall.chunk_sums + at * waterfall_bins;
    start_row(sum, sums);
    for (size_t g = 1; g < chunk_groups; ++g)
        add_sum(sum, sums + g * waterfall_bins);
    fall.chunk_made[at] = stream_page + 1 - chunk;
}

// Makes the plan, the window, the rows and the groups' sums.
bool allocate_waterfall(waterfall_t &fall)
{
    fall.row_sets = static_cast<float *>(malloc(2 * set_floats * sizeof(float)));
    fall.marks = static_cast<uint8_t *>(calloc(waterfall_max_rows, 1));
    fall.group_sums = static_cast<float *>(aligned_alloc(simd_alignment, ring_groups * waterfall_bins * sizeof(float)));
    fall.group_whole = static_cast<uint8_t *>(calloc(ring_groups, 1));
    fall.own_sum = static_cast<float *>(aligned_alloc(simd_alignment, waterfall_bins * sizeof(float)));
    fall.row_made = static_cast<uint64_t *>(malloc(engine_ring_pages * sizeof(uint64_t)));
    fall.chunk_sums = static_cast<float *>(aligned_alloc(simd_alignment, ring_chunks * waterfall_bins * sizeof(float)));
    fall.chunk_made = static_cast<uint64_t *>(malloc(ring_chunks * sizeof(uint64_t)));
    fall.own_chunk = static_cast<float *>(aligned_alloc(simd_alignment, waterfall_bins * sizeof(float)));
    if (fall.row_sets == nullptr || fall.marks == nullptr || fall.group_sums == nullptr ||
        fall.group_whole == nullptr || fall.own_sum == nullptr || fall.row_made == nullptr ||
        fall.chunk_sums == nullptr || fall.chunk_made == nullptr || fall.own_chunk == nullptr ||
        !page_power_prepare(fall.spectrum, false)) {
        errno = ENOMEM;
        return false;
    }
    start_merging(fall);
    return true;
}

} // namespace

waterfall_t *waterfall_create()
{
    waterfall_t *fall = new (std::nothrow) waterfall_t();
    if (fall == nullptr)
        errno = ENOMEM;
    return fall;
}

bool waterfall_prepare(waterfall_t &fall)
{
    if (fall.spectrum.plan == nullptr && !allocate_waterfall(fall))
        return false;
    wait_for_merge(fall);
    fall.rows = fall.row_sets;
    fall.rows_done = 0;
    fall.span = 1;
    fall.in_row = 0;
    fall.frames = 0;
    fall.group_taken = false;
    fall.chunk_taken = false;
    fall.row_taken = false;
    std::fill(fall.chunk_made, fall.chunk_made + ring_chunks, no_row);
    fall.freed_span.store(1, std::memory_order_relaxed);
    std::fill(fall.row_made, fall.row_made + engine_ring_pages, no_row);
    return true;
}

bool waterfall_use_portable_frames(waterfall_t &fall, bool portable)
{
    if (!waterfall_prepare(fall) || !page_power_prepare(fall.spectrum, portable)) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

void *waterfall_rows_area(const waterfall_t &fall, size_t &bytes)
{
    bytes = 2 * set_floats * sizeof(float);
    return fall.row_sets;
}

// Windows a page, transforms it, keeps the power of each bin in the frame,
// adds the frame to its group's sum, which its group's first place starts,
// and makes the row it ends when it can.
void waterfall_make_frame(waterfall_t &fall, const sample_t *page, uint16_t *__restrict frame, size_t ring_page, uint64_t stream_page)
{
    page_power_frame(fall.spectrum, page, frame);
    // A converter makes a block's places in order, so the group's last
    // place, made after the others of the same block, marks its sum whole.
    const size_t at = ring_page / group, place = ring_page % group;
    float *sum = fall.group_sums + at * waterfall_bins;
    if (place == 0) {
        fall.group_whole[at] = 0;
        start_sum(sum, frame);
    } else {
        add_frame(sum, frame);
    }
    if (place == group - 1)
        fall.group_whole[at] = 1;
    fall.row_made[ring_page] = no_row;
    if (ring_page % chunk == 0)
        fall.chunk_made[ring_page / chunk] = no_row;
    make_whole_row(fall, frame, ring_page, stream_page);
    make_chunk(fall, ring_page, stream_page);
}

namespace {

// Adds a chunk's sum to the open row, the row's first chunk as 0 plus it
// would; offset is where in the row a page of the chunk lies.
void add_chunk(float *__restrict row, const float *__restrict sum, uint64_t offset)
{
    if (offset < chunk)
        start_row(row, sum);
    else
        add_sum(row, sum);
}

// Adds a group's sum to the open row: straight in while a row spans at most
// a chunk, else into its chunk's, which goes into the row once its last
// group is in. Offset is where in the row a page of the group lies.
void add_group(waterfall_t &fall, float *__restrict row, const float *__restrict sum, uint64_t offset)
{
    if (fall.span <= chunk) {
        if (offset < group)
            start_row(row, sum);
        else
            add_sum(row, sum);
        return;
    }
    const uint64_t in_chunk = offset % chunk;
    if (in_chunk < group)
        start_row(fall.own_chunk, sum);
    else
        add_sum(fall.own_chunk, sum);
    if (in_chunk >= chunk - group)
        add_chunk(row, fall.own_chunk, offset);
}

// Adds a frame, or its group's sum, to the open row, which starts its sum
// with its first frame or group as 0 plus it would.
void add_to_row(waterfall_t &fall, float *__restrict row, const uint16_t *__restrict frame, size_t ring_page)
{
    if (fall.span < group) {
        if (fall.in_row == 0)
            start_sum(row, frame);
        else
            add_frame(row, frame);
        return;
    }
    // Rows hold whole groups from here on, so the stream's group starts
    // with a row's frames, or on a multiple of group within them.
    const uint64_t place = fall.frames % group;
    if (place == 0) {
        fall.group_taken = ring_page % group == 0 && fall.group_whole[ring_page / group] != 0;
        if (fall.group_taken)
            add_group(fall, row, fall.group_sums + ring_page / group * waterfall_bins, fall.in_row);
        else
            start_sum(fall.own_sum, frame);
    } else if (!fall.group_taken) {
        add_frame(fall.own_sum, frame);
    }
    if (place == group - 1 && !fall.group_taken)
        add_group(fall, row, fall.own_sum, fall.in_row);
}

} // namespace

// Adds each frame, or its group's sum, to the open row, opening one (and
// merging rows) when needed; of a row a converter made whole it takes only
// the marks, all of its pages in the run at once, which keeps the writer's
// share of a 512 MiB capture near 0.1 ms instead of a call per page.
void waterfall_take_frames(waterfall_t &fall, const uint16_t *__restrict frames, const uint8_t *__restrict marks,
                           size_t first_ring_page, size_t pages)
{
    size_t p = 0;
    while (p < pages) {
        const size_t ring_page = first_ring_page + p;
        if (fall.in_row == 0 && fall.rows_done == waterfall_max_rows)
            merge_rows(fall);
        if (fall.in_row == 0) {
            fall.marks[fall.rows_done] = 0;
            fall.row_taken = fall.row_made[ring_page] == fall.frames;
        }
        float *row = fall.rows + fall.rows_done * waterfall_bins;
        if (fall.span > chunk && fall.frames % chunk == 0) {
            fall.chunk_taken = ring_page % chunk == 0 && fall.chunk_made[ring_page / chunk] == fall.frames;
            if (fall.chunk_taken)
                add_chunk(row, fall.chunk_sums + ring_page / chunk * waterfall_bins, fall.in_row);
        }
        size_t count = 1;
        uint8_t mark = marks[p];
        if (fall.row_taken || fall.chunk_taken) {
            const uint64_t left = fall.row_taken ? fall.span - fall.in_row : chunk - fall.frames % chunk;
            count = static_cast<size_t>(std::min<uint64_t>(left, pages - p));
            for (size_t k = 1; k < count; ++k)
                mark |= marks[p + k];
        } else {
            add_to_row(fall, row, frames + p * waterfall_frame_values, ring_page);
        }
        fall.marks[fall.rows_done] |= mark;
        fall.frames += count;
        fall.in_row += count;
        if (fall.in_row == fall.span) {
            ++fall.rows_done;
            fall.in_row = 0;
        }
        p += count;
    }
}

waterfall_view_t waterfall_finish(waterfall_t &fall)
{
    wait_for_merge(fall);
    // The capture may end inside a group, whose frames the writer has added
    // up, and which may be its row's first, and inside a chunk, whose
    // groups the writer has added up; the last page taken is at offset.
    if (fall.in_row > 0) {
        float *row = fall.rows + fall.rows_done * waterfall_bins;
        const uint64_t offset = fall.in_row - 1;
        if (fall.span >= group && fall.frames % group != 0 && !fall.group_taken)
            add_group(fall, row, fall.own_sum, offset);
        if (fall.span > chunk && fall.frames % chunk != 0 && offset % chunk < chunk - group)
            add_chunk(row, fall.own_chunk, offset);
    }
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
