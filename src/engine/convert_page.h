// The work a converter does on each page, in one inline function that the
// converters' block loop runs and the page benchmark times, so the benchmark
// measures the code that ships.
#pragma once

#include "engine/engine.h"
#include "format/coded_word.h"
#include "format/flag_groups.h"
#include "format/float_samples.h"
#include "format/full_scale.h"
#include "format/text_line.h"
#include "timing/stream_decoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// What a run makes of every page; the same for all its pages.
struct page_work_t {
    decode_keys_t keys;
    bool keep_heads;    // copy the first coded words before decoding overwrites them
    bool text_output;   // render the text lines
    bool float_output;  // render the floats
    bool full_scale_output;  // render the samples at full scale
    void (*make_frame)(void *context, const sample_t *page, uint16_t *frame, size_t ring_page, uint64_t stream_page);  // null without a picture
    size_t frame_values;
    void *frame_context;
};

// Where the pages and what is made of them lie: page k has the k-th place of each area.
struct page_areas_t {
    uint8_t *pages;    // page_bytes a page, decoded in place
    uint8_t *otm;      // page_words flags a page
    uint8_t *xcc;
    uint16_t *heads;   // dump_words a page, when the heads are kept
    char *output;      // text_page_bytes, float_page_bytes or page_bytes a page, when rendered
    uint16_t *frames;  // frame_values a page, when a picture is made
    uint8_t *marks;    // one a page, when a picture is made
};

// Keeps page k's head, decodes it in place, renders it, adds its flags to the
// two sums, lists its groups that hold a flag from groups on unless groups is
// null, its first group being number first_group, and makes its frame, of the
// stream's page of that index; returns the end of the list.
inline flag_group_t *convert_page(const page_work_t &work, const page_areas_t &areas, size_t k, uint64_t stream_page,
                                  uint64_t &otm, uint64_t &xcc, uint32_t first_group, flag_group_t *groups)
{
    uint16_t *words = reinterpret_cast<uint16_t *>(areas.pages + k * page_bytes);
    uint8_t *page_otm = areas.otm + k * page_words;
    uint8_t *page_xcc = areas.xcc + k * page_words;
    // The reports show the words as read, and decoding overwrites them;
    // which pages begin batches is known only later, in order.
    if (work.keep_heads)
        memcpy(areas.heads + k * dump_words, words, dump_words * 2);
    page_flags_t flags;
    // The groups are listed here, on many processors and with the flags
    // still in the cache, rather than in the writer, which is one thread and
    // would wait on the memory for every flag it read.
    groups = decode_page(work.keys, words, page_otm, page_xcc, first_group, groups, flags);
    const sample_t *samples = reinterpret_cast<const sample_t *>(words);
    if (work.text_output)
        render_page(areas.output + k * text_page_bytes, samples, page_otm, page_xcc);
    else if (work.float_output)
        render_floats(reinterpret_cast<float *>(areas.output + k * float_page_bytes), samples);
    else if (work.full_scale_output)
        render_full_scale(reinterpret_cast<sample_t *>(areas.output + k * page_bytes), samples);
    otm += flags.marked;
    xcc += flags.invalid;
    // The writer hands the frames on with whether their page holds a marker
    // or an invalid sample, which the counts tell only here.
    if (work.make_frame != nullptr) {
        work.make_frame(work.frame_context, samples, areas.frames + k * work.frame_values, k, stream_page);
        areas.marks[k] = static_cast<uint8_t>((flags.marked != 0 ? 1 : 0) | (flags.invalid != 0 ? 2 : 0));
    }
    return groups;
}
