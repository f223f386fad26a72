// What a build does with --monitor: without libmicrohttpd it refuses it
// before any file is touched; with it, the library is loaded by a run that
// asks for a monitor and by no other, so that a run without one starts as
// fast as it did.

#include "monitor/monitor.h"
#include "run_process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(monitor_build, a_build_without_the_library_refuses_the_monitor_before_the_output_is_touched)
{
    if (monitor_available())
        GTEST_SKIP() << "this build serves a monitor";
    const std::string dir = make_temp_dir();
    write_file(dir + "/out.dat", "old output");
    run_request_t request;
    request.args = {"-i", SAMPLE_CAPTURE, "-o", dir + "/out.dat", "--monitor", "8080"};
    request.threads = 2;
    const run_result_t run = run_program(IQCONV_PATH, request);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "--monitor is not available: this iqconv was built without libmicrohttpd\n");
    EXPECT_EQ(read_file(dir + "/out.dat"), "old output");
}

TEST(monitor_build, only_a_run_with_a_monitor_loads_the_http_library)
{
    if (!monitor_available())
        GTEST_SKIP() << "this build serves no monitor";
    const std::string dir = make_temp_dir();
    // The dynamic loader names every library it opens.
    const struct {
        const char *options;
        bool loads;
    } cases[] = {
        {"", false},
        {"--timing --sample-rate 300", false},
        {"--monitor 0", true},
    };
    for (const auto &c : cases) {
        run_request_t request;
        request.args = {"-c", std::string("LD_DEBUG=files exec \"$0\" -i \"$1\" -o \"$2\" ") + c.options,
                        IQCONV_PATH, SAMPLE_CAPTURE, dir + "/out.cs16"};
        request.threads = 2;
        const run_result_t run = run_program("/bin/sh", request);
        EXPECT_EQ(run.status, 0) << c.options << run.err;
        EXPECT_EQ(run.err.find("libmicrohttpd") != std::string::npos, c.loads) << c.options;
    }
}

} // namespace
