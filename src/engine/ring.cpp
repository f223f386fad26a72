// The helpers of the ring that every stage uses.
#include "engine/ring.h"

#include <sys/stat.h>

// The slot must be below ring_blocks, so a stream block number is reduced modulo it first.
uint8_t *block_page_area(engine_t &engine, size_t slot)
{
    return engine.pages + slot * block_bytes;
}

size_t output_record_bytes(engine_t &engine)
{
    return engine.output_page_bytes != 0 ? engine.output_page_bytes : page_bytes;
}

uint64_t blocks_in_file(int fd, int64_t base)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= base)
        return 0;
    // Rounds up, so 524,289 bytes past base give 2 blocks; the check above keeps the difference
    // positive before the unsigned cast.
    return (static_cast<uint64_t>(st.st_size - base) + block_bytes - 1) / block_bytes;
}
