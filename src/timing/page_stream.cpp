// A regular file is read at offsets with pread, so that a page the hold let
// go is read again where it lies, and a stream with poll and read, so that
// a caller waiting for it sees a stop between steps. The areas are
// anonymous mappings: a stream's hold grows with mremap, which moves no
// page it need not.

#include "timing/page_stream.h"

#include "timing/stream_decoder.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t group_count_page = page_pairs / flag_group_pairs;

// An anonymous mapping of bytes, or null.
void *map_bytes(size_t bytes)
{
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : area;
}

// Gives back a mapping, if any.
void unmap_bytes(void *area, size_t bytes)
{
    if (area)
        munmap(area, bytes);
}

// Records a failure and says so.
page_scan_t fail(page_stream_t &stream, page_fault_t fault, int error)
{
    stream.fault = fault;
    stream.error = error;
    return page_scan_failed;
}

// Reads up to want bytes of a regular file at offset; the bytes read, or -1
// with errno set.
ssize_t read_at(int fd, void *into, size_t want, uint64_t offset)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, static_cast<uint8_t *>(into) + got, want - got,
                                static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Whether page of the pass is in the hold.
bool page_held(const page_stream_t &stream, uint64_t page)
{
    return page >= stream.hold_first_page && page - stream.hold_first_page < stream.hold_end - stream.hold_begin;
}

// Decodes pages in place, lists their flag groups and, unless invalid is
// null, writes their invalid bits.
void decode_chunk(page_stream_t &stream, uint16_t *words, size_t pages, uint16_t *invalid)
{
    flag_group_t *end = stream.groups;
    for (size_t p = 0; p < pages; ++p) {
        flag_group_t *first = end;
        page_flags_t flags;
        end = decode_page(stream.keys, words + p * page_words, stream.otm, stream.xcc,
                          static_cast<uint32_t>(p * group_count_page), end, flags);
        if (invalid) {
            uint16_t *bits = invalid + p * group_count_page;
            memset(bits, 0, group_count_page * sizeof(uint16_t));
            for (const flag_group_t *g = first; g != end; ++g)
                bits[g->index - p * group_count_page] = g->invalid;
        }
    }
    stream.group_count = static_cast<size_t>(end - stream.groups);
}

// Gives the groups of the last decoded chunk, pages from first_page of the
// pass, to the decoder.
page_scan_t feed_decoder(page_stream_t &stream, stream_decoder_t &decoder, size_t pages, uint64_t first_page)
{
    if (!stream_decoder_take(decoder, stream.groups, stream.group_count, pages, first_page)) {
        const int error = errno;
        stream_decoder_finish(decoder);
        return fail(stream, page_fault_edge_memory, error);
    }
    stream.scan_page = first_page + pages;
    return page_scan_progress;
}

// Makes room for a chunk after the hold's last slot, moving the held pages
// to the front or, for a stream, growing the hold; false when a file's hold
// is full or a stream's cannot grow.
bool make_room(page_stream_t &stream)
{
    const size_t tail_pages = stream.partial_bytes > 0 ? 1 : 0;
    if (stream.hold_room - stream.hold_end >= 1 + tail_pages)
        return true;
    if (stream.hold_begin > 0) {
        const size_t held = stream.hold_end - stream.hold_begin;
        memmove(stream.hold_words, stream.hold_words + stream.hold_begin * page_words,
                held * page_bytes + stream.partial_bytes);
        memmove(stream.hold_invalid, stream.hold_invalid + stream.hold_begin * group_count_page,
                held * group_count_page * sizeof(uint16_t));
        stream.hold_begin = 0;
        stream.hold_end = held;
        return true;
    }
    if (stream.regular)
        return false;
    // A stream's pages cannot be read again: the hold grows to what the
    // numbering waits for. The small area of invalid bits grows first; when
    // the words' cannot, it is left larger than used, and given back whole.
    const size_t room = 2 * stream.hold_room;
    if (stream.invalid_room < room) {
        void *invalid = mremap(stream.hold_invalid, stream.invalid_room * group_count_page * sizeof(uint16_t),
                               room * group_count_page * sizeof(uint16_t), MREMAP_MAYMOVE);
        if (invalid == MAP_FAILED)
            return false;
        stream.hold_invalid = static_cast<uint16_t *>(invalid);
        stream.invalid_room = room;
    }
    void *words = mremap(stream.hold_words, stream.hold_room * page_bytes, room * page_bytes, MREMAP_MAYMOVE);
    if (words == MAP_FAILED)
        return false;
    stream.hold_words = static_cast<uint16_t *>(words);
    stream.hold_room = room;
    return true;
}

// Reads and decodes what a stream has, waiting a little for it.
page_scan_t scan_stream(page_stream_t &stream, stream_decoder_t &decoder)
{
    if (!make_room(stream)) {
        stream_decoder_finish(decoder);
        return fail(stream, page_fault_hold_memory, ENOMEM);
    }
    struct pollfd p = {stream.fd, POLLIN, 0};
    const int ready = poll(&p, 1, stream.bounds.wait_ms);
    if (ready < 0 && errno != EINTR) {
        const int error = errno;
        stream_decoder_finish(decoder);
        return fail(stream, page_fault_read, error);
    }
    if (ready <= 0)
        return page_scan_waiting;
    const size_t room_pages = std::min(stream.hold_room - stream.hold_end, stream.bounds.chunk_pages);
    uint8_t *tail = reinterpret_cast<uint8_t *>(stream.hold_words + stream.hold_end * page_words);
    const ssize_t got = read(stream.fd, tail + stream.partial_bytes, room_pages * page_bytes - stream.partial_bytes);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return page_scan_waiting;
        const int error = errno;
        stream_decoder_finish(decoder);
        return fail(stream, page_fault_read, error);
    }
    if (got == 0) {
        stream.dropped_bytes = stream.partial_bytes;
        stream.partial_bytes = 0;
        stream_decoder_finish(decoder);
        return page_scan_ended;
    }
    const size_t bytes = stream.partial_bytes + static_cast<size_t>(got);
    const size_t pages = bytes / page_bytes;
    stream.partial_bytes = bytes % page_bytes;
    if (pages == 0)
        return page_scan_progress;
    const uint64_t first_page = stream.scan_page;
    decode_chunk(stream, stream.hold_words + stream.hold_end * page_words, pages,
                 stream.hold_invalid + stream.hold_end * group_count_page);
    if (stream.hold_end == stream.hold_begin)
        stream.hold_first_page = first_page;
    stream.hold_end += pages;
    // The partial page already lies after the new last slot.
    return feed_decoder(stream, decoder, pages, first_page);
}

// Whether a regular file read to its end at byte end had been longer, cut
// by another program while it was read: it ends the stream as the end of
// the file would, where the capture was not done.
bool cut_short(page_stream_t &stream, uint64_t end)
{
    struct stat st;
    const uint64_t seen = stream.file_size;
    if (fstat(stream.fd, &st) == 0)
        stream.file_size = static_cast<uint64_t>(st.st_size);
    // A file that grew is read on to its new end, and one whose end was
    // read is as long as it was; only one shorter than it was is cut.
    return end < seen;
}

// Reads and decodes the next chunk of a regular file, into the hold while
// the hold reaches up to it and has room, else into scratch to be read
// again when it goes out.
page_scan_t scan_file(page_stream_t &stream, stream_decoder_t &decoder)
{
    const bool joined = stream.hold_end == stream.hold_begin ||
                        stream.hold_first_page + (stream.hold_end - stream.hold_begin) == stream.scan_page;
    const bool hold = joined && make_room(stream);
    uint16_t *words = stream.scratch_words;
    size_t room_pages = stream.bounds.chunk_pages;
    if (hold) {
        if (stream.hold_end == stream.hold_begin)
            stream.hold_first_page = stream.scan_page;
        words = stream.hold_words + stream.hold_end * page_words;
        room_pages = std::min(stream.hold_room - stream.hold_end, stream.bounds.chunk_pages);
    }
    const uint64_t at = stream.origin + stream.scan_page * page_bytes;
    const ssize_t read = read_at(stream.fd, words, room_pages * page_bytes, at);
    if (read < 0) {
        const int error = errno;
        stream_decoder_finish(decoder);
        return fail(stream, page_fault_read, error);
    }
    const size_t got = static_cast<size_t>(read);
    const size_t pages = got / page_bytes;
    if (pages == 0) {
        // A partial page where the file was cut is no last page of a capture.
        if (cut_short(stream, at + got)) {
            stream.fault = page_fault_cut_short;
            stream.dropped_bytes = 0;
        } else {
            stream.dropped_bytes = got;
        }
        stream_decoder_finish(decoder);
        return page_scan_ended;
    }
    decode_chunk(stream, words, pages, hold ? stream.hold_invalid + stream.hold_end * group_count_page : nullptr);
    if (hold)
        stream.hold_end += pages;
    return feed_decoder(stream, decoder, pages, stream.scan_page);
}

// Reads a regular file's pages again from page on, after the hold let them
// go, as far as the decoder has taken them.
bool refill(page_stream_t &stream, uint64_t page)
{
    stream.hold_begin = stream.hold_end = 0;
    stream.hold_first_page = page;
    const size_t pages = static_cast<size_t>(
        std::min<uint64_t>(stream.scan_page - page, std::min(stream.hold_room, stream.bounds.chunk_pages)));
    const size_t want = pages * page_bytes;
    const ssize_t got = read_at(stream.fd, stream.hold_words, want, stream.origin + page * page_bytes);
    if (got < 0) {
        fail(stream, page_fault_read, errno);
        return false;
    }
    if (static_cast<size_t>(got) < want) {
        fail(stream, page_fault_cut_short, 0);
        return false;
    }
    decode_chunk(stream, stream.hold_words, pages, stream.hold_invalid);
    stream.hold_end = pages;
    return true;
}

} // namespace

bool page_stream_begin(page_stream_t &stream, int fd, bool regular, uint64_t origin, uint64_t size,
                       const decode_keys_t &keys, const page_stream_bounds_t &bounds)
{
    stream = page_stream_t{};
    stream.fd = fd;
    stream.regular = regular;
    stream.origin = origin;
    stream.file_size = size;
    stream.keys = keys;
    stream.bounds = bounds;
    stream.hold_room = stream.invalid_room = bounds.hold_pages;
    stream.hold_words = static_cast<uint16_t *>(map_bytes(stream.hold_room * page_bytes));
    stream.hold_invalid = static_cast<uint16_t *>(map_bytes(stream.hold_room * group_count_page * sizeof(uint16_t)));
    stream.scratch_words = static_cast<uint16_t *>(map_bytes(bounds.chunk_pages * page_bytes));
    stream.groups = static_cast<flag_group_t *>(
        map_bytes(bounds.chunk_pages * group_count_page * sizeof(flag_group_t)));
    if (!stream.hold_words || !stream.hold_invalid || !stream.scratch_words || !stream.groups) {
        const int error = errno;
        page_stream_end(stream);
        errno = error;
        return false;
    }
    return true;
}

void page_stream_end(page_stream_t &stream)
{
    unmap_bytes(stream.hold_words, stream.hold_room * page_bytes);
    unmap_bytes(stream.hold_invalid, stream.invalid_room * group_count_page * sizeof(uint16_t));
    unmap_bytes(stream.scratch_words, stream.bounds.chunk_pages * page_bytes);
    unmap_bytes(stream.groups, stream.bounds.chunk_pages * group_count_page * sizeof(flag_group_t));
    stream.hold_words = stream.hold_invalid = stream.scratch_words = nullptr;
    stream.groups = nullptr;
}

void page_stream_rewind(page_stream_t &stream)
{
    stream.scan_page = 0;
    stream.hold_begin = stream.hold_end = 0;
    stream.hold_first_page = 0;
    stream.dropped_bytes = 0;
    stream.fault = page_fault_none;
    stream.error = 0;
}

page_scan_t page_stream_scan(page_stream_t &stream, stream_decoder_t &decoder)
{
    stream.group_count = 0;
    return stream.regular ? scan_file(stream, decoder) : scan_stream(stream, decoder);
}

uint64_t page_stream_taken_pages(const page_stream_t &stream)
{
    return stream.scan_page;
}

bool page_stream_pairs(page_stream_t &stream, uint64_t first, uint64_t end, page_span_t &span)
{
    const uint64_t page = first / page_pairs;
    if (!page_held(stream, page) && !refill(stream, page))
        return false;
    const uint64_t held_end = (stream.hold_first_page + (stream.hold_end - stream.hold_begin)) * page_pairs;
    const size_t slot = stream.hold_begin + static_cast<size_t>(page - stream.hold_first_page);
    span.words = stream.hold_words + slot * page_words + 2 * (first % page_pairs);
    span.invalid = stream.hold_invalid + slot * group_count_page + (first % page_pairs) / flag_group_pairs;
    span.first = first;
    span.pairs = static_cast<size_t>(std::min(end, held_end) - first);
    return true;
}

void page_stream_release(page_stream_t &stream, uint64_t pair)
{
    const uint64_t page = pair / page_pairs;
    while (stream.hold_end > stream.hold_begin && stream.hold_first_page < page) {
        ++stream.hold_begin;
        ++stream.hold_first_page;
    }
    if (stream.hold_begin == stream.hold_end && stream.hold_begin > 0) {
        // An empty hold starts over at its first slot, with any partial page.
        if (stream.partial_bytes > 0)
            memmove(stream.hold_words, stream.hold_words + stream.hold_end * page_words, stream.partial_bytes);
        stream.hold_begin = stream.hold_end = 0;
    }
}

page_fault_t page_stream_fault(const page_stream_t &stream)
{
    return stream.fault;
}

int page_stream_error(const page_stream_t &stream)
{
    return stream.error;
}

uint64_t page_stream_dropped_bytes(const page_stream_t &stream)
{
    return stream.dropped_bytes;
}
