#include "preview/preview.h"

#include "cli/start_up.h"
#include "preview/picture.h"
#include "preview/waterfall.h"
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The temporary name is short, so it fits wherever the final name fits.
const char temp_name[] = ".iqconv-preview.XXXXXX";

char *temp_path = nullptr;  // in the picture's folder; its last six characters change per use
bool temp_exists = false;   // temp_path names the picture, written and waiting for its rename

// Sets temp_path to a fresh template in the folder of the picture's path.
void reset_temp_template()
{
    const char *path = settings.preview_name;
    const char *slash = strrchr(path, '/');
    const size_t folder = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    memcpy(temp_path, path, folder);
    memcpy(temp_path + folder, temp_name, sizeof temp_name);
}

// Makes a file under a fresh temporary name, with the permissions a new file
// gets; the descriptor, or -1 with errno set.
int make_temp_file()
{
    reset_temp_template();
    const int fd = mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0)
        return -1;
    // mkstemp makes the file private; the picture gets the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return fd;
}

// Tells whether two stat records are the same file.
bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refuses a picture path that is the input or the output; false, with the reason printed.
bool differs_from_streams(const char *path)
{
    const char *output = settings.output_name;
    bool same_input = false, same_output = strcmp(output, "stdout") != 0 && strcmp(output, path) == 0;
    struct stat picture, other;
    if (stat(path, &picture) == 0) {
        same_input = fstat(settings.input_fd, &other) == 0 && S_ISREG(other.st_mode) &&
                     same_file(picture, other);
        if (strcmp(output, "stdout") == 0)
            same_output = same_output || (fstat(STDOUT_FILENO, &other) == 0 && same_file(picture, other));
        same_output = same_output || (stat(output, &other) == 0 && same_file(picture, other));
    }
    if (same_input || same_output) {
        fprintf(stderr, "cannot open preview file: %s and preview are the same file\n",
                same_input ? "input" : "output");
        return false;
    }
    return true;
}

} // namespace

// Makes the plan, the rows and the picture's memory.
bool preview_prepare()
{
    if (settings.preview_name == nullptr)
        return true;
    temp_path = static_cast<char *>(malloc(strlen(settings.preview_name) + sizeof temp_name));
    if (temp_path == nullptr) {
        errno = ENOMEM;
        return false;
    }
    return waterfall_prepare() && picture_prepare();
}

// Returns the frame values per page: 0 without a picture.
size_t preview_frame_floats()
{
    return settings.preview_name == nullptr ? 0 : waterfall_frame_floats;
}

// Checks that the picture can be put at its path.
bool preview_open()
{
    const char *path = settings.preview_name;
    if (path == nullptr)
        return true;
    // A directory in the way would fail only the final rename, after the
    // whole conversion; a symbolic link is replaced.
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        perror(path);
        return false;
    }
    if (!differs_from_streams(path))
        return false;
    // A folder that does not exist or takes no new file fails now, not after the run.
    hold_stop_signals();
    const int fd = make_temp_file();
    const int error = errno;
    if (fd >= 0) {
        close(fd);
        unlink(temp_path);
    }
    release_stop_signals();
    if (fd < 0) {
        errno = error;
        perror(path);
        return false;
    }
    return true;
}

// Sets the frame hooks when a picture is made.
void preview_set_hooks(engine_hooks_t &hooks)
{
    if (settings.preview_name == nullptr)
        return;
    hooks.make_frame = waterfall_make_frame;
    hooks.take_frame = waterfall_take_frame;
    hooks.frame_floats = waterfall_frame_floats;
}

// Draws the picture into a temporary file beside its path.
bool preview_write(bool output_complete)
{
    const char *path = settings.preview_name;
    if (path == nullptr || !output_complete)
        return true;
    const waterfall_view_t view = waterfall_finish();
    if (view.frames == 0) {
        fprintf(stderr, "%s: no complete page in the capture, so no picture was written\n", path);
        return true;
    }
    picture_axes_t axes;
    axes.sample_rate = settings.sample_rate;
    axes.absolute = settings.frequency_given;
    axes.centre = settings.frequency;
    hold_stop_signals();
    const int fd = make_temp_file();
    bool ok = fd >= 0 && picture_write_png(view, axes, fd);
    // The picture must be on disk before its name points at it, or a crash
    // could leave a complete-looking but empty file.
    ok = ok && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (fd >= 0)
            unlink(temp_path);
        release_stop_signals();
        errno = error;
        perror(path);
        return false;
    }
    temp_exists = true;
    return true;
}

// Renames the picture into place, or removes it after a failed output.
bool preview_commit(bool output_closed)
{
    if (!temp_exists)
        return true;
    temp_exists = false;
    bool ok = true;
    if (!output_closed) {
        unlink(temp_path);
    } else if (rename(temp_path, settings.preview_name) != 0) {
        const int error = errno;
        unlink(temp_path);
        errno = error;
        perror(settings.preview_name);
        ok = false;
    }
    release_stop_signals();
    return ok;
}
