// The source block in a C++ flowgraph, as a C++ user builds one: its items
// equal the converter's .cf32 output and its pps tags the table's rows. It
// runs in the sanitizer build too, where the block's library is built with
// the sanitizers and GNU Radio's runtime is not.

#include "../run_process.h"
#include "../scratch_folder.h"

#include <gnuradio/iqconv/source.h>

#include <gnuradio/io_signature.h>
#include <gnuradio/sync_block.h>
#include <gnuradio/top_block.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <complex>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Keeps every item and tag that reaches it.
class collector_t : public gr::sync_block
{
public:
    std::vector<std::complex<float>> items;
    std::vector<gr::tag_t> tags;

    collector_t()
        : gr::sync_block("collector", gr::io_signature::make(1, 1, sizeof(std::complex<float>)),
                         gr::io_signature::make(0, 0, 0))
    {
    }

    int work(int n, gr_vector_const_void_star &in, gr_vector_void_star &) override
    {
        const auto *p = static_cast<const std::complex<float> *>(in[0]);
        items.insert(items.end(), p, p + n);
        std::vector<gr::tag_t> got;
        get_tags_in_range(got, 0, nitems_read(0), nitems_read(0) + n);
        tags.insert(tags.end(), got.begin(), got.end());
        return n;
    }
};

class gnuradio_source : public scratch_folder_test {};

// The table's timed edges as (pair, second), spurious edges as -1.
std::vector<std::pair<uint64_t, long>> table_edges(const std::string &table)
{
    std::vector<std::pair<uint64_t, long>> rows;
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, ',');)
            cells.push_back(cell);
        if (cells.size() < 10 || cells[9] == "start")
            continue;
        rows.emplace_back(std::stoull(cells[1]), cells[5].empty() ? -1 : std::stol(cells[5]));
    }
    return rows;
}

// Where the CSV's invalid column changes, as (pair, invalid): 16-byte lines
// with an X at byte 12 for an invalid pair.
std::vector<std::pair<uint64_t, bool>> invalid_changes(const std::string &csv)
{
    const std::string text = read_file(csv);
    std::vector<std::pair<uint64_t, bool>> changes;
    bool state = false;
    for (size_t k = 0; 16 * k + 12 < text.size(); ++k) {
        const bool invalid = text[16 * k + 12] == 'X';
        if (invalid != state)
            changes.emplace_back(k, invalid);
        state = invalid;
    }
    return changes;
}

// Runs the block on path into a collector.
std::shared_ptr<collector_t> run_block(const std::string &path, double rate)
{
    auto tb = gr::make_top_block("flowgraph");
    auto source = gr::iqconv::source::make(path, "fc32", rate);
    auto sink = std::make_shared<collector_t>();
    tb->connect(source, 0, sink, 0);
    tb->run();
    return sink;
}

struct capture_case_t {
    const char *name;
    std::vector<std::string> iqgen;
    double rate;
};

// Captures that make the block hold pages the longest way: one edge that
// waits for the capture's end 32 MiB later, past what a file's hold keeps
// and what a stream's starts with; and a dense line of 7,000 edges, more
// than the block keeps before it lets tagged edges go.
const capture_case_t capture_cases[] = {
    {"one early edge", {"--bytes", "50331648", "--pulse-period", "8000000", "--invalid", "40"}, 8e6},
    {"dense line", {"--bytes", "8388608", "--otm-every", "300", "--invalid", "3000"}, 300},
    {"pulses", {"--bytes", "2097152", "--pulse-period", "12000", "--drop", "4", "--extra", "6:0.5",
                "--invalid", "30"}, 12000},
};

TEST_F(gnuradio_source, AFileAndAFifoGiveTheConvertersSamplesAndTheTablesTags)
{
    for (const capture_case_t &c : capture_cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = dir + "/c.raw", cf32 = dir + "/c.cf32", table = dir + "/c.csv",
                          lines = dir + "/lines.csv";
        run_request_t gen;
        gen.args = c.iqgen;
        gen.stdout_path = raw;
        ASSERT_EQ(run_program(IQGEN_PATH, gen).status, 0);
        for (const auto &args : {std::vector<std::string>{"-i", raw, "-o", cf32, "--markers", table},
                                 std::vector<std::string>{"-i", raw, "-o", lines}}) {
            run_request_t conv;
            conv.args = args;
            conv.threads = 2;
            const run_result_t converted = run_program(IQCONV_PATH, conv);
            ASSERT_EQ(converted.status, 0) << converted.err;
        }
        const std::string expected = read_file(cf32);
        const auto edges = table_edges(table);
        const auto changes = invalid_changes(lines);
        EXPECT_GE(changes.size(), 20u);

        const std::string fifo = dir + "/c.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(stream ? "fifo" : "file");
            std::thread writer;
            if (stream)
                writer = std::thread([&] {
                    const int fd = open(fifo.c_str(), O_WRONLY);
                    const std::string bytes = read_file(raw);
                    // Pieces of odd sizes, as a live recorder's writes come.
                    for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 7 % 65521 + 1)
                        if (write(fd, bytes.data() + at, std::min(n, bytes.size() - at)) < 0)
                            break;
                    close(fd);
                });
            const auto sink = run_block(stream ? fifo : raw, c.rate);
            if (writer.joinable())
                writer.join();
            ASSERT_EQ(sink->items.size() * sizeof(std::complex<float>), expected.size());
            EXPECT_EQ(memcmp(sink->items.data(), expected.data(), expected.size()), 0);
            std::vector<std::pair<uint64_t, long>> tagged;
            std::vector<std::pair<uint64_t, bool>> invalid;
            for (const auto &tag : sink->tags) {
                const std::string key = pmt::symbol_to_string(tag.key);
                if (key == "pps")
                    tagged.emplace_back(tag.offset, pmt::to_long(tag.value));
                else if (key == "invalid")
                    invalid.emplace_back(tag.offset, pmt::to_bool(tag.value));
            }
            EXPECT_EQ(tagged, edges);
            EXPECT_EQ(invalid, changes);
        }
        unlink(fifo.c_str());
    }
}

TEST_F(gnuradio_source, BadArgumentsAndMissingFilesThrow)
{
    EXPECT_THROW(gr::iqconv::source::make(dir + "/none.raw", "fc32", 1e6), std::system_error);
    write_file(dir + "/one.raw", std::string(4096, '\0'));
    EXPECT_THROW(gr::iqconv::source::make(dir + "/one.raw", "fc64", 1e6), std::invalid_argument);
    EXPECT_THROW(gr::iqconv::source::make(dir + "/one.raw", "fc32", 0), std::invalid_argument);
    EXPECT_THROW(gr::iqconv::source::make(dir + "/one.raw", "fc32", 1e6, 0, "", false, false, 3),
                 std::invalid_argument);
}

} // namespace
