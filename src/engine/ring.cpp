// The engine's one state and the helpers of the ring that every stage uses.
#include "engine/ring.h"

engine_t engine{};

// Returns where a block's pages start.
uint8_t *block_page_area(size_t slot)
{
    return engine.pages + slot * block_bytes;
}

// Returns the bytes a page becomes in the output: its text, its floats or the page itself.
size_t output_record_bytes()
{
    return engine.output_page_bytes != 0 ? engine.output_page_bytes : page_bytes;
}
