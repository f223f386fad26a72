// A file the run writes beside its data and puts in place only once the run
// has completed: the SigMF metadata, the picture, and any later side output.
#pragma once

#include <csignal>
#include <cstddef>

constexpr size_t side_name_bytes = 256;  // a file name, its terminator included

struct side_file_t {
    const char *path;      // as given, for messages
    int fd;                // where the contents go; -1 when none is open
    int folder_fd;         // the final file's folder, for names relative to it; -1 in place
    bool in_place;         // the path is a device, a FIFO or an open descriptor, written as it is
    bool through_descriptor;  // in place through a duplicate of an open descriptor, at its position
    bool unnamed;          // the file has no name yet and is linked in at the commit
    char final_name[side_name_bytes];  // the final file's name in its folder
    char temp_name[side_name_bytes];   // the temporary name, once one is chosen
    char link_source[32];              // the unnamed file's /proc/self/fd path
    volatile sig_atomic_t named;       // temp_name exists in the folder and is this run's
};

// Resolves where the file at path finally lands, following symbolic links,
// as an absolute folder and a name in it; false, with errno set, when the
// folder cannot be found or the name does not fit.
bool resolve_final_path(const char *path, char *folder, size_t folder_size, char *name,
                        size_t name_size);

// Prepares the side file at path: refuses a directory, and opens the
// contents' file, a temporary one in the final folder (unnamed where the
// file system allows it), for a device or a FIFO the path itself, and for
// a path that names one of the process's open descriptors a duplicate of
// it, which writes on at its position (EBADF when it is closed, or is a
// regular file open only for reading). tag names the temporary file
// (".iqconv-TAG.XXXXXX"). False, with errno set, when it cannot; nothing
// is left behind then.
bool side_file_open(side_file_t &file, const char *path, const char *tag);

// Puts a complete side file in place: its data reaches the disk, then it is
// renamed over the final name. False, with errno set, when that fails; the
// temporary file is gone either way.
bool side_file_commit(side_file_t &file);

// Removes an unfinished side file, so that a failed run leaves none behind.
void side_file_abandon(side_file_t &file);

// Removes the unfinished file's temporary name from inside a signal handler:
// only async-signal-safe calls on what was prepared in advance.
void side_file_discard_from_signal(const side_file_t &file);

// Removes an earlier file at the final name, whose data is about to be
// replaced; a device or a FIFO is never removed.
void side_file_remove_old(const side_file_t &file);

// Gives a prepared side file another final name in the same folder, the
// last part of path, before it is put in place; false, with ENAMETOOLONG,
// when the name does not fit. A file written in place keeps its path.
bool side_file_rename_target(side_file_t &file, const char *path);
