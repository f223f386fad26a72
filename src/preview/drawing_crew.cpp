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

#include "preview/drawing_crew.h"

#include "system/threads.h"

#include <pthread.h>
#include <sched.h>

#include <ctime>

namespace {

constexpr size_t drawing_stack_bytes = 256 * 1024;

// How long a helper watches for the next job before it sleeps: longer than
// the gaps between the drawing's jobs.
constexpr int64_t linger_ns = 2000000;

// Returns the round of the last job given.
uint32_t given_round(const drawing_crew_t &crew)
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
bool linger(const drawing_crew_t &crew, uint32_t seen)
{
    const int64_t until = clock_ns() + linger_ns;
    while (given_round(crew) == seen) {
        if (clock_ns() > until)
            return false;
        sched_yield();
    }
    return true;
}

// Sleeps until the helper is woken, unless a job after the round seen came
// as it was going to sleep.
void sleep_on_crew(drawing_crew_t &crew, int thread, uint32_t seen)
{
    crew.asleep[thread].store(true);
    // Whoever clears the mark first owns the wake: the helper, when it
    // found the job first, or the giver, who then posts the semaphore,
    // which the helper must take.
    if (given_round(crew) != seen && crew.asleep[thread].exchange(false))
        return;
    while (sem_wait(&crew.start[thread]) != 0) {
    }
}

// Waits until every task of the job given is done.
void wait_for_crew(drawing_crew_t &crew)
{
    if (!crew.pending)
        return;
    while (sem_wait(&crew.finished) != 0) {
    }
    crew.pending = false;
}

} // namespace

void crew_take_tasks(drawing_crew_t &crew, int thread)
{
    for (;;) {
        uint64_t ticket = crew.ticket.load(std::memory_order_acquire);
        const uint32_t round = static_cast<uint32_t>(ticket >> 32);
        const size_t task = static_cast<uint32_t>(ticket);
        const crew_job_t job = crew.job[round % 2].load(std::memory_order_relaxed);
        void *const context = crew.context[round % 2].load(std::memory_order_relaxed);
        const size_t tasks = crew.tasks[round % 2].load(std::memory_order_relaxed);
        if (task >= tasks)
            return;
        if (!crew.ticket.compare_exchange_weak(ticket, ticket + 1, std::memory_order_acq_rel))
            continue;
        job(context, thread, task);
        if (crew.done.fetch_add(1, std::memory_order_acq_rel) + 1 == tasks)
            sem_post(&crew.finished);
    }
}

bool crew_first_task(drawing_crew_t &crew, int thread)
{
    if (crew.thread_round[thread] == crew.round)
        return false;
    crew.thread_round[thread] = crew.round;
    return true;
}

bool crew_took_part(const drawing_crew_t &crew, int thread)
{
    return crew.thread_round[thread] == crew.round;
}

void crew_wake(drawing_crew_t &crew)
{
    for (int t = 1; t < crew.threads; ++t)
        if (crew.asleep[t].exchange(false))
            sem_post(&crew.start[t]);
}

void crew_give(drawing_crew_t &crew, crew_job_t job, void *context, size_t tasks)
{
    wait_for_crew(crew);
    if (tasks == 0)
        return;
    const uint32_t round = ++crew.round;
    crew.job[round % 2].store(job, std::memory_order_relaxed);
    crew.context[round % 2].store(context, std::memory_order_relaxed);
    crew.tasks[round % 2].store(tasks, std::memory_order_relaxed);
    crew.done.store(0, std::memory_order_relaxed);
    crew.pending = true;
    crew.ticket.store(static_cast<uint64_t>(round) << 32);
    crew_wake(crew);
}

void crew_run(drawing_crew_t &crew, crew_job_t job, void *context, size_t tasks)
{
    crew_give(crew, job, context, tasks);
    crew_take_tasks(crew, 0);
    wait_for_crew(crew);
}

namespace {

// Takes the tasks of each job given, for good, sleeping until the first.
void *crew_main(void *argument)
{
    const crew_helper_t &helper = *static_cast<const crew_helper_t *>(argument);
    drawing_crew_t &crew = *helper.crew;
    const int thread = helper.thread;
    uint32_t seen = given_round(crew);
    sleep_on_crew(crew, thread, seen);
    for (;;) {
        seen = given_round(crew);
        crew_take_tasks(crew, thread);
        if (!linger(crew, seen))
            sleep_on_crew(crew, thread, seen);
    }
    return nullptr;
}

} // namespace

// Makes the semaphores and starts the helpers, each with its number.
void crew_start(drawing_crew_t &crew, int threads)
{
    sem_init(&crew.finished, 0, 0);
    for (int t = 1; t < threads; ++t)
        sem_init(&crew.start[t], 0, 0);
    crew.threads = 1;
    while (crew.threads < threads) {
        crew_helper_t &helper = crew.helper[crew.threads];
        helper.crew = &crew;
        helper.thread = crew.threads;
        pthread_t thread;
        if (!start_thread(&thread, crew_main, &helper, drawing_stack_bytes, true))
            break;
        pthread_detach(thread);
        ++crew.threads;
    }
}
