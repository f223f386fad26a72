// Fuzzes the argument walk: the fuzz bytes, split at NUL bytes, are the arguments
// after the program name. The walk must stay inside the argument strings, open
// nothing, and leave the settings in a state the rest of the run can rely on.

#include "cli/command_line.h"
#include "settings.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Longer argument vectors only repeat what shorter ones already reach.
constexpr size_t max_arguments = 64;

// Reports a broken invariant and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
}

// Tells whether a name is unset or is the start of one of the value arguments.
bool names_an_argument(const char *name, const std::vector<char *> &argv)
{
    if (name == nullptr)
        return true;
    // A value always follows its option, so it can never be argv[0] or argv[1].
    for (size_t k = 2; k + 1 < argv.size(); ++k)
        if (name == argv[k])
            return true;
    return false;
}

// Tells whether a text value is unset, the start of a value argument, or
// attached to an option by its first "=".
bool names_a_value(const char *value, const std::vector<char *> &argv)
{
    if (names_an_argument(value, argv))
        return true;
    for (size_t k = 1; k + 1 < argv.size(); ++k) {
        const char *equals = strchr(argv[k], '=');
        if (argv[k][0] == '-' && argv[k][1] == '-' && equals != nullptr && value == equals + 1)
            return true;
    }
    return false;
}

} // namespace

// Runs one walk over the arguments cut from the fuzz bytes and checks the settings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Each argument gets its own exact-size allocation so that reading one byte
    // past its terminator is caught by AddressSanitizer.
    std::vector<std::vector<char>> storage;
    storage.push_back(std::vector<char>{'i', 'q', 'c', 'o', 'n', 'v', '\0'});
    size_t start = 0;
    for (size_t k = 0; k <= size && storage.size() <= max_arguments; ++k) {
        if (k < size && data[k] != 0)
            continue;
        std::vector<char> arg(k - start + 1, '\0');
        if (k > start)
            memcpy(arg.data(), data + start, k - start);
        storage.push_back(std::move(arg));
        start = k + 1;
    }
    // argv[argc] is a null pointer, as the process entry receives it.
    std::vector<char *> argv;
    for (std::vector<char> &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    argv.shrink_to_fit();

    settings_t settings = default_settings();
    const settings_t before = settings;
    // Whatever the walk asks for next, the settings it leaves must hold up.
    const walk_result_t result =
        walk_arguments(static_cast<int>(storage.size()), argv.data(), settings);

    if (settings.pps_polarity > 1)
        fail("pps_polarity is neither 0 nor 1");
    if (settings.iq_polarity > 1)
        fail("iq_polarity is neither 0 nor 1");
    if (!names_an_argument(settings.input_name, argv))
        fail("input_name points outside the argument strings");
    if (!names_an_argument(settings.output_name, argv))
        fail("output_name points outside the argument strings");
    if (!names_a_value(settings.datetime, argv) || !names_a_value(settings.description, argv))
        fail("datetime or description points outside the argument strings");
    // Numbers that get as far as the metadata must be ones JSON can hold.
    if (!std::isfinite(settings.sample_rate) || settings.sample_rate < 0)
        fail("sample_rate is neither unset nor a positive finite number");
    if (settings.frequency_given && !(settings.frequency >= 0 && settings.frequency <= 1e18))
        fail("a given frequency is outside 0 to 1e18");
    if (result == walk_go_on && settings.datetime != nullptr &&
        (strlen(settings.datetime) < 20 || settings.datetime[strlen(settings.datetime) - 1] != 'Z'))
        fail("an accepted datetime is not a full UTC time");
    // The format and the worker count are decided after the walk, from what it recorded.
    if (settings.W != before.W)
        fail("the walk set the worker count");
    if (strcmp(settings.output_mode, before.output_mode) != 0 ||
        settings.output_kind != before.output_kind)
        fail("the walk chose an output format");
    return 0;
}
