#include "output/descriptor_store.h"

#include "system/full_write.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Writes all of len bytes at offset, or at the file's position when offset is -1.
size_t store_write(void *context, const char *data, size_t len, int64_t offset)
{
    return write_fully(*static_cast<const int *>(context), data, len, offset);
}

// Reads up to len bytes at offset, again after a signal.
int64_t store_read(void *context, char *out, size_t len, uint64_t offset)
{
    for (;;) {
        const ssize_t got = pread(*static_cast<const int *>(context), out, len, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Moves the file's position to offset.
bool store_seek(void *context, uint64_t offset)
{
    return lseek(*static_cast<const int *>(context), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

} // namespace

text_store_t descriptor_store(int &fd)
{
    return text_store_t{store_write, store_read, store_seek, &fd};
}
