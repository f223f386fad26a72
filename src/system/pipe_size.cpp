// Pipe buffers at the size the system allows, read from
// /proc/sys/fs/pipe-max-size.

#include "system/pipe_size.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

// Enlarges the buffer of a pipe the run reads or writes to what the system
// allows: 64 KiB pipes and three threads handing blocks on cost more wake-ups
// than the conversion itself. A pipe that refuses keeps its size.
void enlarge_pipe(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    // Read at each call, a few times a run, so that no state outlives it.
    const int error = errno;
    int allowed = 1 << 20;  // the usual limit, when it cannot be read
    FILE *limit = fopen("/proc/sys/fs/pipe-max-size", "r");
    if (limit != nullptr) {
        int read_limit = 0;
        if (fscanf(limit, "%d", &read_limit) == 1 && read_limit > 0)
            allowed = read_limit;
        fclose(limit);
    }
    if (fcntl(fd, F_GETPIPE_SZ) < allowed)
        fcntl(fd, F_SETPIPE_SZ, allowed);
    errno = error;
}
