// A WAV output's header: written ahead of the samples with the sizes of a
// file of unknown length, and patched with the real sizes at the end where
// the output can be rewound.
#pragma once

#include <cstdint>

// What the patch needs to know of a WAV output.
struct wav_patch_t {
    uint32_t rate;  // the header's rate field
    bool wanted;    // the sizes are filled in at the end: only where the output can be rewound
};

// Writes the header of a stream of unknown length at fd for sample_rate;
// false, with the reason printed under name, when the output refuses it.
bool wav_write_stream_header(wav_patch_t &patch, int fd, double sample_rate, const char *name);

// Fills in the sizes once data_bytes of samples have gone out, cutting off
// a partial frame and turning the file into RF64 past 4 GiB; false, with
// the reason printed under name, when it cannot. Does nothing where no
// patch is wanted.
bool wav_patch_sizes(const wav_patch_t &patch, int fd, uint64_t data_bytes, const char *name);
