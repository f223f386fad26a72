// The path-collision plan, and the taking of the identities it reads.

#include "output/path_plan.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// Takes a file's identity from what stat gave.
void note_stat(planned_file_t &file, const struct stat &st)
{
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.is_character = S_ISCHR(st.st_mode);
    file.is_regular = S_ISREG(st.st_mode);
}

// Tells whether two planned outputs are the same file.
bool same_output(const planned_file_t &a, const planned_file_t &b)
{
    if (!a.used || !b.used)
        return false;
    if (a.exists && b.exists)
        return a.device == b.device && a.inode == b.inode && !a.is_character;
    return !a.exists && !b.exists && a.resolved && b.resolved && strcmp(a.where, b.where) == 0;
}

// Tells whether a planned output is the regular file being read.
bool same_as_input(const planned_file_t &input, const planned_file_t &file)
{
    return input.used && file.used && input.exists && file.exists && input.is_regular &&
           input.device == file.device && input.inode == file.inode;
}

// Returns the refusal of two files that are one.
path_refusal_t refusal(const char *opened, const char *first, const char *second)
{
    return path_refusal_t{true, opened, first, second};
}

} // namespace

void identify_path(planned_file_t &file, const char *path)
{
    file.used = true;
    struct stat st;
    file.exists = stat(path, &st) == 0;
    if (file.exists) {
        note_stat(file, st);
        return;
    }
    char folder[PATH_MAX], name[side_name_bytes];
    file.resolved = resolve_final_path(path, folder, sizeof folder, name, sizeof name);
    if (file.resolved)
        snprintf(file.where, sizeof file.where, "%s/%s", folder, name);
}

void identify_descriptor(planned_file_t &file, int fd)
{
    file.used = true;
    struct stat st;
    file.exists = fstat(fd, &st) == 0;
    if (file.exists)
        note_stat(file, st);
}

// Decides which outputs are refused, each file's check on its own.
path_plan_t plan_paths(const planned_file_t files[plan_roles])
{
    path_plan_t plan{};
    const planned_file_t &input = files[plan_input], &data = files[plan_data],
                         &metadata = files[plan_metadata], &picture = files[plan_picture],
                         &table = files[plan_markers];
    if (same_as_input(input, picture))
        plan.picture = refusal("preview", "input", "preview");
    else if (same_output(data, picture) || same_output(metadata, picture))
        plan.picture = refusal("preview", same_output(data, picture) ? "output" : "metadata", "preview");

    const char *const names[] = {"input", "output", "metadata", "preview"};
    if (same_as_input(input, table))
        plan.markers = refusal("markers", "input", "markers");
    else
        for (int k = plan_data; k < plan_markers; ++k)
            if (same_output(files[k], table)) {
                plan.markers = refusal("markers", names[k], "markers");
                break;
            }

    // A shell redirection onto the input (">>", "1<>", or ">" that has
    // already emptied it) would read its own output or overwrite its input.
    if (same_as_input(input, data))
        plan.data = refusal("output", "input", "output");

    // The metadata is part of the recording, so meeting the input it is "the output".
    if (same_as_input(input, metadata))
        plan.metadata = refusal("output", "input", "output");
    else if (same_output(data, metadata))
        plan.metadata = refusal("metadata", "output", "metadata");
    return plan;
}
