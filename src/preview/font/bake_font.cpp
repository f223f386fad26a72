// Build-time tool: draws the glyphs of the picture's text from a font file
// with FreeType and writes them as C++ source, the data that font.h declares.
//
// Usage: bake_font FONT_FILE PIXEL_SIZE OUTPUT.cpp
//
// The glyphs are drawn as cairo drew the picture's text when it did so at
// run time: the outline scaled to the pixel size with its origin on a pixel
// corner, no hinting, 256 levels of grey, and the advance unrounded, from
// FreeType's linear advance. The text places each glyph on a whole pixel,
// so one bitmap per glyph is all it needs.

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The characters drawn: printable ASCII, the micro sign of µs and the minus
// sign of negative values, after the missing-glyph box (code 0).
std::vector<uint32_t> wanted_codes()
{
    std::vector<uint32_t> codes = {0};
    for (uint32_t c = 0x20; c <= 0x7E; ++c)
        codes.push_back(c);
    codes.push_back(0x00B5);
    codes.push_back(0x2212);
    return codes;
}

struct baked_t {
    uint32_t code;
    int left, top, width, rows;
    size_t offset;
    double advance;
};

// Prints a message about the font and fails.
[[noreturn]] void fail(const char *what, const char *detail)
{
    fprintf(stderr, "bake_font: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
    exit(1);
}

// Draws one glyph and appends its coverage; false when FreeType cannot.
bool bake_glyph(FT_Face face, uint32_t code, baked_t &glyph, std::vector<uint8_t> &coverage)
{
    const FT_UInt index = code == 0 ? 0 : FT_Get_Char_Index(face, code);
    if (code != 0 && index == 0) {
        fprintf(stderr, "bake_font: the font has no glyph for U+%04X\n", static_cast<unsigned>(code));
        return false;
    }
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
        fprintf(stderr, "bake_font: cannot draw U+%04X\n", static_cast<unsigned>(code));
        return false;
    }
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap &bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows != 0) {
        fprintf(stderr, "bake_font: U+%04X is not drawn in grey levels\n", static_cast<unsigned>(code));
        return false;
    }
    glyph.code = code;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.width = static_cast<int>(bitmap.width);
    glyph.rows = static_cast<int>(bitmap.rows);
    glyph.offset = coverage.size();
    // The linear advance is in 16.16 pixels, exact in a double.
    glyph.advance = slot->linearHoriAdvance / 65536.0;
    for (unsigned r = 0; r < bitmap.rows; ++r) {
        const unsigned char *row = bitmap.buffer + static_cast<ptrdiff_t>(r) * bitmap.pitch;
        coverage.insert(coverage.end(), row, row + bitmap.width);
    }
    return true;
}

// Writes the glyphs and their coverage as the definitions of font.h; false when a write fails.
bool write_source(FILE *out, FT_Face face, double size, const std::vector<baked_t> &glyphs,
                  const std::vector<uint8_t> &coverage)
{
    fprintf(out, "// Made by bake_font at build time: %s %s at %g pixels, unhinted. Do not edit.\n\n",
            face->family_name != nullptr ? face->family_name : "?",
            face->style_name != nullptr ? face->style_name : "", size);
    fputs("#include \"preview/font/font.h\"\n\n", out);
    fputs("const font_glyph_t font_glyphs[] = {\n", out);
    for (const baked_t &g : glyphs)
        fprintf(out, "    {0x%04X, %d, %d, %d, %d, %zu, %a},\n", static_cast<unsigned>(g.code), g.left, g.top,
                g.width, g.rows, g.offset, g.advance);
    fputs("};\n\n", out);
    fprintf(out, "const size_t font_glyph_count = %zu;\n\n", glyphs.size());
    fprintf(out, "const uint8_t font_coverage[%zu] = {", coverage.empty() ? size_t{1} : coverage.size());
    for (size_t k = 0; k < coverage.size(); ++k)
        fprintf(out, "%s%u,", k % 24 == 0 ? "\n    " : "", coverage[k]);
    fputs("\n};\n", out);
    return ferror(out) == 0;
}

} // namespace

// Draws the glyphs and writes the source file.
int main(int argc, char **argv)
{
    if (argc != 4)
        fail("usage: bake_font FONT_FILE PIXEL_SIZE OUTPUT.cpp", "");
    char *end = nullptr;
    const double size = strtod(argv[2], &end);
    if (end == argv[2] || *end != '\0' || !(size > 0 && size < 1000))
        fail("not a pixel size", argv[2]);

    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        fail("cannot start FreeType", "");
    if (FT_New_Face(library, argv[1], 0, &face) != 0)
        fail("cannot load the font", argv[1]);
    // Square pixels at 72 dpi: the size in points is the size in pixels.
    const FT_F26Dot6 size_26_6 = static_cast<FT_F26Dot6>(size * 64.0);
    if (FT_Set_Char_Size(face, size_26_6, size_26_6, 0, 0) != 0)
        fail("cannot scale the font", argv[1]);

    std::vector<baked_t> glyphs;
    std::vector<uint8_t> coverage;
    bool ok = true;
    for (const uint32_t code : wanted_codes()) {
        baked_t glyph{};
        ok = bake_glyph(face, code, glyph, coverage) && ok;
        glyphs.push_back(glyph);
    }

    // A partial file must not look finished to the build: write beside it, then rename.
    const std::string_view output(argv[3]);
    const std::string temporary = std::string(output) + ".part";
    FILE *out = ok ? fopen(temporary.c_str(), "w") : nullptr;
    if (ok && out == nullptr)
        fail(temporary.c_str(), strerror(errno));
    if (ok) {
        ok = write_source(out, face, size, glyphs, coverage);
        ok = fclose(out) == 0 && ok;
        if (!ok)
            fprintf(stderr, "bake_font: %s: %s\n", temporary.c_str(), strerror(errno));
        ok = ok && rename(temporary.c_str(), argv[3]) == 0;
        if (!ok)
            remove(temporary.c_str());
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return ok ? 0 : 1;
}
