// The reader: one thread that fills the blocks in stream order, counts their
// pages into batches and hands each block on. A regular file it has the
// converters read, several blocks at once; any other input it reads itself,
// handing a block on as soon as the input pauses after a complete page.
#include "engine/ring.h"

#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What a wait for the input came to.
enum input_wait_t { wait_input, wait_stopped, wait_end_asked };

// Tells whether the caller's end descriptor asks the stream to end, without waiting.
bool end_asked(const engine_t &engine)
{
    if (engine.config.end_fd < 0)
        return false;
    pollfd end = {engine.config.end_fd, POLLIN, 0};
    return poll(&end, 1, 0) > 0 && (end.revents & POLLIN) != 0;
}

// Waits until the input has bytes, the stream ends, the run stops or the
// stream is asked to end.
input_wait_t wait_for_input(engine_t &engine, int fd)
{
    pollfd watched[3] = {{fd, POLLIN, 0}, {engine.stop_pipe[0], POLLIN, 0}, {engine.config.end_fd, POLLIN, 0}};
    const nfds_t count = engine.config.end_fd >= 0 ? 3 : 2;
    while (poll(watched, count, -1) < 0) {
        if (errno != EINTR)
            return wait_input;  // let the read itself tell what is wrong
    }
    if ((watched[1].revents & POLLIN) != 0)
        return wait_stopped;
    return count == 3 && (watched[2].revents & POLLIN) != 0 ? wait_end_asked : wait_input;
}

// Tells whether the input has bytes waiting: 1 yes, 0 no, -1 cannot tell.
int input_waiting(int fd)
{
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0)
        return -1;
    return count > 0 ? 1 : 0;
}

// The reader's own bookkeeping of the batches, published with each block.
struct reader_state_t {
    uint64_t pages_read;    // complete pages, published or in the block being filled
    uint64_t batch_pages;   // pages in the open batch; 0 when none is open
    uint64_t records;       // batches begun
    uint64_t closed;        // batches closed
    bool read_failed;
};

// The input the reader reads itself, and the partial page that continues in the next block.
struct stream_input_t {
    int fd;
    bool watch;      // the input can make a read wait, so it is polled first
    bool may_block;  // nothing is known to be waiting
    uint8_t carry[page_bytes];
    size_t carried;
};

// What filling one block came to.
struct block_fill_t {
    size_t have;     // bytes in the block, a partial page included
    size_t counted;  // complete pages counted into batches
    bool ended;      // nothing more will be read
    int end_error;   // the read error that ended the stream, or 0
    bool notice;     // the last read gave no complete page
};

// Counts the pages of the block that became complete, beginning and closing batches.
void account_pages(engine_t &engine, reader_state_t &r, const block_t &block, size_t complete, size_t &counted)
{
    for (; counted < complete; ++counted) {
        if (r.batch_pages == 0) {
            batch_record_t &record = engine.records[r.records % engine.record_capacity];
            record.start = block.first_page + counted;
            record.error = 0;
            ++r.records;
        }
        if (++r.batch_pages == engine.W) {
            ++r.closed;
            r.batch_pages = 0;
        }
    }
    r.pages_read = block.first_page + complete;
}

// Ends the open batch at a read error, or ends the stream when none is open.
void close_at_error(engine_t &engine, reader_state_t &r, int error, bool &stream_ended, int &end_error)
{
    r.read_failed = true;
    if (r.batch_pages > 0) {
        engine.records[(r.records - 1) % engine.record_capacity].error = error;
        ++r.closed;
        r.batch_pages = 0;
    } else {
        // A read that gives no page at all ends the run, as it always has.
        stream_ended = true;
        end_error = error;
    }
}

// Hands a block on (when it holds pages) and publishes the batch state; a
// block a converter read itself is already with the converters.
void publish(engine_t &engine, const reader_state_t &r, uint64_t seq, size_t pages, bool ended, int end_error,
             bool end_notice)
{
    pthread_mutex_lock(&engine.lock);
    bool wake_writer = ended;
    if (pages > 0) {
        block_t &block = engine.blocks[seq % ring_blocks];
        block.pages = pages;
        engine.published = seq + 1;
        // A block a converter read may be converted before it is counted.
        wake_writer = wake_writer || block.state == block_converted;
        if (block.offset < 0) {
            block.state = block_ready;
            engine.dispatched = seq + 1;
            pthread_cond_signal(&engine.work_cv);
        }
    }
    engine.pages_read = r.pages_read;
    engine.records_published = r.records;
    const bool closes_kept = r.closed > engine.kept_waits_for && engine.batches_closed <= engine.kept_waits_for;
    engine.batches_closed = r.closed;
    engine.read_failed = r.read_failed;
    if (ended) {
        engine.ended = true;
        engine.end_error = end_error;
        engine.end_notice = end_notice;
    }
    // Otherwise the writer waits on the reader only for the end and for a
    // kept batch to close; blocks reach it through the converters.
    if (wake_writer || closes_kept)
        pthread_cond_broadcast(&engine.done_cv);
    pthread_mutex_unlock(&engine.lock);
}

// Waits for the block after the last one handed on to be free; false when the run stopped.
bool wait_for_space(engine_t &engine, uint64_t seq)
{
    pthread_mutex_lock(&engine.lock);
    while (!engine.stop && seq - engine.freed >= ring_blocks)
        pthread_cond_wait(&engine.space_cv, &engine.lock);
    const bool go_on = !engine.stop;
    pthread_mutex_unlock(&engine.lock);
    return go_on;
}

// Gives every free block out to the converters to be read from its place in
// the file, with the lock held.
void give_out_free_blocks(engine_t &engine, off_t base, uint64_t limit)
{
    while (!engine.stop && engine.dispatched - engine.freed < ring_blocks &&
           engine.dispatched < limit) {
        block_t &block = engine.blocks[engine.dispatched % ring_blocks];
        block.offset = static_cast<int64_t>(base) +
                       static_cast<int64_t>(engine.dispatched * block_bytes);
        block.read_done = false;
        block.state = block_ready;
        ++engine.dispatched;
        pthread_cond_signal(&engine.work_cv);
    }
}

// Counts the complete pages of a block a converter read and publishes them;
// returns how many there were.
size_t count_read_block(engine_t &engine, reader_state_t &r, uint64_t seq, block_t &block, size_t got)
{
    block.first_page = r.pages_read;
    size_t counted = 0;
    account_pages(engine, r, block, got / page_bytes, counted);
    publish(engine, r, seq, counted, false, 0, false);
    return counted;
}

// Drops the blocks from seq on that the converters read past a short block,
// once their converters are done, with the lock held.
void drop_blocks_from(engine_t &engine, uint64_t seq)
{
    const auto all_converted = [&] {
        for (uint64_t k = seq; k < engine.dispatched; ++k)
            if (engine.blocks[k % ring_blocks].state != block_converted)
                return false;
        return engine.next_convert == engine.dispatched;
    };
    while (!all_converted())
        pthread_cond_wait(&engine.done_cv, &engine.lock);
    for (uint64_t k = seq; k < engine.dispatched; ++k) {
        engine.blocks[k % ring_blocks].state = block_free;
        engine.blocks[k % ring_blocks].offset = -1;
    }
    engine.dispatched = engine.next_convert = seq;
}

// Has the converters read a regular file in whole blocks at once, and counts
// the blocks into batches in order, until a block comes back short; returns
// the next block, from which the input is read in turn. A short block ends
// the speculation: the converters may have read blocks past it, which are
// dropped, and the file is read on from the first byte not yet counted, so
// that the end of the file, a read error or a file that grows are met just as
// a reader of one block after another meets them.
uint64_t read_file_blocks(engine_t &engine, int fd, reader_state_t &r)
{
    const off_t base = lseek(fd, 0, SEEK_CUR);
    if (base < 0)
        return 0;
    uint64_t seq = 0;
    // Only the blocks the file holds are read ahead, so that a small file
    // costs one read and a file whose size says nothing is read in turn.
    uint64_t limit = blocks_in_file(fd, base);
    pthread_mutex_lock(&engine.lock);
    for (;;) {
        give_out_free_blocks(engine, base, limit);
        if (seq == engine.dispatched && engine.dispatched - engine.freed < ring_blocks) {
            // Every block the file held is counted: it may have grown since.
            limit = blocks_in_file(fd, base);
            give_out_free_blocks(engine, base, limit);
            if (seq == engine.dispatched)
                break;
        }
        block_t &block = engine.blocks[seq % ring_blocks];
        while (!engine.stop && !block.read_done)
            pthread_cond_wait(&engine.read_cv, &engine.lock);
        if (engine.stop)
            break;
        const size_t got = block.got;
        pthread_mutex_unlock(&engine.lock);

        const size_t counted = count_read_block(engine, r, seq, block, got);
        pthread_mutex_lock(&engine.lock);
        if (counted > 0)
            ++seq;
        if (got < block_bytes)
            break;
        while (!engine.stop && seq == engine.dispatched && engine.dispatched - engine.freed >= ring_blocks)
            pthread_cond_wait(&engine.space_cv, &engine.lock);
    }
    drop_blocks_from(engine, seq);
    pthread_mutex_unlock(&engine.lock);
    lseek(fd, base + static_cast<off_t>(r.pages_read * page_bytes), SEEK_SET);
    return seq;
}

// Starts block seq for the reader to fill: at the next page of the stream,
// beginning with the partial page the last block left.
block_fill_t begin_block(engine_t &engine, stream_input_t &input, const reader_state_t &r, uint64_t seq)
{
    const size_t slot = seq % ring_blocks;
    block_t &block = engine.blocks[slot];
    block.first_page = r.pages_read;
    block.offset = -1;
    memcpy(block_page_area(engine, slot), input.carry, input.carried);
    block_fill_t fill{};
    fill.have = input.carried;
    input.carried = 0;
    return fill;
}

// Ends the fill at the input's end (got 0) or at a read error.
void end_fill(engine_t &engine, reader_state_t &r, ssize_t got, int error, block_fill_t &fill)
{
    // Whatever part of a page was read is lost, as with a buffered read of
    // whole pages that fails or ends midway.
    fill.have = fill.counted * page_bytes;
    if (got == 0) {
        fill.ended = true;
        fill.notice = r.batch_pages == 0;
    } else {
        close_at_error(engine, r, error, fill.ended, fill.end_error);
        fill.notice = fill.ended;
    }
}

// Reads into block seq until it is full, the input pauses after a complete
// page, the stream ends or fails, or the run stops, which ends the stream
// with no notice.
void fill_block(engine_t &engine, stream_input_t &input, reader_state_t &r, uint64_t seq, block_fill_t &fill)
{
    const size_t slot = seq % ring_blocks;
    const block_t &block = engine.blocks[slot];
    uint8_t *area = block_page_area(engine, slot);
    while (fill.have < block_bytes) {
        const input_wait_t wait = input.may_block ? wait_for_input(engine, input.fd)
                                  : end_asked(engine) ? wait_end_asked
                                                      : wait_input;
        if (wait == wait_stopped) {
            fill.ended = true;
            return;
        }
        if (wait == wait_end_asked) {
            // As if the stream had ended here: a partial page is dropped.
            end_fill(engine, r, 0, 0, fill);
            return;
        }
        const ssize_t got = read(input.fd, area + fill.have, block_bytes - fill.have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            end_fill(engine, r, got, got < 0 ? errno : 0, fill);
            return;
        }
        fill.have += static_cast<size_t>(got);
        account_pages(engine, r, block, fill.have / page_bytes, fill.counted);
        if (fill.have == block_bytes)
            return;
        // A live stream is never held back: what the input has given goes
        // on as soon as nothing more is waiting.
        const int waiting = input_waiting(input.fd);
        input.may_block = input.watch && waiting == 0;
        if (waiting != 1 && fill.counted > 0)
            return;
    }
}

// Keeps the partial page at the end of block seq, if any, for the next block;
// before the block is handed on, since converting it overwrites it.
void carry_partial_page(engine_t &engine, stream_input_t &input, uint64_t seq, const block_fill_t &fill)
{
    input.carried = fill.have % page_bytes;
    memcpy(input.carry, block_page_area(engine, seq % ring_blocks) + fill.have - input.carried,
           input.carried);
}

// Reads the whole input into blocks and hands each on.
void read_stream(engine_t &engine)
{
    reader_state_t r{};
    stream_input_t input;
    input.fd = engine.input_fd;
    input.carried = 0;
    // A regular file never makes a read wait, so only other inputs are
    // watched before a read that may block; a regular file is read by the
    // converters, several blocks at once.
    struct stat input_stat;
    const bool regular = fstat(input.fd, &input_stat) == 0 && S_ISREG(input_stat.st_mode);
    input.watch = !regular;
    input.may_block = input.watch;
    uint64_t seq = regular ? read_file_blocks(engine, input.fd, r) : 0;

    while (wait_for_space(engine, seq)) {
        block_fill_t fill = begin_block(engine, input, r, seq);
        fill_block(engine, input, r, seq, fill);
        carry_partial_page(engine, input, seq, fill);
        publish(engine, r, seq, fill.counted, fill.ended, fill.end_error, fill.notice);
        if (fill.ended)
            return;
        if (fill.counted > 0)
            ++seq;
    }
    publish(engine, r, seq, 0, true, 0, false);
}

} // namespace

// Runs the reader once the run starts.
void *reader_main(void *context)
{
    engine_t &engine = *static_cast<engine_t *>(context);
    pthread_mutex_lock(&engine.lock);
    while (!engine.running)
        pthread_cond_wait(&engine.go_cv, &engine.lock);
    pthread_mutex_unlock(&engine.lock);
    read_stream(engine);
    return nullptr;
}

// Tells the reader to stop, waking it wherever it waits.
void stop_reading(engine_t &engine)
{
    pthread_mutex_lock(&engine.lock);
    engine.stop = true;
    pthread_cond_broadcast(&engine.space_cv);
    pthread_mutex_unlock(&engine.lock);
    const char byte = 0;
    while (write(engine.stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}
