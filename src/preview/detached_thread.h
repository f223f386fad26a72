// Starting the picture's helper threads: detached, each with a stack of
// its own size, and with every signal blocked.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>

// Starts a detached thread with the given stack, with every signal blocked,
// which it inherits, so that a stop signal always finds one of the
// program's own threads, which may hold it off; false when it cannot.
inline bool start_detached(void *(*body)(void *), void *argument, size_t stack_bytes)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0 &&
                         pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&thread, &attributes, body, argument) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}
