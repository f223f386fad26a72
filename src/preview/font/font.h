// The picture's built-in font: the glyphs its text uses, drawn once at build
// time from one font file, unhinted and in 256 levels of coverage, so the
// converter needs neither a font library nor a font file when it runs.
#pragma once

#include <cstddef>
#include <cstdint>

// One glyph: its coverage bitmap, where that sits from the pen, and how far the pen moves.
struct font_glyph_t {
    uint32_t code;    // the character; 0 for the font's box for a missing one
    int16_t left;     // x of the bitmap's first column, from the pen
    int16_t top;      // rows of the bitmap above the baseline
    uint16_t width;   // columns of the bitmap
    uint16_t rows;    // rows of the bitmap
    uint32_t offset;  // where its rows x width coverage bytes start in font_coverage
    double advance;   // pixels the pen moves, unrounded
};

// The glyphs in increasing order of code: the missing-glyph box first, then
// printable ASCII, then the few others the picture's text uses.
extern const font_glyph_t font_glyphs[];
extern const size_t font_glyph_count;
extern const uint8_t font_coverage[];
