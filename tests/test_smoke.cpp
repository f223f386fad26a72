/*
 * Runs the program at IQCONV_PATH with -h, expecting status 1.
 */
#include "run_process.h"
#include <gtest/gtest.h>
TEST(smoke, runs) { run_spec_t s; s.args = {"-h"}; auto r = run_program(IQCONV_PATH, s); EXPECT_EQ(r.status, 1); }
