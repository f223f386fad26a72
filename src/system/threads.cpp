#include "system/threads.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, size_t stack_bytes, bool block_signals)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_bytes > 0)
        pthread_attr_setstacksize(&attr, stack_bytes);
    // A new thread takes its creator's mask, so the creator blocks every
    // signal for the moment of the start and puts its own mask back.
    sigset_t all, saved;
    if (block_signals) {
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved);
    }
    const int error = pthread_create(thread, &attr, body, arg);
    if (block_signals)
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    errno = error;
    return error == 0;
}

int processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}
