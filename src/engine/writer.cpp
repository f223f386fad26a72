// The writer: the calling thread takes the converted blocks in stream order,
// writes up to write_blocks of those that lie side by side in the ring in
// one write (a write range) to the sink, hands each range to the hooks, gives its blocks
// back to the reader, and prints every diagnostic of the run, so their order
// is the stream's.
#include "engine/ring.h"
#include "format/text_line.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Blocks side by side in the ring, converted, that go out in one write, and
// the batch state the reader had published when they were taken.
struct write_range_t {
    size_t first_slot;
    size_t count;         // blocks
    uint64_t pages;
    uint64_t first_page;  // stream index of the range's first page
    uint64_t batches;     // batches begun
    uint64_t closed;      // batches closed
    uint64_t pages_read;  // complete pages the reader had read
};

// What the writer woke up to.
enum writer_wake_t { wake_kept_closed, wake_block_converted, wake_stream_ended };

// Prints a read error in perror form under the input's name.
void report_read_error(engine_t &engine, int error)
{
    if (engine.hooks->before_message != nullptr)
        engine.hooks->before_message(engine.hooks->report_context);
    errno = error;
    perror(engine.config.input_name);
}

// Describes the first page of a batch from its place in the ring.
batch_view_t view_in_ring(engine_t &engine, uint64_t start, uint64_t range_first, size_t first_slot)
{
    const size_t offset = static_cast<size_t>(start - range_first);
    const size_t page = first_slot * block_pages + offset;
    batch_view_t view;
    view.pages_before = start;
    view.coded = engine.heads + page * dump_words;
    view.page = reinterpret_cast<const sample_t *>(engine.pages + page * page_bytes);
    view.otm = engine.otm + page * page_words;
    view.xcc = engine.xcc + page * page_words;
    view.text = engine.text_output ? engine.output + page * text_page_bytes : nullptr;
    return view;
}

// Keeps what a batch's report needs until its batch closes; only its number
// when nothing of the page is reported.
void keep_view(engine_t &engine, uint64_t batch, const batch_view_t *view)
{
    kept_view_t &kept = *engine.kept;
    kept.kept = true;
    kept.batch = batch;
    if (view == nullptr)
        return;
    kept.pages_before = view->pages_before;
    memcpy(kept.coded, view->coded, sizeof kept.coded);
    memcpy(kept.page, view->page, sizeof kept.page);
    memcpy(kept.otm, view->otm, sizeof kept.otm);
    memcpy(kept.xcc, view->xcc, sizeof kept.xcc);
    if (view->text != nullptr)
        memcpy(kept.text, view->text, sizeof kept.text);
}

// Prints the read error that ended a closed batch, then the batch's report when there is one.
void report_closed_batch(engine_t &engine, const engine_hooks_t &hooks, uint64_t batch, const batch_view_t *view)
{
    const int error = engine.records[batch % engine.record_capacity].error;
    if (error != 0)
        report_read_error(engine, error);
    if (view != nullptr)
        hooks.report_batch(hooks.report_context, view);
}

// Prints the kept report, whose batch has closed.
void report_kept(engine_t &engine, const engine_hooks_t &hooks)
{
    kept_view_t &kept = *engine.kept;
    const batch_view_t view{kept.pages_before, kept.coded, kept.page, kept.otm, kept.xcc,
                            engine.text_output ? kept.text : nullptr};
    kept.kept = false;
    report_closed_batch(engine, hooks, kept.batch, engine.keep_views ? &view : nullptr);
}

// Reports every batch that starts in the range about to be written, in
// order; one still open is kept until it closes.
void report_range(engine_t &engine, const engine_hooks_t &hooks, uint64_t &next_batch, const write_range_t &range)
{
    for (; next_batch < range.batches; ++next_batch) {
        const uint64_t start = engine.records[next_batch % engine.record_capacity].start;
        if (start >= range.first_page + range.pages)
            break;
        // A later batch has begun, so the kept one has closed.
        if (engine.kept->kept)
            report_kept(engine, hooks);
        const batch_view_t view = view_in_ring(engine, start, range.first_page, range.first_slot);
        const batch_view_t *shown = engine.keep_views ? &view : nullptr;
        if (next_batch < range.closed)
            report_closed_batch(engine, hooks, next_batch, shown);
        else
            keep_view(engine, next_batch, shown);
    }
}

// Tells whether block seq has been published and converted, with the lock held.
bool next_block_converted(engine_t &engine, uint64_t seq)
{
    return seq < engine.published && engine.blocks[seq % ring_blocks].state == block_converted;
}

// Tells whether the kept report's batch has closed, with the lock held.
bool kept_batch_closed(engine_t &engine)
{
    return engine.kept->kept && engine.kept->batch < engine.batches_closed;
}

// Waits, with the lock held, until block seq is converted, the kept
// report's batch closes, or the stream has ended with everything written.
writer_wake_t wait_for_converted(engine_t &engine, uint64_t seq)
{
    // The reader wakes the writer when the batch it waits for closes.
    engine.kept_waits_for = engine.kept->kept ? engine.kept->batch : no_batch;
    while (!next_block_converted(engine, seq) && !(engine.ended && seq == engine.published) &&
           !kept_batch_closed(engine))
        pthread_cond_wait(&engine.done_cv, &engine.lock);
    if (kept_batch_closed(engine))
        return wake_kept_closed;
    return next_block_converted(engine, seq) ? wake_block_converted : wake_stream_ended;
}

// Gathers block seq and the converted blocks that follow it side by side in
// the ring, each after a full one, into one write range of at most
// write_blocks, with the lock held.
write_range_t gather_range(engine_t &engine, uint64_t seq)
{
    write_range_t range;
    range.first_slot = seq % ring_blocks;
    range.count = 1;
    range.pages = engine.blocks[range.first_slot].pages;
    const size_t first = range.first_slot;
    while (range.count < write_blocks && first + range.count < ring_blocks &&
           seq + range.count < engine.published &&
           engine.blocks[first + range.count - 1].pages == block_pages &&
           engine.blocks[first + range.count].state == block_converted) {
        range.pages += engine.blocks[first + range.count].pages;
        ++range.count;
    }
    range.batches = engine.records_published;
    range.closed = engine.batches_closed;
    range.pages_read = engine.pages_read;
    range.first_page = engine.blocks[first].first_page;
    return range;
}

// Hands the range's output to the sink and adds what went out to written;
// false, with the error printed, when the output failed.
bool write_range(engine_t &engine, const write_range_t &range, uint64_t &written)
{
    const char *data = engine.output_page_bytes != 0
                           ? engine.output + range.first_slot * block_pages * engine.output_page_bytes
                           : reinterpret_cast<const char *>(block_page_area(engine, range.first_slot));
    const size_t bytes = range.pages * output_record_bytes(engine);
    size_t put = 0;
    const char *failed = engine.sink->append(engine.sink->context, data, bytes, range.first_page,
                                             static_cast<size_t>(range.pages), &put);
    written += put;
    if (failed != nullptr) {
        const int error = errno;
        if (engine.hooks->before_message != nullptr)
            engine.hooks->before_message(engine.hooks->report_context);
        errno = error;
        perror(failed);
        return false;
    }
    return true;
}

// Tells a live view of the written range, with the bytes written so far.
void watch_range(engine_t &engine, const engine_hooks_t &hooks, const write_range_t &range, uint64_t written)
{
    // The writer alone adds to the totals, which count the range's blocks
    // only once they are freed, after this.
    write_view_t view;
    view.pages_read = range.pages_read;
    view.pages_written = range.first_page + range.pages;
    view.bytes_written = written;
    view.marked_written = engine.otm_total;
    view.invalid_written = engine.xcc_total;
    for (size_t k = 0; k < range.count; ++k) {
        view.marked_written += engine.blocks[range.first_slot + k].otm;
        view.invalid_written += engine.blocks[range.first_slot + k].xcc;
    }
    const size_t last = range.first_slot * block_pages + static_cast<size_t>(range.pages) - 1;
    view.last_page = reinterpret_cast<const sample_t *>(engine.pages + last * page_bytes);
    view.last_page_index = view.pages_written - 1;
    hooks.watch_write(hooks.watch_context, view);
}

// Hands the written range to the hooks: its blocks' lists of flagged groups,
// its frames and the progress; false when the flags' side output failed.
bool hand_range_to_hooks(engine_t &engine, const engine_hooks_t &hooks, const write_range_t &range)
{
    const size_t first = range.first_slot * block_pages;
    // The blocks stay the writer's until the range is freed, and their
    // converters filled the lists before marking them converted under the lock.
    for (size_t k = 0; hooks.take_flags != nullptr && k < range.count; ++k) {
        const block_t &block = engine.blocks[range.first_slot + k];
        const char *failed = hooks.take_flags(hooks.flags_context, block.groups, block.group_count,
                                              block.pages, block.first_page);
        if (failed != nullptr) {
            const int error = errno;
            if (hooks.before_message != nullptr)
                hooks.before_message(hooks.report_context);
            errno = error;
            perror(failed);
            return false;
        }
    }
    // The range's places follow each other in the ring, its blocks all full but the last.
    if (hooks.take_frames != nullptr)
        hooks.take_frames(hooks.frame_context, engine.frames + first * hooks.frame_values, engine.marks + first,
                          first, range.pages);
    if (hooks.report_progress != nullptr) {
        // The range's blocks are counted into the totals only as they are
        // freed, after this; the writer alone adds to the totals, so they
        // can be read here without the lock.
        uint64_t invalid = engine.xcc_total;
        for (size_t k = 0; k < range.count; ++k)
            invalid += engine.blocks[range.first_slot + k].xcc;
        hooks.report_progress(hooks.report_context, range.first_page + range.pages, invalid);
    }
    return true;
}

// Counts the range's flags and gives its blocks back to the reader, with the
// lock held; returns the block after the range.
uint64_t free_range(engine_t &engine, const write_range_t &range, uint64_t seq)
{
    for (size_t k = 0; k < range.count; ++k) {
        block_t &block = engine.blocks[range.first_slot + k];
        engine.otm_total += block.otm;
        engine.xcc_total += block.xcc;
        block.state = block_free;
    }
    engine.freed = seq + range.count;
    pthread_cond_signal(&engine.space_cv);
    return engine.freed;
}

// Prints what the end of the stream leaves: the last batch's kept report,
// the read error that ended the stream, and the notice of a short last read.
void report_stream_end(engine_t &engine, const engine_hooks_t &hooks, int end_error, bool notice)
{
    // The stream has ended, so the last batch has closed.
    if (engine.kept->kept)
        report_kept(engine, hooks);
    if (end_error != 0)
        report_read_error(engine, end_error);
    if (notice)
        hooks.report_short_read(hooks.report_context);
}

} // namespace

// Writes the converted blocks in order and prints the diagnostics; returns the bytes written.
uint64_t write_stream(engine_t &engine, const engine_hooks_t &hooks, bool &output_failed)
{
    uint64_t seq = 0, next_batch = 0, written = 0;
    pthread_mutex_lock(&engine.lock);
    for (;;) {
        const writer_wake_t wake = wait_for_converted(engine, seq);
        if (wake == wake_stream_ended)
            break;
        if (wake == wake_kept_closed) {
            pthread_mutex_unlock(&engine.lock);
            report_kept(engine, hooks);
            pthread_mutex_lock(&engine.lock);
            continue;
        }
        const write_range_t range = gather_range(engine, seq);
        pthread_mutex_unlock(&engine.lock);

        report_range(engine, hooks, next_batch, range);
        if (!write_range(engine, range, written) || !hand_range_to_hooks(engine, hooks, range)) {
            output_failed = true;
            return written;
        }
        if (hooks.watch_write != nullptr)
            watch_range(engine, hooks, range, written);
        pthread_mutex_lock(&engine.lock);
        seq = free_range(engine, range, seq);
    }
    const bool notice = engine.end_notice;
    const int end_error = engine.end_error;
    pthread_mutex_unlock(&engine.lock);
    report_stream_end(engine, hooks, end_error, notice);
    return written;
}
