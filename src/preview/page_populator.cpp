// A thread started before the run maps in the picture's memory, and the
// waterfall's rows, while the conversion runs: the first touch of each of
// those pages cost about 2 microseconds, 4 ms in all, on the writer and the
// drawing, the two threads the run waits for. It starts mapping only once
// the capture is large enough, since beside a small one it only slows the
// rest down, and the drawing stops it and waits for it. Once the pieces are
// deflated, the memory that writing the PNG does not need is let go on the
// drawing's helpers.

#include "preview/page_populator.h"

#include "system/threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr size_t populate_stack_bytes = 64 * 1024;
// The populating thread asks whether to stop after each piece this large,
// so that a drawing that comes early waits at most for one: some 0.15 ms.
constexpr size_t populate_piece_bytes = 256 * 1024;

// Tells whether the populating thread is to stop.
bool populating_stopped(page_populator_t &populating)
{
    pthread_mutex_lock(&populating.lock);
    const bool stop = populating.stop;
    pthread_mutex_unlock(&populating.lock);
    return stop;
}

// Once told to start, maps in the whole pages of the listed areas,
// writable, without changing a byte, a piece at a time until told to stop,
// and says when it is done. Where the kernel cannot, each page comes at its
// first touch, as it would without this.
void *populate_areas(void *argument)
{
    page_populator_t &populating = *static_cast<page_populator_t *>(argument);
    pthread_mutex_lock(&populating.lock);
    while (!populating.go && !populating.stop)
        pthread_cond_wait(&populating.cv, &populating.lock);
    pthread_mutex_unlock(&populating.lock);
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    for (size_t k = 0; k < populating.count; ++k) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(populating.start[k]);
        const uintptr_t end = (start + populating.bytes[k]) / page * page;
        for (uintptr_t first = (start + page - 1) / page * page; first < end && !populating_stopped(populating);
             first += populate_piece_bytes) {
#ifdef MADV_POPULATE_WRITE
            madvise(reinterpret_cast<void *>(first), std::min<uintptr_t>(end - first, populate_piece_bytes),
                    MADV_POPULATE_WRITE);
#endif
        }
    }
    pthread_mutex_lock(&populating.lock);
    populating.busy = false;
    pthread_cond_broadcast(&populating.cv);
    pthread_mutex_unlock(&populating.lock);
    return nullptr;
}

} // namespace

// Lets go, a piece at a time in turn, of a share of the memory that writing
// the PNG does not need: the run's exit would otherwise give back its pages
// one by one, some 0.2 ms a MiB on the one thread the run waits for, and
// here the helpers give them back while that thread writes, and it joins
// them once it has. The mappings stay, so the next picture finds them; its
// first touch of each page maps it in again.
void populator_release(void *context, int, size_t task)
{
    const page_populator_t &populating = *static_cast<const page_populator_t *>(context);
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

size_t populator_released_pieces(const page_populator_t &populating)
{
    size_t pieces = 0;
    for (size_t area = 0; area < populating.count; ++area)
        if (populating.released[area])
            pieces += (populating.bytes[area] + populate_piece_bytes - 1) / populate_piece_bytes;
    return pieces;
}

// Adds an area to those to map in, and to those to let go once the pieces
// are deflated when it is not needed to write them.
void populator_list(page_populator_t &populating, void *start, size_t bytes, bool released)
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
void populator_stop(page_populator_t &populating)
{
    pthread_mutex_lock(&populating.lock);
    populating.stop = true;
    pthread_cond_broadcast(&populating.cv);
    while (populating.busy)
        pthread_cond_wait(&populating.cv, &populating.lock);
    pthread_mutex_unlock(&populating.lock);
}


void populator_reset(page_populator_t &populating)
{
    populator_stop(populating);
    populating.count = 0;
}

void populator_start(page_populator_t &populating)
{
    populating.busy = true;
    populating.go = false;
    populating.stop = false;
    pthread_t thread;
    if (start_thread(&thread, populate_areas, &populating, populate_stack_bytes, true))
        pthread_detach(thread);
    else
        populating.busy = false;
}

void populator_go(page_populator_t &populating)
{
    pthread_mutex_lock(&populating.lock);
    populating.go = true;
    pthread_cond_broadcast(&populating.cv);
    pthread_mutex_unlock(&populating.lock);
}
