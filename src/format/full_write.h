// One checked write for every file the run produces.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes all of len bytes to fd, at offset when offset >= 0, else at the
// descriptor's position; returns the bytes written, which is len unless the
// output failed, with errno set (EIO when it took nothing without an error).
size_t write_fully(int fd, const void *data, size_t len, int64_t offset);
