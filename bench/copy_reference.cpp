// The yardstick of the whole-program comparison: a plain user-space copy that
// moves the same bytes through its own memory as a converter must. cat copies
// inside the kernel (copy_file_range), which no program that looks at the data
// can do, so it understates what the I/O alone costs.
//
//   copy_reference [-i FILE] [-o FILE] [--times N]
//
// Reads standard input (or FILE) in 1 MiB blocks into a page-aligned buffer
// with read(2) and writes each block with write(2) to standard output (or
// FILE). With --times N each block's bytes are written N times over, one
// write of N MiB per block, which is the size of the text output when N is 4.
// Any error is reported with perror and ends the run with status 1.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;
constexpr std::size_t buffer_alignment = 4096;
constexpr unsigned long max_times = 64;

void print_usage(std::FILE* out)
{
    std::fputs("usage: copy_reference [-i FILE] [-o FILE] [--times N]\n"
               "  -i FILE      read FILE instead of standard input\n"
               "  -o FILE      write FILE (created or truncated) instead of standard output\n"
               "  --times N    write each 1 MiB block's bytes N times over (default 1)\n",
               out);
}

[[noreturn]] void fail(const char* what)
{
    std::perror(what);
    std::exit(1);
}

// Opens a file named on the command line, or ends the run naming it.
int open_or_fail(const char* path, int flags)
{
    const int fd = ::open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::string what = "copy_reference: ";
        what += path;
        fail(what.c_str());
    }
    return fd;
}

// Fills up to size bytes; returns fewer only at the end of the input.
std::size_t read_block(int fd, unsigned char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            fail("copy_reference: read");
        }
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            fail("copy_reference: write");
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

bool parse_times(const char* text, unsigned long& times)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value == 0 ||
        value > max_times)
        return false;
    times = value;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* input_path = nullptr;
    const char* output_path = nullptr;
    unsigned long times = 1;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            print_usage(stdout);
            return 0;
        }
        const bool takes_value = std::strcmp(arg, "-i") == 0 ||
                                 std::strcmp(arg, "-o") == 0 ||
                                 std::strcmp(arg, "--times") == 0;
        if (!takes_value || i + 1 == argc) {
            std::fprintf(stderr, "copy_reference: %s '%s'\n",
                         takes_value ? "missing value for" : "unknown option", arg);
            print_usage(stderr);
            return 1;
        }
        const char* value = argv[++i];
        if (arg[1] == 'i') {
            input_path = value;
        } else if (arg[1] == 'o') {
            output_path = value;
        } else if (!parse_times(value, times)) {
            std::fprintf(stderr, "copy_reference: bad value '%s' for --times (1 to %lu)\n",
                         value, max_times);
            return 1;
        }
    }

    int in = STDIN_FILENO;
    if (input_path != nullptr && std::strcmp(input_path, "-") != 0) {
        in = open_or_fail(input_path, O_RDONLY);
    }
    int out = STDOUT_FILENO;
    if (output_path != nullptr && std::strcmp(output_path, "-") != 0) {
        out = open_or_fail(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    }

    // One buffer of times blocks: the block is read into the first and copied
    // into the others, so that every block goes out in a single write, as a
    // converter writes each converted write range at once.
    const std::size_t buffer_bytes = block_bytes * times;
    auto* buffer = static_cast<unsigned char*>(
        ::operator new(buffer_bytes, std::align_val_t{buffer_alignment}, std::nothrow));
    if (buffer == nullptr) {
        errno = ENOMEM;
        fail("copy_reference: buffer");
    }
    // Touch the whole buffer before the copy so page faults are not charged to it unevenly.
    std::memset(buffer, 0, buffer_bytes);

    for (;;) {
        const std::size_t got = read_block(in, buffer, block_bytes);
        if (got == 0)
            break;
        for (unsigned long k = 1; k < times; ++k)
            std::memcpy(buffer + k * got, buffer, got);
        write_all(out, buffer, got * times);
        if (got < block_bytes)
            break;
    }

    if (out != STDOUT_FILENO && ::close(out) != 0)
        fail("copy_reference: close");
    ::operator delete(buffer, std::align_val_t{buffer_alignment});
    return 0;
}
