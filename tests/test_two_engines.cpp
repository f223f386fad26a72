// Engines are their callers' state, not the process's: two engines in one
// process, one after the other and both at once, each with its own options,
// input and output, must each give exactly the samples and counts of its
// own capture. An engine that cross-read the other's ring, options or
// descriptors would show here as wrong bytes or counts. The expected samples
// come from the reference decoder, field by field, and the captures from
// hand-made words; an engine that never ran must still stop and free.

#include "coded_stream.h"
#include "reference_decode.h"
#include "scratch_folder.h"

#include "engine/engine.h"
#include "system/full_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One engine's run: its options, its capture and what must come of it.
struct engine_case_t {
    const char *name;
    reference::reading_t reading;
    bool full_scale;
    int32_t workers;
    size_t pages;
    int seed;             // makes this capture's samples differ from the other's
    size_t marker_every;  // a marker on the first word of every this many pairs
    size_t invalid_every; // a wrong FLAG code on the second word of every this many pairs
};

// Returns the words of a capture: samples that tell page and pair apart.
std::vector<uint16_t> capture_words(const engine_case_t &c)
{
    std::vector<uint16_t> words;
    words.reserve(c.pages * coded::page_words);
    const unsigned marker_level = c.reading.pps_polarity;
    for (size_t page = 0; page < c.pages; ++page)
        for (size_t p = 0; p < coded::page_pairs; ++p) {
            const size_t pair = page * coded::page_pairs + p;
            const int first = static_cast<int>((pair * 7 + static_cast<size_t>(c.seed)) % 4096) - 2048;
            const int second = static_cast<int>((pair * 13 + 3 * static_cast<size_t>(c.seed)) % 4096) - 2048;
            // The word read first is Q when the polarity says so.
            const unsigned first_sel = c.reading.iq_polarity ? 1 : 0;
            const bool marked = pair % c.marker_every == 0;
            const bool invalid = pair % c.invalid_every == 0;
            words.push_back(coded::make_word(first, first_sel, coded::valid_flag,
                                             marked ? marker_level : 1 - marker_level));
            words.push_back(coded::make_word(second, 1 - first_sel, invalid ? 1 : coded::valid_flag,
                                             1 - marker_level));
        }
    return words;
}

// What an engine must give for a capture: its output bytes and flag counts.
struct expected_t {
    std::string bytes;
    uint64_t otm = 0;
    uint64_t invalid = 0;
};

// Returns the output the reference decoder makes of a capture.
expected_t expected_output(const engine_case_t &c, const std::vector<uint16_t> &words)
{
    expected_t e;
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
        const reference::pair_t r = reference::decode_pair(words[k], words[k + 1], c.reading);
        const int scale = c.full_scale ? 16 : 1;
        coded::put_word(e.bytes, static_cast<uint16_t>(static_cast<int16_t>(r.i * scale)));
        coded::put_word(e.bytes, static_cast<uint16_t>(static_cast<int16_t>(r.q * scale)));
        e.otm += r.i_otm + r.q_otm;
        e.invalid += r.i_xcc + r.q_xcc;
    }
    return e;
}

// Prints nothing: the runs here report no batch.
void no_batch_report(void *, const batch_view_t *) {}

// Prints nothing for a short read.
void no_short_read_report(void *) {}

// Returns hooks that report nothing and make no picture or flag list.
engine_hooks_t quiet_hooks()
{
    engine_hooks_t hooks{};
    hooks.report_batch = no_batch_report;
    hooks.report_short_read = no_short_read_report;
    return hooks;
}

// Returns the engine's options for a case.
engine_config_t config_for(const engine_case_t &c)
{
    engine_config_t config{};
    config.input_name = c.name;
    config.output_kind = output_binary;
    config.full_scale = c.full_scale;
    config.W = c.workers;
    config.pps_polarity = c.reading.pps_polarity;
    config.iq_polarity = c.reading.iq_polarity;
    config.flag_mask = c.reading.flag_mask;
    config.flag_value = c.reading.flag_value;
    config.end_fd = -1;
    return config;
}

// Returns the whole of a file.
std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One engine with its files, started and ready to convert.
struct engine_run_t {
    engine_case_t c;
    expected_t expected;
    std::string output_path;
    int input_fd = -1;
    int output_fd = -1;
    engine_t *engine = nullptr;
    run_totals_t totals{};
};

// Returns a run of a case, not yet started.
engine_run_t run_of(const engine_case_t &c)
{
    engine_run_t run;
    run.c = c;
    return run;
}

// Writes the case's capture into dir, opens its files and starts its engine.
void start_engine(engine_run_t &run, const std::string &dir)
{
    const std::vector<uint16_t> words = capture_words(run.c);
    run.expected = expected_output(run.c, words);
    const std::string input_path = dir + "/" + run.c.name + ".raw";
    run.output_path = dir + "/" + run.c.name + ".iq";
    {
        std::ofstream in(input_path, std::ios::binary);
        in << coded::to_bytes(words);
    }
    run.input_fd = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    run.output_fd = open(run.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(run.input_fd, 0);
    ASSERT_GE(run.output_fd, 0);
    run.engine = engine_start(config_for(run.c), run.input_fd, 0);
    ASSERT_NE(run.engine, nullptr);
}

// A sink onto one descriptor that checks that the ranges it is handed
// follow each other page by page, each the size of its pages' output.
struct file_sink_t {
    int fd;
    uint64_t next_page = 0;
    bool in_order = true;
};

// Writes a range to the sink's descriptor.
const char *append_to_file(void *context, const char *data, size_t bytes, uint64_t first_page, size_t pages,
                           size_t *put)
{
    file_sink_t &sink = *static_cast<file_sink_t *>(context);
    sink.in_order = sink.in_order && first_page == sink.next_page && bytes == pages * coded::page_bytes;
    sink.next_page = first_page + pages;
    *put = write_fully(sink.fd, data, bytes, -1);
    return *put == bytes ? nullptr : "sink";
}

// Runs the engine's conversion with hooks of its own.
void convert(engine_run_t &run)
{
    const engine_hooks_t hooks = quiet_hooks();
    file_sink_t to{run.output_fd};
    const engine_sink_t sink{append_to_file, &to};
    run.totals = engine_convert(*run.engine, run.input_fd, sink, hooks);
    EXPECT_TRUE(to.in_order) << run.c.name;
    EXPECT_EQ(to.next_page, run.c.pages) << run.c.name;
}

// Frees the engine, closes the files and checks the output and counts.
void check_and_free(engine_run_t &run)
{
    engine_free(run.engine);
    close(run.input_fd);
    close(run.output_fd);
    SCOPED_TRACE(run.c.name);
    EXPECT_FALSE(run.totals.read_failed);
    EXPECT_FALSE(run.totals.output_failed);
    EXPECT_EQ(run.totals.records_in, run.c.pages);
    EXPECT_EQ(run.totals.records_out, run.c.pages);
    EXPECT_EQ(run.totals.bytes_out, run.expected.bytes.size());
    EXPECT_EQ(run.totals.otm_total, run.expected.otm);
    EXPECT_EQ(run.totals.invalid_total, run.expected.invalid);
    EXPECT_TRUE(file_bytes(run.output_path) == run.expected.bytes) << "output differs";
}

// Two runs that differ in every option the engine reads: polarities, scale,
// worker count, length (one inside a block, one over several) and content.
const engine_case_t first_case = {"first", reference::reading_t{}, false, 4, 300, 1, 97, 311};
const engine_case_t second_case = {"second", reference::reading_t{1, 0, 3, 3}, true, 2, 70, 5, 13, 7};

class two_engines : public scratch_folder_test {};

TEST_F(two_engines, one_after_the_other_each_give_their_own_capture)
{
    engine_run_t first = run_of(first_case), second = run_of(second_case);
    start_engine(first, dir);
    ASSERT_FALSE(HasFatalFailure());
    convert(first);
    check_and_free(first);
    start_engine(second, dir);
    ASSERT_FALSE(HasFatalFailure());
    convert(second);
    check_and_free(second);
}

TEST_F(two_engines, at_the_same_time_each_give_their_own_capture)
{
    engine_run_t first = run_of(first_case), second = run_of(second_case);
    // Both are started before either converts, so their rings and workers
    // are alive together for the whole of both runs.
    start_engine(first, dir);
    start_engine(second, dir);
    ASSERT_FALSE(HasFatalFailure());
    std::thread other([&] { convert(second); });
    convert(first);
    other.join();
    check_and_free(first);
    check_and_free(second);
}

TEST_F(two_engines, an_engine_that_never_converts_stops_its_workers_when_freed)
{
    engine_run_t idle = run_of(first_case), used = run_of(second_case);
    start_engine(idle, dir);
    start_engine(used, dir);
    ASSERT_FALSE(HasFatalFailure());
    // The idle engine's workers must end without reading: its input stays
    // where it was, and the other engine runs on unharmed.
    engine_free(idle.engine);
    EXPECT_EQ(lseek(idle.input_fd, 0, SEEK_CUR), 0);
    close(idle.input_fd);
    close(idle.output_fd);
    EXPECT_EQ(file_bytes(idle.output_path), "");
    convert(used);
    check_and_free(used);
}

} // namespace
