// The picture: the waterfall in the middle, one pixel per bin and one per
// row, or k per row when fewer than picture_min_waterfall_height rows would
// leave a short capture a sliver; the frequency axis above it, the time axis
// and the two strips on its left, and the colour scale below it. Power is shown in dB of full scale with the
// viridis map, between the 2nd and the 99.5th percentile of all the values,
// so that one strong tone does not push everything else into one colour.
//
// The PNG is 8-bit indexed colour, unfiltered, compressed with zlib's
// run-length matching only: a third of the bytes of RGB, and the runs of
// equal indices are what compresses in a waterfall. That is smaller and
// faster than zlib's fastest level; with RGB and libpng's default settings,
// writing a full picture took longer than converting a 512 MiB capture. The
// 256 palette entries are 240 evenly spaced colours of viridis for the
// waterfall, then the background, the ink, the strips' three colours and 11
// greys between ink and background for the edges of the text.
//
// Even so, deflating a full picture took 12.5 ms on one thread, nearly all
// of it zlib coding one symbol per pixel, and the run waits for it. So the
// picture is painted and deflated in pieces of piece_rows rows, on as many
// threads as the conversion kept at work, its workers and the writer (up to
// most_drawing_threads): each piece
// is deflated on its own, from a fresh state, and ends on a byte boundary
// (a sync flush), the last one with the final block, and the pieces, in
// order, between the zlib header and the Adler-32 of the whole, combined
// from theirs, make the one IDAT chunk. Run-length matches reach back one
// byte only, so starting each piece without the one before as a dictionary
// costs one literal a piece. The pieces' bounds are fixed rows, so the bytes
// are the same whichever thread deflates which piece, and however many there
// are. libpng writes the chunks before it; the IDAT chunk, whose CRC is
// combined from the pieces' own, and IEND are framed here, and all of it
// goes out in one gathered write. The percentiles are counted on the same
// threads.
//
// The colour of a power is found from a table indexed by the upper 16 bits
// of the float, then checked against the step thresholds worked back from
// dB into power, so no logarithm is taken per value; the percentiles are
// found by counting those same 16 bits, then the lower 16 of the values in
// the buckets found. Both give exact results.
//
// The text's glyphs are built in (font/font.h): drawn from one font file at
// build time, so the picture's bytes do not depend on the fonts of the machine
// that runs it, and no font is loaded at run time. Text and ticks, all in the
// one ink, are drawn as coverage in an 8-bit mask, and every pixel they cover
// is then given the ink or the grey nearest its coverage.
//
// Everything the picture needs is allocated by picture_prepare, before the
// run, and the drawing's threads are started there: libpng takes its memory
// from an arena reserved there and each thread's deflate state was made
// there, so drawing and writing the picture allocate nothing, and a limit on
// memory can only fail the run before its output is touched. A thread started
// there maps in that memory, and the waterfall's rows, while the conversion
// runs: the first touch of each of those pages cost about 2 microseconds, 4
// ms in all, on the writer and the drawing, the two threads the run waits for.

#include "preview/picture.h"

#include "engine/engine.h"
#include "system/threads.h"
#include "system/full_write.h"
#include "preview/detached_thread.h"
#include "preview/font/font.h"

#include <png.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct rgb_t {
    uint8_t r, g, b;
};

const rgb_t viridis[256] = {
    {68, 1, 84}, {68, 2, 86}, {69, 4, 87}, {69, 5, 89}, {70, 7, 90}, {70, 8, 92}, {70, 10, 93},
    {70, 11, 94}, {71, 13, 96}, {71, 14, 97}, {71, 16, 99}, {71, 17, 100}, {71, 19, 101},
    {72, 20, 103}, {72, 22, 104}, {72, 23, 105}, {72, 24, 106}, {72, 26, 108}, {72, 27, 109},
    {72, 28, 110}, {72, 29, 111}, {72, 31, 112}, {72, 32, 113}, {72, 33, 115}, {72, 35, 116},
    {72, 36, 117}, {72, 37, 118}, {72, 38, 119}, {72, 40, 120}, {72, 41, 121}, {71, 42, 122},
    {71, 44, 122}, {71, 45, 123}, {71, 46, 124}, {71, 47, 125}, {70, 48, 126}, {70, 50, 126},
    {70, 51, 127}, {70, 52, 128}, {69, 53, 129}, {69, 55, 129}, {69, 56, 130}, {68, 57, 131},
    {68, 58, 131}, {68, 59, 132}, {67, 61, 132}, {67, 62, 133}, {66, 63, 133}, {66, 64, 134},
    {66, 65, 134}, {65, 66, 135}, {65, 68, 135}, {64, 69, 136}, {64, 70, 136}, {63, 71, 136},
    {63, 72, 137}, {62, 73, 137}, {62, 74, 137}, {62, 76, 138}, {61, 77, 138}, {61, 78, 138},
    {60, 79, 138}, {60, 80, 139}, {59, 81, 139}, {59, 82, 139}, {58, 83, 139}, {58, 84, 140},
    {57, 85, 140}, {57, 86, 140}, {56, 88, 140}, {56, 89, 140}, {55, 90, 140}, {55, 91, 141},
    {54, 92, 141}, {54, 93, 141}, {53, 94, 141}, {53, 95, 141}, {52, 96, 141}, {52, 97, 141},
    {51, 98, 141}, {51, 99, 141}, {50, 100, 142}, {50, 101, 142}, {49, 102, 142}, {49, 103, 142},
    {49, 104, 142}, {48, 105, 142}, {48, 106, 142}, {47, 107, 142}, {47, 108, 142}, {46, 109, 142},
    {46, 110, 142}, {46, 111, 142}, {45, 112, 142}, {45, 113, 142}, {44, 113, 142}, {44, 114, 142},
    {44, 115, 142}, {43, 116, 142}, {43, 117, 142}, {42, 118, 142}, {42, 119, 142}, {42, 120, 142},
    {41, 121, 142}, {41, 122, 142}, {41, 123, 142}, {40, 124, 142}, {40, 125, 142}, {39, 126, 142},
    {39, 127, 142}, {39, 128, 142}, {38, 129, 142}, {38, 130, 142}, {38, 130, 142}, {37, 131, 142},
    {37, 132, 142}, {37, 133, 142}, {36, 134, 142}, {36, 135, 142}, {35, 136, 142}, {35, 137, 142},
    {35, 138, 141}, {34, 139, 141}, {34, 140, 141}, {34, 141, 141}, {33, 142, 141}, {33, 143, 141},
    {33, 144, 141}, {33, 145, 140}, {32, 146, 140}, {32, 146, 140}, {32, 147, 140}, {31, 148, 140},
    {31, 149, 139}, {31, 150, 139}, {31, 151, 139}, {31, 152, 139}, {31, 153, 138}, {31, 154, 138},
    {30, 155, 138}, {30, 156, 137}, {30, 157, 137}, {31, 158, 137}, {31, 159, 136}, {31, 160, 136},
    {31, 161, 136}, {31, 161, 135}, {31, 162, 135}, {32, 163, 134}, {32, 164, 134}, {33, 165, 133},
    {33, 166, 133}, {34, 167, 133}, {34, 168, 132}, {35, 169, 131}, {36, 170, 131}, {37, 171, 130},
    {37, 172, 130}, {38, 173, 129}, {39, 173, 129}, {40, 174, 128}, {41, 175, 127}, {42, 176, 127},
    {44, 177, 126}, {45, 178, 125}, {46, 179, 124}, {47, 180, 124}, {49, 181, 123}, {50, 182, 122},
    {52, 182, 121}, {53, 183, 121}, {55, 184, 120}, {56, 185, 119}, {58, 186, 118}, {59, 187, 117},
    {61, 188, 116}, {63, 188, 115}, {64, 189, 114}, {66, 190, 113}, {68, 191, 112}, {70, 192, 111},
    {72, 193, 110}, {74, 193, 109}, {76, 194, 108}, {78, 195, 107}, {80, 196, 106}, {82, 197, 105},
    {84, 197, 104}, {86, 198, 103}, {88, 199, 101}, {90, 200, 100}, {92, 200, 99}, {94, 201, 98},
    {96, 202, 96}, {99, 203, 95}, {101, 203, 94}, {103, 204, 92}, {105, 205, 91}, {108, 205, 90},
    {110, 206, 88}, {112, 207, 87}, {115, 208, 86}, {117, 208, 84}, {119, 209, 83}, {122, 209, 81},
    {124, 210, 80}, {127, 211, 78}, {129, 211, 77}, {132, 212, 75}, {134, 213, 73}, {137, 213, 72},
    {139, 214, 70}, {142, 214, 69}, {144, 215, 67}, {147, 215, 65}, {149, 216, 64}, {152, 216, 62},
    {155, 217, 60}, {157, 217, 59}, {160, 218, 57}, {162, 218, 55}, {165, 219, 54}, {168, 219, 52},
    {170, 220, 50}, {173, 220, 48}, {176, 221, 47}, {178, 221, 45}, {181, 222, 43}, {184, 222, 41},
    {186, 222, 40}, {189, 223, 38}, {192, 223, 37}, {194, 223, 35}, {197, 224, 33}, {200, 224, 32},
    {202, 225, 31}, {205, 225, 29}, {208, 225, 28}, {210, 226, 27}, {213, 226, 26}, {216, 226, 25},
    {218, 227, 25}, {221, 227, 24}, {223, 227, 24}, {226, 228, 24}, {229, 228, 25}, {231, 228, 25},
    {234, 229, 26}, {236, 229, 27}, {239, 229, 28}, {241, 229, 29}, {244, 230, 30}, {246, 230, 32},
    {248, 230, 33}, {251, 231, 35}, {253, 231, 37},
};

const rgb_t background{255, 255, 255};
const rgb_t ink{40, 40, 40};
const rgb_t strip_blank{225, 225, 225};
const rgb_t marker_colour{228, 26, 28};
const rgb_t invalid_colour{255, 140, 0};

// The palette's layout.
constexpr int levels = 240;  // colours of the waterfall
constexpr uint8_t background_entry = levels;
constexpr uint8_t ink_entry = levels + 1;
constexpr uint8_t blank_entry = levels + 2;
constexpr uint8_t marker_entry = levels + 3;
constexpr uint8_t invalid_entry = levels + 4;
constexpr uint8_t first_grey_entry = levels + 5;
constexpr int greys = 256 - first_grey_entry;  // between ink and background

// A waterfall of fewer rows than the least height is under twice that high.
constexpr int max_height = picture_top + static_cast<int>(std::max(waterfall_max_rows, 2 * picture_min_waterfall_height)) +
                           picture_bottom_margin;
constexpr double power_floor = 1e-20;  // -200 dB: the least the scale shows, for exact zeros
constexpr int colour_bar_width = 256;
constexpr int colour_bar_height = 10;
constexpr size_t buckets = 65536;  // values of a float's upper 16 bits
constexpr size_t byte_buckets = 256;  // values of a byte, for the lower 16 bits a byte at a time
// What libpng allocates to write the chunks around the image: a few KiB with
// libpng 1.6, which deflates nothing here. The arena has room for another
// version's structures.
constexpr size_t png_arena_bytes = 64 * 1024;
constexpr size_t arena_alignment = alignof(max_align_t);
// The drawing's threads, the calling one included: the engine's most
// converters, whose processors are idle once the conversion is done.
constexpr int most_drawing_threads = 8;
constexpr size_t drawing_stack_bytes = 256 * 1024;
// A row of the image as PNG deflates it: the filter type, then the pixels.
constexpr size_t row_stride = picture_width + 1;
// Rows painted and deflated together: 34 pieces in a full picture, so that
// up to 8 threads share them out evenly, and a piece's own compressed block
// headers cost under 1% of its bytes.
constexpr int piece_rows = 32;
constexpr int most_pieces = (max_height + piece_rows - 1) / piece_rows;
constexpr size_t piece_bytes = piece_rows * row_stride;
constexpr size_t mask_bytes = static_cast<size_t>(picture_width) * max_height;
constexpr size_t sheet_bytes = mask_bytes + static_cast<size_t>(max_height) * row_stride;
static_assert(most_drawing_threads * buckets * sizeof(uint32_t) <= sheet_bytes,
              "every drawing thread's counts fit in the sheet");
// zlib's deflate state for a 32 KiB window at memory level 8: 262 KiB with
// zlib 1.2 and 1.3 (the window, its chains and hash, the pending output),
// whose size none of the settings used here changes; room for more.
constexpr size_t deflate_arena_bytes = 320 * 1024;
constexpr int deflate_level = 1;
constexpr int deflate_window_bits = 15;
constexpr int deflate_memory_level = 8;
// What libpng writes of the PNG, the chunks before the pixels, gathers here,
// rather than going out in its pieces of a few bytes each.
constexpr size_t png_out_bytes = 64 * 1024;
constexpr size_t most_populated = 24;  // areas the populating thread maps in
constexpr size_t populate_stack_bytes = 64 * 1024;
// The populating thread asks whether to stop after each piece this large,
// so that a drawing that comes early waits at most for one: some 0.15 ms.
constexpr size_t populate_piece_bytes = 256 * 1024;

// A thread's deflate state, in memory of its own.
struct deflater_t {
    z_stream stream;
    bool started;    // made for the current picture
    uint8_t *arena;  // deflate_arena_bytes
    size_t arena_used;
};

struct picture_t {
    bool prepared;
    uint8_t *sheet;        // the mask, then the indices
    uint8_t *mask;         // the text's coverage, picture_width per row, room for the largest picture
    int mask_height;       // rows of the mask in use by the picture being drawn
    uint8_t *indices;      // the picture as PNG rows: a filter byte, then palette entries
    uint32_t *counts;      // buckets: all the threads' counts of the upper 16 bits
    // Buckets per thread, its own counts, in the sheet: the percentiles are
    // found before the text and the pixels are drawn there.
    uint32_t *thread_counts;
    uint8_t *first_level;  // per upper 16 bits of a power: the least level it can have
    float *next_threshold; // per upper 16 bits: the threshold of the level after that one
    uint8_t *more_steps;   // per upper 16 bits: a value may be more than one level past it
    uint8_t *arena;        // libpng's memory, png_arena_bytes
    size_t arena_used;     // bytes handed out since the picture's writing began
    uint8_t *out;          // the PNG's bytes not yet written, png_out_bytes
    size_t out_used;
    int write_fd;
    int write_error;
    int threads;                             // drawing threads, the calling one included
    uint8_t *deflate_arenas;                 // threads x deflate_arena_bytes
    size_t deflate_state_bytes;              // what a state takes of its arena
    deflater_t deflaters[most_drawing_threads];
    uint8_t *piece_out;                      // most_pieces x piece_out_bytes, each piece's deflated bytes
    size_t piece_out_bytes;
    size_t piece_length[most_pieces];        // deflated bytes of the piece
    uLong piece_adler[most_pieces];          // Adler-32 of its rows
    uLong piece_crc[most_pieces];            // CRC-32 of its deflated bytes
    bool piece_failed[most_pieces];
};

picture_t pic{};

// The areas a thread of the picture's maps in while the run goes on, in
// the order they are needed; whether it is at work, whether it may start
// and whether it is to stop, under populate_lock.
struct populate_t {
    void *start[most_populated];
    size_t bytes[most_populated];
    bool released[most_populated];
    size_t count;
    bool busy;
    bool go;
    bool stop;
};

populate_t populating{};
pthread_mutex_t populate_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t populate_cv = PTHREAD_COND_INITIALIZER;

// The drawing's helper threads and the jobs they share: a job is a number
// of tasks, which the drawing threads take in turn, each told its number
// (the calling thread is 0), and is over when every task is done, not when
// every helper has woken. On this machine a woken helper sometimes runs
// only 3 ms later, once the work is done; such a helper finds no task left
// and sleeps again, and no job waits for it. A task is taken by moving the
// ticket, which holds the job's round in its upper half and the next task
// in its lower, so that a helper that read a past round's ticket can take
// nothing of the next one. Each helper waits on a semaphore of its own.
//
// Right after a conversion that kept every processor busy, the kernel often
// puts two helpers woken together on one processor while others are idle,
// and the one woken second takes it from the first, which may be in the
// middle of a task, for a whole time slice: about 3.5 ms, in half the
// drawings, which take 4 ms. So the helpers are woken once, as the drawing
// begins, and between its jobs, which come well under a millisecond apart,
// they watch for the next one, yielding the processor to any thread that
// shares it, instead of sleeping; only a helper that saw no job for a while
// goes back to sleep, and only a sleeping one is woken.
struct crew_t {
    std::atomic<uint64_t> ticket;
    // By the parity of the round. A helper may read a slot while the next
    // round but one is given in it; the ticket then refuses it the task, so
    // the slots need no order of their own, only atomic reads and writes.
    std::atomic<void (*)(int thread, size_t task)> job[2];
    std::atomic<size_t> tasks[2];
    uint32_t round;                  // the last job given
    std::atomic<size_t> done;        // tasks of the round done
    bool pending;                    // a job given whose end is not yet waited for
    sem_t start[most_drawing_threads];  // per helper: a job is given
    std::atomic<bool> asleep[most_drawing_threads];  // per helper: waits on its semaphore
    sem_t finished;                  // the round's last task is done
    uint32_t thread_round[most_drawing_threads];  // per thread: the last round it took a task of
};

crew_t crew{};

// Takes and does tasks of the current job until none is left.
void take_tasks(int thread)
{
    for (;;) {
        uint64_t ticket = crew.ticket.load(std::memory_order_acquire);
        const uint32_t round = static_cast<uint32_t>(ticket >> 32);
        const size_t task = static_cast<uint32_t>(ticket);
        void (*job)(int, size_t) = crew.job[round % 2].load(std::memory_order_relaxed);
        const size_t tasks = crew.tasks[round % 2].load(std::memory_order_relaxed);
        if (task >= tasks)
            return;
        if (!crew.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel))
            continue;
        job(thread, task);
        if (crew.done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks)
            sem_post(&crew.finished);
    }
}

// Tells whether this is the thread's first task of the current job, for a
// job that starts something of the thread's own (its counts, its deflate
// state) there.
bool first_task(int thread)
{
    if (crew.thread_round[thread] == crew.round)
        return false;
    crew.thread_round[thread] = crew.round;
    return true;
}

// Tells whether the thread took a task of the current job.
bool took_part(int thread)
{
    return crew.thread_round[thread] == crew.round;
}

// How long a helper watches for the next job before it sleeps: longer than
// the gaps between the drawing's jobs.
constexpr int64_t linger_ns = 2000000;

// Returns the round of the last job given.
uint32_t given_round()
{
    return static_cast<uint32_t>(crew.ticket.load() >> 32);
}

// Returns the nanoseconds of the monotonic clock.
int64_t clock_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Watches for a job after the round seen, for linger_ns; true when one came.
bool linger(uint32_t seen)
{
    const int64_t until = clock_ns() + linger_ns;
    while (given_round() == seen) {
        if (clock_ns() > until)
            return false;
        sched_yield();
    }
    return true;
}

// Sleeps until the helper is woken, unless a job after the round seen came
// as it was going to sleep.
void sleep_on_crew(int thread, uint32_t seen)
{
    crew.asleep[thread].store(true);
    // Whoever clears the mark first owns the wake: the helper, when it
    // found the job first, or the giver, who then posts the semaphore,
    // which the helper must take.
    if (given_round() != seen && crew.asleep[thread].exchange(false))
        return;
    while (sem_wait(&crew.start[thread]) != 0) {
    }
}

// Takes the tasks of each job given, for good, sleeping until the first.
void *crew_main(void *number)
{
    const int thread = static_cast<int>(reinterpret_cast<intptr_t>(number));
    uint32_t seen = given_round();
    sleep_on_crew(thread, seen);
    for (;;) {
        seen = given_round();
        take_tasks(thread);
        if (!linger(seen))
            sleep_on_crew(thread, seen);
    }
    return nullptr;
}

// Wakes the sleeping helpers, which then watch for jobs.
void wake_crew()
{
    for (int t = 1; t < pic.threads; ++t)
        if (crew.asleep[t].exchange(false))
            sem_post(&crew.start[t]);
}

// Waits until every task of the job given is done.
void wait_for_crew()
{
    if (!crew.pending)
        return;
    while (sem_wait(&crew.finished) != 0) {
    }
    crew.pending = false;
}

// Gives a job of some tasks once the last one is done, wakes the helpers,
// and returns; the calling thread may then take tasks too.
void give_crew(void (*job)(int thread, size_t task), size_t tasks)
{
    wait_for_crew();
    if (tasks == 0)
        return;
    const uint32_t round = ++crew.round;
    crew.job[round % 2].store(job, std::memory_order_relaxed);
    crew.tasks[round % 2].store(tasks, std::memory_order_relaxed);
    crew.done.store(0, std::memory_order_relaxed);
    crew.pending = true;
    crew.ticket.store(static_cast<uint64_t>(round) << 32);
    wake_crew();
}

// Runs a job of some tasks on the drawing threads and returns once all are done.
void run_on_crew(void (*job)(int thread, size_t task), size_t tasks)
{
    give_crew(job, tasks);
    take_tasks(0);
    wait_for_crew();
}

uint8_t *mask_row(int y)
{
    return pic.mask + static_cast<size_t>(y) * picture_width;
}

// Returns the palette entries of pixel row y, after its filter byte.
uint8_t *index_row(int y)
{
    return pic.indices + static_cast<size_t>(y) * row_stride + 1;
}

// Returns the viridis colour of a waterfall level.
rgb_t level_colour(int level)
{
    return viridis[(level * 255 + (levels - 1) / 2) / (levels - 1)];
}

// Returns grey k of the ramp between ink (k = 0) and background (k = greys + 1).
rgb_t grey_colour(int k)
{
    const auto mix = [k](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(a + ((b - a) * k + (greys + 1) / 2) / (greys + 1));
    };
    return {mix(ink.r, background.r), mix(ink.g, background.g), mix(ink.b, background.b)};
}

// A step between ticks: mantissa (1, 2 or 5) times 10^exponent.
struct step_t {
    int mantissa;
    int exponent;
};

// Returns the least step of 1, 2 or 5 times a power of ten that is at least
// 10^log_raw. The step is found from the logarithm, so that no value on the
// way overflows or underflows, whatever the sample rate.
step_t nice_step(double log_raw)
{
    int exponent = static_cast<int>(floor(log_raw));
    const double mantissa = pow(10.0, log_raw - exponent);
    int nice = mantissa <= 1.000001 ? 1 : mantissa <= 2.000001 ? 2 : mantissa <= 5.000001 ? 5 : 10;
    if (nice == 10) {
        nice = 1;
        ++exponent;
    }
    return {nice, exponent};
}

// Returns the next larger step: 1, 2, 5, then 10 of the same power.
step_t wider_step(step_t step)
{
    if (step.mantissa == 1)
        return {2, step.exponent};
    if (step.mantissa == 2)
        return {5, step.exponent};
    return {1, step.exponent + 1};
}

// Returns x times 10^power, in exact powers of ten where it can, so that the
// usual steps (10^-22 to 10^22) cost one rounding.
double scale10(double x, int power)
{
    static const double exact[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    for (; power > 22; power -= 22)
        x *= 1e22;
    for (; power < -22; power += 22)
        x /= 1e22;
    return power >= 0 ? x * exact[power] : x / exact[-power];
}

// The ticks of one axis, planned before any is drawn: tick k stands for
// value[k] x 10^exponent, a whole number of steps, so every label is written
// from integers, exactly, and the loops that find them count integers up
// to a bound.
constexpr int max_ticks = 32;  // more than either axis holds at its least spacing
struct tick_plan_t {
    int count;
    int64_t value[max_ticks];
    int place[max_ticks];      // column or row of the tick, from the waterfall's corner
    int exponent;
    int unit;                  // decimal exponent of the labels' unit: 6 for MHz, -3 for ms
    const char *suffix;        // the unit's name: " MHz", " ms", "k"
    const char *base_suffix;   // the unit's name without a prefix, for labels with an exponent
    bool with_exponent;        // labels are written as 2.5e−7 rather than in fixed digits
    bool clock;                // labels are times of day, HH:MM:SS, of value seconds since 1970
};

// Beyond these, fixed digits would be unreadable, or longer than a label's
// buffer, so labels carry an exponent instead.
constexpr int fixed_decimals = 6;
constexpr int fixed_digits = 13;

// Returns the decimal digits of a whole number.
int digit_count(uint64_t value)
{
    int digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// Picks the prefix of the unit, the largest of [lowest, highest] (decimal
// exponents, steps of 3) that the axis's largest magnitude, 10^log_largest,
// reaches, and whether the labels need an exponent.
void choose_unit(tick_plan_t &plan, double log_largest, int lowest, int highest,
                 const char *const names[4])
{
    const int prefix = 3 * static_cast<int>(floor((log_largest + 1e-9) / 3));
    plan.unit = std::clamp(prefix, lowest, highest);
    // A smaller prefix, rather than too many decimals: 9999999999.6 Hz, not 9.9999999996 GHz.
    while (plan.exponent - plan.unit < -fixed_decimals && plan.unit > lowest)
        plan.unit -= 3;
    plan.suffix = names[(plan.unit - lowest) / 3];
    uint64_t largest = 0;
    for (int k = 0; k < plan.count; ++k)
        largest = std::max(largest, static_cast<uint64_t>(std::abs(plan.value[k])));
    const int shift = plan.exponent - plan.unit;
    plan.with_exponent = shift < -fixed_decimals || digit_count(largest) + std::max(shift, 0) > fixed_digits;
}

// Writes a tick's value in the plan's unit: a true minus sign, the digits
// and the unit; with an exponent ("−2.5e−7 Hz") when the plan asks for one.
void format_tick(char *out, size_t size, int64_t value, const tick_plan_t &plan)
{
    if (plan.clock) {
        const int64_t of_day = (value % 86400 + 86400) % 86400;
        snprintf(out, size, "%02d:%02d:%02d", static_cast<int>(of_day / 3600),
                 static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
        return;
    }
    const char *sign = value < 0 ? "\u2212" : "";
    uint64_t magnitude = static_cast<uint64_t>(value < 0 ? -value : value);
    char digits[32];
    if (plan.with_exponent) {
        if (magnitude == 0) {
            snprintf(out, size, "0%s", plan.base_suffix);
            return;
        }
        int exponent = plan.exponent;
        for (; magnitude % 10 == 0; magnitude /= 10)
            ++exponent;
        const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(magnitude));
        exponent += n - 1;
        const char *exponent_sign = exponent < 0 ? "\u2212" : "";
        snprintf(out, size, "%s%c%s%se%s%d%s", sign, digits[0], n > 1 ? "." : "", digits + 1, exponent_sign,
                 std::abs(exponent), plan.base_suffix);
        return;
    }
    const int shift = plan.exponent - plan.unit;
    if (shift >= 0) {
        snprintf(out, size, "%s%llu%.*s%s", magnitude == 0 ? "" : sign,
                 static_cast<unsigned long long>(magnitude), magnitude == 0 ? 0 : shift, "0000000000000",
                 plan.suffix);
        return;
    }
    // Zeros in front, so that the point has a digit before it; the plan
    // writes no more decimals than fixed_decimals in fixed digits.
    const int decimals = std::clamp(-shift, 1, fixed_decimals);
    snprintf(digits, sizeof digits, "%0*llu", decimals + 1, static_cast<unsigned long long>(magnitude));
    const int n = static_cast<int>(strlen(digits));
    snprintf(out, size, "%s%.*s.%s%s", magnitude == 0 ? "" : sign, n - decimals, digits, digits + n - decimals,
             plan.suffix);
}

// Writes a level in dB with one decimal and a true minus sign.
void format_decibels(char *out, size_t size, double value)
{
    const double shown = fabs(value) < 0.05 ? 0.0 : value;
    snprintf(out, size, "%s%.1f", shown < 0 ? "\u2212" : "", fabs(shown));
}

// Writes a whole number with thousands separators.
void format_count(char *out, size_t size, uint64_t value)
{
    char digits[32];
    const int n = snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    size_t at = 0;
    for (int k = 0; k < n && at + 2 < size; ++k) {
        if (k > 0 && (n - k) % 3 == 0)
            out[at++] = ',';
        out[at++] = digits[k];
    }
    out[at] = '\0';
}

// Returns the next character of UTF-8 text and steps past it; a byte that
// starts no character the picture writes comes back as itself.
uint32_t next_code(const char *&text)
{
    const auto byte = [&text](int k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[k])); };
    const uint32_t lead = byte(0);
    uint32_t code = lead;
    int length = 1;
    if (lead >= 0xC0 && lead < 0xE0 && (byte(1) & 0xC0) == 0x80) {
        code = (lead & 0x1F) << 6 | (byte(1) & 0x3F);
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        code = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        length = 3;
    }
    text += length;
    return code;
}

// Returns the built-in glyph of a character, the missing-glyph box when there is none.
const font_glyph_t &glyph_of(uint32_t code)
{
    // The table is the box, then printable ASCII in order, then a few others.
    if (code >= 0x20 && code <= 0x7E && font_glyphs[code - 0x1F].code == code)
        return font_glyphs[code - 0x1F];
    for (size_t k = 0x7E - 0x1F + 1; k < font_glyph_count; ++k)
        if (font_glyphs[k].code == code)
            return font_glyphs[k];
    return font_glyphs[0];
}

// Returns the x advance of text: its glyphs' advances added in order.
double text_width(const char *text)
{
    double width = 0;
    while (*text != '\0')
        width += glyph_of(next_code(text)).advance;
    return width;
}

// Lays coverage over a pixel of the mask: where the soft edges of two glyphs
// meet, the later one covers its share of what the earlier left uncovered,
// rounded as cairo's 8-bit compositing rounded it, so that the pixels are
// those of the pictures that cairo drew.
void add_coverage(int x, int y, int coverage)
{
    if (x < 0 || x >= picture_width || y < 0 || y >= pic.mask_height)
        return;
    uint8_t &pixel = mask_row(y)[x];
    const int t = pixel * (255 - coverage) + 128;
    pixel = static_cast<uint8_t>(coverage + ((t + (t >> 8)) >> 8));
}

// Adds a glyph's coverage with its origin at pixel (x, y), the baseline at y.
void draw_glyph(const font_glyph_t &glyph, int x, int y)
{
    const uint8_t *coverage = font_coverage + glyph.offset;
    const int left = x + glyph.left, top = y - glyph.top;
    for (int r = 0; r < glyph.rows; ++r)
        for (int c = 0; c < glyph.width; ++c) {
            const uint8_t value = coverage[static_cast<size_t>(r) * glyph.width + c];
            if (value != 0)
                add_coverage(left + c, top + r, value);
        }
}

// Draws text with its left end, centre or right end (align 0, 0.5, 1) at x,
// baseline at y, kept inside the picture. The pen starts on a whole pixel
// and moves by the unrounded advances; each glyph is drawn at the pixel
// nearest the pen, a half rounding up. No kerning, as cairo's plain text
// had none.
void draw_text(const char *text, double x, int y, double align)
{
    const double width = text_width(text);
    double left = x - align * width;
    left = std::clamp(left, 1.0, std::max(1.0, picture_width - 1 - width));
    double pen = round(left);
    while (*text != '\0') {
        const font_glyph_t &glyph = glyph_of(next_code(text));
        draw_glyph(glyph, static_cast<int>(floor(pen + 0.5)), y);
        pen += glyph.advance;
    }
}

// Draws a one-pixel line between the centres of two pixels in a row or a
// column: the pixels between are covered whole and the two ends, which the
// line reaches only to their centres, half.
void draw_line(int x0, int y0, int x1, int y1)
{
    const int steps = std::max(abs(x1 - x0), abs(y1 - y0));
    const int dx = x1 > x0 ? 1 : x1 < x0 ? -1 : 0, dy = y1 > y0 ? 1 : y1 < y0 ? -1 : 0;
    if (steps == 0)
        return;
    for (int k = 0; k <= steps; ++k)
        add_coverage(x0 + k * dx, y0 + k * dy, k == 0 || k == steps ? 128 : 255);
}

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

// What the threads counting the values for the percentiles share: the
// values, and the leading bits found so far of the two ranks' values, whose
// next byte is counted.
struct ranking_t {
    const float *values;
    size_t count;
    uint32_t prefix_a, prefix_b;
    int counter[most_drawing_threads];  // the threads whose counts hold some
    int counters;
};

constexpr size_t rank_task_values = 32768;  // values a task counts
constexpr size_t add_task_buckets = 4096;   // buckets a task adds up

ranking_t ranking{};

// Returns the thread's counts, in the sheet.
uint32_t *counts_of(int thread)
{
    return pic.thread_counts + static_cast<size_t>(thread) * buckets;
}

// Counts the upper 16 bits of a share of the values into the thread's
// counts, which its first share empties.
void count_upper_bits(int thread, size_t task)
{
    uint32_t *counts = counts_of(thread);
    if (first_task(thread))
        std::fill(counts, counts + buckets, 0u);
    const size_t end = std::min(ranking.count, (task + 1) * rank_task_values);
    for (size_t k = task * rank_task_values; k < end; ++k)
        ++counts[std::bit_cast<uint32_t>(ranking.values[k]) >> 16];
}

// Adds up, for a share of the buckets, the counts of the threads that counted.
void add_upper_counts(int, size_t task)
{
    const size_t start = task * add_task_buckets, end = start + add_task_buckets;
    std::fill(pic.counts + start, pic.counts + end, 0u);
    for (int t = 0; t < ranking.counters; ++t) {
        const uint32_t *counts = counts_of(ranking.counter[t]);
        for (size_t k = start; k < end; ++k)
            pic.counts[k] += counts[k];
    }
}

// Lists the threads that took part in the job just done.
void list_counters()
{
    ranking.counters = 0;
    for (int t = 0; t < pic.threads; ++t)
        if (took_part(t))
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
void count_next_byte(int thread, size_t task)
{
    constexpr size_t run = 16;
    uint32_t *counts = counts_of(thread);
    if (first_task(thread))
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

// Finds the values of two ranks among non-negative floats, whose order is
// the order of their bits: by their upper 16 bits, then by the next byte of
// those that share the upper ones of each rank, then by the last byte. Each
// count is shared out among the drawing threads in tasks of some rows.
void find_ranks(const float *values, size_t count, size_t rank_a, size_t rank_b, float &a, float &b)
{
    ranking.values = values;
    ranking.count = count;
    const size_t tasks = (count + rank_task_values - 1) / rank_task_values;
    run_on_crew(count_upper_bits, tasks);
    list_counters();
    run_on_crew(add_upper_counts, buckets / add_task_buckets);
    size_t within_a = rank_a, within_b = rank_b;
    uint32_t prefix_a = find_bucket(pic.counts, within_a);
    uint32_t prefix_b = find_bucket(pic.counts, within_b);
    for (const int shift : {8, 0}) {
        ranking.prefix_a = prefix_a;
        ranking.prefix_b = prefix_b;
        run_on_crew(shift == 8 ? count_next_byte<8> : count_next_byte<0>, tasks);
        list_counters();
        std::fill(pic.counts, pic.counts + 2 * byte_buckets, 0u);
        for (int t = 0; t < ranking.counters; ++t) {
            const uint32_t *counts = counts_of(ranking.counter[t]);
            for (size_t k = 0; k < 2 * byte_buckets; ++k)
                pic.counts[k] += counts[k];
        }
        prefix_a = prefix_a << 8 | find_bucket(pic.counts, within_a);
        prefix_b = prefix_b << 8 | find_bucket(pic.counts + byte_buckets, within_b);
    }
    a = float_of(prefix_a);
    b = float_of(prefix_b);
}

// Returns a power in dB of full scale, no lower than the floor.
double decibels(double power)
{
    return 10.0 * log10(std::max(power, power_floor));
}

// The colour scale: equal steps in dB from lo to hi, as power thresholds.
struct colour_scale_t {
    float lo;                  // power at or below which a value takes the first level
    float threshold[levels];   // threshold[i]: the least power of level i, for i from 1
};

// Works out the thresholds between two powers, and the least level of each
// bucket of upper 16 bits: the last threshold its lowest value reaches; then
// the threshold after it, which a value of the bucket may reach too, and
// whether one may reach more. Buckets of infinities, NaNs and negative
// values are marked as reaching more, so that they take the full search.
colour_scale_t make_scale(float lo, float hi)
{
    colour_scale_t scale;
    scale.lo = lo;
    const double lo_db = decibels(lo), step = (decibels(hi) - lo_db) / levels;
    scale.threshold[0] = 0;
    for (int i = 1; i < levels; ++i)
        scale.threshold[i] = static_cast<float>(pow(10.0, (lo_db + i * step) / 10.0));
    int level = 0;
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        const float lowest = float_of(bucket << 16);
        while (level + 1 < levels && lowest >= scale.threshold[level + 1])
            ++level;
        pic.first_level[bucket] = static_cast<uint8_t>(level);
    }
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        const int first = pic.first_level[bucket];
        const float highest = float_of(bucket << 16 | 0xFFFF);
        // No level after the last: a NaN, which no value reaches.
        pic.next_threshold[bucket] = first + 1 < levels ? scale.threshold[first + 1] : std::nanf("");
        pic.more_steps[bucket] = bucket >= 0x7F80 || (first + 2 < levels && !(highest < scale.threshold[first + 2]));
    }
    return scale;
}

// Gives a row's powers their levels, the last threshold each reaches: the
// bucket's least level, one more when the value reaches the next threshold,
// and a search on only in the rare buckets where it may reach more. Looked
// up rather than searched, the two loads do not wait on each other, and no
// branch turns on the noise of the values: three times as fast. The row
// apart, so that the compiler knows the pixels it writes are not the
// tables it reads.
void paint_levels(uint8_t *__restrict pixels, const float *__restrict values, const colour_scale_t &scale)
{
    const float lo = scale.lo;
    const float *__restrict threshold = scale.threshold;
    const uint8_t *__restrict first_level = pic.first_level;
    const float *__restrict next_threshold = pic.next_threshold;
    const uint8_t *__restrict more_steps = pic.more_steps;
    for (size_t c = 0; c < waterfall_bins; ++c) {
        const float power = values[c];
        const uint32_t bucket = std::bit_cast<uint32_t>(power) >> 16;
        int level = first_level[bucket] + static_cast<int>(power >= next_threshold[bucket]);
        if (more_steps[bucket] != 0)
            while (level + 1 < levels && power >= threshold[level + 1])
                ++level;
        pixels[c] = static_cast<uint8_t>(power > lo ? level : 0);
    }
}

// Returns how many pixel rows each row of the waterfall takes: one, or as
// many as make a short capture's waterfall picture_min_waterfall_height high.
int row_repeat(size_t rows)
{
    const size_t least = picture_min_waterfall_height;
    return rows >= least ? 1 : static_cast<int>((least + rows - 1) / rows);
}

// The legend's two squares, 8 pixels wide, in the 8 rows below top: where
// the legend's text puts them, and their colours.
constexpr int legend_squares = 2;
struct legend_t {
    int top;
    int left[legend_squares];
    uint8_t entry[legend_squares];
};

// What the threads painting and deflating the pieces share.
struct drawing_t {
    const waterfall_view_t *view;
    const colour_scale_t *scale;
    int repeat;
    int height;
    int pieces;
    legend_t legend;
};

drawing_t drawing{};

// Paints pixel rows y0 to y1 - 1 as palette entries, each behind its filter
// byte: the background, the waterfall's rows and the two strips, each row
// of the waterfall once and then copied into the pixel rows that repeat
// it, the colour bar and the legend's squares.
void paint_rows(int y0, int y1)
{
    const waterfall_view_t &view = *drawing.view;
    const int repeat = drawing.repeat;
    const int waterfall_end = picture_top + static_cast<int>(view.rows) * repeat;
    const int bar_top = waterfall_end + 8;
    const legend_t &legend = drawing.legend;
    for (int y = y0; y < y1; ++y) {
        uint8_t *line = index_row(y);
        line[-1] = PNG_FILTER_VALUE_NONE;
        if (y >= picture_top && y < waterfall_end) {
            const size_t r = static_cast<size_t>((y - picture_top) / repeat);
            if (y > y0 && y - 1 >= picture_top && static_cast<size_t>((y - 1 - picture_top) / repeat) == r) {
                memcpy(line, index_row(y - 1), picture_width);
                continue;
            }
            memset(line, background_entry, picture_width);
            paint_levels(line + picture_left, view.power + r * waterfall_bins, *drawing.scale);
            memset(line + picture_marker_strip, (view.marks[r] & 1) != 0 ? marker_entry : blank_entry,
                   picture_strip_width);
            memset(line + picture_invalid_strip, (view.marks[r] & 2) != 0 ? invalid_entry : blank_entry,
                   picture_strip_width);
            continue;
        }
        memset(line, background_entry, picture_width);
        if (y >= bar_top && y < bar_top + colour_bar_height)
            for (int k = 0; k < colour_bar_width; ++k)
                line[picture_left + k] = static_cast<uint8_t>(k * levels / colour_bar_width);
        if (y > legend.top && y <= legend.top + 8)
            for (int k = 0; k < legend_squares; ++k)
                memset(line + legend.left[k], legend.entry[k], 8);
    }
}

// Gives every pixel of rows y0 to y1 - 1 that the text covers the ink or
// the grey nearest its coverage.
void index_covered_rows(int y0, int y1)
{
    for (int y = y0; y < y1; ++y) {
        const uint8_t *coverage = mask_row(y);
        uint8_t *line = index_row(y);
        for (int x = 0; x < picture_width; ++x) {
            // Text covers few pixels: most runs of 8 are passed over at once.
            if (x % 8 == 0 && x + 8 <= picture_width) {
                uint64_t any;
                memcpy(&any, coverage + x, 8);
                if (any == 0) {
                    x += 7;
                    continue;
                }
            }
            if (coverage[x] == 0)
                continue;
            // Grey k of the ramp is ink over (greys + 1 - k) / (greys + 1) of the pixel.
            const int k = ((255 - coverage[x]) * (greys + 1) + 127) / 255;
            if (k <= greys)
                line[x] = k == 0 ? ink_entry : static_cast<uint8_t>(first_grey_entry + k - 1);
        }
    }
}

constexpr int frequency_spacing = 90;  // least pixels between frequency ticks
constexpr int time_spacing = 40;       // least pixels between time ticks
constexpr int label_gap = 12;          // least pixels between two frequency labels
constexpr int widenings = 8;           // most steps tried for labels that fit; the last is kept
// The most significant digits an absolute frequency label is given. Beyond
// them the labels of neighbouring ticks differ only past what a reader can
// take in (or a double can hold, past 15), and the ticks' columns would be
// worked out from the difference of two nearly equal values.
constexpr int absolute_digits = 12;

// Returns the width of a plan's widest label.
double widest_label(const tick_plan_t &plan)
{
    double widest = 0;
    for (int k = 0; k < plan.count; ++k) {
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        widest = std::max(widest, text_width(label));
    }
    return widest;
}

// What the frequency axis shows.
struct frequency_axis_t {
    tick_plan_t ticks;
    // Absolute frequencies were asked for, but their labels would need more
    // than absolute_digits digits, so offsets from the centre are shown.
    bool from_centre;
};

// Plans the frequency ticks: the multiples of a step of 1, 2 or 5 times a
// power of ten, at least frequency_spacing pixels and the widest label apart,
// at the columns of their values. Everything is reckoned in units of the
// step's power of ten, in which the ticks are whole numbers.
frequency_axis_t plan_frequency_axis(const picture_axes_t &axes)
{
    static const char *const hertz[4] = {" Hz", " kHz", " MHz", " GHz"};
    static const char *const plain[4] = {"", "k", "M", "G"};
    const bool rated = axes.sample_rate > 0;
    const double half = waterfall_bins / 2.0;
    // log10 of a bin's width: in hertz, or 1 bin.
    const double log_bin = rated ? log10(axes.sample_rate) - log10(static_cast<double>(waterfall_bins)) : 0.0;
    const double centre = rated && axes.absolute ? axes.centre : 0.0;
    frequency_axis_t axis{};
    step_t step = nice_step(log10(static_cast<double>(frequency_spacing)) + log_bin);
    for (int attempt = 0; attempt < widenings; ++attempt, step = wider_step(step)) {
        const double bins_per_unit = pow(10.0, step.exponent - log_bin);
        axis.from_centre = centre > 0 && log10(centre) - step.exponent >= absolute_digits;
        const double middle = centre > 0 && !axis.from_centre ? scale10(centre, -step.exponent) : 0.0;
        const double low = middle - half / bins_per_unit, high = middle + (half - 1) / bins_per_unit;
        tick_plan_t &plan = axis.ticks;
        plan.count = 0;
        plan.exponent = step.exponent;
        plan.base_suffix = rated ? " Hz" : "";
        const int64_t first = static_cast<int64_t>(ceil(low / step.mantissa - 1e-9));
        const int64_t last = static_cast<int64_t>(floor(high / step.mantissa + 1e-9));
        for (int64_t k = first; k <= last && plan.count < max_ticks; ++k) {
            const int64_t value = k * step.mantissa;
            const double offset = round((static_cast<double>(value) - middle) * bins_per_unit);
            plan.value[plan.count] = value;
            plan.place[plan.count] = std::clamp(static_cast<int>(half + offset), 0, static_cast<int>(waterfall_bins) - 1);
            ++plan.count;
        }
        choose_unit(plan, log10(std::max(fabs(low), fabs(high))) + step.exponent, 0, 9, rated ? hertz : plain);
        if (widest_label(plan) + label_gap <= step.mantissa * bins_per_unit)
            break;
    }
    return axis;
}

// Plans the time ticks: the multiples of a step of 1, 2 or 5 times a power
// of ten, at least time_spacing pixels apart, from 0 to the end of the
// capture, each at the pixel row its time falls in.
tick_plan_t plan_time_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes)
{
    static const char *const seconds[4] = {" ns", " \u00b5s", " ms", " s"};
    static const char *const plain[4] = {"", "k", "M", "G"};
    const bool rated = axes.sample_rate > 0;
    // log10 of the time a pixel row spans: in seconds, or in pairs.
    const double pairs_per_pixel = static_cast<double>(view.span) * page_pairs / repeat;
    const double log_pixel = log10(pairs_per_pixel) - (rated ? log10(axes.sample_rate) : 0.0);
    const step_t step = nice_step(log10(static_cast<double>(time_spacing)) + log_pixel);
    const double pixels_per_step = step.mantissa * pow(10.0, step.exponent - log_pixel);
    // The capture's frames, in pixel rows: span frames to a row of repeat pixels.
    const double end = static_cast<double>(view.frames) * repeat / static_cast<double>(view.span);
    const int last_row = static_cast<int>(view.rows) * repeat - 1;
    tick_plan_t plan{};
    plan.exponent = step.exponent;
    plan.base_suffix = rated ? " s" : "";
    for (int k = 0; k < max_ticks; ++k) {
        const double at = k * pixels_per_step;
        if (k > 0 && at >= end * (1 - 1e-9))
            break;
        plan.value[k] = int64_t{k} * step.mantissa;
        plan.place[k] = std::min(static_cast<int>(floor(at + 1e-9)), last_row);
        plan.count = k + 1;
    }
    // The unit follows the last label, or the step when 0 is the only one.
    const double largest = static_cast<double>(std::max<int64_t>(plan.value[plan.count - 1], step.mantissa));
    if (rated)
        choose_unit(plan, log10(largest) + step.exponent, -9, 0, seconds);
    else
        choose_unit(plan, log10(largest) + step.exponent, 0, 9, plain);
    return plan;
}

// Plans the time ticks of a UTC axis: the whole seconds of the day that are
// multiples of a step from one second to a day, at least time_spacing
// pixels apart, from the first sample to the end of the capture.
tick_plan_t plan_clock_axis(const waterfall_view_t &view, int repeat, const picture_axes_t &axes)
{
    static const int64_t steps[] = {1,   2,    5,    10,   15,    30,    60,    120,   300,  600,
                                    900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    const double pixels_per_second = axes.clock_rate * repeat / (static_cast<double>(view.span) * page_pairs);
    int64_t step = steps[sizeof steps / sizeof steps[0] - 1];
    for (const int64_t s : steps)
        if (s * pixels_per_second >= time_spacing) {
            step = s;
            break;
        }
    const double end = static_cast<double>(view.frames) * repeat / static_cast<double>(view.span);
    const int last_row = static_cast<int>(view.rows) * repeat - 1;
    tick_plan_t plan{};
    plan.clock = true;
    // The first multiple of the step at or after the first sample.
    int64_t tick = axes.utc_second - (axes.utc_second % step + step) % step;
    if (tick < axes.utc_second || axes.utc_fraction > 0)
        tick += step;
    for (; plan.count < max_ticks; tick += step) {
        const double at = (static_cast<double>(tick - axes.utc_second) - axes.utc_fraction) * pixels_per_second;
        if (!(at < end * (1 - 1e-9)))
            break;
        plan.value[plan.count] = tick;
        plan.place[plan.count] = std::min(static_cast<int>(floor(at + 1e-9)), last_row);
        ++plan.count;
    }
    return plan;
}

// Draws the frequency ticks and labels above the waterfall.
void draw_frequency_axis(const tick_plan_t &plan)
{
    for (int k = 0; k < plan.count; ++k) {
        const int x = picture_left + plan.place[k];
        draw_line(x, picture_top - 6, x, picture_top - 2);
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        draw_text(label, x + 0.5, picture_top - 9, 0.5);
    }
}

// Draws the time ticks and labels left of the strips.
void draw_time_axis(const tick_plan_t &plan)
{
    const int x = picture_marker_strip;
    for (int k = 0; k < plan.count; ++k) {
        const int y = picture_top + plan.place[k];
        draw_line(x - 6, y, x - 2, y);
        char label[64];
        format_tick(label, sizeof label, plan.value[k], plan);
        draw_text(label, x - 9, y + 4, 1);
    }
}

// Writes a centre frequency for the caption: twelve significant digits, an
// exponent as the labels write one.
void format_centre(char *out, size_t size, double hertz)
{
    char plain[48];
    snprintf(plain, sizeof plain, "%.12g", hertz);
    size_t at = 0;
    for (const char *p = plain; *p != '\0' && at + 4 < size; ++p) {
        if (*p == '+')
            continue;
        if (*p == '-') {
            memcpy(out + at, "\u2212", 3);
            at += 3;
            continue;
        }
        out[at++] = *p;
    }
    out[at] = '\0';
}

// Draws the title line above the frequency labels.
void draw_caption(const waterfall_view_t &view, const picture_axes_t &axes, int repeat, bool from_centre)
{
    char frames[32], span[32], height[48], centre[48], axes_text[128], caption[320];
    format_count(frames, sizeof frames, view.frames);
    format_count(span, sizeof span, view.span);
    height[0] = '\0';
    if (repeat > 1)
        snprintf(height, sizeof height, ", each %d pixels high", repeat);
    const char *time = axes.utc ? "time of day in UTC" : axes.sample_rate <= 0 ? "time in pairs" : "time in s";
    if (axes.sample_rate <= 0) {
        snprintf(axes_text, sizeof axes_text, "frequency in bins, %s", time);
    } else if (from_centre) {
        format_centre(centre, sizeof centre, axes.centre);
        snprintf(axes_text, sizeof axes_text, "frequency offset in Hz from %s Hz, %s", centre, time);
    } else {
        snprintf(axes_text, sizeof axes_text, "%s, %s",
                 axes.absolute ? "frequency in Hz" : "frequency offset in Hz", time);
    }
    snprintf(caption, sizeof caption, "%s frame%s of 1,024 pairs, %s per row%s; %s", frames,
             view.frames == 1 ? "" : "s", span, height, axes_text);
    draw_text(caption, 4, 13, 0);
}

// Writes the colour bar's range and the strips' legend beside it, and
// places the legend's squares, which the painting draws; y is the bar's top.
void draw_legend(int y, double lo, double hi)
{
    char lo_text[32], hi_text[32], range[128];
    format_decibels(lo_text, sizeof lo_text, lo);
    format_decibels(hi_text, sizeof hi_text, hi);
    snprintf(range, sizeof range, "%s to %s dBFS (2nd to 99.5th percentile)", lo_text, hi_text);
    double x = picture_left + colour_bar_width + 8;
    draw_text(range, x, y + 9, 0);
    x += text_width(range) + 24;
    const struct {
        uint8_t entry;
        const char *name;
    } legend[legend_squares] = {{marker_entry, "on-time marker"}, {invalid_entry, "invalid sample"}};
    drawing.legend.top = y;
    for (int k = 0; k < legend_squares; ++k) {
        const int left = static_cast<int>(round(x));
        drawing.legend.left[k] = left;
        drawing.legend.entry[k] = legend[k].entry;
        draw_text(legend[k].name, left + 12, y + 9, 0);
        x += 12 + text_width(legend[k].name) + 16;
    }
}

// Draws the text and the ticks as coverage in the mask.
void draw_text_layer(const waterfall_view_t &view, const picture_axes_t &axes, int repeat, int height,
                     double lo_db, double hi_db)
{
    pic.mask_height = height;
    memset(pic.mask, 0, static_cast<size_t>(picture_width) * height);
    const frequency_axis_t frequency = plan_frequency_axis(axes);
    draw_caption(view, axes, repeat, frequency.from_centre);
    draw_frequency_axis(frequency.ticks);
    draw_time_axis(axes.utc ? plan_clock_axis(view, repeat, axes) : plan_time_axis(view, repeat, axes));
    draw_legend(picture_top + static_cast<int>(view.rows) * repeat + 8, lo_db, hi_db);
}

// Hands libpng and zlib memory from the arena; null, which they take as
// out of memory, when it is used up.
png_voidp arena_allocate(png_structp, png_alloc_size_t size)
{
    const size_t left = png_arena_bytes - pic.arena_used;
    if (size == 0 || size > left)
        return nullptr;
    // What is left is a whole number of alignments, so the rounded size fits too.
    png_voidp block = pic.arena + pic.arena_used;
    pic.arena_used += (size + arena_alignment - 1) / arena_alignment * arena_alignment;
    return block;
}

// Takes memory back: none until the next picture, which starts the arena afresh.
void arena_release(png_structp, png_voidp) {}

// Puts a number in four bytes, most significant first, as PNG does.
void put_be32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Writes the gathered PNG bytes to the file; false, with the error kept, when that fails.
bool write_out()
{
    const size_t put = write_fully(pic.write_fd, pic.out, pic.out_used, -1);
    const bool whole = put == pic.out_used;
    if (!whole)
        pic.write_error = errno;
    pic.out_used = 0;
    return whole;
}

// Gathers the PNG bytes, writing them out whenever the buffer is full; a
// failure ends the PNG through its error path.
void write_bytes(png_structp png, png_bytep data, size_t length)
{
    while (length > 0) {
        const size_t take = std::min(length, png_out_bytes - pic.out_used);
        memcpy(pic.out + pic.out_used, data, take);
        pic.out_used += take;
        data += take;
        length -= take;
        if (pic.out_used == png_out_bytes && !write_out())
            png_error(png, "write");
    }
}

void flush_bytes(png_structp) {}

// Ends the PNG at an error without a word: the caller reports it with the path.
[[noreturn]] void png_failed(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Hands zlib memory from the deflater's arena, before the run; null, which
// it takes as out of memory, when it is used up.
voidpf deflate_allocate(voidpf opaque, uInt items, uInt size)
{
    deflater_t &deflater = *static_cast<deflater_t *>(opaque);
    const size_t bytes = static_cast<size_t>(items) * size;
    if (bytes == 0 || bytes > deflate_arena_bytes - deflater.arena_used)
        return Z_NULL;
    voidpf block = deflater.arena + deflater.arena_used;
    deflater.arena_used += (bytes + arena_alignment - 1) / arena_alignment * arena_alignment;
    return block;
}

// Takes memory back: none, the state lasting as long as the process.
void deflate_release(voidpf, voidpf) {}

// Makes a deflate state in the deflater's arena, afresh; false when the
// arena is too small.
bool start_deflater(deflater_t &deflater)
{
    deflater.arena_used = 0;
    deflater.stream = z_stream{};
    deflater.stream.zalloc = deflate_allocate;
    deflater.stream.zfree = deflate_release;
    deflater.stream.opaque = &deflater;
    return deflateInit2(&deflater.stream, deflate_level, Z_DEFLATED, -deflate_window_bits, deflate_memory_level,
                        Z_RLE) == Z_OK;
}

// Paints, indexes and deflates a piece; its deflated bytes, their count and
// its Adler-32 are kept in its place. The thread's deflate state is made at
// its first piece, on the thread, for each picture, so that its memory can
// be let go once the pieces are done.
void draw_piece(int thread, size_t task)
{
    deflater_t &deflater = pic.deflaters[thread];
    z_stream &stream = deflater.stream;
    const int k = static_cast<int>(task);
    if (first_task(thread))
        deflater.started = start_deflater(deflater);
    if (!deflater.started) {
        pic.piece_failed[k] = true;
        return;
    }
    {
        const int y0 = k * piece_rows, y1 = std::min(drawing.height, y0 + piece_rows);
        paint_rows(y0, y1);
        index_covered_rows(y0, y1);
        uint8_t *in = index_row(y0) - 1;
        const size_t in_bytes = static_cast<size_t>(y1 - y0) * row_stride;
        const bool last = k == drawing.pieces - 1;
        uint8_t *out = pic.piece_out + static_cast<size_t>(k) * pic.piece_out_bytes;
        deflateReset(&stream);
        stream.next_in = in;
        stream.avail_in = static_cast<uInt>(in_bytes);
        stream.next_out = out;
        stream.avail_out = static_cast<uInt>(pic.piece_out_bytes);
        const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
        // All of it went out when there was room left over.
        pic.piece_failed[k] = status != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 ||
                              stream.avail_out == 0;
        pic.piece_length[k] = pic.piece_out_bytes - stream.avail_out;
        pic.piece_adler[k] = adler32_z(1, in, in_bytes);
        pic.piece_crc[k] = crc32_z(0, out, pic.piece_length[k]);
    }
}

// Lets go, a piece at a time in turn, of a share of the memory that writing
// the PNG does not need: the run's exit would otherwise give back its pages
// one by one, some 0.2 ms a MiB on the one thread the run waits for, and
// here the helpers give them back while that thread writes, and it joins
// them once it has. The mappings stay, so the next picture finds them; its
// first touch of each page maps it in again.
void release_memory(int, size_t task)
{
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Piece k of the released areas, counted through them in order.
    size_t k = task, area = 0;
    for (; area < populating.count; ++area) {
        if (!populating.released[area])
            continue;
        const size_t pieces = (populating.bytes[area] + populate_piece_bytes - 1) / populate_piece_bytes;
        if (k < pieces)
            break;
        k -= pieces;
    }
    if (area == populating.count)
        return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(populating.start[area]) + k * populate_piece_bytes;
    const uintptr_t end = std::min(start + populate_piece_bytes,
                                   reinterpret_cast<uintptr_t>(populating.start[area]) + populating.bytes[area]);
    const uintptr_t first = (start + page - 1) / page * page, last = end / page * page;
    if (first < last)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

// Returns the pieces of the areas to let go.
size_t released_pieces()
{
    size_t pieces = 0;
    for (size_t area = 0; area < populating.count; ++area)
        if (populating.released[area])
            pieces += (populating.bytes[area] + populate_piece_bytes - 1) / populate_piece_bytes;
    return pieces;
}

// Writes the first height rows of the indices, deflated in the given
// pieces, as an 8-bit indexed-colour PNG; false when that fails.
bool write_png(int height, int pieces)
{
    png_color palette[256];
    const auto put = [&palette](int entry, rgb_t c) { palette[entry] = {c.r, c.g, c.b}; };
    for (int level = 0; level < levels; ++level)
        put(level, level_colour(level));
    put(background_entry, background);
    put(ink_entry, ink);
    put(blank_entry, strip_blank);
    put(marker_entry, marker_colour);
    put(invalid_entry, invalid_colour);
    for (int k = 1; k <= greys; ++k)
        put(first_grey_entry + k - 1, grey_colour(k));

    pic.arena_used = 0;
    pic.out_used = 0;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned,
                                                nullptr, arena_allocate, arena_release);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Only plain values live in this frame, so the jump back skips no destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, nullptr, write_bytes, flush_bytes);
    png_set_IHDR(png, info, picture_width, static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    // The zlib stream of the pieces: the header of a 32 KiB window at the
    // fastest level, the pieces, and the Adler-32 of all the rows.
    const uint8_t header[2] = {0x78, 0x01};
    size_t length = sizeof header + 4;
    uLong adler = adler32(0, Z_NULL, 0);
    for (int k = 0; k < pieces; ++k) {
        length += pic.piece_length[k];
        const int y0 = k * piece_rows, y1 = std::min(height, y0 + piece_rows);
        adler = adler32_combine(adler, pic.piece_adler[k], static_cast<z_off_t>((y1 - y0) * row_stride));
    }
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    png_destroy_write_struct(&png, &info);
    // The IDAT chunk and IEND are framed here, and go out with what libpng
    // wrote in one gathered write straight from the pieces: its CRC is
    // combined from the pieces' own, which their threads worked out, rather
    // than worked out over the whole here, and the pieces are not copied.
    uint8_t opening[10];
    put_be32(opening, static_cast<uint32_t>(length));
    memcpy(opening + 4, "IDAT", 4);
    memcpy(opening + 8, header, sizeof header);
    uLong crc = crc32_z(0, opening + 4, sizeof opening - 4);
    for (int k = 0; k < pieces; ++k)
        crc = crc32_combine(crc, pic.piece_crc[k], static_cast<z_off_t>(pic.piece_length[k]));
    crc = crc32_z(crc, trailer, sizeof trailer);
    uint8_t closing[sizeof trailer + 4 + 12];
    memcpy(closing, trailer, sizeof trailer);
    put_be32(closing + sizeof trailer, static_cast<uint32_t>(crc));
    // IEND: no data, and the CRC of its type alone.
    static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    memcpy(closing + sizeof trailer + 4, iend, sizeof iend);
    iovec parts[most_pieces + 3];
    int count = 0;
    parts[count++] = iovec{pic.out, pic.out_used};
    parts[count++] = iovec{opening, sizeof opening};
    for (int k = 0; k < pieces; ++k)
        parts[count++] = iovec{pic.piece_out + static_cast<size_t>(k) * pic.piece_out_bytes, pic.piece_length[k]};
    parts[count++] = iovec{closing, sizeof closing};
    pic.out_used = 0;
    if (!writev_fully(pic.write_fd, parts, count)) {
        pic.write_error = errno;
        return false;
    }
    return true;
}

// Tells whether the populating thread is to stop.
bool populating_stopped()
{
    pthread_mutex_lock(&populate_lock);
    const bool stop = populating.stop;
    pthread_mutex_unlock(&populate_lock);
    return stop;
}

// Once told to start, maps in the whole pages of the listed areas,
// writable, without changing a byte, a piece at a time until told to stop,
// and says when it is done. Where the kernel cannot, each page comes at its
// first touch, as it would without this.
void *populate_areas(void *)
{
    pthread_mutex_lock(&populate_lock);
    while (!populating.go && !populating.stop)
        pthread_cond_wait(&populate_cv, &populate_lock);
    pthread_mutex_unlock(&populate_lock);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (size_t k = 0; k < populating.count; ++k) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(populating.start[k]);
        const uintptr_t end = (start + populating.bytes[k]) / page * page;
        for (uintptr_t first = (start + page - 1) / page * page; first < end && !populating_stopped();
             first += populate_piece_bytes) {
#ifdef MADV_POPULATE_WRITE
            madvise(reinterpret_cast<void *>(first), std::min<uintptr_t>(end - first, populate_piece_bytes),
                    MADV_POPULATE_WRITE);
#endif
        }
    }
    pthread_mutex_lock(&populate_lock);
    populating.busy = false;
    pthread_cond_broadcast(&populate_cv);
    pthread_mutex_unlock(&populate_lock);
    return nullptr;
}

// Adds an area to those to map in, and to those to let go once the pieces
// are deflated when it is not needed to write them.
void list_area(void *start, size_t bytes, bool released)
{
    if (populating.count < most_populated) {
        populating.start[populating.count] = start;
        populating.bytes[populating.count] = bytes;
        populating.released[populating.count] = released;
        ++populating.count;
    }
}

// Stops the populating thread and waits until it has, so that the drawing
// never runs beside it: what a small capture's drawing touches before the
// thread reached it is mapped in at the first touch, as without the thread.
void stop_populating()
{
    pthread_mutex_lock(&populate_lock);
    populating.stop = true;
    pthread_cond_broadcast(&populate_cv);
    while (populating.busy)
        pthread_cond_wait(&populate_cv, &populate_lock);
    pthread_mutex_unlock(&populate_lock);
}

// Frees what picture_prepare allocated and forgets it.
void free_picture()
{
    free(pic.sheet);
    free(pic.counts);
    free(pic.first_level);
    free(pic.next_threshold);
    free(pic.more_steps);
    free(pic.arena);
    free(pic.out);
    free(pic.deflate_arenas);
    free(pic.piece_out);
    pic = picture_t{};
}

} // namespace

// Allocates the mask, the indices, the tables, libpng's arena, a deflate
// state per drawing thread and the pieces' room, and starts the helpers.
bool picture_prepare(int threads)
{
    if (pic.prepared)
        return true;
    threads = std::clamp(std::min(threads, processor_count()), 1, most_drawing_threads);
    pic.sheet = static_cast<uint8_t *>(aligned_alloc(arena_alignment, sheet_bytes));
    pic.mask = pic.sheet;
    pic.indices = pic.sheet + mask_bytes;
    pic.thread_counts = reinterpret_cast<uint32_t *>(pic.sheet);
    pic.counts = static_cast<uint32_t *>(malloc(buckets * sizeof(uint32_t)));
    pic.first_level = static_cast<uint8_t *>(malloc(buckets));
    pic.next_threshold = static_cast<float *>(malloc(buckets * sizeof(float)));
    pic.more_steps = static_cast<uint8_t *>(malloc(buckets));
    pic.arena = static_cast<uint8_t *>(aligned_alloc(arena_alignment, png_arena_bytes));
    pic.out = static_cast<uint8_t *>(malloc(png_out_bytes));
    pic.deflate_arenas = static_cast<uint8_t *>(aligned_alloc(arena_alignment, threads * deflate_arena_bytes));
    bool ready = pic.sheet != nullptr && pic.counts != nullptr && pic.first_level != nullptr &&
                 pic.next_threshold != nullptr && pic.more_steps != nullptr && pic.arena != nullptr &&
                 pic.out != nullptr && pic.deflate_arenas != nullptr;
    for (int t = 0; ready && t < threads; ++t)
        pic.deflaters[t].arena = pic.deflate_arenas + t * deflate_arena_bytes;
    // One state made now shows that the arena is large enough for this zlib.
    ready = ready && start_deflater(pic.deflaters[0]);
    if (ready) {
        // A sync flush adds an empty stored block to what the bound allows for.
        pic.piece_out_bytes = deflateBound(&pic.deflaters[0].stream, piece_bytes) + 64;
        pic.deflate_state_bytes = pic.deflaters[0].arena_used;
        pic.piece_out = static_cast<uint8_t *>(malloc(most_pieces * pic.piece_out_bytes));
        ready = pic.piece_out != nullptr;
    }
    if (!ready) {
        free_picture();
        errno = ENOMEM;
        return false;
    }
    // Fewer helpers only make the drawing slower: the pieces are the same.
    sem_init(&crew.finished, 0, 0);
    for (int t = 1; t < threads; ++t)
        sem_init(&crew.start[t], 0, 0);
    pic.threads = 1;
    while (pic.threads < threads &&
           start_detached(crew_main, reinterpret_cast<void *>(static_cast<intptr_t>(pic.threads)),
                          drawing_stack_bytes))
        ++pic.threads;
    pic.prepared = true;
    return true;
}

// Wakes the drawing's helpers, so that they are at work when it begins.
void picture_wake_helpers()
{
    if (pic.prepared)
        wake_crew();
}

// Lets the populating thread start.
void picture_start_populating()
{
    pthread_mutex_lock(&populate_lock);
    populating.go = true;
    pthread_cond_broadcast(&populate_cv);
    pthread_mutex_unlock(&populate_lock);
}

// Starts a thread that will map in the area given and the picture's memory.
void picture_populate(void *area, size_t bytes)
{
    stop_populating();
    populating.count = 0;
    list_area(area, bytes, true);
    list_area(pic.counts, buckets * sizeof(uint32_t), true);
    list_area(pic.sheet, sheet_bytes, true);
    list_area(pic.first_level, buckets, true);
    list_area(pic.next_threshold, buckets * sizeof(float), true);
    list_area(pic.more_steps, buckets, true);
    for (int t = 0; t < pic.threads; ++t)
        list_area(pic.deflaters[t].arena, pic.deflate_state_bytes, true);
    list_area(pic.piece_out, most_pieces * pic.piece_out_bytes, false);
    list_area(pic.arena, png_arena_bytes, false);
    list_area(pic.out, png_out_bytes, false);
    populating.busy = true;
    populating.go = false;
    populating.stop = false;
    if (!start_detached(populate_areas, nullptr, populate_stack_bytes))
        populating.busy = false;
}

// Tells that this build draws pictures.
bool picture_available()
{
    return true;
}

// Draws the waterfall and writes it as a PNG to fd.
bool picture_write_png(const waterfall_view_t &view, const picture_axes_t &axes, int fd)
{
    if (!pic.prepared) {
        errno = ENOMEM;
        return false;
    }
    stop_populating();
    const size_t count = view.rows * waterfall_bins;
    float lo = 0, hi = 0;
    find_ranks(view.power, count, (count - 1) * 20 / 1000, (count - 1) * 995 / 1000, lo, hi);
    const colour_scale_t scale = make_scale(lo, hi);
    const int repeat = row_repeat(view.rows);
    const int height = picture_top + static_cast<int>(view.rows) * repeat + picture_bottom_margin;
    drawing.view = &view;
    drawing.scale = &scale;
    drawing.repeat = repeat;
    drawing.height = height;
    drawing.pieces = (height + piece_rows - 1) / piece_rows;
    // The text first, since the pieces lay it over what they paint.
    draw_text_layer(view, axes, repeat, height, decibels(lo), decibels(hi));
    run_on_crew(draw_piece, static_cast<size_t>(drawing.pieces));
    give_crew(release_memory, released_pieces());
    bool drawn = true;
    for (int k = 0; k < drawing.pieces; ++k)
        if (pic.piece_failed[k])
            drawn = false;
    pic.write_fd = fd;
    pic.write_error = 0;
    const bool written = drawn && write_png(height, drawing.pieces);
    // This thread joins in letting go whatever the outcome: with no helper
    // at work, the job would otherwise stay undone, and the next drawing in
    // this process would wait for it for ever.
    take_tasks(0);
    if (!drawn) {
        errno = ENOMEM;
        return false;
    }
    if (!written) {
        errno = pic.write_error != 0 ? pic.write_error : ENOMEM;
        return false;
    }
    return true;
}
