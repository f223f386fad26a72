#include "format/wav_header.h"

#include <cmath>
#include <cstring>

namespace {

// The RIFF size counts everything after its own field: the header less its
// first 8 bytes, and the data.
constexpr uint64_t riff_overhead = wav_header_bytes - 8;

// Marks a 32-bit size as unknown, or as held in the ds64 chunk of an RF64 file.
constexpr uint32_t size_elsewhere = 0xFFFFFFFF;

// Each writer puts a field at a byte offset, little-endian.
void put_tag(uint8_t *out, size_t at, const char *tag)
{
    memcpy(out + at, tag, 4);
}

void put_u16(uint8_t *out, size_t at, uint16_t value)
{
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put_u32(uint8_t *out, size_t at, uint32_t value)
{
    for (size_t k = 0; k < 4; ++k)
        out[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

void put_u64(uint8_t *out, size_t at, uint64_t value)
{
    for (size_t k = 0; k < 8; ++k)
        out[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

// Fills the parts that do not depend on the length: a RIFF file with an
// empty JUNK chunk where the ds64 chunk would go, the format and the data tag.
void build_fixed_part(uint8_t *out, uint32_t rate)
{
    memset(out, 0, wav_header_bytes);
    put_tag(out, 0, "RIFF");
    put_tag(out, 8, "WAVE");
    // Reserving the ds64 room from the start lets a file that grows past
    // 4 GiB become RF64 without moving its samples.
    put_tag(out, 12, "JUNK");
    put_u32(out, 16, 28);
    put_tag(out, 48, "fmt ");
    put_u32(out, 52, 16);
    put_u16(out, 56, 1);
    put_u16(out, 58, 2);
    put_u32(out, 60, rate);
    put_u32(out, 64, rate * wav_frame_bytes);
    put_u16(out, 68, static_cast<uint16_t>(wav_frame_bytes));
    put_u16(out, 70, 16);
    put_tag(out, 72, "data");
}

} // namespace

uint32_t wav_rate_field(double hertz)
{
    // Written so that a NaN fails the test.
    const double rounded = std::round(hertz);
    if (!(rounded >= 1 && rounded <= wav_max_rate))
        return 0;
    return static_cast<uint32_t>(rounded);
}

bool wav_needs_rf64(uint64_t data_bytes)
{
    // 0xFFFFFFFF itself is taken: it means "see ds64" or "unknown".
    return data_bytes >= size_elsewhere - riff_overhead;
}

void build_wav_header(uint8_t *out, uint32_t rate, uint64_t data_bytes)
{
    build_fixed_part(out, rate);
    const uint64_t riff_size = riff_overhead + data_bytes;
    if (!wav_needs_rf64(data_bytes)) {
        put_u32(out, 4, static_cast<uint32_t>(riff_size));
        put_u32(out, 76, static_cast<uint32_t>(data_bytes));
        return;
    }
    put_tag(out, 0, "RF64");
    put_u32(out, 4, size_elsewhere);
    put_tag(out, 12, "ds64");
    put_u64(out, 20, riff_size);
    put_u64(out, 28, data_bytes);
    put_u64(out, 36, data_bytes / wav_frame_bytes);
    put_u32(out, 76, size_elsewhere);
}

void build_wav_stream_header(uint8_t *out, uint32_t rate)
{
    build_fixed_part(out, rate);
    put_u32(out, 4, size_elsewhere);
    put_u32(out, 76, size_elsewhere);
}
