// The fixed-width text lines: "%+5d,%+5d,%c%c\r\n", 16 bytes per I/Q pair.
#pragma once

#include "format/coded_word.h"

#include <cstddef>
#include <cstdint>

constexpr size_t line_bytes = 16;
constexpr size_t text_page_bytes = line_bytes * page_pairs;

// Writes the 16 bytes of one line at out, with no terminator.
void format_ascii_line(char *out, sample_t i, sample_t q, bool x, bool t);

// Formats the 1,024 lines of one decoded page; the text must not overlap the page or flags.
void render_page(char *out, const sample_t *page, const uint8_t *otm, const uint8_t *xcc);

