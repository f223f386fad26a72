// Loaded into the converter with LD_PRELOAD by the tests: the close of the
// file whose path ends in "/" followed by IQCONV_FAIL_CLOSE (say
// "out.raw") closes the descriptor and then reports EIO, as a network or
// full file system can report a write-back error only at the close; every
// other close goes through. The converter closes its data file with the C
// library's close(), which is what is taken over here.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using close_fn_t = int (*)(int);

// Tells whether descriptor fd is open on a path ending in "/" + name.
bool names_the_file(int fd, const char *name)
{
    char link[32];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t len = readlink(link, path, sizeof path - 1);
    const size_t name_len = strlen(name);
    if (len <= 0 || static_cast<size_t>(len) < name_len + 1)
        return false;
    path[len] = '\0';
    const char *tail = path + len - name_len;
    return tail[-1] == '/' && strcmp(tail, name) == 0;
}

} // namespace

// Passes closes on; the named file's is done, then reported as failed.
extern "C" int close(int fd)
{
    static const close_fn_t real_close = reinterpret_cast<close_fn_t>(dlsym(RTLD_NEXT, "close"));
    const char *name = getenv("IQCONV_FAIL_CLOSE");
    // The look at the path must not touch errno, which callers keep across a close.
    const int error = errno;
    const bool named = name != nullptr && *name != '\0' && names_the_file(fd, name);
    errno = error;
    if (!named)
        return real_close(fd);
    const int result = real_close(fd);
    if (result != 0)
        return result;
    errno = EIO;
    return -1;
}
