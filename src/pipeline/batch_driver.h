// The main loop: batches of up to W pages, decoded and rendered by the worker team.
#pragma once

#include <cstddef>
#include <cstdint>

// The four working buffers, one slot per page of a full batch.
struct buffers_t {
    uint8_t *page_buffer;  // W x 4096: coded words, then decoded samples in place
    uint8_t *otm_flags;    // W x 2048
    uint8_t *xcc_flags;    // W x 2048
    char *text_buffer;     // W x 16384: the ASCII lines
    int slots;
};

extern buffers_t buffers;

// Allocates the buffers for a batch of the given number of slots; false when memory is short.
bool allocate_buffers(int slots);

// Sets every slot of the four buffers to zero, each worker its own slots.
void clear_slots();

// Decodes every slot of the batch.
void decode_stage(size_t n, uint64_t pages_before);

// Adds the flags of the batch's pages to the two totals.
void tally_stage(size_t n, uint64_t &otm_total, uint64_t &invalid_total);

// Converts the whole input and returns the exit status.
int run_batches();
