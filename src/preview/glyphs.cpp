// The text's glyphs are built in (font/font.h): drawn from one font file at
// build time, so the picture's bytes do not depend on the fonts of the machine
// that runs it, and no font is loaded at run time. Text and ticks, all in the
// one ink, are drawn as coverage in an 8-bit mask, and every pixel they cover
// is then given the ink or the grey nearest its coverage.

#include "preview/glyphs.h"

#include "preview/font/font.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Returns the next character of UTF-8 text and steps past it; a byte that
// starts no character the picture writes comes back as itself.
uint32_t next_code(const char *&text)
{
    const auto byte = [&text](int k) { return static_cast<uint32_t>(static_cast<uint8_t>(text[k])); };
    const uint32_t lead = byte(0);
    uint32_t code = lead;
    int length = 1;
    if (lead >= 0xC0 && lead < 0xE0 && (byte(1) & 0xC0) == 0x80) {
        code = (lead & 0x1F) << 6 | (byte(1) & 0x3F);
        length = 2;
    } else if (lead >= 0xE0 && lead < 0xF0 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80) {
        code = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        length = 3;
    }
    text += length;
    return code;
}

// Returns the built-in glyph of a character, the missing-glyph box when there is none.
const font_glyph_t &glyph_of(uint32_t code)
{
    // The table is the box, then printable ASCII in order, then a few others.
    if (code >= 0x20 && code <= 0x7E && font_glyphs[code - 0x1F].code == code)
        return font_glyphs[code - 0x1F];
    for (size_t k = 0x7E - 0x1F + 1; k < font_glyph_count; ++k)
        if (font_glyphs[k].code == code)
            return font_glyphs[k];
    return font_glyphs[0];
}

// Lays coverage over a pixel of the mask: where the soft edges of two glyphs
// meet, the later one covers its share of what the earlier left uncovered,
// rounded as cairo's 8-bit compositing rounded it, so that the pixels are
// those of the pictures that cairo drew.
void add_coverage(text_mask_t &mask, int x, int y, int coverage)
{
    if (x < 0 || x >= mask.width || y < 0 || y >= mask.height)
        return;
    uint8_t &pixel = mask.pixels[static_cast<size_t>(y) * mask.width + x];
    const int t = pixel * (255 - coverage) + 128;
    pixel = static_cast<uint8_t>(coverage + ((t + (t >> 8)) >> 8));
}

// Adds a glyph's coverage with its origin at pixel (x, y), the baseline at y.
void draw_glyph(text_mask_t &mask, const font_glyph_t &glyph, int x, int y)
{
    const uint8_t *coverage = font_coverage + glyph.offset;
    const int left = x + glyph.left, top = y - glyph.top;
    for (int r = 0; r < glyph.rows; ++r)
        for (int c = 0; c < glyph.width; ++c) {
            const uint8_t value = coverage[static_cast<size_t>(r) * glyph.width + c];
            if (value != 0)
                add_coverage(mask, left + c, top + r, value);
        }
}

} // namespace

double text_width(const char *text)
{
    double width = 0;
    while (*text != '\0')
        width += glyph_of(next_code(text)).advance;
    return width;
}

// Draws text with its left end, centre or right end (align 0, 0.5, 1) at x,
// baseline at y, kept inside the mask's width. The pen starts on a whole pixel
// and moves by the unrounded advances; each glyph is drawn at the pixel
// nearest the pen, a half rounding up. No kerning, as cairo's plain text
// had none.
void draw_text(text_mask_t &mask, const char *text, double x, int y, double align)
{
    const double width = text_width(text);
    double left = x - align * width;
    left = std::clamp(left, 1.0, std::max(1.0, mask.width - 1 - width));
    double pen = round(left);
    while (*text != '\0') {
        const font_glyph_t &glyph = glyph_of(next_code(text));
        draw_glyph(mask, glyph, static_cast<int>(floor(pen + 0.5)), y);
        pen += glyph.advance;
    }
}

// Draws a one-pixel line between the centres of two pixels in a row or a
// column: the pixels between are covered whole and the two ends, which the
// line reaches only to their centres, half.
void draw_line(text_mask_t &mask, int x0, int y0, int x1, int y1)
{
    const int steps = std::max(abs(x1 - x0), abs(y1 - y0));
    const int dx = x1 > x0 ? 1 : x1 < x0 ? -1 : 0, dy = y1 > y0 ? 1 : y1 < y0 ? -1 : 0;
    if (steps == 0)
        return;
    for (int k = 0; k <= steps; ++k)
        add_coverage(mask, x0 + k * dx, y0 + k * dy, k == 0 || k == steps ? 128 : 255);
}

