// The PNG is 8-bit indexed colour, unfiltered, compressed with zlib's
// run-length matching only: a third of the bytes of RGB, and the runs of
// equal indices are what compresses in a waterfall. That is smaller and
// faster than zlib's fastest level; with RGB and libpng's default settings,
// writing a full picture took longer than converting a 512 MiB capture.
//
// Each piece of rows is deflated on its own, from a fresh state, and ends
// on a byte boundary (a sync flush), the last one with the final block, and
// the pieces, in order, between the zlib header and the Adler-32 of the
// whole, combined from theirs, make the one IDAT chunk. Run-length matches
// reach back one byte only, so starting each piece without the one before
// as a dictionary costs one literal a piece. libpng writes the chunks
// before it; the IDAT chunk, whose CRC is combined from the pieces' own, and
// IEND are framed here, and all of it goes out in one gathered write.
//
// libpng takes its memory from an arena reserved before the run and each
// thread's deflate state from one of its own, so writing the picture
// allocates nothing.

#include "preview/png_frame.h"

#include "system/full_write.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t arena_alignment = alignof(max_align_t);
constexpr int deflate_level = 1;
constexpr int deflate_window_bits = 15;
constexpr int deflate_memory_level = 8;

// Hands libpng and zlib memory from the arena; null, which they take as
// out of memory, when it is used up.
png_voidp arena_allocate(png_structp png, png_alloc_size_t size)
{
    png_frame_t &pic = *static_cast<png_frame_t *>(png_get_mem_ptr(png));
    const size_t left = png_arena_bytes - pic.arena_used;
    if (size == 0 || size > left)
        return nullptr;
    // What is left is a whole number of alignments, so the rounded size fits too.
    png_voidp block = pic.arena + pic.arena_used;
    pic.arena_used += (size + arena_alignment - 1) / arena_alignment * arena_alignment;
    return block;
}

// Takes memory back: none until the next picture, which starts the arena afresh.
void arena_release(png_structp, png_voidp) {}

// Puts a number in four bytes, most significant first, as PNG does.
void put_be32(uint8_t *out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// Writes the gathered PNG bytes to the file; false, with the error kept, when that fails.
bool write_out(png_frame_t &pic)
{
    const size_t put = write_fully(pic.write_fd, pic.out, pic.out_used, -1);
    const bool whole = put == pic.out_used;
    if (!whole)
        pic.write_error = errno;
    pic.out_used = 0;
    return whole;
}

// Gathers the PNG bytes, writing them out whenever the buffer is full; a
// failure ends the PNG through its error path.
void write_bytes(png_structp png, png_bytep data, size_t length)
{
    png_frame_t &pic = *static_cast<png_frame_t *>(png_get_io_ptr(png));
    while (length > 0) {
        const size_t take = std::min(length, png_out_bytes - pic.out_used);
        memcpy(pic.out + pic.out_used, data, take);
        pic.out_used += take;
        data += take;
        length -= take;
        if (pic.out_used == png_out_bytes && !write_out(pic))
            png_error(png, "write");
    }
}

void flush_bytes(png_structp) {}

// Ends the PNG at an error without a word: the caller reports it with the path.
[[noreturn]] void png_failed(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

// Hands zlib memory from the deflater's arena, before the run; null, which
// it takes as out of memory, when it is used up.
voidpf deflate_allocate(voidpf opaque, uInt items, uInt size)
{
    png_deflater_t &deflater = *static_cast<png_deflater_t *>(opaque);
    const size_t bytes = static_cast<size_t>(items) * size;
    if (bytes == 0 || bytes > png_deflate_arena_bytes - deflater.arena_used)
        return Z_NULL;
    voidpf block = deflater.arena + deflater.arena_used;
    deflater.arena_used += (bytes + arena_alignment - 1) / arena_alignment * arena_alignment;
    return block;
}

// Takes memory back: none, the state lasting as long as the process.
void deflate_release(voidpf, voidpf) {}


// Makes a deflate state in the deflater's arena, afresh; false when the
// arena is too small.
bool start_deflater(png_deflater_t &deflater)
{
    deflater.arena_used = 0;
    deflater.stream = z_stream{};
    deflater.stream.zalloc = deflate_allocate;
    deflater.stream.zfree = deflate_release;
    deflater.stream.opaque = &deflater;
    return deflateInit2(&deflater.stream, deflate_level, Z_DEFLATED, -deflate_window_bits, deflate_memory_level,
                        Z_RLE) == Z_OK;
}

} // namespace

// Allocates the arenas and the pieces' room, and makes one state to learn its size.
bool png_frame_allocate(png_frame_t &frame, int threads, int pieces, size_t piece_bytes)
{
    frame.arena = static_cast<uint8_t *>(aligned_alloc(arena_alignment, png_arena_bytes));
    frame.out = static_cast<uint8_t *>(malloc(png_out_bytes));
    frame.deflate_arenas = static_cast<uint8_t *>(aligned_alloc(arena_alignment, threads * png_deflate_arena_bytes));
    bool ready = frame.arena != nullptr && frame.out != nullptr && frame.deflate_arenas != nullptr;
    for (int t = 0; ready && t < threads; ++t)
        frame.deflaters[t].arena = frame.deflate_arenas + t * png_deflate_arena_bytes;
    // One state made now shows that the arena is large enough for this zlib.
    ready = ready && start_deflater(frame.deflaters[0]);
    if (ready) {
        // A sync flush adds an empty stored block to what the bound allows for.
        frame.piece_out_bytes = deflateBound(&frame.deflaters[0].stream, piece_bytes) + 64;
        frame.deflate_state_bytes = frame.deflaters[0].arena_used;
        frame.pieces = pieces;
        frame.piece_out = static_cast<uint8_t *>(malloc(pieces * frame.piece_out_bytes));
        ready = frame.piece_out != nullptr;
    }
    if (!ready)
        png_frame_free(frame);
    return ready;
}

// Frees the arenas and the pieces' room.
void png_frame_free(png_frame_t &frame)
{
    free(frame.arena);
    free(frame.out);
    free(frame.deflate_arenas);
    free(frame.piece_out);
    frame = png_frame_t{};
}

bool png_start_deflater(png_frame_t &frame, int thread)
{
    png_deflater_t &deflater = frame.deflaters[thread];
    deflater.started = start_deflater(deflater);
    return deflater.started;
}

// Deflates a piece into its place, a sync flush ending all but the last.
void png_deflate_piece(png_frame_t &frame, int thread, int k, const uint8_t *in, size_t in_bytes, bool last)
{
    png_frame_t &pic = frame;
    z_stream &stream = frame.deflaters[thread].stream;
    uint8_t *out = pic.piece_out + static_cast<size_t>(k) * pic.piece_out_bytes;
    deflateReset(&stream);
    stream.next_in = const_cast<uint8_t *>(in);
    stream.avail_in = static_cast<uInt>(in_bytes);
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(pic.piece_out_bytes);
    const int status = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    // All of it went out when there was room left over.
    pic.piece_failed[k] = status != (last ? Z_STREAM_END : Z_OK) || stream.avail_in != 0 ||
                          stream.avail_out == 0;
    pic.piece_length[k] = pic.piece_out_bytes - stream.avail_out;
    pic.piece_adler[k] = adler32_z(1, in, in_bytes);
    pic.piece_crc[k] = crc32_z(0, out, pic.piece_length[k]);
}

// Writes the chunks before the pixels through libpng, frames the pieces as
// the IDAT chunk, ends with IEND, and writes it all at once.
bool png_write(png_frame_t &frame, int fd, int width, int height, const rgb_t colours[256], int pieces,
               int piece_rows, size_t row_stride)
{
    png_frame_t &pic = frame;
    pic.write_fd = fd;
    pic.write_error = 0;
    png_color palette[256];
    for (int entry = 0; entry < 256; ++entry)
        palette[entry] = {colours[entry].r, colours[entry].g, colours[entry].b};

    pic.arena_used = 0;
    pic.out_used = 0;
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned,
                                                &pic, arena_allocate, arena_release);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Only plain values live in this frame, so the jump back skips no destructor.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &pic, write_bytes, flush_bytes);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, 256);
    png_write_info(png, info);
    // The zlib stream of the pieces: the header of a 32 KiB window at the
    // fastest level, the pieces, and the Adler-32 of all the rows.
    const uint8_t header[2] = {0x78, 0x01};
    size_t length = sizeof header + 4;
    uLong adler = adler32(0, Z_NULL, 0);
    for (int k = 0; k < pieces; ++k) {
        length += pic.piece_length[k];
        const int y0 = k * piece_rows, y1 = std::min(height, y0 + piece_rows);
        adler = adler32_combine(adler, pic.piece_adler[k], static_cast<z_off_t>((y1 - y0) * row_stride));
    }
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    png_destroy_write_struct(&png, &info);
    // The IDAT chunk and IEND are framed here, and go out with what libpng
    // wrote in one gathered write straight from the pieces: its CRC is
    // combined from the pieces' own, which their threads worked out, rather
    // than worked out over the whole here, and the pieces are not copied.
    uint8_t opening[10];
    put_be32(opening, static_cast<uint32_t>(length));
    memcpy(opening + 4, "IDAT", 4);
    memcpy(opening + 8, header, sizeof header);
    uLong crc = crc32_z(0, opening + 4, sizeof opening - 4);
    for (int k = 0; k < pieces; ++k)
        crc = crc32_combine(crc, pic.piece_crc[k], static_cast<z_off_t>(pic.piece_length[k]));
    crc = crc32_z(crc, trailer, sizeof trailer);
    uint8_t closing[sizeof trailer + 4 + 12];
    memcpy(closing, trailer, sizeof trailer);
    put_be32(closing + sizeof trailer, static_cast<uint32_t>(crc));
    // IEND: no data, and the CRC of its type alone.
    static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    memcpy(closing + sizeof trailer + 4, iend, sizeof iend);
    iovec parts[png_most_pieces + 3];
    int count = 0;
    parts[count++] = iovec{pic.out, pic.out_used};
    parts[count++] = iovec{opening, sizeof opening};
    for (int k = 0; k < pieces; ++k)
        parts[count++] = iovec{pic.piece_out + static_cast<size_t>(k) * pic.piece_out_bytes, pic.piece_length[k]};
    parts[count++] = iovec{closing, sizeof closing};
    pic.out_used = 0;
    if (!writev_fully(pic.write_fd, parts, count)) {
        pic.write_error = errno;
        return false;
    }
    return true;
}
