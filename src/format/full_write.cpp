/*
 * Repeats pwrite or write, chosen by the sign of offset, until the whole block is out or a call
 * fails.
 */
#include "format/full_write.h"

#include <unistd.h>

#include <cerrno>

// Writes all of len bytes, retrying after short writes and interruptions.
size_t write_fully(int fd, const void *data, size_t len, int64_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        // pwrite leaves the descriptor's position alone, so each retry adds done to the offset;
        // write moves the position on itself.
        const ssize_t put = offset >= 0 ? pwrite(fd, bytes + done, len - done,
                                                 static_cast<off_t>(offset + static_cast<int64_t>(done)))
                                        : write(fd, bytes + done, len - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}
