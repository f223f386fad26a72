// A test fixture with a scratch folder of its own.
#pragma once

#include "run_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <system_error>

// Gives each test a fresh folder, removed afterwards, and ignores SIGPIPE,
// so that a converter that ends early fails the test instead of killing it.
class scratch_folder_test : public testing::Test {
protected:
    std::string dir;
    // Makes the folder and ignores SIGPIPE.
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        dir = make_temp_dir();
    }
    // Removes the folder and all it holds.
    void TearDown() override
    {
        // make_temp_dir falls back to /tmp itself, which must never be emptied.
        if (dir.rfind("/tmp/iqconv-test-", 0) != 0)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};
