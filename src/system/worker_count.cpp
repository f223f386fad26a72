// The worker count from the OpenMP runtime.

#include "system/worker_count.h"

#include <omp.h>

#include <algorithm>

int configured_worker_count()
{
    // A runtime that reports no workers at all still has this thread.
    return std::max(omp_get_max_threads(), 1);
}
