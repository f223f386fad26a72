#include "system/full_write.h"

#include <unistd.h>

#include <cerrno>

// Writes all of len bytes, retrying after short writes and interruptions.
size_t write_fully(int fd, const void *data, size_t len, int64_t offset)
{
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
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

// Writes all the parts, retrying after short writes and interruptions.
bool writev_fully(int fd, iovec *parts, int count)
{
    while (count > 0 && parts->iov_len == 0) {
        ++parts;
        --count;
    }
    while (count > 0) {
        const ssize_t put = writev(fd, parts, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = EIO;
            return false;
        }
        // Past the parts written whole, into the one written in part.
        size_t left = static_cast<size_t>(put);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char *>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}
