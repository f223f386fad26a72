// Command line walk, usage text and stream opening.
#pragma once

#include "settings.h"

#include <cstdint>

// What the argument walk asks the caller to do next.
enum walk_result_t { walk_go_on, walk_show_usage, walk_show_version, walk_bad_value };

// Fills settings from the arguments; shows the usage text or the version and
// exits when asked; false, with the reason printed, when a value is refused.
bool parse_command_line(int argc, char **argv);

// Fills settings from the arguments without opening anything.
walk_result_t walk_arguments(int argc, char **argv);

// Prints the usage text on standard output and exits with status 1.
[[noreturn]] void print_usage(const char *program);

// Prints the program's version on standard output and exits with status 0.
[[noreturn]] void print_version();

// Returns the value of a HEX option: 0x-prefixed hexadecimal, else decimal.
int parse_hex_value(const char *text);

// Returns true when the output path's extension selects the ASCII lines.
bool output_is_ascii(const char *path);

// Returns the format that an output path's extension selects.
output_kind_t output_kind_for(const char *path);

// Opens the input, sets W and picks the output format; false, with the
// reason printed, when the input cannot be opened.
bool open_input();

// Opens the output, and the metadata beside a
// SigMF recording; false, with the reason printed, when either cannot be opened.
bool open_output();

// Refuses, before anything is opened, an output whose format lacks a value
// it needs (a .wav output without a sample rate that fits); false, with the
// reason printed, when it does.
bool check_output_needs();

// Writes the header of a WAV output ahead of its samples; false, with the
// reason printed, when the output refuses it. Does nothing for other formats.
bool write_output_header();

// Fills in the sizes of a WAV output that can be rewound once data_bytes of
// samples have gone out, whether the run completed or not, and turns it into
// RF64 past 4 GiB; false, with the reason printed, when it cannot.
bool finish_output_header(uint64_t data_bytes);

// Closes both streams and puts the metadata in place beside a complete
// recording; false, with the reason printed, when the output fails to close
// or the metadata cannot be finished.
bool close_streams(bool output_failed);
