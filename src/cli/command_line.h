// Command line walk, usage text and stream opening.
#pragma once

// What the argument walk asks the caller to do next.
enum walk_result_t { walk_go_on, walk_show_usage, walk_show_version, walk_bad_value };

// Fills settings from the arguments; ends the process on usage or open failure.
void parse_command_line(int argc, char **argv);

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

// Opens the input and output, picks the output format and sets W.
void open_streams();
