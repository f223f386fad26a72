// The drawing's helper threads and the jobs they share with the thread that
// draws: a job is a number of tasks, which the drawing threads take in turn,
// each told its number (the calling thread is 0).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The drawing's threads, the calling one included: the engine's most
// converters, whose processors are idle once the conversion is done.
constexpr int most_drawing_threads = 8;

// A task of a job: what it works on, the thread that does it and its number.
typedef void (*crew_job_t)(void *context, int thread, size_t task);

struct drawing_crew_t;

// What a helper is started with: its crew and its number.
struct crew_helper_t {
    drawing_crew_t *crew;
    int thread;
};

// The crew's state: its caller's, for the life of the process, since the
// helpers, once started, never end.
struct drawing_crew_t {
    std::atomic<uint64_t> ticket;
    // By the parity of the round. A helper may read a slot while the next
    // round but one is given in it; the ticket then refuses it the task, so
    // the slots need no order of their own, only atomic reads and writes.
    std::atomic<crew_job_t> job[2];
    std::atomic<void *> context[2];
    std::atomic<size_t> tasks[2];
    uint32_t round;                  // the last job given
    std::atomic<size_t> done;        // tasks of the round done
    bool pending;                    // a job given whose end is not yet waited for
    sem_t start[most_drawing_threads];  // per helper: a job is given
    std::atomic<bool> asleep[most_drawing_threads];  // per helper: waits on its semaphore
    sem_t finished;                  // the round's last task is done
    uint32_t thread_round[most_drawing_threads];  // per thread: the last round it took a task of
    crew_helper_t helper[most_drawing_threads];
    int threads;                     // drawing threads, the calling one included
};

// Makes the crew's semaphores and starts up to threads - 1 helpers, which
// sleep until the first job; the crew then has the calling thread and the
// helpers that started. Fewer helpers only make the jobs slower.
void crew_start(drawing_crew_t &crew, int threads);

// Wakes the sleeping helpers, which then watch for jobs.
void crew_wake(drawing_crew_t &crew);

// Gives a job of some tasks once the last one is done, wakes the helpers,
// and returns; the calling thread may then take tasks too.
void crew_give(drawing_crew_t &crew, crew_job_t job, void *context, size_t tasks);

// Takes and does tasks of the current job, as thread, until none is left.
void crew_take_tasks(drawing_crew_t &crew, int thread);

// Runs a job of some tasks on the drawing threads and returns once all are done.
void crew_run(drawing_crew_t &crew, crew_job_t job, void *context, size_t tasks);

// Tells whether this is the thread's first task of the current job, for a
// job that starts something of the thread's own (its counts, its deflate
// state) there.
bool crew_first_task(drawing_crew_t &crew, int thread);

// Tells whether the thread took a task of the current job.
bool crew_took_part(const drawing_crew_t &crew, int thread);
