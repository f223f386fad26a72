// Starting threads and counting the processors to run them on, the same for
// the converter's engine, its picture, its marker table and the Python module.
#pragma once
#include <pthread.h>
#include <cstddef>

// The stack of a thread that works on buffers of its caller's: small, so
// that many of them cost little address space.
constexpr size_t small_thread_stack_bytes = size_t{256} << 10;

// Starts body(arg) on a new thread with stack_bytes of stack (0 for the
// system's default); with block_signals every signal is blocked in it, so
// that a signal reaches the threads that act on it. False, with errno set,
// when it cannot.
bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, size_t stack_bytes,
                  bool block_signals);

// Returns the processors this process may run on, at least 1.
int processor_count();
