// The header of a two-channel 16-bit PCM WAV file, I on the left channel and
// Q on the right, with room for the 64-bit sizes of an RF64 file.
//
// Layout, all fields little-endian:
//   0 "RIFF" or "RF64", 4 the 32-bit RIFF size, 8 "WAVE";
//  12 "JUNK" or "ds64", 16 its size 28, then 20 the 64-bit RIFF size,
//  28 the 64-bit data size, 36 the 64-bit sample count, 44 a table length 0
//     (all zero in the JUNK chunk);
//  48 "fmt ", 52 16, 56 format 1 (PCM), 58 2 channels, 60 the sample rate,
//  64 the byte rate, 68 the block size 4, 70 16 bits;
//  72 "data", 76 the 32-bit data size; the samples start at 80.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t wav_header_bytes = 80;
constexpr uint32_t wav_frame_bytes = 4;  // one I/Q pair: two int16 samples

// The byte rate field holds rate * 4, so this is the highest rate a WAV file can carry.
constexpr uint32_t wav_max_rate = UINT32_MAX / wav_frame_bytes;

// Returns the sample rate field for a rate in hertz, rounded to the nearest
// whole hertz with halves rounded up; 0 when the rounded rate is below 1 or
// above wav_max_rate, or the rate is not a number.
uint32_t wav_rate_field(double hertz);

// Tells whether data of that many bytes is too large for the 32-bit sizes,
// so that the file must be RF64.
bool wav_needs_rf64(uint64_t data_bytes);

// Fills out with the header of a file holding data_bytes of samples (whole
// frames): a plain RIFF file while the sizes fit in 32 bits, else RF64.
void build_wav_header(uint8_t *out, uint32_t rate, uint64_t data_bytes);

// Fills out with the header of a file whose length is not known, as for a
// stream that cannot be rewound: RIFF and data sizes 0xFFFFFFFF, which
// readers take as "up to the end of the file".
void build_wav_stream_header(uint8_t *out, uint32_t rate);
