// The converters: a pool of threads that take the blocks in turn, read a
// block of a regular file at its place when the reader asks them to, and
// convert each page of the block where it lies in the ring.
#include "engine/convert_page.h"
#include "engine/ring.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Reads a block of a regular file at its place; returns the bytes it gave
// before the file's end or an error.
size_t read_block_at(engine_t &engine, size_t slot, int64_t offset)
{
    uint8_t *area = block_page_area(engine, slot);
    size_t have = 0;
    while (have < block_bytes) {
        const ssize_t got = pread(engine.input_fd, area + have, block_bytes - have,
                                  static_cast<off_t>(offset + static_cast<int64_t>(have)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    return have;
}

// Reads a block the reader gave out to be read and tells the reader what the
// read gave; returns the complete pages it holds.
size_t read_given_block(engine_t &engine, block_t &block, size_t slot, int64_t offset)
{
    const size_t got = read_block_at(engine, slot, offset);
    pthread_mutex_lock(&engine.lock);
    block.got = got;
    block.read_done = true;
    pthread_cond_signal(&engine.read_cv);
    pthread_mutex_unlock(&engine.lock);
    return got / page_bytes;
}

// Returns what the run makes of every page.
page_work_t run_page_work(engine_t &engine)
{
    const engine_hooks_t &hooks = *engine.hooks;
    return page_work_t{engine.keys,         engine.keep_heads,        engine.text_output,
                       engine.float_output, engine.full_scale_output, hooks.make_frame,
                       hooks.frame_values, hooks.frame_context};
}

// Returns the areas of the ring, for convert_page.
page_areas_t ring_page_areas(engine_t &engine)
{
    return page_areas_t{engine.pages,  engine.otm,    engine.xcc,  engine.heads,
                        engine.output, engine.frames, engine.marks};
}

// Converts the first pages of one block, the first being the stream's page
// of that index, and records its flag counts, and the list of its groups
// that hold a flag when the flags are handed on.
void convert_block(engine_t &engine, size_t slot, size_t pages, uint64_t first_page)
{
    const page_work_t work = run_page_work(engine);
    const page_areas_t areas = ring_page_areas(engine);
    const bool groups_wanted = engine.hooks->take_flags != nullptr;
    const size_t base = slot * block_pages;
    block_t &block = engine.blocks[slot];
    flag_group_t *list = groups_wanted ? block.groups : nullptr;
    uint64_t otm = 0, xcc = 0;
    for (size_t p = 0; p < pages; ++p)
        list = convert_page(work, areas, base + p, first_page + p, otm, xcc,
                            static_cast<uint32_t>(p * (page_pairs / flag_group_pairs)), list);
    block.group_count = groups_wanted ? static_cast<size_t>(list - block.groups) : 0;
    block.otm = otm;
    block.xcc = xcc;
}

} // namespace

// Converts blocks in turn until the run ends.
void *converter_main(void *context)
{
    engine_t &engine = *static_cast<engine_t *>(context);
    pthread_mutex_lock(&engine.lock);
    for (;;) {
        while (!engine.quit && engine.next_convert == engine.dispatched)
            pthread_cond_wait(&engine.work_cv, &engine.lock);
        if (engine.next_convert == engine.dispatched)
            break;
        const uint64_t seq = engine.next_convert++;
        const size_t slot = seq % ring_blocks;
        block_t &block = engine.blocks[slot];
        const int64_t offset = block.offset;
        size_t pages = block.pages;
        // A block read at its place in the file is kept only when every
        // block before it was full, so it starts at the page of its number;
        // the reader tells where a block it read starts before handing it on.
        const uint64_t first_page = offset >= 0 ? seq * block_pages : block.first_page;
        pthread_mutex_unlock(&engine.lock);
        if (offset >= 0)
            pages = read_given_block(engine, block, slot, offset);
        convert_block(engine, slot, pages, first_page);
        pthread_mutex_lock(&engine.lock);
        block.state = block_converted;
        pthread_cond_broadcast(&engine.done_cv);
    }
    pthread_mutex_unlock(&engine.lock);
    return nullptr;
}
