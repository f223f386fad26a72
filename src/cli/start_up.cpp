// Start-up work on the process itself: the standard descriptors that the
// converter was started without.
#include "cli/start_up.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool fill_closed_standard_streams(closed_streams_t &closed)
{
    closed = closed_streams_t{false, false};
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lower descriptors are open by now, so open gives this very
        // number. Each is opened only the way its stream is used, so that a
        // stray read of an output or write to the input fails as it would
        // on a real stream of that kind.
        const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd < 0)
            return false;
        if (null_fd != fd) {
            const bool moved = dup2(null_fd, fd) == fd;
            close(null_fd);
            if (!moved)
                return false;
        }
        if (fd == STDIN_FILENO)
            closed.stdin_was_closed = true;
        if (fd == STDOUT_FILENO)
            closed.stdout_was_closed = true;
    }
    return true;
}
