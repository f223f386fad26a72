// A side file is built in its final folder, so that the rename cannot cross
// file systems, and every name is taken relative to that folder's
// descriptor, so that no path is ever longer than the one the user gave.
// Where the file system allows it, the file has no name while it grows
// (O_TMPFILE), so that neither a signal nor a crash can leave it behind;
// otherwise it has a temporary name that the signal handler removes. Only
// once everything reached the disk does it get a temporary name (linked in
// through /proc, since a link cannot replace a file) and is renamed over the
// final name. Every signal is held while a temporary name is made or taken
// away, so that a handler sees either no name or one that fully exists.
//
// A symbolic link at the path is followed, so that the file it points at is
// the one replaced and the link stays; a device or a FIFO (/dev/null, a
// named pipe, /dev/stdout on a pipe) is written into as it is and never
// renamed over. A path that names one of the process's open descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one) is written
// through that descriptor where it stands, whatever file is behind it:
// replacing a file the shell redirected to would cut the shell's later
// writes off from it.

#include "output/side_file.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int max_link_hops = 40;  // as the kernel allows

// Blocks every signal in this thread; the previous mask goes to saved.
void hold_all_signals(sigset_t *saved)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, saved);
}

// Puts back the mask that hold_all_signals saved.
void restore_signals(const sigset_t *saved)
{
    pthread_sigmask(SIG_SETMASK, saved, nullptr);
}

// Copies text into a buffer of size bytes; false, with ENAMETOOLONG, when it does not fit.
bool copy_text(char *out, size_t size, const char *text, size_t len)
{
    if (len >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return true;
}

// Replaces a path that names a symbolic link by the path the link's text
// names, read from the link's own folder when relative; followed tells
// whether it was a link. False, with errno set, when the link cannot be
// read or its target does not fit.
bool take_link_step(char *path, size_t size, bool &followed)
{
    followed = false;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISLNK(st.st_mode))
        return true;
    char target[PATH_MAX];
    const ssize_t len = readlink(path, target, sizeof target - 1);
    if (len < 0)
        return false;
    target[len] = '\0';
    followed = true;
    if (target[0] == '/')
        return copy_text(path, size, target, static_cast<size_t>(len));
    const char *slash = strrchr(path, '/');
    const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    if (folder + static_cast<size_t>(len) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path + folder, target, static_cast<size_t>(len) + 1);
    return true;
}

// Follows the symbolic links at path by their text, for a path whose final
// file does not exist yet; the path the last link names goes to out.
bool follow_links(const char *path, char *out, size_t size)
{
    if (!copy_text(out, size, path, strlen(path)))
        return false;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        bool followed = false;
        if (!take_link_step(out, size, followed))
            return false;
        if (!followed)
            return true;
    }
    errno = ELOOP;
    return false;
}

// Reads a descriptor number as the kernel writes it in its descriptor
// folder: digits without a leading zero; false for anything else.
bool read_descriptor_number(const char *text, int &fd)
{
    if (text[0] < '0' || text[0] > '9' || (text[0] == '0' && text[1] != '\0'))
        return false;
    long value = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return false;
        value = value * 10 + (*c - '0');
        if (value > INT_MAX)
            return false;
    }
    fd = static_cast<int>(value);
    return true;
}

// Tells whether the folder is this process's descriptor folder in /proc,
// by the path the kernel resolves it to, as it resolves /proc/self.
bool is_descriptor_folder(const char *folder)
{
    char *real = realpath(folder, nullptr);
    if (real == nullptr)
        return false;
    bool found = false;
    static const char *const own_folders[] = {"/proc/self/fd", "/proc/thread-self/fd"};
    for (const char *own : own_folders) {
        char *real_own = realpath(own, nullptr);
        found = found || (real_own != nullptr && strcmp(real, real_own) == 0);
        free(real_own);
    }
    free(real);
    return found;
}

// Tells whether the path, through its symbolic links, names one of this
// process's open descriptors, and which.
//
// The links are followed by their text, and a hop that is an entry of the
// process's descriptor folder (where /dev/stdout, /dev/fd/N and
// /proc/self/fd/N all lead) gives the number. Comparing the file the path
// names with the descriptors' files would not do: two descriptors can hold
// one file at different positions (">log 2>log"), only 0 to 2 could be
// looked at, and a file named by its own path is to be replaced as any
// other, even while the shell holds it open.
bool names_descriptor(const char *path, int &fd)
{
    char hop[PATH_MAX];
    if (!copy_text(hop, sizeof hop, path, strlen(path)))
        return false;
    for (int step = 0; step < max_link_hops; ++step) {
        char *slash = strrchr(hop, '/');
        if (read_descriptor_number(slash == nullptr ? hop : slash + 1, fd)) {
            bool found;
            if (slash == nullptr) {
                found = is_descriptor_folder(".");
            } else if (slash == hop) {
                found = is_descriptor_folder("/");
            } else {
                *slash = '\0';
                found = is_descriptor_folder(hop);
                *slash = '/';
            }
            if (found)
                return true;
        }
        bool followed = false;
        if (!take_link_step(hop, sizeof hop, followed) || !followed)
            return false;
    }
    return false;
}

// Tells whether a descriptor is open for writing.
bool open_for_writing(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// Puts a fresh random suffix in the last six characters of the temporary name.
void choose_temp_suffix(side_file_t &file, uint64_t attempt)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 12) ^ (attempt * 0x9e3779b97f4a7c15u);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    x ^= x >> 31;
    char *end = file.temp_name + strlen(file.temp_name);
    for (int k = 1; k <= 6; ++k) {
        end[-k] = letters[x % 62];
        x /= 62;
    }
}

// Opens an unnamed file in the folder; false when the file system or /proc cannot do it.
bool open_unnamed(side_file_t &file)
{
    // Open for reading too: the metadata reads back its text to put late entries in order.
    const int fd = openat(file.folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    snprintf(file.link_source, sizeof file.link_source, "/proc/self/fd/%d", fd);
    // The link at the commit goes through /proc; without it the file could never get a name.
    struct stat st;
    if (stat(file.link_source, &st) != 0) {
        close(fd);
        return false;
    }
    file.fd = fd;
    file.unnamed = true;
    return true;
}

// Gives the file a fresh temporary name: a new file, or a link to the
// unnamed one. Signals must be held. False, with errno set, when no name can be had.
bool take_temp_name(side_file_t &file)
{
    for (uint64_t attempt = 0; attempt < 100; ++attempt) {
        choose_temp_suffix(file, attempt);
        if (file.unnamed) {
            if (linkat(AT_FDCWD, file.link_source, file.folder_fd, file.temp_name,
                       AT_SYMLINK_FOLLOW) == 0) {
                file.named = 1;
                return true;
            }
        } else {
            // The mode is what a new file gets under the umask, as for the data.
            const int fd = openat(file.folder_fd, file.temp_name,
                                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                file.fd = fd;
                file.named = 1;
                return true;
            }
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// Closes the folder and the file, keeping errno.
void close_all(side_file_t &file)
{
    const int error = errno;
    if (file.fd >= 0)
        close(file.fd);
    if (file.folder_fd >= 0)
        close(file.folder_fd);
    file.fd = -1;
    file.folder_fd = -1;
    errno = error;
}

} // namespace

bool resolve_final_path(const char *path, char *folder, size_t folder_size, char *name,
                        size_t name_size)
{
    // An existing file is found by the kernel itself, which also sees
    // through /proc's links to open files; one to come, by its links' text.
    char target[PATH_MAX];
    char *real = realpath(path, nullptr);
    if (real != nullptr) {
        const bool fits = copy_text(target, sizeof target, real, strlen(real));
        free(real);
        if (!fits)
            return false;
    } else if (!follow_links(path, target, sizeof target)) {
        return false;
    }
    const char *slash = strrchr(target, '/');
    const char *base = slash == nullptr ? target : slash + 1;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        errno = EISDIR;
        return false;
    }
    char parent[PATH_MAX];
    if (slash == nullptr) {
        memcpy(parent, ".", 2);
    } else if (!copy_text(parent, sizeof parent, target,
                          slash == target ? 1 : static_cast<size_t>(slash - target))) {
        return false;
    }
    char *real_parent = realpath(parent, nullptr);
    if (real_parent == nullptr) {
        // Below a working folder deeper than an absolute path can be, the
        // folder is used as it was given, which the kernel still opens.
        if (errno != ENAMETOOLONG)
            return false;
        return copy_text(folder, folder_size, parent, strlen(parent)) &&
               copy_text(name, name_size, base, strlen(base));
    }
    const bool fits = copy_text(folder, folder_size, real_parent, strlen(real_parent));
    free(real_parent);
    return fits && copy_text(name, name_size, base, strlen(base));
}

bool side_file_open(side_file_t &file, const char *path, const char *tag)
{
    file = side_file_t{};
    file.path = path;
    file.fd = -1;
    file.folder_fd = -1;
    // Opening the path anew would give a regular file behind the descriptor
    // a fresh position at its start; a duplicate shares the descriptor's
    // position and its O_APPEND, so the file goes on where the shell left it.
    int named_fd = -1;
    const bool names_open = names_descriptor(path, named_fd);
    if (names_open && open_for_writing(named_fd)) {
        file.in_place = true;
        file.through_descriptor = true;
        file.fd = fcntl(named_fd, F_DUPFD_CLOEXEC, 0);
        return file.fd >= 0;
    }
    struct stat st;
    if (stat(path, &st) == 0) {
        // A directory in the way would fail only the final rename, after the
        // whole conversion had replaced the data.
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // Opened without O_TRUNC, which a device may refuse; a FIFO's open
            // waits for its reader.
            file.in_place = true;
            file.fd = open(path, O_WRONLY | O_CLOEXEC);
            return file.fd >= 0;
        }
    }
    // A descriptor that is closed, or holds a regular file only for reading,
    // takes nothing, and the file behind it is never replaced.
    if (names_open) {
        errno = EBADF;
        return false;
    }
    char folder[PATH_MAX];
    if (!resolve_final_path(path, folder, sizeof folder, file.final_name, sizeof file.final_name))
        return false;
    file.folder_fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file.folder_fd < 0)
        return false;
    const int written = snprintf(file.temp_name, sizeof file.temp_name, ".iqconv-%s.XXXXXX", tag);
    if (written < 0 || static_cast<size_t>(written) >= sizeof file.temp_name) {
        close_all(file);
        errno = ENAMETOOLONG;
        return false;
    }
    if (open_unnamed(file))
        return true;
    sigset_t saved;
    hold_all_signals(&saved);
    const bool named = take_temp_name(file);
    const int error = errno;
    restore_signals(&saved);
    if (!named) {
        close_all(file);
        errno = error;
        return false;
    }
    return true;
}

bool side_file_commit(side_file_t &file)
{
    if (file.fd < 0) {
        errno = EBADF;
        return false;
    }
    if (file.in_place) {
        const bool closed = close(file.fd) == 0;
        file.fd = -1;
        return closed;
    }
    int error = 0;
    // The data must be on disk before the name points at it, or a crash could
    // leave a complete-looking but empty file.
    if (fsync(file.fd) != 0)
        error = errno;
    sigset_t saved;
    hold_all_signals(&saved);
    if (error == 0 && file.unnamed && !take_temp_name(file))
        error = errno;
    if (close(file.fd) != 0 && error == 0)
        error = errno;
    file.fd = -1;
    if (error == 0 &&
        renameat(file.folder_fd, file.temp_name, file.folder_fd, file.final_name) != 0)
        error = errno;
    if (error != 0 && file.named)
        unlinkat(file.folder_fd, file.temp_name, 0);
    file.named = 0;
    restore_signals(&saved);
    close_all(file);
    errno = error;
    return error == 0;
}

void side_file_abandon(side_file_t &file)
{
    const int error = errno;
    sigset_t saved;
    hold_all_signals(&saved);
    if (file.fd >= 0)
        close(file.fd);
    file.fd = -1;
    if (file.named)
        unlinkat(file.folder_fd, file.temp_name, 0);
    file.named = 0;
    restore_signals(&saved);
    close_all(file);
    errno = error;
}

void side_file_discard_from_signal(const side_file_t &file)
{
    if (file.named)
        unlinkat(file.folder_fd, file.temp_name, 0);
}

void side_file_remove_old(const side_file_t &file)
{
    const int error = errno;
    if (!file.in_place && file.folder_fd >= 0)
        unlinkat(file.folder_fd, file.final_name, 0);
    errno = error;
}

bool side_file_rename_target(side_file_t &file, const char *path)
{
    file.path = path;
    if (file.in_place)
        return true;
    const char *slash = strrchr(path, '/');
    const char *name = slash == nullptr ? path : slash + 1;
    return copy_text(file.final_name, sizeof file.final_name, name, strlen(name));
}
