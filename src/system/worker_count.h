// The converter's worker count, as the OpenMP runtime is set up
// (OMP_NUM_THREADS, else the processors); only the converter links OpenMP,
// so this lives apart from threads.h, which the Python module shares.
#pragma once

// Returns the worker count the OpenMP runtime is set to, at least 1.
int configured_worker_count();
