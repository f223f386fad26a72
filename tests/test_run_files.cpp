// Checks the files a run writes against each other and against the input:
// two paths that are one file, by any spelling or link, are refused before
// anything is touched; side files land where their links point, devices
// and FIFOs are written in place, a path that names an open descriptor is
// written where that descriptor stands, long folders and signals leave
// nothing behind, and whatever fails at the end is reported before the
// summary.

#include "child_process.h"
#include "coded_stream.h"
#include "preview/picture.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Skips a test that draws a picture in a build that draws none.
#define SKIP_WITHOUT_PICTURE()                                                                     \
    do {                                                                                           \
        if (!picture_available())                                                                  \
            GTEST_SKIP() << "this build draws no picture";                                         \
    } while (false)

// Tells whether arguments ask for a picture.
bool asks_for_picture(const std::vector<std::string> &args)
{
    for (const std::string &arg : args)
        if (arg.rfind("--preview", 0) == 0)
            return true;
    return false;
}

// Returns a capture of pages valid pages with a tone, and a marker on the first pair.
std::string capture(size_t pages)
{
    std::vector<std::vector<uint16_t>> all;
    for (size_t k = 0; k < pages; ++k)
        all.push_back(coded::make_page([](size_t p, uint16_t &a, uint16_t &b) {
            a = coded::i_word(static_cast<int>(p % 64) * 16 - 512, p == 0);
            b = coded::q_word(static_cast<int>((p + 16) % 64) * 16 - 512);
        }));
    return coded::pages_bytes(all);
}

// Returns every entry under dir with what it is: a file's bytes, a link's target, or a folder.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            entries[name] = "folder";
        else
            entries[name] = "file " + std::to_string(entry.hard_link_count()) + ": " +
                            read_file(entry.path().string());
    }
    return entries;
}

// Runs the converter in dir with two workers.
run_result_t run_in(const std::string &dir, const std::vector<std::string> &args)
{
    run_request_t request;
    request.args = args;
    request.cwd = dir;
    request.threads = 2;
    return run_program(IQCONV_PATH, request);
}

// Runs a shell command in dir; false when it fails.
bool shell(const std::string &dir, const std::string &command)
{
    run_request_t request;
    request.args = {"-c", command};
    request.cwd = dir;
    return run_program("/bin/sh", request).status == 0;
}

struct collision_case_t {
    const char *name;
    const char *setup;  // shell commands run in the folder, which holds in.raw already
    std::vector<std::string> args;
    const char *message;
};

// Names the case in failure messages.
void PrintTo(const collision_case_t &c, std::ostream *os)
{
    *os << c.name;
}

const char input_msg[] = "cannot open output file: input and output are the same file\n";
const char input_preview_msg[] = "cannot open preview file: input and preview are the same file\n";
const char meta_msg[] = "cannot open metadata file: output and metadata are the same file\n";
const char output_preview_msg[] = "cannot open preview file: output and preview are the same file\n";
const char meta_preview_msg[] = "cannot open preview file: metadata and preview are the same file\n";

// Every pair among input, data, metadata and picture, by every spelling of
// one file. Old outputs hold "old" so that a touched file shows.
const std::vector<collision_case_t> collision_cases = {
    // The input and the data.
    {"data_is_input_dot_slash", "", {"-i", "in.raw", "-o", "./in.raw"}, input_msg},
    {"data_is_input_through_parent", "mkdir sub", {"-i", "in.raw", "-o", "sub/../in.raw"}, input_msg},
    {"data_is_input_by_symlink", "ln -s in.raw link.raw", {"-i", "in.raw", "-o", "link.raw"}, input_msg},
    {"data_is_input_by_hard_link", "ln in.raw hard.raw", {"-i", "in.raw", "-o", "hard.raw"}, input_msg},
    // The input and the metadata, which is part of the recording.
    {"metadata_is_input", "cp in.raw x.sigmf-meta", {"-i", "x.sigmf-meta", "-o", "x.sigmf-data"}, input_msg},
    {"metadata_is_input_by_symlink", "ln -s in.raw x.sigmf-meta", {"-i", "in.raw", "-o", "x.sigmf-data"}, input_msg},
    {"metadata_is_input_by_hard_link", "ln in.raw x.sigmf-meta", {"-i", "in.raw", "-o", "x.sigmf-data"}, input_msg},
    // The input and the picture.
    {"picture_is_input_dot_slash", "", {"-i", "in.raw", "-o", "y.raw", "--preview", "./in.raw"}, input_preview_msg},
    {"picture_is_input_by_symlink", "ln -s in.raw p.png", {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, input_preview_msg},
    {"picture_is_input_by_hard_link", "ln in.raw p.png", {"-i", "in.raw", "-o", "y.raw", "--preview=p.png"}, input_preview_msg},
    // The data and its metadata.
    {"data_links_to_its_metadata", "ln -s x.sigmf-meta x.sigmf-data", {"-i", "in.raw", "-o", "x.sigmf-data"}, meta_msg},
    {"data_links_to_its_old_metadata", "echo old > x.sigmf-meta; ln -s x.sigmf-meta x.sigmf-data", {"-i", "in.raw", "-o", "x.sigmf-data"}, meta_msg},
    {"data_hard_linked_to_its_metadata", "echo old > x.sigmf-meta; ln x.sigmf-meta x.sigmf-data", {"-i", "in.raw", "-o", "x.sigmf-data"}, meta_msg},
    {"metadata_links_to_its_data", "echo old > x.sigmf-data; ln -s x.sigmf-data x.sigmf-meta", {"-i", "in.raw", "-o", "x.sigmf-data"}, meta_msg},
    // The data and the picture, new and old.
    {"picture_is_new_data", "", {"-i", "in.raw", "-o", "./y.raw", "--preview", "y.raw"}, output_preview_msg},
    {"picture_is_old_data", "echo old > y.raw", {"-i", "in.raw", "-o", "./y.raw", "--preview", "y.raw"}, output_preview_msg},
    {"picture_is_new_data_through_parent", "mkdir sub", {"-i", "in.raw", "-o", "y.raw", "--preview", "sub/../y.raw"}, output_preview_msg},
    {"picture_is_old_data_through_parent", "mkdir sub; echo old > y.raw", {"-i", "in.raw", "-o", "y.raw", "--preview", "sub/../y.raw"}, output_preview_msg},
    {"picture_links_to_new_data", "ln -s y.raw p.png", {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, output_preview_msg},
    {"picture_links_to_old_data", "echo old > y.raw; ln -s y.raw p.png", {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, output_preview_msg},
    {"data_links_to_old_picture", "echo old > p.png; ln -s p.png y.raw", {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, output_preview_msg},
    {"picture_hard_linked_to_data", "echo old > y.raw; ln y.raw p.png", {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, output_preview_msg},
    {"picture_is_data_through_linked_folder", "mkdir real; ln -s real alias", {"-i", "in.raw", "-o", "real/y.raw", "--preview", "alias/y.raw"}, output_preview_msg},
    // The metadata and the picture, new and old.
    {"picture_is_new_metadata", "", {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "x.sigmf-meta"}, meta_preview_msg},
    {"picture_is_old_metadata", "echo old > x.sigmf-data; echo old > x.sigmf-meta", {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "./x.sigmf-meta"}, meta_preview_msg},
    {"picture_is_metadata_through_parent", "mkdir sub", {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "sub/../x.sigmf-meta"}, meta_preview_msg},
    {"picture_links_to_new_metadata", "ln -s x.sigmf-meta p.png", {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "p.png"}, meta_preview_msg},
    {"picture_hard_linked_to_old_metadata", "echo old > x.sigmf-meta; ln x.sigmf-meta p.png", {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "p.png"}, meta_preview_msg},
    // An empty path names no file.
    {"empty_picture_path", "echo old > y.raw", {"-i", "in.raw", "-o", "y.raw", "--preview", ""},
     "cannot open preview file: No such file or directory\n"},
    {"empty_output_path", "", {"-i", "in.raw", "-o", "", "--preview", "p.png"},
     "cannot open output file: No such file or directory\n"},
};

class collisions : public testing::TestWithParam<collision_case_t> {};

TEST_P(collisions, are_refused_before_any_file_is_touched)
{
    const collision_case_t &c = GetParam();
    if (asks_for_picture(c.args))
        SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    ASSERT_TRUE(shell(dir, c.setup)) << c.setup;
    const std::map<std::string, std::string> before = snapshot(dir);
    const run_result_t r = run_in(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(paths, collisions, testing::ValuesIn(collision_cases),
                         [](const testing::TestParamInfo<collision_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Paths that look alike but are different files are all written.
TEST(side_files, distinct_files_that_look_alike_are_all_written)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    ASSERT_TRUE(shell(dir, "mkdir sub && echo old > y.raw && cp y.raw sub/y.raw"));
    const run_result_t r = run_in(dir, {"-i", "in.raw", "-o", "y.raw", "--preview", "sub/y.raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/y.raw").size(), 3 * coded::page_bytes);
    EXPECT_EQ(read_file(dir + "/sub/y.raw").substr(1, 3), "PNG");
}

// A symbolic link at a side file's path keeps pointing at the new file.
TEST(side_files, a_link_is_followed_and_kept)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    ASSERT_TRUE(shell(dir, "mkdir pictures meta && echo old > pictures/real.png && "
                           "ln -s pictures/real.png p.png && ln -s meta/x.sigmf-meta x.sigmf-meta"));
    const run_result_t r = run_in(dir, {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "p.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(dir + "/p.png"), "pictures/real.png");
    EXPECT_EQ(read_file(dir + "/pictures/real.png").substr(1, 3), "PNG");
    EXPECT_EQ(fs::read_symlink(dir + "/x.sigmf-meta"), "meta/x.sigmf-meta");
    EXPECT_NE(read_file(dir + "/meta/x.sigmf-meta").find("\"core:datatype\""), std::string::npos);
    EXPECT_EQ(snapshot(dir).size(), 8u);  // nothing else, no temporary file
}

// A FIFO at a side file's path is written into, never replaced.
TEST(side_files, a_fifo_is_written_in_place)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    ASSERT_EQ(mkfifo((dir + "/p.png").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo((dir + "/x.sigmf-meta").c_str(), 0666), 0);
    // Readers on both FIFOs copy what arrives into files.
    run_request_t request;
    request.args = {"-c",
                    "cat p.png > picture.out & cat x.sigmf-meta > meta.out & "
                    "\"$0\" -i in.raw -o x.sigmf-data --preview p.png; status=$?; wait; exit $status",
                    IQCONV_PATH};
    request.cwd = dir;
    request.threads = 2;
    const run_result_t r = run_program("/bin/sh", request);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(dir + "/p.png"));
    EXPECT_TRUE(fs::is_fifo(dir + "/x.sigmf-meta"));
    EXPECT_EQ(read_file(dir + "/picture.out").substr(1, 3), "PNG");
    EXPECT_NE(read_file(dir + "/meta.out").find("\"annotations\""), std::string::npos);
}

// How a test opens the file it hands the converter as a descriptor.
enum stream_open_t {
    open_appending,    // O_APPEND, after "before\n", as ">>" does
    open_past_start,   // emptied, then "before\n" written through it, as ">" and a first write do
    open_at_start,     // emptied, nothing written
    open_for_reading,  // read only, holding "before\n"
};

// Opens the file at path as a test's descriptor, left where the way of
// opening leaves it; -1 when it cannot.
int open_stream_file(const std::string &path, stream_open_t how)
{
    if (how == open_appending || how == open_for_reading)
        write_file(path, "before\n");
    const int flags = how == open_appending     ? O_WRONLY | O_APPEND
                      : how == open_for_reading ? O_RDONLY
                                                : O_WRONLY | O_CREAT | O_TRUNC;
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0 && how == open_past_start && write(fd, "before\n", 7) != 7) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns the inode of an open descriptor's file, or 0.
ino_t inode_of(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Returns the inode of the file a path names, or 0.
ino_t inode_at(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs the converter with two workers and the given wiring, its standard
// input closed at once where it is the test's pipe.
finished_t run_wired(const std::vector<std::string> &args, const wiring_t &wiring)
{
    child_t child = start_child(IQCONV_PATH, args, wiring);
    if (child.pid <= 0)
        return {};
    close_fd(child.in_fd);
    return finish_child(child, std::chrono::seconds(60));
}

// Replaces each "{fd}" in text by the number.
std::string with_number(std::string text, int fd)
{
    const std::string mark = "{fd}";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), std::to_string(fd));
    return text;
}

// Tells what is wrong with the table capture(3) makes, or nothing: the
// header, then the markers on the first pair of each page.
std::string table_fault(const std::string &table)
{
    const std::vector<std::string> lines = lines_of(table);
    const std::vector<std::string> starts = {
        "edge,pair,sample,run_pairs,interval_pairs,second,residual_pairs,time_s,utc,flag,position_pairs",
        "1,0,0,", "2,1024,2048,", "3,2048,4096,"};
    if (table.empty() || table.back() != '\n' || lines.size() != starts.size())
        return "not a table of 3 edges: " + table;
    for (size_t k = 0; k < starts.size(); ++k)
        if (lines[k].rfind(starts[k], 0) != 0)
            return "line " + std::to_string(k) + " is " + lines[k];
    return "";
}

// Tells what is wrong with a whole PNG file, or nothing.
std::string picture_fault(const std::string &png)
{
    const std::string signature = "\x89PNG\r\n\x1a\n";
    const std::string iend = std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    if (png.rfind(signature, 0) != 0)
        return "no PNG signature";
    if (png.size() < signature.size() + iend.size() || png.compare(png.size() - iend.size(), iend.size(), iend) != 0)
        return "no IEND chunk at the end";
    return "";
}

struct descriptor_case_t {
    const char *name;
    const char *option;  // "--markers" or "--preview"
    const char *path;    // "link" for a symbolic link to /dev/stdout; "{fd}" is a descriptor's number
    bool above_two;      // the file is at a descriptor of its own above 2, else at standard output
    stream_open_t how;
};

// Names the case in failure messages.
void PrintTo(const descriptor_case_t &c, std::ostream *os)
{
    *os << c.name;
}

// Every spelling of an open descriptor, with ">>" and with ">" after a
// first write, for the table and the picture.
const std::vector<descriptor_case_t> descriptor_cases = {
    {"table_at_dev_stdout_appended", "--markers", "/dev/stdout", false, open_appending},
    {"table_at_dev_stdout_past_start", "--markers", "/dev/stdout", false, open_past_start},
    {"table_at_dev_fd_1_appended", "--markers", "/dev/fd/1", false, open_appending},
    {"table_at_proc_self_fd_1_past_start", "--markers", "/proc/self/fd/1", false, open_past_start},
    {"table_through_a_link_appended", "--markers", "link", false, open_appending},
    {"table_at_dev_fd_above_two_appended", "--markers", "/dev/fd/{fd}", true, open_appending},
    {"table_at_proc_self_fd_above_two_past_start", "--markers", "/proc/self/fd/{fd}", true, open_past_start},
    {"picture_at_dev_stdout_appended", "--preview", "/dev/stdout", false, open_appending},
    {"picture_at_dev_stdout_past_start", "--preview", "/dev/stdout", false, open_past_start},
    {"picture_at_proc_self_fd_1_appended", "--preview", "/proc/self/fd/1", false, open_appending},
};

class descriptor_paths : public testing::TestWithParam<descriptor_case_t> {};

// A side file at a path that names an open descriptor goes into that
// descriptor's file where it stands: after what the file held, never over
// it, the file never renamed over, and a write through the descriptor
// after the run lands after it in the same file.
TEST_P(descriptor_paths, write_on_where_the_descriptor_stands)
{
    const descriptor_case_t &c = GetParam();
    const bool picture = std::string(c.option) == "--preview";
    if (picture)
        SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    ASSERT_EQ(symlink("/dev/stdout", (dir + "/link").c_str()), 0);
    const std::string log = dir + "/log";
    int fd = open_stream_file(log, c.how);
    ASSERT_GE(fd, 0);
    const ino_t inode = inode_of(fd);
    // A descriptor above 2 is inherited as it is, so it must not close on exec.
    int held = -1;
    if (c.above_two) {
        held = fcntl(fd, F_DUPFD, 20);
        ASSERT_GE(held, 20);
    }
    std::string path = std::string(c.path) == "link" ? dir + "/link" : with_number(c.path, held);
    const finished_t r = run_wired({"-i", dir + "/in.raw", "-o", dir + "/y.raw", c.option, path},
                                   c.above_two ? with_threads(2) : to_descriptor(fd, 2));
    close_fd(held);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(write(fd, "after\n", 6), 6);
    close_fd(fd);
    EXPECT_EQ(inode_at(log), inode);
    EXPECT_EQ(read_file(dir + "/y.raw").size(), 3 * coded::page_bytes);
    const std::string text = read_file(log);
    ASSERT_GE(text.size(), 13u) << text;
    EXPECT_EQ(text.substr(0, 7), "before\n");
    EXPECT_EQ(text.substr(text.size() - 6), "after\n");
    const std::string middle = text.substr(7, text.size() - 13);
    EXPECT_EQ(picture ? picture_fault(middle) : table_fault(middle), "");
    EXPECT_TRUE(fs::is_symlink(dir + "/link"));
    EXPECT_EQ(snapshot(dir).size(), 4u);  // in.raw, y.raw, log, link: no temporary file
}

INSTANTIATE_TEST_SUITE_P(side_files, descriptor_paths, testing::ValuesIn(descriptor_cases),
                         [](const testing::TestParamInfo<descriptor_case_t> &info) {
                             return std::string(info.param.name);
                         });

// A descriptor that cannot take the side file refuses it before the data
// is touched, and its file stays as it was: one open only for reading,
// and one that is closed.
TEST(descriptor_paths, that_take_nothing_refuse_the_run)
{
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    write_file(dir + "/y.raw", "old");
    int fd = open_stream_file(dir + "/m.csv", open_for_reading);
    ASSERT_GE(fd, 0);
    const ino_t inode = inode_of(fd);
    wiring_t wiring = with_threads(2);
    wiring.stdin_fd = fd;
    finished_t r = run_wired({"-i", dir + "/in.raw", "-o", dir + "/y.raw", "--markers", "/dev/stdin"}, wiring);
    close_fd(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/stdin: Bad file descriptor\n");
    EXPECT_EQ(inode_at(dir + "/m.csv"), inode);
    EXPECT_EQ(read_file(dir + "/m.csv"), "before\n");
    EXPECT_EQ(read_file(dir + "/y.raw"), "old");

    r = run_wired({"-i", dir + "/in.raw", "-o", dir + "/y.raw", "--markers", "/dev/fd/999"}, with_threads(2));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/dev/fd/999: Bad file descriptor\n");
    EXPECT_EQ(read_file(dir + "/y.raw"), "old");
}

// The metadata's writer goes back over its text at offsets from the file's
// start, so through a descriptor it is written only into a file at its
// start, and refused before the data is touched where ">>" or an earlier
// write would put those offsets elsewhere.
TEST(descriptor_paths, take_the_metadata_only_at_the_file_start)
{
    const struct {
        stream_open_t how;
        bool taken;
    } cases[] = {{open_at_start, true}, {open_appending, false}, {open_past_start, false}};
    for (const auto &c : cases) {
        const std::string dir = make_temp_dir();
        write_file(dir + "/in.raw", capture(3));
        ASSERT_EQ(symlink("/dev/stdout", (dir + "/x.sigmf-meta").c_str()), 0);
        const std::string log = dir + "/log";
        int fd = open_stream_file(log, c.how);
        ASSERT_GE(fd, 0);
        const ino_t inode = inode_of(fd);
        const finished_t r = run_wired({"-i", dir + "/in.raw", "-o", dir + "/x.sigmf-data"}, to_descriptor(fd, 2));
        close_fd(fd);
        EXPECT_EQ(inode_at(log), inode) << c.how;
        EXPECT_TRUE(fs::is_symlink(dir + "/x.sigmf-meta")) << c.how;
        if (c.taken) {
            EXPECT_EQ(r.status, 0) << r.err;
            const std::string text = read_file(log);
            EXPECT_EQ(text.rfind("{\n", 0), 0u) << text;
            EXPECT_NE(text.find("\"core:datatype\": \"ci16_le\""), std::string::npos) << text;
            EXPECT_EQ(read_file(dir + "/x.sigmf-data").size(), 3 * coded::page_bytes);
        } else {
            EXPECT_EQ(r.status, 1) << c.how;
            EXPECT_EQ(r.err, "cannot open metadata file: Illegal seek\n") << c.how;
            EXPECT_EQ(read_file(log), "before\n") << c.how;
            EXPECT_FALSE(path_exists(dir + "/x.sigmf-data")) << c.how;
        }
    }
}

struct shared_case_t {
    const char *name;
    std::vector<std::string> args;  // after "-i in.raw"; "{dir}" is the test's folder
    char stdout_is;                 // 'f' a regular file, 'd' the data file y.raw, 'p' a pipe, 'n' /dev/null
    const char *message;            // null when the run goes through
};

// Names the case in failure messages.
void PrintTo(const shared_case_t &c, std::ostream *os)
{
    *os << c.name;
}

// Standard output shared by two outputs of the run: into one regular file
// or one pipe the samples and the table (or two side files) would
// interleave, so the run is refused before anything is written; a
// character device takes both.
const std::vector<shared_case_t> shared_cases = {
    {"samples_and_table_into_a_file", {"-o", "-", "--markers", "/dev/stdout"}, 'f',
     "cannot open markers file: output and markers are the same file\n"},
    {"samples_and_table_into_a_pipe", {"-o", "-", "--markers", "/dev/fd/1"}, 'p',
     "cannot open markers file: output and markers are the same file\n"},
    {"data_file_redirected_as_the_table", {"-o", "{dir}/y.raw", "--markers", "/dev/stdout"}, 'd',
     "cannot open markers file: output and markers are the same file\n"},
    {"picture_and_table_into_a_file", {"-o", "{dir}/z.raw", "--preview", "/dev/stdout", "--markers", "/proc/self/fd/1"}, 'f',
     "cannot open markers file: preview and markers are the same file\n"},
    {"samples_and_table_into_dev_null", {"-o", "-", "--markers", "/dev/stdout"}, 'n', nullptr},
};

class shared_standard_output : public testing::TestWithParam<shared_case_t> {};

TEST_P(shared_standard_output, is_refused_unless_a_device)
{
    const shared_case_t &c = GetParam();
    if (asks_for_picture(c.args))
        SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    std::vector<std::string> args = {"-i", dir + "/in.raw"};
    for (const std::string &arg : c.args)
        args.push_back(arg == "{dir}/y.raw" ? dir + "/y.raw" : arg == "{dir}/z.raw" ? dir + "/z.raw" : arg);
    const std::string file = dir + (c.stdout_is == 'd' ? "/y.raw" : "/log");
    int fd = c.stdout_is == 'n'   ? open("/dev/null", O_WRONLY | O_CLOEXEC)
             : c.stdout_is == 'p' ? -1
                                  : open_stream_file(file, open_appending);
    if (c.stdout_is != 'p') {
        ASSERT_GE(fd, 0);
    }
    const finished_t r = run_wired(args, c.stdout_is == 'p' ? with_threads(2) : to_descriptor(fd, 2));
    close_fd(fd);
    if (c.message == nullptr) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    if (c.stdout_is != 'p') {
        EXPECT_EQ(read_file(file), "before\n");
    }
    EXPECT_FALSE(path_exists(dir + "/z.raw"));
}

INSTANTIATE_TEST_SUITE_P(side_files, shared_standard_output, testing::ValuesIn(shared_cases),
                         [](const testing::TestParamInfo<shared_case_t> &info) {
                             return std::string(info.param.name);
                         });

// Makes a folder inside dir whose absolute path is as long as it can be while
// a file name of name_length characters still fits in it; returns its path.
std::string deep_folder(const std::string &dir, size_t name_length)
{
    std::string path = dir;
    const std::string component(200, 'd');
    while (path.size() + 1 + component.size() + 1 + name_length < PATH_MAX - 1) {
        path += "/" + component;
        if (mkdir(path.c_str(), 0777) != 0)
            return "";
    }
    const size_t left = PATH_MAX - 1 - path.size() - 1 - 1 - name_length;
    if (left > 0) {
        path += "/" + std::string(left, 'e');
        if (mkdir(path.c_str(), 0777) != 0)
            return "";
    }
    return path;
}

// Side files whose final paths just fit are written, though a temporary
// name beside them (longer than theirs) would make a path that does not.
TEST(side_files, final_paths_that_just_fit_are_written)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    const std::string deep = deep_folder(dir, std::strlen("x.sigmf-data"));
    ASSERT_FALSE(deep.empty());
    ASSERT_EQ(deep.size() + 1 + std::strlen("x.sigmf-meta"), size_t{PATH_MAX - 1});
    const run_result_t r = run_in(
        dir, {"-i", "in.raw", "-o", deep + "/x.sigmf-data", "--preview", deep + "/p.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "3 records in\n3 records out\n");
    EXPECT_EQ(snapshot(deep).size(), 3u);
    EXPECT_NE(read_file(deep + "/x.sigmf-meta").find("\"annotations\""), std::string::npos);
    EXPECT_EQ(read_file(deep + "/p.png").substr(1, 3), "PNG");
}

// Whatever fails at the end is reported before the closing records lines,
// which always end standard error, and fails the run.
struct late_case_t {
    const char *name;
    const char *setup;
    std::vector<std::string> args;
    const char *error;  // the line that must come before the summary
};

TEST(late_failures, are_reported_before_the_summary)
{
    SKIP_WITHOUT_PICTURE();
    const std::vector<late_case_t> cases = {
        {"metadata_into_a_full_device", "ln -s /dev/full x.sigmf-meta",
         {"-i", "in.raw", "-o", "x.sigmf-data"}, "x.sigmf-meta: No space left on device\n"},
        {"picture_into_a_full_device", "ln -s /dev/full p.png",
         {"-i", "in.raw", "-o", "y.raw", "--preview", "p.png"}, "p.png: No space left on device\n"},
    };
    for (const late_case_t &c : cases) {
        const std::string dir = make_temp_dir();
        write_file(dir + "/in.raw", capture(3));
        ASSERT_TRUE(shell(dir, c.setup)) << c.name;
        const run_result_t r = run_in(dir, c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, std::string(c.error) + "3 records in\n3 records out\n") << c.name;
    }
}

// Runs a shell script in a child that has a mount namespace of its own with
// a private /dev holding only a null device and a stdout link; returns its
// exit status, or -1 when the namespace cannot be had (no privilege).
int run_with_private_dev(const std::string &dir, const std::string &script)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
            _exit(200);
        if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0 ||
            symlink("/proc/self/fd/1", "/dev/stdout") != 0 || chdir(dir.c_str()) != 0)
            _exit(201);
        setenv("IQCONV", IQCONV_PATH, 1);
        setenv("OMP_NUM_THREADS", "2", 1);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(202);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 200)
        return -1;
    return WEXITSTATUS(status);
}

// Devices at the picture's path are written into and stay devices; a
// /dev/stdout that is a regular file has the picture written into that file.
TEST(side_files, devices_are_never_replaced)
{
    SKIP_WITHOUT_PICTURE();
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(3));
    const std::string script =
        "\"$IQCONV\" -i in.raw -o y.raw --preview /dev/null 2> err1 || exit 10; "
        "[ -c /dev/null ] || exit 11; "
        "\"$IQCONV\" -i in.raw -o y.raw --preview /dev/stdout > via_stdout.png 2> err2 || exit 12; "
        "[ -L /dev/stdout ] || exit 13; "
        "\"$IQCONV\" -i in.raw -o y.raw --preview /dev/stdout 2> err3 | cat > piped.png || exit 14; "
        "[ -L /dev/stdout ] || exit 15; "
        "\"$IQCONV\" -i in.raw --preview /dev/stdout > both.out 2> err4; [ $? = 1 ] || exit 16; "
        "[ -c /dev/null ] && [ -L /dev/stdout ] || exit 17; exit 0";
    const int status = run_with_private_dev(dir, script);
    if (status < 0)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "err1: " << read_file(dir + "/err1") << "err2: " << read_file(dir + "/err2")
                         << "err3: " << read_file(dir + "/err3") << "err4: " << read_file(dir + "/err4");
    EXPECT_EQ(read_file(dir + "/via_stdout.png").substr(1, 3), "PNG");
    EXPECT_EQ(read_file(dir + "/piped.png").substr(1, 3), "PNG");
    // Data and picture on one standard output would interleave.
    EXPECT_EQ(read_file(dir + "/err4"), "cannot open preview file: output and preview are the same file\n");
    EXPECT_EQ(read_file(dir + "/both.out"), "");
}

} // namespace


// Every buffer the run needs, the picture's included, is had before the data
// file is opened: under any address-space limit a run either completes or
// fails with every earlier file as it was.
TEST(late_failures, memory_is_had_before_any_file_is_touched)
{
    SKIP_WITHOUT_PICTURE();
#ifdef IQCONV_UNDER_ASAN
    GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
#else
    const std::string dir = make_temp_dir();
    write_file(dir + "/in.raw", capture(40));
    const std::vector<std::string> args = {"-i", "in.raw", "-o", "x.sigmf-data", "--preview", "p.png"};
    const uint64_t works = smallest_working_limit(dir, args, 16);
    ASSERT_GT(works, 0u);
    const uint64_t starts = smallest_working_limit(dir, {"--version"}, 16);
    ASSERT_LT(starts, works);
    const std::string old_data = "earlier samples", old_meta = "{}", old_picture = "earlier picture";
    for (uint64_t limit = works; limit + 4096 > works && limit > starts; limit -= 16) {
        write_file(dir + "/x.sigmf-data", old_data);
        write_file(dir + "/x.sigmf-meta", old_meta);
        write_file(dir + "/p.png", old_picture);
        const run_result_t r = run_limited(dir, limit, args);
        if (r.status == 0)
            continue;
        EXPECT_EQ(r.status, 1) << limit << " KiB: " << r.err;
        EXPECT_EQ(read_file(dir + "/x.sigmf-data"), old_data) << limit << " KiB: " << r.err;
        EXPECT_EQ(read_file(dir + "/x.sigmf-meta"), old_meta) << limit << " KiB: " << r.err;
        EXPECT_EQ(read_file(dir + "/p.png"), old_picture) << limit << " KiB: " << r.err;
        EXPECT_EQ(snapshot(dir).size(), 4u) << limit << " KiB";
    }
#endif
}
