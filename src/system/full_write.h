// One checked write for every file the run produces.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Writes all of len bytes to fd, at offset when offset >= 0, else at the
// descriptor's position; returns the bytes written, which is len unless the
// output failed, with errno set (EIO when it took nothing without an error).
size_t write_fully(int fd, const void *data, size_t len, int64_t offset);

// Writes all the bytes of the parts (at most IOV_MAX of them), in order, at
// the descriptor's position, in as few writes as the system takes; the
// parts are used up on the way.
// False when the output failed, with errno set (EIO when it took nothing
// without an error).
bool writev_fully(int fd, iovec *parts, int count);
