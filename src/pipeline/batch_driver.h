// The main loop: batches of up to W pages, decoded and rendered by the worker team
// or, where a team would not pay, by the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The flag counts of one slot's page, a cache line each so that workers
// storing their own slot's counts never write to the same line.
struct alignas(64) slot_tally_t {
    uint64_t otm;
    uint64_t xcc;
};

// The four working buffers and the flag counts, one slot per page of a full
// batch, and the input stream's buffer.
struct buffers_t {
    uint8_t *page_buffer;   // W x 4096: coded words, then decoded samples in place
    uint8_t *otm_flags;     // W x 2048
    uint8_t *xcc_flags;     // W x 2048
    char *text_buffer;      // W x 16384: the ASCII lines
    slot_tally_t *tallies;  // W: the counts of each slot's page in the current batch
    char *input_buffer;     // set for small batches only, so reads gather several
    int slots;
};

extern buffers_t buffers;

// Allocates page-aligned buffers for a batch of that many slots; false when memory is short.
bool allocate_buffers(int slots);

// Tells whether the batches are processed by the worker team, or by the main thread alone.
bool batches_use_team();

// Sets every slot of the buffers to zero, each on the thread that will process it.
void clear_slots();

// Adds the flags of one decoded page, each 0 or 1, to two sums.
void tally_page(const uint8_t *otm, const uint8_t *xcc, uint64_t &otm_sum, uint64_t &xcc_sum);

// Decodes every slot of the batch, renders the text of the slots below n when
// asked, and adds their flags to the two totals, in one fork-join or on the
// main thread alone.
void process_batch(size_t n, uint64_t pages_before, bool ascii, uint64_t &otm_total,
                   uint64_t &invalid_total);

// Converts the whole input and returns the exit status.
int run_batches();
