// The PNG of the picture: its rows deflated in pieces, each on its own from
// a fresh state, by whichever drawing thread takes it, and framed here into
// one IDAT chunk behind the chunks libpng writes, all from memory allocated
// before the run.
#pragma once

#include "preview/drawing_crew.h"
#include "preview/palette.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>

constexpr int png_most_pieces = 40;  // pieces of rows a picture may have
// zlib's deflate state for a 32 KiB window at memory level 8: 262 KiB with
// zlib 1.2 and 1.3 (the window, its chains and hash, the pending output),
// whose size none of the settings used here changes; room for more.
constexpr size_t png_deflate_arena_bytes = 320 * 1024;
// What libpng allocates to write the chunks around the image: a few KiB with
// libpng 1.6, which deflates nothing here. The arena has room for another
// version's structures.
constexpr size_t png_arena_bytes = 64 * 1024;
// What libpng writes of the PNG, the chunks before the pixels, gathers here,
// rather than going out in its pieces of a few bytes each.
constexpr size_t png_out_bytes = 64 * 1024;

// A thread's deflate state, in memory of its own.
struct png_deflater_t {
    z_stream stream;
    bool started;    // made for the current picture
    uint8_t *arena;  // png_deflate_arena_bytes
    size_t arena_used;
};

// The PNG's memory and the pieces' deflated bytes, its caller's.
struct png_frame_t {
    uint8_t *arena;        // libpng's memory, png_arena_bytes
    size_t arena_used;     // bytes handed out since the picture's writing began
    uint8_t *out;          // the PNG's bytes not yet written, png_out_bytes
    size_t out_used;
    int write_fd;
    int write_error;
    uint8_t *deflate_arenas;                 // threads x png_deflate_arena_bytes
    size_t deflate_state_bytes;              // what a state takes of its arena
    png_deflater_t deflaters[most_drawing_threads];
    int pieces;                              // room for so many pieces
    uint8_t *piece_out;                      // pieces x piece_out_bytes, each piece's deflated bytes
    size_t piece_out_bytes;
    size_t piece_length[png_most_pieces];    // deflated bytes of the piece
    uLong piece_adler[png_most_pieces];      // Adler-32 of its rows
    uLong piece_crc[png_most_pieces];        // CRC-32 of its deflated bytes
    bool piece_failed[png_most_pieces];
};

// Allocates libpng's arena, the gathering buffer, a deflate state's arena
// per thread and room for pieces of up to piece_bytes; false when memory
// cannot be had or zlib's state does not fit its arena, with what was
// allocated freed.
bool png_frame_allocate(png_frame_t &frame, int threads, int pieces, size_t piece_bytes);

// Frees what png_frame_allocate allocated and forgets it.
void png_frame_free(png_frame_t &frame);

// Makes the thread's deflate state afresh, in its arena; false when it cannot.
bool png_start_deflater(png_frame_t &frame, int thread);

// Deflates piece k, the rows at in, on the thread's deflate state, the last
// piece with the stream's end; its bytes, their count, its Adler-32 and its
// CRC are kept in its place, and it is marked failed when that fails.
void png_deflate_piece(png_frame_t &frame, int thread, int k, const uint8_t *in, size_t in_bytes, bool last);

// Writes to fd an 8-bit indexed-colour PNG of width x height pixels, with the
// palette, whose rows, row_stride bytes each with their filter byte, are in
// the given pieces of piece_rows rows; false, with frame.write_error set
// when a write failed, when that fails.
bool png_write(png_frame_t &frame, int fd, int width, int height, const rgb_t palette[256], int pieces,
               int piece_rows, size_t row_stride);
