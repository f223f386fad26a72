// A thread that maps in the picture's memory, and the waterfall's rows, while
// the conversion runs, and the letting go of that memory once it is drawn.
#pragma once

#include <pthread.h>

#include <cstddef>

constexpr size_t most_populated = 24;  // areas the populating thread maps in

// The areas to map in, in the order they are needed, and whether each is
// let go once the picture is drawn; whether the thread is at work, whether
// it may start and whether it is to stop, under lock. Its caller's, for as
// long as the thread may run.
struct page_populator_t {
    void *start[most_populated];
    size_t bytes[most_populated];
    bool released[most_populated];
    size_t count;
    bool busy;
    bool go;
    bool stop;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
};

// Stops the thread if it runs, waits until it has, and forgets the areas.
void populator_reset(page_populator_t &populator);

// Adds an area to those to map in, and to those to let go once the picture
// no longer needs it, when released.
void populator_list(page_populator_t &populator, void *start, size_t bytes, bool released);

// Starts the thread, which waits until let go on; without a thread each page
// comes at its first touch, as it would anyway.
void populator_start(page_populator_t &populator);

// Lets the thread go on: done once the capture is large enough that it pays.
void populator_go(page_populator_t &populator);

// Stops the thread and waits until it has, so that the drawing never runs beside it.
void populator_stop(page_populator_t &populator);

// Returns the pieces of the areas to let go, the tasks of populator_release.
size_t populator_released_pieces(const page_populator_t &populator);

// Lets go of piece task of the areas to let go: a job for the drawing's
// crew, whose context is the populator.
void populator_release(void *context, int thread, size_t task);
