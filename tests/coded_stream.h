// Builds coded input words, pages and streams from the fields each word
// carries, for the tests and the microbenchmarks. It includes nothing of the
// converter, so what it builds never depends on the code under test.
//
// A coded word: bits 0-11 a 12-bit two's-complement sample, bit 12 the I/Q
// select (0 = I), bits 13-14 the FLAG code (3 = valid), bit 15 the PPS line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coded {

constexpr size_t page_bytes = 4096;
constexpr size_t page_words = 2048;
constexpr size_t page_pairs = 1024;
constexpr size_t text_page_bytes = 16384;  // 1,024 lines of 16 bytes

constexpr uint16_t marker_bit = 0x8000;
constexpr unsigned valid_flag = 3;

// Returns the word holding the low 12 bits of sample, the select bit, the FLAG code and the PPS bit.
constexpr uint16_t make_word(int sample, unsigned iqsel, unsigned flag, unsigned pps)
{
    return static_cast<uint16_t>(((pps & 1u) << 15) | ((flag & 3u) << 13) | ((iqsel & 1u) << 12) |
                                 (static_cast<unsigned>(sample) & 0xFFFu));
}

// Returns a valid I word (select 0, FLAG 3), with the PPS bit set for a marker.
constexpr uint16_t i_word(int sample, bool marker = false)
{
    return make_word(sample, 0, valid_flag, marker ? 1 : 0);
}

// Returns a valid Q word (select 1, FLAG 3), with the PPS bit set for a marker.
constexpr uint16_t q_word(int sample, bool marker = false)
{
    return make_word(sample, 1, valid_flag, marker ? 1 : 0);
}

// Appends a 16-bit word, low byte first.
inline void put_word(std::string &out, uint16_t w)
{
    out.push_back(static_cast<char>(w & 0xFF));
    out.push_back(static_cast<char>(w >> 8));
}

// Returns words as little-endian bytes.
inline std::string to_bytes(const std::vector<uint16_t> &words)
{
    std::string bytes;
    bytes.reserve(words.size() * 2);
    for (const uint16_t w : words)
        put_word(bytes, w);
    return bytes;
}

// Returns the little-endian word at a byte offset.
inline uint16_t word_at(const std::string &bytes, size_t offset)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                                 (static_cast<uint8_t>(bytes[offset + 1]) << 8));
}

// Returns the words of one page built pair by pair: pair_of(p, first, second)
// sets the two words of pair p as they are read.
template <class pair_fn>
std::vector<uint16_t> make_page(pair_fn pair_of)
{
    std::vector<uint16_t> words(page_words);
    for (size_t p = 0; p < page_pairs; ++p)
        pair_of(p, words[2 * p], words[2 * p + 1]);
    return words;
}

// Returns a page holding the same two words at every pair.
inline std::vector<uint16_t> filled_page(uint16_t first, uint16_t second)
{
    return make_page([&](size_t, uint16_t &a, uint16_t &b) {
        a = first;
        b = second;
    });
}

// Returns the bytes of pages of words, one after the other.
inline std::string pages_bytes(const std::vector<std::vector<uint16_t>> &pages)
{
    std::string bytes;
    for (const std::vector<uint16_t> &page : pages)
        bytes += to_bytes(page);
    return bytes;
}

} // namespace coded
