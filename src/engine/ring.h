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
//              rest of the run put together (reader.cpp);
//   converters a pool of up to min(W, processors, 8) threads takes blocks in
//              turn, reads them when asked, decodes their pages in place,
//              renders the text lines or the floats, counts the flags and
//              makes the picture's frames (converters.cpp, convert_page.h);
//   writer     the calling thread writes the converted blocks in stream order,
//              two in one write when they lie side by side, and prints
//              every diagnostic of the run, so their order is the stream's
//              (writer.cpp).
//
// This header holds what the three share: the ring, the batch records and
// the state of one engine, which its caller owns and every stage is given.
// engine.cpp allocates the ring and starts and stops the stages.
//
// A block is 128 pages (512 KiB of input). The ring has 8 blocks: enough for
// every stage to have work while the others run, also when a pipe hands over
// 64 KiB at a time, and small enough that reading runs ahead of a failing
// write by at most the ring, 1,024 pages. Every block has fixed places for
// its pages, flags, heads, text or floats and frames in areas allocated once,
// so blocks next to each other in the ring are next to each other in memory
// and can go out in one write. For its 1,024 pages the ring allocates 4 MiB
// of pages, 2 MiB for each of the two flag areas and 64 KiB of heads, and
// 25 KiB more for the blocks, the batch records and the kept view: 8.1 MiB
// for int16 output (binary, WAV, SigMF). Text output adds 16 MiB of lines
// (24.1 MiB in all), cf32 output 8 MiB of floats (16.1 MiB in all), and a
// picture 2 MiB of frames (1,024 values of 2 bytes a page) and 1 KiB of marks.
// Each block also has room to list all its 8,192 groups of 16 pairs for the
// SigMF metadata, 512 KiB in all, of which a SigMF run touches only what its
// flags fill (8 bytes a group that holds one) and any other run nothing.
// Threads that have nothing to do sleep on condition variables; nothing
// spins.
//
// Batches stay what they always were, whatever the reads return: pages kW to
// (k + 1)W - 1 form batch k, a read error ends the batch it falls in, and the
// diagnostics describe the first page of each batch. The reader keeps a
// record of every batch; the writer reports a batch once it is closed, so a
// read error inside it is printed first, as a reader of whole batches would
// print it. When the writer must pass the first page of a batch that is
// still open (its pages are still coming), it keeps a copy of what the
// report needs and prints it when the batch closes.
#pragma once

#include "engine/engine.h"
#include "format/coded_word.h"
#include "settings.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

constexpr size_t block_pages = engine_block_pages;
constexpr size_t ring_blocks = 8;
// The blocks one write may take. A block is the reader's and the converters'
// again only once its write is done, so a write of the whole ring would
// leave them nothing to work on for its length, and the writer would then
// wait for a block converted from scratch; with a picture's transforms that
// cost it 5 to 10 ms in a 512 MiB run. Two blocks (1 MiB of binary output)
// keep the writes large and six blocks at work behind them.
constexpr size_t write_blocks = 2;
constexpr size_t ring_pages = block_pages * ring_blocks;
static_assert(ring_pages == engine_ring_pages, "the places the picture's hooks are told");
constexpr size_t block_bytes = block_pages * page_bytes;
constexpr uint64_t no_batch = UINT64_MAX;
constexpr size_t block_groups = block_pages * page_pairs / flag_group_pairs;

enum block_state_t { block_free, block_ready, block_converted };

struct block_t {
    uint64_t first_page;  // stream index of the block's first page
    size_t pages;         // complete pages in the block
    block_state_t state;
    uint64_t otm;         // flag counts of its pages, once converted
    uint64_t xcc;
    size_t group_count;   // its groups that hold a flag, when take_flags wants them
    flag_group_t groups[block_groups];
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
    // The areas of the ring, one slot of block_pages pages per block.
    uint8_t *pages;
    uint8_t *otm;
    uint8_t *xcc;
    char *output;     // what a page becomes when it is not written as it was decoded
    size_t output_page_bytes;  // its size per page: text lines, floats or full-scale samples;
                               // 0 for int16 samples written as decoded
    uint16_t *heads;  // the first dump_words coded words of every page, kept before decoding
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
    uint64_t otm_total;  // flag counts of the blocks written, and at the end of those read but not written
    uint64_t xcc_total;
    uint64_t kept_waits_for;  // the kept batch the writer waits to see closed, or none
    bool running;
    bool stop;       // the output failed: read no more
    bool quit;       // the converters may end once nothing is left

    pthread_t reader;
    pthread_t *converters;
    int converter_count;
    bool reader_started;  // the reader runs, and is to be joined
    bool sync_made;       // the lock and the conditions exist

    engine_config_t config;
    int input_fd;
    const engine_sink_t *sink;  // where the written ranges go
    decode_keys_t keys;
    bool text_output;
    bool float_output;
    bool full_scale_output;
    bool keep_heads;
    bool keep_views;
    const engine_hooks_t *hooks;
    uint64_t W;
};

// Returns where a block's pages start.
uint8_t *block_page_area(engine_t &engine, size_t slot);

// Returns the bytes a page becomes in the output: its text, its floats or the page itself.
size_t output_record_bytes(engine_t &engine);

// Returns how many blocks the regular file at fd holds from offset base on,
// the last one perhaps partial; 0 when it holds nothing there, or when its
// size says nothing (a file of /proc reports 0).
uint64_t blocks_in_file(int fd, int64_t base);

// The stages' entries, each defined in its stage's file.

// Runs the reader of the engine at context once the run starts (reader.cpp).
void *reader_main(void *context);

// Tells the reader to stop, waking it wherever it waits (reader.cpp).
void stop_reading(engine_t &engine);

// Converts blocks of the engine at context in turn until the run ends (converters.cpp).
void *converter_main(void *context);

// Writes the converted blocks in order and prints the diagnostics; returns
// the bytes written (writer.cpp).
uint64_t write_stream(engine_t &engine, const engine_hooks_t &hooks, bool &output_failed);
