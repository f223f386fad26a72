// The command line: the argument walk, the usage text, and the options it
// leaves for the rest of the run.
#pragma once

#include "engine/engine.h"
#include "settings.h"

// What the argument walk asks the caller to do next.
enum walk_result_t { walk_go_on, walk_show_usage, walk_show_version, walk_bad_value };

// Fills settings from the arguments and decides what they leave open (the
// standard streams' names, the output's format, the worker count); shows
// the usage text or the version and exits when asked; false, with the
// reason printed, when a value is refused or the output cannot be made from
// what was given.
bool parse_command_line(int argc, char **argv, bool stdout_was_closed, settings_t &settings);

// Fills the fields the walk sets from the arguments, and nothing else.
walk_result_t walk_arguments(int argc, char **argv, settings_t &settings);

// Prints the usage text on standard output and exits with status 1.
[[noreturn]] void print_usage(const char *program, bool stdout_was_closed);

// Prints the program's version on standard output and exits with status 0.
[[noreturn]] void print_version(bool stdout_was_closed);

// Returns the value of a HEX option: 0x-prefixed hexadecimal, else decimal.
int parse_hex_value(const char *text);

// Returns what the engine is told of a run with these settings, whose names
// it points to.
engine_config_t engine_config_for(const settings_t &settings);
