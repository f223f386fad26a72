// The path-collision plan: a run writes up to four files (the data, the
// metadata, the picture and the table of marker edges), and each could be
// another one, or the input, in disguise (./y.raw and y.raw, a symbolic
// link, a hard link, dir/../y.raw). So every file is known by its identity
// before any is touched: an existing file by its device and inode, one
// still to come by the absolute path it will have once its links are
// followed. The plan itself is a pure function of those identities; only
// taking them asks the system.
#pragma once

#include "output/side_file.h"

#include <limits.h>
#include <sys/types.h>

#include <cstddef>

// A file of the run as the collision checks see it.
struct planned_file_t {
    bool used;
    bool exists;
    dev_t device;        // when it exists
    ino_t inode;
    bool is_character;   // a character device, which two writes cannot harm
    bool is_regular;
    bool resolved;       // when it does not exist: where it will be, when that can be told
    char where[PATH_MAX + side_name_bytes];
};

// The files of the run as the plan numbers them.
enum planned_role_t { plan_input, plan_data, plan_metadata, plan_picture, plan_markers, plan_roles };

// One refusal of two files that are one: "cannot open OPENED file: FIRST
// and SECOND are the same file", or none.
struct path_refusal_t {
    bool refused;
    const char *opened;
    const char *first;
    const char *second;
};

// What each file's check finds, in the order the run makes them, each
// before its own file is prepared: the picture, the table, the data
// against the input, then the metadata.
struct path_plan_t {
    path_refusal_t picture;
    path_refusal_t markers;
    path_refusal_t data;
    path_refusal_t metadata;
};

// Notes what the file at a path is, or where it will be.
void identify_path(planned_file_t &file, const char *path);

// Notes what an open descriptor is.
void identify_descriptor(planned_file_t &file, int fd);

// Decides which outputs are refused: two outputs that are the same file,
// or an output that is the regular file being read. Character devices are
// the exception among outputs: two writes into /dev/null harm nothing.
path_plan_t plan_paths(const planned_file_t files[plan_roles]);
