// Loaded into the converter with LD_PRELOAD by the tests: the first read of
// standard input that would pass IQCONV_FAIL_AFTER bytes stops there, and the
// next one fails once with EIO, so that a stream has a read error in its
// middle; every read after that goes through.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

using read_fn_t = ssize_t (*)(int, void *, size_t);

size_t bytes_before_failure = 0;
size_t bytes_read = 0;
bool failed = false;
bool configured = false;

// Reads the byte count at which to fail, once.
void configure()
{
    configured = true;
    const char *text = getenv("IQCONV_FAIL_AFTER");
    bytes_before_failure = text != nullptr ? strtoull(text, nullptr, 10) : 0;
    if (text == nullptr)
        failed = true;  // nothing asked for
}

} // namespace

// Passes reads on, standard input's up to the failure.
extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    static const read_fn_t real_read = reinterpret_cast<read_fn_t>(dlsym(RTLD_NEXT, "read"));
    if (!configured)
        configure();
    if (fd != 0 || failed)
        return real_read(fd, buf, count);
    if (bytes_read == bytes_before_failure) {
        failed = true;
        errno = EIO;
        return -1;
    }
    const size_t room = bytes_before_failure - bytes_read;
    const ssize_t got = real_read(fd, buf, count < room ? count : room);
    if (got > 0)
        bytes_read += static_cast<size_t>(got);
    return got;
}
