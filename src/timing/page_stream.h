// A capture read from a descriptor as it comes, page by page: each chunk is
// decoded in place and its flag groups go to the stream decoder at once,
// while the decoded pages are held until its timeline has decided the edges
// before them and the caller has passed them on. A stream's hold grows to
// what the numbering waits for; a regular file's is held up to a bound and
// its pages read again beyond it, so the memory stays flat whatever the
// capture and its marker line. The state is the caller's, and so is the
// descriptor; nothing is printed: the caller words what went wrong.
#pragma once

#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "timing/stream_decoder.h"

#include <cstddef>
#include <cstdint>

// What a scan step did.
enum page_scan_t {
    page_scan_progress,  // pages came, or part of one
    page_scan_waiting,   // a stream has nothing for now
    page_scan_ended,     // the capture ended, where a regular file was cut short with
                         // page_fault_cut_short; the decoder is finished
    page_scan_failed,    // see page_stream_fault; the decoder is finished
};

// What went wrong, for the caller to word.
enum page_fault_t {
    page_fault_none,
    page_fault_read,         // a read or a wait failed, with the errno at page_stream_error
    page_fault_cut_short,    // a regular file is shorter than pages it gave before
    page_fault_hold_memory,  // a stream's hold could not grow
    page_fault_edge_memory,  // the timeline's memory ran out
};

// How much is read and held.
struct page_stream_bounds_t {
    size_t chunk_pages;  // pages read at once
    size_t hold_pages;   // pages a regular file's hold keeps, and where a stream's starts
    int wait_ms;         // how long a scan waits for a stream's data
};

// Decoded pairs from the hold, first to first + pairs of the pass.
struct page_span_t {
    const uint16_t *words;    // the decoded words of pair first on, two a pair
    const uint16_t *invalid;  // the invalid bits of the group of pair first on: bit
                              // pair % 16 of invalid[pair / 16 - first / 16]
    uint64_t first;
    size_t pairs;
};

// A capture read from fd, a regular file of file_size bytes or a stream,
// whose first page lies at byte origin.
struct page_stream_t {
    int fd;
    bool regular;            // read at offsets, again when a held page was let go
    uint64_t origin;         // the offset of the capture's first page in the file
    uint64_t file_size;      // a regular file's size, when opened or last read to its end
    decode_keys_t keys;
    page_stream_bounds_t bounds;

    // Decoded pages: slots hold_begin to hold_end of hold_room, the first
    // being page hold_first_page of the pass, each with the invalid bits of
    // its 64 groups of 16 pairs. A stream's partial page follows the last slot.
    uint16_t *hold_words;
    uint16_t *hold_invalid;
    size_t hold_room;
    size_t invalid_room;     // slots the invalid bits' area holds, at least hold_room
    size_t hold_begin;
    size_t hold_end;
    uint64_t hold_first_page;
    size_t partial_bytes;

    // Scratch for one read of pages that are not held, and the last chunk's flags.
    uint16_t *scratch_words;
    flag_group_t *groups;
    size_t group_count;
    uint8_t otm[page_words];
    uint8_t xcc[page_words];

    uint64_t scan_page;      // pages of the pass the decoder has taken
    uint64_t dropped_bytes;  // of a partial last page
    page_fault_t fault;
    int error;
};

// Starts reading fd from byte origin; false, with errno set, without memory.
bool page_stream_begin(page_stream_t &stream, int fd, bool regular, uint64_t origin, uint64_t size,
                       const decode_keys_t &keys, const page_stream_bounds_t &bounds);

// Gives back the memory; the descriptor stays open.
void page_stream_end(page_stream_t &stream);

// Starts a regular file over at its first page.
void page_stream_rewind(page_stream_t &stream);

// Reads and decodes the next chunk, feeding its flags to the decoder, which
// takes the pass from its first page on.
page_scan_t page_stream_scan(page_stream_t &stream, stream_decoder_t &decoder);

// Counts the pages of the pass the decoder has taken.
uint64_t page_stream_taken_pages(const page_stream_t &stream);

// Gives the held pairs from first on, before end, reading let-go pages again; false on a fault.
bool page_stream_pairs(page_stream_t &stream, uint64_t first, uint64_t end, page_span_t &span);

// Lets go of the held pages wholly before pair.
void page_stream_release(page_stream_t &stream, uint64_t pair);

// Tells what made the last step fail.
page_fault_t page_stream_fault(const page_stream_t &stream);

// Gives the errno of a failed read.
int page_stream_error(const page_stream_t &stream);

// Gives the bytes of a partial last page that the end left out.
uint64_t page_stream_dropped_bytes(const page_stream_t &stream);
