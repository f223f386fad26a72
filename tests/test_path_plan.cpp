// The path-collision plan on hand-made identities: which outputs are one
// file with another or with the input, and which check refuses them, with
// the exact words of each refusal. Devices and inodes are made up, and so
// are the places of files still to come; the plan never asks the system.

#include "output/path_plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// How a case describes one file of the run.
struct file_spec_t {
    char kind;          // '-' unused, 'r' an existing regular file, 'c' a character
                        // device, 'p' a pipe, 'n' a file still to come, 'u' one whose
                        // place cannot be told
    int inode;          // of an existing file, all on one device
    const char *where;  // of a file still to come
};

constexpr file_spec_t unused{'-', 0, nullptr};

// Returns a planned file as a case describes it.
planned_file_t planned(const file_spec_t &spec)
{
    planned_file_t file{};
    if (spec.kind == '-')
        return file;
    file.used = true;
    file.exists = spec.kind == 'r' || spec.kind == 'c' || spec.kind == 'p';
    file.device = 7;
    file.inode = static_cast<ino_t>(spec.inode);
    file.is_character = spec.kind == 'c';
    file.is_regular = spec.kind == 'r';
    file.resolved = spec.kind == 'n';
    if (spec.where != nullptr)
        snprintf(file.where, sizeof file.where, "%s", spec.where);
    return file;
}

// Returns a refusal as the run prints it, or "" for none.
std::string words(const path_refusal_t &refusal)
{
    if (!refusal.refused)
        return "";
    return std::string(refusal.opened) + ": " + refusal.first + " and " + refusal.second;
}

struct plan_case_t {
    const char *name;
    file_spec_t input, data, metadata, picture, markers;
    const char *picture_refusal, *markers_refusal, *data_refusal, *metadata_refusal;
};

const plan_case_t cases[] = {
    {"all apart", {'r', 1, nullptr}, {'r', 2, nullptr}, {'n', 0, "/d/y.sigmf-meta"}, {'n', 0, "/d/y.png"},
     {'n', 0, "/d/y.csv"}, "", "", "", ""},
    {"data is the input", {'r', 1, nullptr}, {'r', 1, nullptr}, unused, unused, unused,
     "", "", "output: input and output", ""},
    {"a device read and written is no collision", {'c', 1, nullptr}, {'c', 1, nullptr}, unused, unused, unused,
     "", "", "", ""},
    {"a pipe read and written is no collision", {'p', 1, nullptr}, {'p', 1, nullptr}, unused, unused, unused,
     "", "", "", ""},
    {"two outputs into one device", {'r', 1, nullptr}, {'c', 5, nullptr}, unused, {'c', 5, nullptr},
     {'c', 5, nullptr}, "", "", "", ""},
    {"picture is the data", {'r', 1, nullptr}, {'r', 2, nullptr}, unused, {'r', 2, nullptr}, unused,
     "preview: output and preview", "", "", ""},
    {"picture is the input", {'r', 1, nullptr}, {'r', 2, nullptr}, unused, {'r', 1, nullptr}, unused,
     "preview: input and preview", "", "", ""},
    {"picture to come where the metadata goes", {'r', 1, nullptr}, {'n', 0, "/d/y.sigmf-data"},
     {'n', 0, "/d/y.sigmf-meta"}, {'n', 0, "/d/y.sigmf-meta"}, unused,
     "preview: metadata and preview", "", "", ""},
    {"picture both data and metadata names the data", {'r', 1, nullptr}, {'r', 2, nullptr}, {'r', 2, nullptr},
     {'r', 2, nullptr}, unused, "preview: output and preview", "", "", "metadata: output and metadata"},
    {"table is the input", {'r', 1, nullptr}, {'r', 2, nullptr}, unused, unused, {'r', 1, nullptr},
     "", "markers: input and markers", "", ""},
    {"table is the data", {'r', 1, nullptr}, {'r', 2, nullptr}, unused, unused, {'r', 2, nullptr},
     "", "markers: output and markers", "", ""},
    {"table is the metadata", {'r', 1, nullptr}, {'r', 2, nullptr}, {'r', 3, nullptr}, unused,
     {'r', 3, nullptr}, "", "markers: metadata and markers", "", ""},
    {"table to come where the picture goes", {'r', 1, nullptr}, {'r', 2, nullptr}, unused,
     {'n', 0, "/d/p"}, {'n', 0, "/d/p"}, "", "markers: preview and markers", "", ""},
    {"metadata is the input", {'r', 1, nullptr}, {'n', 0, "/d/y.sigmf-data"}, {'r', 1, nullptr}, unused,
     unused, "", "", "", "output: input and output"},
    {"metadata is the data", {'r', 1, nullptr}, {'r', 2, nullptr}, {'r', 2, nullptr}, unused, unused,
     "", "", "", "metadata: output and metadata"},
    {"one to come and one there are apart", {'r', 1, nullptr}, {'r', 2, nullptr}, unused, {'n', 0, "/d/y"},
     unused, "", "", "", ""},
    {"places that cannot be told are apart", {'r', 1, nullptr}, {'u', 0, "/d/y"}, unused, {'u', 0, "/d/y"},
     {'u', 0, "/d/y"}, "", "", "", ""},
    {"unused files collide with nothing", {'-', 1, nullptr}, {'r', 1, nullptr}, unused, unused, unused,
     "", "", "", ""},
};

TEST(path_plan, refuses_the_outputs_that_are_one_file)
{
    for (const plan_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        planned_file_t files[plan_roles];
        files[plan_input] = planned(c.input);
        files[plan_data] = planned(c.data);
        files[plan_metadata] = planned(c.metadata);
        files[plan_picture] = planned(c.picture);
        files[plan_markers] = planned(c.markers);
        const path_plan_t plan = plan_paths(files);
        EXPECT_EQ(words(plan.picture), c.picture_refusal);
        EXPECT_EQ(words(plan.markers), c.markers_refusal);
        EXPECT_EQ(words(plan.data), c.data_refusal);
        EXPECT_EQ(words(plan.metadata), c.metadata_refusal);
    }
}

} // namespace
