// A stream that lost a byte, or a word, somewhere: from that page on every
// word is read across two, and most pairs are invalid or out of I/Q order.
// The stream has no counter, so this is how such a loss shows; the watch
// finds the first page of the first long run of such pages after a good one.
#pragma once

#include "format/flag_groups.h"

#include <cstddef>
#include <cstdint>

// Pages in a row, most of whose pairs are invalid, that make a slip.
constexpr uint64_t slip_run_pages = 4;

struct slip_watch_t {
    bool good_seen;      // a page with most pairs valid has come
    uint64_t run_first;  // the first page of the current run of bad pages
    uint64_t run_pages;  // its length, 0 outside a run
    bool found;
    uint64_t page;       // where the slip begins, when found
};

// Takes the flag groups of pages of the stream, pages of them from
// first_page on, in order after those already taken.
inline void slip_watch_take(slip_watch_t &watch, const flag_group_t *groups, size_t group_count, size_t pages,
                            uint64_t first_page)
{
    constexpr size_t page_groups = page_pairs / flag_group_pairs;
    size_t g = 0;
    for (size_t p = 0; p < pages && !watch.found; ++p) {
        unsigned invalid = 0;
        for (; g < group_count && groups[g].index / page_groups == p; ++g)
            invalid += static_cast<unsigned>(__builtin_popcount(groups[g].invalid));
        if (2 * invalid <= page_pairs) {
            watch.good_seen = true;
            watch.run_pages = 0;
            continue;
        }
        if (watch.run_pages++ == 0)
            watch.run_first = first_page + p;
        if (watch.good_seen && watch.run_pages >= slip_run_pages) {
            watch.found = true;
            watch.page = watch.run_first;
        }
    }
}
