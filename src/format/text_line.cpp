#include "format/text_line.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Holds "%+5d" of every value from -2048 to 2047 in the low five bytes of a
// word, first character in the lowest byte, so that a line is put together
// from two words with shifts instead of formatting numbers or copying bytes.
using field_table_t = std::array<uint64_t, 4096>;

// Builds the field table at compile time.
constexpr field_table_t make_field_table()
{
    field_table_t table{};
    for (int v = -2048; v < 2048; ++v) {
        char f[5] = {' ', ' ', ' ', ' ', ' '};
        int magnitude = v < 0 ? -v : v;
        int pos = 4;
        do {
            f[pos--] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        f[pos] = v < 0 ? '-' : '+';
        uint64_t word = 0;
        for (int k = 4; k >= 0; --k)
            word = (word << 8) | static_cast<uint8_t>(f[k]);
        table[static_cast<size_t>(v + 2048)] = word;
    }
    return table;
}

constexpr field_table_t field_table = make_field_table();

// Byte k of a line is byte k of the first word (k < 8) or byte k - 8 of the
// second, on this little-endian host. These are the constant bytes: the two
// commas and CR LF.
constexpr uint64_t first_fixed = uint64_t{','} << 40;
constexpr uint64_t second_fixed = uint64_t{','} << 24 | uint64_t{'\r'} << 48 | uint64_t{'\n'} << 56;

// Returns the field of a sample; the mask keeps any 16-bit value inside the table.
inline uint64_t field_of(sample_t v)
{
    return field_table[static_cast<size_t>((v + 2048) & 4095)];
}

// Returns bytes 0-7 of a line: the I field, a comma and the first three Q characters.
inline uint64_t first_word(uint64_t i_field, uint64_t q_field)
{
    return i_field | first_fixed | (q_field << 48);
}

// Returns bytes 8-15 of a line: the rest of the Q field, a comma, the flag columns and CR LF.
inline uint64_t second_word(uint64_t q_field, bool x, bool t)
{
    const uint64_t x_column = x ? 'X' : ' ';
    const uint64_t t_column = t ? 'T' : ' ';
    return (q_field >> 16) | second_fixed | x_column << 32 | t_column << 40;
}

// Stores the 16 bytes of a line from the two fields and the two flag columns.
inline void put_line(char *out, uint64_t i_field, uint64_t q_field, bool x, bool t)
{
    const uint64_t first = first_word(i_field, q_field);
    const uint64_t second = second_word(q_field, x, t);
    memcpy(out, &first, 8);
    memcpy(out + 8, &second, 8);
}

} // namespace

void format_ascii_line(char *out, sample_t i, sample_t q, bool x, bool t)
{
    put_line(out, field_of(i), field_of(q), x, t);
}

void render_page(char *__restrict out, const sample_t *__restrict page,
                 const uint8_t *__restrict otm, const uint8_t *__restrict xcc)
{
#if defined(__SSE2__)
    const bool aligned = (reinterpret_cast<uintptr_t>(out) & 15) == 0;
#endif
    for (size_t p = 0; p < page_pairs; ++p) {
        const size_t k = 2 * p;
        const uint64_t i_field = field_of(page[k]), q_field = field_of(page[k + 1]);
        const bool x = (xcc[k] | xcc[k + 1]) != 0;
        const bool t = (otm[k] | otm[k + 1]) != 0;
#if defined(__SSE2__)
        // The text is written out by another thread soon after. Stores that
        // bypass this core's cache let that thread fetch the text from memory
        // rather than from this core's cache, which is slower still.
        if (aligned) {
            const uint64_t first = first_word(i_field, q_field);
            const uint64_t second = second_word(q_field, x, t);
            _mm_stream_si128(reinterpret_cast<__m128i *>(out + line_bytes * p),
                             _mm_set_epi64x(static_cast<long long>(second),
                                            static_cast<long long>(first)));
            continue;
        }
#endif
        put_line(out + line_bytes * p, i_field, q_field, x, t);
    }
#if defined(__SSE2__)
    // Streaming stores are weakly ordered: make them visible before the page is handed on.
    _mm_sfence();
#endif
}
