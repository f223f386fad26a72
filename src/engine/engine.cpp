// The engine runs three stages at once over a ring of blocks, so that the
// processors never wait on the kernel and the kernel never waits on them:
//
//   reader     one thread fills the blocks in stream order and counts their
//              pages into batches. From a pipe or a terminal it reads each
//              block itself and hands it on as soon as the block is full, or
//              holds at least one page and the input has nothing more
//              waiting, so a live stream is never held back. A regular file
//              it has the converters read, several blocks at once, since
//              one thread copying from the page cache is slower than the
//              rest of the run put together;
//   converters a pool of up to min(W, processors, 8) threads takes blocks in
//              turn, reads them when asked, decodes their pages in place,
//              renders the text lines and counts the flags;
//   writer     the calling thread writes the converted blocks in stream order,
//              several in one write when they lie side by side, and prints
//              every diagnostic of the run, so their order is the stream's.
//
// A block is 128 pages (512 KiB of input). The ring has 8 blocks: enough for
// every stage to have work while the others run, also when a pipe hands over
// 64 KiB at a time, and small enough that the run's memory stays within about
// 28 MiB and that reading runs ahead of a failing write by at most the ring,
// 1,024 pages. Every block has fixed places for its pages, flags and text in
// areas allocated once, so blocks next to each other in the ring are next to
// each other in memory and can go out in one write. Threads that have nothing
// to do sleep on condition variables; nothing spins.
//
// Batches stay what they always were, whatever the reads return: pages kW to
// (k + 1)W - 1 form batch k, a read error ends the batch it falls in, and the
// diagnostics describe the first page of each batch. The reader keeps a
// record of every batch; the writer reports a batch once it is closed, so a
// read error inside it is printed first, as a reader of whole batches would
// print it. When the writer must pass the first page of a batch that is
// still open (its pages are still coming), it keeps a copy of what the
// report needs and prints it when the batch closes.

#include "engine/engine.h"

#include "format/float_samples.h"
#include "format/full_write.h"
#include "format/text_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t block_pages = 128;
constexpr size_t ring_blocks = 8;
constexpr size_t ring_pages = block_pages * ring_blocks;
constexpr size_t block_bytes = block_pages * page_bytes;
constexpr size_t buffer_alignment = 4096;
constexpr size_t thread_stack_bytes = size_t{256} << 10;
constexpr uint64_t no_batch = UINT64_MAX;

enum block_state_t { block_free, block_ready, block_converted };

struct block_t {
    uint64_t first_page;  // stream index of the block's first page
    size_t pages;         // complete pages in the block
    block_state_t state;
    uint64_t otm;         // flag counts of its pages, once converted
    uint64_t xcc;
    int64_t offset;       // where a converter reads the block from, or -1 when the reader did
    size_t got;           // the bytes that read gave
    bool read_done;
};

// One batch of the stream: where it starts, and the read error that ended it.
struct batch_record_t {
    uint64_t start;
    int error;
};

// What the writer keeps of a batch report that must wait for its batch to close.
struct kept_view_t {
    bool kept;
    uint64_t batch;  // record index
    uint64_t pages_before;
    uint16_t coded[dump_words];
    sample_t page[page_words];
    uint8_t otm[page_words];
    uint8_t xcc[page_words];
    char text[dump_text_bytes];
};

struct engine_t {
    // Four areas, one slot of block_pages pages per block.
    uint8_t *pages;
    uint8_t *otm;
    uint8_t *xcc;
    char *output;     // what a page becomes when it is not written as it was decoded
    size_t output_page_bytes;  // its size per page: text lines or floats; 0 for int16 samples
    uint16_t *heads;  // the first coded words of each page that starts a batch
    uint16_t *frames; // the picture's frame of each page, when one is made
    uint8_t *marks;   // per page: 1 when it holds a marker, 2 when an invalid sample
    block_t *blocks;
    batch_record_t *records;
    size_t record_capacity;
    kept_view_t *kept;

    pthread_mutex_t lock;
    pthread_cond_t go_cv;     // the run may start
    pthread_cond_t work_cv;   // a block is ready to convert
    pthread_cond_t space_cv;  // a block is free to read into
    pthread_cond_t done_cv;   // a block is converted, or the reader's state changed
    pthread_cond_t read_cv;   // a converter has read a block of a file
    int stop_pipe[2];         // wakes a reader waiting for input when the run stops

    // The reader's published state.
    uint64_t dispatched;       // blocks handed to the converters
    uint64_t published;        // blocks whose pages are counted into batches, for the writer
    uint64_t records_published;
    uint64_t batches_closed;   // batches whose every page has been read
    uint64_t pages_read;
    bool ended;                // nothing more will be read
    int end_error;             // the read error that ended the stream, or 0
    bool end_notice;           // the last read gave no complete page
    bool read_failed;

    // The converters' state.
    uint64_t next_convert;

    // The writer's state.
    uint64_t freed;  // blocks given back to the reader
    uint64_t otm_total;  // flag counts of the blocks counted into batches
    uint64_t xcc_total;
    uint64_t kept_waits_for;  // the kept batch the writer waits to see closed, or none
    bool running;
    bool stop;       // the output failed: read no more
    bool quit;       // the converters may end once nothing is left

    pthread_t reader;
    pthread_t *converters;
    int converter_count;
    bool reader_started;

    const settings_t *settings;
    int input_fd;
    int output_fd;
    decode_keys_t keys;
    bool text_output;
    bool float_output;
    bool keep_heads;
    bool keep_views;
    const engine_hooks_t *hooks;
    uint64_t W;
};

engine_t engine{};

// Returns page-aligned storage for count bytes, or null.
void *allocate_aligned(size_t count)
{
    const size_t rounded = (count + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
    return aligned_alloc(buffer_alignment, rounded);
}

// Returns the processors this process may run on.
int processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Returns where a block's pages start.
uint8_t *block_page_area(size_t slot)
{
    return engine.pages + slot * block_bytes;
}

// Waits until the input has bytes, the stream ends, or the run stops; false when it stopped.
bool wait_for_input(int fd)
{
    pollfd watched[2] = {{fd, POLLIN, 0}, {engine.stop_pipe[0], POLLIN, 0}};
    while (poll(watched, 2, -1) < 0) {
        if (errno != EINTR)
            return true;  // let the read itself tell what is wrong
    }
    return (watched[1].revents & POLLIN) == 0;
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

// Counts the pages of the block that became complete, beginning and closing batches.
void account_pages(reader_state_t &r, const block_t &block, size_t complete, size_t &counted)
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
void close_at_error(reader_state_t &r, int error, bool &stream_ended, int &end_error)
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
void publish(const reader_state_t &r, uint64_t seq, size_t pages, bool ended, int end_error,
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
bool wait_for_space(uint64_t seq)
{
    pthread_mutex_lock(&engine.lock);
    while (!engine.stop && seq - engine.freed >= ring_blocks)
        pthread_cond_wait(&engine.space_cv, &engine.lock);
    const bool go_on = !engine.stop;
    pthread_mutex_unlock(&engine.lock);
    return go_on;
}

// Has the converters read a regular file in whole blocks at once, and counts
// the blocks into batches in order, until a block comes back short; returns
// the next block, from which the input is read in turn. A short block ends
// the speculation: the converters may have read blocks past it, which are
// dropped, and the file is read on from the first byte not yet counted, so
// that the end of the file, a read error or a file that grows are met just as
// a reader of one block after another meets them.
uint64_t read_file_blocks(int fd, reader_state_t &r)
{
    const off_t base = lseek(fd, 0, SEEK_CUR);
    if (base < 0)
        return 0;
    uint64_t seq = 0;
    pthread_mutex_lock(&engine.lock);
    for (;;) {
        // Every free block is given out to be read.
        while (!engine.stop && engine.dispatched - engine.freed < ring_blocks) {
            block_t &block = engine.blocks[engine.dispatched % ring_blocks];
            block.offset = static_cast<int64_t>(base) +
                           static_cast<int64_t>(engine.dispatched * block_bytes);
            block.read_done = false;
            block.state = block_ready;
            ++engine.dispatched;
            pthread_cond_signal(&engine.work_cv);
        }
        block_t &block = engine.blocks[seq % ring_blocks];
        while (!engine.stop && !block.read_done)
            pthread_cond_wait(&engine.read_cv, &engine.lock);
        if (engine.stop)
            break;
        const size_t got = block.got;
        pthread_mutex_unlock(&engine.lock);

        block.first_page = r.pages_read;
        size_t counted = 0;
        account_pages(r, block, got / page_bytes, counted);
        publish(r, seq, counted, false, 0, false);
        pthread_mutex_lock(&engine.lock);
        if (counted > 0)
            ++seq;
        if (got < block_bytes)
            break;
        while (!engine.stop && seq == engine.dispatched && engine.dispatched - engine.freed >= ring_blocks)
            pthread_cond_wait(&engine.space_cv, &engine.lock);
    }
    // Blocks read past the short one are dropped once their converters are done.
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
    pthread_mutex_unlock(&engine.lock);
    lseek(fd, base + static_cast<off_t>(r.pages_read * page_bytes), SEEK_SET);
    return seq;
}

// Reads the whole input into blocks and hands each on.
void read_stream()
{
    const int fd = engine.input_fd;
    reader_state_t r{};
    uint8_t carry[page_bytes];  // a partial page that continues in the next block
    size_t carried = 0;
    // A regular file never makes a read wait, so only other inputs are
    // watched before a read that may block; a regular file is read by the
    // converters, several blocks at once.
    struct stat input_stat;
    const bool regular = fstat(fd, &input_stat) == 0 && S_ISREG(input_stat.st_mode);
    const bool watch_input = !regular;
    bool may_block = watch_input;  // nothing is known to be waiting
    uint64_t seq = regular ? read_file_blocks(fd, r) : 0;

    for (;;) {
        if (!wait_for_space(seq))
            break;
        const size_t slot = seq % ring_blocks;
        block_t &block = engine.blocks[slot];
        uint8_t *area = block_page_area(slot);
        block.first_page = r.pages_read;
        block.offset = -1;
        memcpy(area, carry, carried);
        size_t have = carried, counted = 0;
        carried = 0;
        bool ended = false, notice = false, hand_on = false;
        int end_error = 0;

        while (!hand_on) {
            if (have == block_bytes)
                break;
            if (may_block && !wait_for_input(fd)) {
                publish(r, seq, counted, true, 0, false);
                return;
            }
            const ssize_t got = read(fd, area + have, block_bytes - have);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // Whatever part of a page was read is lost, as with a
                // buffered read of whole pages that fails or ends midway.
                have = counted * page_bytes;
                if (got == 0) {
                    ended = true;
                    notice = r.batch_pages == 0;
                } else {
                    close_at_error(r, errno, ended, end_error);
                    notice = ended;
                }
                hand_on = true;
                break;
            }
            have += static_cast<size_t>(got);
            account_pages(r, block, have / page_bytes, counted);
            if (have == block_bytes)
                break;
            const int waiting = input_waiting(fd);
            may_block = watch_input && waiting == 0;
            if (waiting != 1 && counted > 0)
                hand_on = true;
        }
        // The partial page, if any, continues in the next block.
        carried = have % page_bytes;
        memcpy(carry, area + have - carried, carried);
        publish(r, seq, counted, ended, end_error, notice);
        if (ended)
            return;
        if (counted > 0)
            ++seq;
    }
    publish(r, seq, 0, true, 0, false);
}

// Runs the reader once the run starts.
void *reader_main(void *)
{
    pthread_mutex_lock(&engine.lock);
    while (!engine.running)
        pthread_cond_wait(&engine.go_cv, &engine.lock);
    pthread_mutex_unlock(&engine.lock);
    read_stream();
    return nullptr;
}

// Reads a block of a regular file at its place; returns the bytes it gave
// before the file's end or an error.
size_t read_block_at(size_t slot, int64_t offset)
{
    uint8_t *area = block_page_area(slot);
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

// Decodes, renders and counts the first pages of one block.
void convert_block(size_t slot, size_t pages)
{
    block_t &block = engine.blocks[slot];
    const size_t base = slot * block_pages;
    uint64_t otm = 0, xcc = 0;
    const engine_hooks_t &hooks = *engine.hooks;
    for (size_t p = 0; p < pages; ++p) {
        uint16_t *words = reinterpret_cast<uint16_t *>(engine.pages + (base + p) * page_bytes);
        uint8_t *page_otm = engine.otm + (base + p) * page_words;
        uint8_t *page_xcc = engine.xcc + (base + p) * page_words;
        // The reports show the words as read, and decoding overwrites them;
        // which pages begin batches is known only later, in order.
        if (engine.keep_heads)
            memcpy(engine.heads + (base + p) * dump_words, words, dump_words * 2);
        decode_words(words, page_otm, page_xcc, engine.keys);
        const sample_t *samples = reinterpret_cast<const sample_t *>(words);
        if (engine.text_output)
            render_page(engine.output + (base + p) * text_page_bytes, samples, page_otm, page_xcc);
        else if (engine.float_output)
            render_floats(reinterpret_cast<float *>(engine.output + (base + p) * float_page_bytes),
                          samples);
        const uint64_t otm_before = otm, xcc_before = xcc;
        count_flags(page_otm, page_xcc, otm, xcc);
        if (hooks.make_frame != nullptr) {
            hooks.make_frame(samples, engine.frames + (base + p) * hooks.frame_values);
            engine.marks[base + p] = static_cast<uint8_t>((otm != otm_before ? 1 : 0) |
                                                          (xcc != xcc_before ? 2 : 0));
        }
    }
    block.otm = otm;
    block.xcc = xcc;
}

// Converts blocks in turn until the run ends.
void *converter_main(void *)
{
    pthread_mutex_lock(&engine.lock);
    for (;;) {
        while (!engine.quit && engine.next_convert == engine.dispatched)
            pthread_cond_wait(&engine.work_cv, &engine.lock);
        if (engine.next_convert == engine.dispatched)
            break;
        const size_t slot = engine.next_convert++ % ring_blocks;
        block_t &block = engine.blocks[slot];
        const int64_t offset = block.offset;
        size_t pages = block.pages;
        pthread_mutex_unlock(&engine.lock);
        if (offset >= 0) {
            const size_t got = read_block_at(slot, offset);
            pages = got / page_bytes;
            pthread_mutex_lock(&engine.lock);
            block.got = got;
            block.read_done = true;
            pthread_cond_signal(&engine.read_cv);
            pthread_mutex_unlock(&engine.lock);
        }
        convert_block(slot, pages);
        pthread_mutex_lock(&engine.lock);
        block.state = block_converted;
        pthread_cond_broadcast(&engine.done_cv);
    }
    pthread_mutex_unlock(&engine.lock);
    return nullptr;
}

// Starts a thread with a small stack; false with errno set when it cannot.
bool start_thread(pthread_t *thread, void *(*body)(void *))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_bytes);
    const int error = pthread_create(thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
    errno = error;
    return error == 0;
}

// Prints a read error in perror form under the input's name.
void report_read_error(int error)
{
    errno = error;
    perror(engine.settings->input_name);
}

// Describes the first page of a batch from its place in the ring.
batch_view_t view_in_ring(uint64_t start, uint64_t range_first, size_t first_slot)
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
void keep_view(uint64_t batch, const batch_view_t *view)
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

// Prints the read error that ended a batch, then the batch's report when there is one.
void report_batch(const engine_hooks_t &hooks, uint64_t batch, const batch_view_t *view)
{
    const int error = engine.records[batch % engine.record_capacity].error;
    if (error != 0)
        report_read_error(error);
    if (view != nullptr)
        hooks.report_batch(view);
}

// Prints the kept report, whose batch has closed.
void report_kept(const engine_hooks_t &hooks)
{
    kept_view_t &kept = *engine.kept;
    const batch_view_t view{kept.pages_before, kept.coded, kept.page, kept.otm, kept.xcc,
                            engine.text_output ? kept.text : nullptr};
    kept.kept = false;
    report_batch(hooks, kept.batch, engine.keep_views ? &view : nullptr);
}

// Reports every batch that starts in the pages about to be written, in order.
void report_range(const engine_hooks_t &hooks, uint64_t &next_batch, uint64_t batches,
                  uint64_t closed, uint64_t range_first, uint64_t range_end, size_t first_slot)
{
    for (; next_batch < batches; ++next_batch) {
        const uint64_t start = engine.records[next_batch % engine.record_capacity].start;
        if (start >= range_end)
            break;
        // A later batch has begun, so the kept one has closed.
        if (engine.kept->kept)
            report_kept(hooks);
        const batch_view_t view = view_in_ring(start, range_first, first_slot);
        const batch_view_t *shown = engine.keep_views ? &view : nullptr;
        if (next_batch < closed)
            report_batch(hooks, next_batch, shown);
        else
            keep_view(next_batch, shown);
    }
}

// Tells the reader to stop, waking it wherever it waits.
void stop_reading()
{
    pthread_mutex_lock(&engine.lock);
    engine.stop = true;
    pthread_cond_broadcast(&engine.space_cv);
    pthread_mutex_unlock(&engine.lock);
    const char byte = 0;
    while (write(engine.stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

// Writes the converted blocks in order and prints the diagnostics; returns the bytes written.
uint64_t write_stream(const engine_hooks_t &hooks, bool &output_failed)
{
    const size_t record_bytes = engine.output_page_bytes != 0 ? engine.output_page_bytes : page_bytes;
    uint64_t seq = 0, next_batch = 0, written = 0;

    pthread_mutex_lock(&engine.lock);
    for (;;) {
        const auto next_ready = [&] {
            return seq < engine.published && engine.blocks[seq % ring_blocks].state == block_converted;
        };
        const auto kept_closed = [&] {
            return engine.kept->kept && engine.kept->batch < engine.batches_closed;
        };
        engine.kept_waits_for = engine.kept->kept ? engine.kept->batch : no_batch;
        while (!next_ready() && !(engine.ended && seq == engine.published) && !kept_closed())
            pthread_cond_wait(&engine.done_cv, &engine.lock);
        if (kept_closed()) {
            pthread_mutex_unlock(&engine.lock);
            report_kept(hooks);
            pthread_mutex_lock(&engine.lock);
            continue;
        }
        if (!next_ready())
            break;  // the stream has ended and everything is written

        // Blocks that lie side by side in the ring go out in one write.
        const size_t first_slot = seq % ring_blocks;
        size_t count = 1;
        uint64_t pages = engine.blocks[first_slot].pages;
        while (first_slot + count < ring_blocks && seq + count < engine.published &&
               engine.blocks[first_slot + count - 1].pages == block_pages &&
               engine.blocks[first_slot + count].state == block_converted) {
            pages += engine.blocks[first_slot + count].pages;
            ++count;
        }
        const uint64_t batches = engine.records_published, closed = engine.batches_closed;
        const uint64_t range_first = engine.blocks[first_slot].first_page;
        pthread_mutex_unlock(&engine.lock);

        report_range(hooks, next_batch, batches, closed, range_first, range_first + pages,
                     first_slot);
        const char *data = engine.output_page_bytes != 0
                               ? engine.output + first_slot * block_pages * engine.output_page_bytes
                               : reinterpret_cast<const char *>(block_page_area(first_slot));
        const size_t bytes = pages * record_bytes;
        const size_t put = write_fully(engine.output_fd, data, bytes, -1);
        written += put;
        if (put < bytes) {
            perror(engine.settings->output_name);
            output_failed = true;
            return written;
        }
        if (hooks.take_flags != nullptr &&
            !hooks.take_flags(engine.otm + first_slot * block_pages * page_words,
                              engine.xcc + first_slot * block_pages * page_words,
                              static_cast<size_t>(pages), range_first)) {
            output_failed = true;
            return written;
        }

        if (hooks.take_frame != nullptr)
            for (size_t p = 0; p < pages; ++p) {
                const size_t page = first_slot * block_pages + p;
                hooks.take_frame(engine.frames + page * hooks.frame_values,
                                 (engine.marks[page] & 1) != 0, (engine.marks[page] & 2) != 0);
            }
        if (hooks.report_progress != nullptr)
            hooks.report_progress(range_first + pages);

        pthread_mutex_lock(&engine.lock);
        for (size_t k = 0; k < count; ++k) {
            block_t &block = engine.blocks[first_slot + k];
            engine.otm_total += block.otm;
            engine.xcc_total += block.xcc;
            block.state = block_free;
        }
        seq += count;
        engine.freed = seq;
        pthread_cond_signal(&engine.space_cv);
    }
    const bool notice = engine.end_notice;
    const int end_error = engine.end_error;
    pthread_mutex_unlock(&engine.lock);

    // The stream has ended, so the last batch has closed.
    if (engine.kept->kept)
        report_kept(hooks);
    if (end_error != 0)
        report_read_error(end_error);
    if (notice)
        hooks.report_short_read();
    return written;
}

} // namespace

// Allocates the ring and starts the workers, which wait until the run starts.
bool engine_start(const settings_t &settings, size_t frame_values)
{
    engine.settings = &settings;
    engine.W = static_cast<uint64_t>(std::max(settings.W, 1));
    engine.kept_waits_for = no_batch;
    engine.record_capacity = ring_pages + 2;
    engine.pages = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_bytes));
    engine.otm = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_words));
    engine.xcc = static_cast<uint8_t *>(allocate_aligned(ring_pages * page_words));
    engine.output_page_bytes = settings.output_kind == output_text   ? text_page_bytes
                               : settings.output_kind == output_cf32 ? float_page_bytes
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
    const int workers = std::min({static_cast<int>(std::min<uint64_t>(engine.W, ring_blocks)),
                                  processor_count()});
    engine.converters = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (engine.pages == nullptr || engine.otm == nullptr || engine.xcc == nullptr ||
        (engine.output_page_bytes != 0 && engine.output == nullptr) || engine.heads == nullptr ||
        engine.blocks == nullptr || engine.records == nullptr || engine.kept == nullptr ||
        engine.converters == nullptr) {
        errno = ENOMEM;
        return false;
    }
    if (pipe2(engine.stop_pipe, O_CLOEXEC) != 0)
        return false;
    pthread_mutex_init(&engine.lock, nullptr);
    pthread_cond_init(&engine.go_cv, nullptr);
    pthread_cond_init(&engine.work_cv, nullptr);
    pthread_cond_init(&engine.space_cv, nullptr);
    pthread_cond_init(&engine.done_cv, nullptr);
    pthread_cond_init(&engine.read_cv, nullptr);
    for (; engine.converter_count < workers; ++engine.converter_count)
        if (!start_thread(&engine.converters[engine.converter_count], converter_main))
            return false;
    engine.reader_started = start_thread(&engine.reader, reader_main);
    return engine.reader_started;
}

// Converts the whole input to the output, then stops the workers.
run_totals_t engine_convert(int input_fd, int output_fd, const engine_hooks_t &hooks)
{
    const settings_t &settings = *engine.settings;
    engine.input_fd = input_fd;
    engine.output_fd = output_fd;
    engine.keys = make_decode_keys(settings.pps_polarity, settings.iq_polarity, settings.flag_mask,
                                   settings.flag_value);
    engine.text_output = settings.output_kind == output_text;
    engine.float_output = settings.output_kind == output_cf32;
    engine.keep_views = hooks.batches_wanted;
    engine.hooks = &hooks;
    engine.keep_heads = hooks.coded_words_wanted;

    pthread_mutex_lock(&engine.lock);
    engine.running = true;
    pthread_cond_broadcast(&engine.go_cv);
    pthread_mutex_unlock(&engine.lock);

    bool output_failed = false;
    const uint64_t written = write_stream(hooks, output_failed);
    if (output_failed)
        stop_reading();
    pthread_join(engine.reader, nullptr);

    // Every page read is converted and counted, written or not.
    pthread_mutex_lock(&engine.lock);
    engine.quit = true;
    pthread_cond_broadcast(&engine.work_cv);
    pthread_mutex_unlock(&engine.lock);
    for (int k = 0; k < engine.converter_count; ++k)
        pthread_join(engine.converters[k], nullptr);
    // Blocks read but not written, after a failed write, are counted too.
    for (uint64_t k = engine.freed; k < engine.published; ++k) {
        engine.otm_total += engine.blocks[k % ring_blocks].otm;
        engine.xcc_total += engine.blocks[k % ring_blocks].xcc;
    }

    run_totals_t totals{};
    totals.records_in = engine.pages_read;
    totals.records_out = written / (engine.output_page_bytes != 0 ? engine.output_page_bytes : page_bytes);
    totals.bytes_out = written;
    totals.otm_total = engine.otm_total;
    totals.invalid_total = engine.xcc_total;
    totals.read_failed = engine.read_failed;
    totals.output_failed = output_failed;
    return totals;
}
