// The picture's text, drawn from the built-in font (font/font.h) as coverage
// in an 8-bit mask, which the painting then turns into the ink and greys.
#pragma once

#include <cstddef>
#include <cstdint>

// A mask of coverage, width bytes a row; what falls outside it is not drawn.
struct text_mask_t {
    uint8_t *pixels;
    int width;
    int height;
};

// Returns the x advance of UTF-8 text: its glyphs' advances added in order.
double text_width(const char *text);

// Draws text with its left end, centre or right end (align 0, 0.5, 1) at x,
// baseline at y, kept inside the mask's width.
void draw_text(text_mask_t &mask, const char *text, double x, int y, double align);

// Draws a one-pixel line between the centres of two pixels in a row or a column.
void draw_line(text_mask_t &mask, int x0, int y0, int x1, int y1);
