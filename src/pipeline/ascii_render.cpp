#include "pipeline/ascii_render.h"

#include "pipeline/batch_driver.h"

#include <array>
#include <cstring>

namespace {

// Holds "%+5d" of every value from -2048 to 2047, five characters each, so the
// hot loop copies fields instead of formatting numbers.
using field_table_t = std::array<std::array<char, 5>, 4096>;

// Builds the field table at compile time.
constexpr field_table_t make_field_table()
{
    field_table_t table{};
    for (int v = -2048; v < 2048; ++v) {
        std::array<char, 5> &f = table[static_cast<size_t>(v + 2048)];
        int magnitude = v < 0 ? -v : v;
        int pos = 4;
        do {
            f[static_cast<size_t>(pos--)] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        f[static_cast<size_t>(pos--)] = v < 0 ? '-' : '+';
        while (pos >= 0)
            f[static_cast<size_t>(pos--)] = ' ';
    }
    return table;
}

constexpr field_table_t field_table = make_field_table();

// Returns the field of a sample; the mask keeps any 16-bit value inside the table.
inline const char *field_of(sample_t v)
{
    return field_table[static_cast<size_t>((v + 2048) & 4095)].data();
}

} // namespace

// Writes the 16 bytes of one line at out, with no terminator.
void format_ascii_line(char *out, sample_t i, sample_t q, bool x, bool t)
{
    memcpy(out, field_of(i), 5);
    out[5] = ',';
    memcpy(out + 6, field_of(q), 5);
    out[11] = ',';
    out[12] = x ? 'X' : ' ';
    out[13] = t ? 'T' : ' ';
    out[14] = '\r';
    out[15] = '\n';
}

// Formats the 1,024 lines of one decoded page.
void render_page(char *out, const sample_t *page, const uint8_t *otm, const uint8_t *xcc)
{
    for (size_t p = 0; p < page_pairs; ++p) {
        const size_t k = 2 * p;
        format_ascii_line(out + line_bytes * p, page[k], page[k + 1],
                          (xcc[k] | xcc[k + 1]) != 0, (otm[k] | otm[k + 1]) != 0);
    }
}

// Formats the lines of every slot below n into its slot of the text buffer.
void render_ascii_stage(size_t n)
{
#pragma omp parallel for schedule(static)
    for (int i = 0; i < buffers.slots; ++i) {
        const size_t s = static_cast<size_t>(i);
        if (s >= n)
            continue;
        render_page(buffers.text_buffer + s * text_page_bytes,
                    reinterpret_cast<const sample_t *>(buffers.page_buffer + s * page_bytes),
                    buffers.otm_flags + s * page_words, buffers.xcc_flags + s * page_words);
    }
}
