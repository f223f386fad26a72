// Runs a program as a child process with chosen standard streams and captures its output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct run_request_t {
    std::vector<std::string> args;  // arguments after the program name
    std::string stdin_data;         // fed through a pipe unless stdin_path is set
    std::string stdin_path;         // when set, standard input is this file
    std::string stdout_path;        // when set, standard output goes to this file
    int threads = 0;                // when above 0, OMP_NUM_THREADS for the child
    std::string argv0;              // when set, the program name the child sees
    std::string cwd;                // when set, the child's working directory
};

struct run_result_t {
    int status = -1;                // exit status, or 128 + signal number
    std::string out;                // captured standard output (empty when redirected)
    std::string err;                // captured standard error
};

// Runs the program at path and waits for it; a child that outlives 60 s is killed.
run_result_t run_program(const std::string &path, const run_request_t &request);

// Returns the whole content of a file, or an empty string when it cannot be read.
std::string read_file(const std::string &path);

// Writes bytes to a file, replacing it.
void write_file(const std::string &path, const std::string &bytes);

// Returns a fresh empty directory for one test, removed when the program ends.
std::string make_temp_dir();

// Splits text into its lines, without the line feeds.
std::vector<std::string> lines_of(const std::string &text);

// Tells whether a path exists, without following a final symlink.
bool path_exists(const std::string &path);

// An address-space limit cannot be combined with AddressSanitizer's shadow
// memory, so the tests that set one skip themselves under it.
#if defined(__SANITIZE_ADDRESS__)
#define IQCONV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IQCONV_UNDER_ASAN 1
#endif
#endif

// Runs the converter with two workers under an address-space limit in KiB,
// in dir unless it is empty.
run_result_t run_limited(const std::string &dir, uint64_t limit_kib,
                         const std::vector<std::string> &args);

// Returns the smallest limit in KiB, to within resolution_kib, under which a
// run in dir succeeds, or 0 when it fails even under 4 GiB.
uint64_t smallest_working_limit(const std::string &dir, const std::vector<std::string> &args,
                                uint64_t resolution_kib);
