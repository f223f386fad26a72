// A recording is one object: its data and its side files are opened,
// appended to, finished and put in place together, or given up together.
// Each case drives one recording to an end and checks every file the
// folder holds afterwards against what that end must leave: the new files
// in place only after a commit beside complete data, the older ones kept or
// removed as their data demands, and never a temporary file. One process
// also makes two recordings in turn, as a recorder that cuts its stream
// into files does.

#include "scratch_folder.h"

#include "output/path_plan.h"
#include "output/recording.h"
#include "settings.h"
#include "timing/edge_timeline.h"
#include "timing/run_timing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// How a case's recording ends.
enum ending_t {
    end_committed,      // complete data, the picture drawn
    end_no_picture,     // complete data, a capture with no page to draw
    end_incomplete,     // the data failed, then the recording was committed
    end_abandoned,      // given up after the data was opened
};

struct recording_case_t {
    const char *name;
    ending_t ending;
    // What the folder holds afterwards: each file's contents, "old" for one
    // that was there before and is kept, "new" for the new text.
    std::map<std::string, std::string> left;
};

// The folder's files and their contents.
std::map<std::string, std::string> folder_files(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        files[entry.path().filename().string()] = all.str();
    }
    return files;
}

// Writes a file holding text.
void put_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class recording_ends : public scratch_folder_test, public testing::WithParamInterface<recording_case_t> {};

// Opens a SigMF recording with a table and a picture, over older files of
// all four names, appends two ranges and ends it as the case says.
TEST_P(recording_ends, leave_exactly_their_files)
{
    const recording_case_t &c = GetParam();
    const std::string data = dir + "/r.sigmf-data", meta = dir + "/r.sigmf-meta", table = dir + "/m.csv",
                      picture = dir + "/p.png";
    for (const std::string &path : {data, meta, table, picture})
        put_file(path, "old");
    settings_t settings = default_settings();
    settings.output_name = data.c_str();
    settings.output_is_named = true;
    settings.output_kind = output_sigmf;
    settings.markers_name = table.c_str();
    settings.preview_name = picture.c_str();

    recording_t rec;
    ASSERT_TRUE(recording_init(rec, settings));
    recording_watch_stops(rec);
    const path_refusal_t none{};
    ASSERT_TRUE(recording_prepare(rec, side_picture, none));
    ASSERT_TRUE(recording_prepare(rec, side_markers, none));
    ASSERT_TRUE(recording_prepare(rec, side_metadata, none));
    ASSERT_TRUE(recording_open_data(rec));
    size_t put = 0;
    EXPECT_EQ(recording_append(&rec, "abcd", 4, 0, 1, &put), nullptr);
    EXPECT_EQ(recording_append(&rec, "efgh", 4, 1, 1, &put), nullptr);
    EXPECT_EQ(put, 4u);
    ASSERT_EQ(write(recording_picture_descriptor(rec), "png", 3), 3);

    edge_timeline_t timeline;
    timeline_begin(timeline, 0);
    timeline_finish(timeline);
    run_timing_t timing{};
    ASSERT_TRUE(time_run(0, nullptr, timeline, timing));
    if (c.ending == end_abandoned) {
        recording_abandon(rec);
        close(recording_data_descriptor(rec));
    } else {
        EXPECT_TRUE(recording_finish_data(rec, 8));
        EXPECT_TRUE(recording_finish(rec, c.ending != end_incomplete, &timing));
        EXPECT_TRUE(recording_commit(rec, c.ending == end_committed    ? picture_end_drawn
                                          : c.ending == end_no_picture ? picture_end_empty
                                                                       : picture_end_none));
    }
    recording_release(rec);
    release_run_timing(timing);
    timeline_end(timeline);

    std::map<std::string, std::string> files = folder_files(dir);
    // The new metadata and table are checked by their first bytes: their
    // whole text is pinned elsewhere.
    for (auto &[name, text] : files)
        if (name == "r.sigmf-meta" && text.rfind("{\n", 0) == 0)
            text = "new";
        else if (name == "m.csv" && text.rfind("edge,pair,", 0) == 0)
            text = "new";
    EXPECT_EQ(files, c.left);
}

const recording_case_t recording_cases[] = {
    {"committed", end_committed, {{"r.sigmf-data", "abcdefgh"}, {"r.sigmf-meta", "new"}, {"m.csv", "new"},
                                  {"p.png", "png"}}},
    // A capture with no page leaves no picture, and an older one described data that is gone.
    {"no_picture", end_no_picture, {{"r.sigmf-data", "abcdefgh"}, {"r.sigmf-meta", "new"}, {"m.csv", "new"}}},
    // The older metadata went when its data was emptied; the table and the
    // picture of failed data are not put in place, and the older ones stay.
    {"incomplete", end_incomplete, {{"r.sigmf-data", "abcdefgh"}, {"m.csv", "old"}, {"p.png", "old"}}},
    {"abandoned", end_abandoned, {{"r.sigmf-data", "abcdefgh"}, {"m.csv", "old"}, {"p.png", "old"}}},
};

INSTANTIATE_TEST_SUITE_P(recording, recording_ends, testing::ValuesIn(recording_cases),
                         [](const testing::TestParamInfo<recording_case_t> &info) { return info.param.name; });

class recordings_in_turn : public scratch_folder_test {};

// Two recordings made one after the other by one process, as a recorder
// that cuts its stream makes them: each is whole, with its own metadata.
TEST_F(recordings_in_turn, are_each_complete)
{
    const std::string names[2] = {dir + "/a.sigmf-data", dir + "/b.sigmf-data"};
    const char *bytes[2] = {"first", "second!"};
    for (int k = 0; k < 2; ++k) {
        settings_t settings = default_settings();
        settings.output_name = names[k].c_str();
        settings.output_is_named = true;
        settings.output_kind = output_sigmf;
        settings.sample_rate = 1e6 * (k + 1);
        recording_t rec;
        ASSERT_TRUE(recording_init(rec, settings));
        recording_watch_stops(rec);
        ASSERT_TRUE(recording_prepare(rec, side_metadata, path_refusal_t{}));
        ASSERT_TRUE(recording_open_data(rec));
        size_t put = 0;
        const size_t len = std::string(bytes[k]).size();
        EXPECT_EQ(recording_append(&rec, bytes[k], len, 0, 1, &put), nullptr);
        EXPECT_TRUE(recording_finish(rec, true, nullptr));
        EXPECT_TRUE(recording_commit(rec, picture_end_none));
        recording_release(rec);
    }
    const std::map<std::string, std::string> files = folder_files(dir);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("a.sigmf-data"), "first");
    EXPECT_EQ(files.at("b.sigmf-data"), "second!");
    EXPECT_NE(files.at("a.sigmf-meta").find("\"core:sample_rate\": 1000000"), std::string::npos);
    EXPECT_NE(files.at("b.sigmf-meta").find("\"core:sample_rate\": 2000000"), std::string::npos);
}

} // namespace
