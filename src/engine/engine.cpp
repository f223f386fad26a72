// The engine's start and run: allocates the ring, starts the reader and the
// converters, runs the writer on the calling thread, and stops them all. How
// the three stages share the ring is told at the top of ring.h.
#include "engine/engine.h"

#include "engine/ring.h"
#include "format/float_samples.h"
#include "format/text_line.h"
#include "system/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t buffer_alignment = 4096;

// Returns page-aligned storage for count bytes, or null.
void *allocate_aligned(size_t count)
{
    const size_t rounded = (count + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
    return aligned_alloc(buffer_alignment, rounded);
}


// Allocates the ring's areas for the run's output, and the frames of a
// picture of frame_values values a page; false, with errno set, when memory
// cannot be had.
bool allocate_ring(engine_t &engine, size_t frame_values)
{
    engine.pages = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_bytes));
    engine.otm = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_words));
    engine.xcc = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_words));
    // Samples at full scale go out from an area of their own, so that the
    // decoded page stays as it is for the reports and the picture.
    const engine_config_t &config = engine.config;
    engine.output_page_bytes = config.output_kind == output_text   ? text_page_bytes
                               : config.output_kind == output_cf32 ? float_page_bytes
                               : config.full_scale                 ? page_bytes
                                                                     : 0;
    engine.output = engine.output_page_bytes != 0
                        ? static_cast<char *>(allocate_aligned(ring_pages * engine.output_page_bytes))
                        : nullptr;
    engine.heads = static_cast<uint16_t *>(allocate_aligned(ring_pages * dump_words * 2));
    engine.blocks = static_cast<block_t *>(calloc(ring_blocks, sizeof(block_t)));
    engine.records = static_cast<batch_record_t *>(calloc(engine.record_capacity, sizeof(batch_record_t)));
    engine.kept = static_cast<kept_view_t *>(calloc(1, sizeof(kept_view_t)));
    if (frame_values > 0) {
        engine.frames = static_cast<uint16_t *>(allocate_aligned(ring_pages * frame_values * sizeof(uint16_t)));
        engine.marks = static_cast<uint8_t *>(calloc(ring_pages, 1));
        if (engine.frames == nullptr || engine.marks == nullptr) {
            errno = ENOMEM;
            return false;
        }
    }
    return true;
}

// Creates the lock, the conditions and the stop pipe; false, with errno set, when the pipe cannot be had.
bool init_sync(engine_t &engine)
{
    if (pipe2(engine.stop_pipe, O_CLOEXEC) != 0)
        return false;
    engine.sync_made = true;
    pthread_mutex_init(&engine.lock, nullptr);
    pthread_cond_init(&engine.go_cv, nullptr);
    pthread_cond_init(&engine.work_cv, nullptr);
    pthread_cond_init(&engine.space_cv, nullptr);
    pthread_cond_init(&engine.done_cv, nullptr);
    pthread_cond_init(&engine.read_cv, nullptr);
    return true;
}

// Sets the run's input, sink and options and lets the reader and the converters start.
void start_run(engine_t &engine, int input_fd, const engine_sink_t &sink, const engine_hooks_t &hooks)
{
    const engine_config_t &config = engine.config;
    engine.input_fd = input_fd;
    engine.sink = &sink;
    engine.keys = make_decode_keys(config.pps_polarity, config.iq_polarity, config.flag_mask,
                                   config.flag_value);
    engine.text_output = config.output_kind == output_text;
    engine.float_output = config.output_kind == output_cf32;
    engine.full_scale_output = config.full_scale;
    engine.keep_views = hooks.batches_wanted;
    engine.hooks = &hooks;
    engine.keep_heads = hooks.coded_words_wanted;

    pthread_mutex_lock(&engine.lock);
    engine.running = true;
    pthread_cond_broadcast(&engine.go_cv);
    pthread_mutex_unlock(&engine.lock);
}

// Lets the converters end once every block handed to them is converted, and waits for them.
void stop_converters(engine_t &engine)
{
    pthread_mutex_lock(&engine.lock);
    engine.quit = true;
    pthread_cond_broadcast(&engine.work_cv);
    pthread_mutex_unlock(&engine.lock);
    for (int k = 0; k < engine.converter_count; ++k)
        pthread_join(engine.converters[k], nullptr);
    engine.converter_count = 0;
}

// Adds the flags of the blocks read but not written, after a failed write, to the totals.
void count_unwritten_blocks(engine_t &engine)
{
    for (uint64_t k = engine.freed; k < engine.published; ++k) {
        engine.otm_total += engine.blocks[k % ring_blocks].otm;
        engine.xcc_total += engine.blocks[k % ring_blocks].xcc;
    }
}

} // namespace


engine_t *engine_start(const engine_config_t &config, int input_fd, size_t frame_values)
{
    engine_t *made = static_cast<engine_t *>(calloc(1, sizeof(engine_t)));
    if (made == nullptr)
        return nullptr;
    engine_t &engine = *made;
    engine.config = config;
    engine.stop_pipe[0] = engine.stop_pipe[1] = -1;
    engine.W = static_cast<uint64_t>(std::max(config.W, 1));
    engine.kept_waits_for = no_batch;
    engine.record_capacity = ring_pages + 2;
    if (!allocate_ring(engine, frame_values)) {
        engine_free(made);
        errno = ENOMEM;
        return nullptr;
    }
    int workers = std::min({static_cast<int>(std::min<uint64_t>(engine.W, ring_blocks)),
                            processor_count()});
    // A file that holds a block or two needs no more converters than that:
    // starting the others would be most of a short run's time.
    const off_t at = lseek(input_fd, 0, SEEK_CUR);
    const uint64_t blocks = at < 0 ? 0 : blocks_in_file(input_fd, at);
    if (blocks > 0 && blocks < static_cast<uint64_t>(workers))
        workers = static_cast<int>(blocks);
    engine.converters = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (engine.pages == nullptr || engine.otm == nullptr || engine.xcc == nullptr ||
        (engine.output_page_bytes != 0 && engine.output == nullptr) || engine.heads == nullptr ||
        engine.blocks == nullptr || engine.records == nullptr || engine.kept == nullptr ||
        engine.converters == nullptr) {
        engine_free(made);
        errno = ENOMEM;
        return nullptr;
    }
    bool started = init_sync(engine);
    while (started && engine.converter_count < workers) {
        started = start_thread(&engine.converters[engine.converter_count], converter_main, made,
                               small_thread_stack_bytes, false);
        if (started)
            ++engine.converter_count;
    }
    if (started)
        engine.reader_started = started =
            start_thread(&engine.reader, reader_main, made, small_thread_stack_bytes, false);
    if (!started) {
        const int error = errno;
        engine_free(made);
        errno = error;
        return nullptr;
    }
    return made;
}

run_totals_t engine_convert(engine_t &engine, int input_fd, const engine_sink_t &sink, const engine_hooks_t &hooks)
{
    start_run(engine, input_fd, sink, hooks);
    bool output_failed = false;
    const uint64_t written = write_stream(engine, hooks, output_failed);
    if (output_failed)
        stop_reading(engine);
    pthread_join(engine.reader, nullptr);
    engine.reader_started = false;
    // Every page read is converted and counted, written or not.
    stop_converters(engine);
    count_unwritten_blocks(engine);

    run_totals_t totals{};
    totals.records_in = engine.pages_read;
    totals.records_out = written / output_record_bytes(engine);
    totals.bytes_out = written;
    totals.otm_total = engine.otm_total;
    totals.invalid_total = engine.xcc_total;
    totals.read_failed = engine.read_failed;
    totals.output_failed = output_failed;
    return totals;
}

// Stops an engine's workers if they never ran, and gives back what it holds.
void engine_free(engine_t *engine)
{
    if (engine == nullptr)
        return;
    engine_t &e = *engine;
    if (e.sync_made) {
        // Workers that never ran find the run stopped as they start it: the
        // reader publishes an empty stream and the converters find no work.
        pthread_mutex_lock(&e.lock);
        e.stop = true;
        e.running = true;
        pthread_cond_broadcast(&e.go_cv);
        pthread_mutex_unlock(&e.lock);
        if (e.reader_started)
            pthread_join(e.reader, nullptr);
        stop_converters(e);
        pthread_mutex_destroy(&e.lock);
        pthread_cond_destroy(&e.go_cv);
        pthread_cond_destroy(&e.work_cv);
        pthread_cond_destroy(&e.space_cv);
        pthread_cond_destroy(&e.done_cv);
        pthread_cond_destroy(&e.read_cv);
    }
    if (e.stop_pipe[0] >= 0)
        close(e.stop_pipe[0]);
    if (e.stop_pipe[1] >= 0)
        close(e.stop_pipe[1]);
    free(e.pages);
    free(e.otm);
    free(e.xcc);
    free(e.output);
    free(e.heads);
    free(e.frames);
    free(e.marks);
    free(e.blocks);
    free(e.records);
    free(e.kept);
    free(e.converters);
    free(engine);
}
