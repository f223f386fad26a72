// The WAV output's header and its patch.

#include "output/wav_patch.h"

#include "format/wav_header.h"
#include "system/full_write.h"

#include <unistd.h>

#include <cstdio>

bool wav_write_stream_header(wav_patch_t &patch, int fd, double sample_rate, const char *name)
{
    patch.rate = wav_rate_field(sample_rate);
    // Every output starts with the sizes of a file of unknown length: a pipe
    // keeps them for good, and a file that a signal ends before its sizes are
    // filled in still reads to its end.
    patch.wanted = lseek(fd, 0, SEEK_CUR) >= 0;
    uint8_t header[wav_header_bytes];
    build_wav_stream_header(header, patch.rate);
    if (write_fully(fd, header, sizeof header, -1) < sizeof header) {
        perror(name);
        patch.wanted = false;
        return false;
    }
    return true;
}

bool wav_patch_sizes(const wav_patch_t &patch, int fd, uint64_t data_bytes, const char *name)
{
    if (!patch.wanted)
        return true;
    // A failed write can stop inside an I/Q pair. The pair's bytes are cut
    // off, so that the data holds whole frames and the sizes match the file.
    const uint64_t whole = data_bytes - data_bytes % wav_frame_bytes;
    uint8_t header[wav_header_bytes];
    build_wav_header(header, patch.rate, whole);
    const bool cut = whole == data_bytes ||
                     ftruncate(fd, static_cast<off_t>(wav_header_bytes + whole)) == 0;
    if (!cut || write_fully(fd, header, sizeof header, 0) < sizeof header) {
        perror(name);
        return false;
    }
    return true;
}
