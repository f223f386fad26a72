#include "timing/marker_edges.h"

#include "format/coded_word.h"

#include <cerrno>
#include <cstdlib>

namespace {

// The edges grow with the capture, a few a second for a PPS; a marker line
// that toggles on every other pair makes one per two pairs, which the
// doubling still holds in memory or reports as a failure.
struct edge_store_t {
    marker_edge_t *edges;
    size_t count;
    size_t room;
    bool open;          // the last pair taken is marked, so the last edge's run goes on
    uint64_t run_end;   // the pair after the open run's last
};

edge_store_t store{nullptr, 0, 0, false, 0};

// Adds an edge at pair, with room doubled when it is full; false on no memory.
bool add_edge(uint64_t pair, bool q_only)
{
    if (store.count == store.room) {
        const size_t room = store.room == 0 ? 1024 : 2 * store.room;
        void *grown = realloc(store.edges, room * sizeof(marker_edge_t));
        if (grown == nullptr) {
            errno = ENOMEM;
            return false;
        }
        store.edges = static_cast<marker_edge_t *>(grown);
        store.room = room;
    }
    store.edges[store.count++] = marker_edge_t{pair, 0, q_only};
    return true;
}

// Takes the marked pairs of one group, whose first pair is base.
bool take_group(uint64_t base, unsigned marked, unsigned marked_i)
{
    while (marked != 0) {
        const unsigned first = static_cast<unsigned>(__builtin_ctz(marked));
        // The run inside the group: the ones from first up.
        const unsigned length = static_cast<unsigned>(__builtin_ctz(~(marked >> first)));
        const uint64_t start = base + first;
        if (!store.open || store.run_end != start) {
            if (!add_edge(start, ((marked_i >> first) & 1) == 0))
                return false;
            store.open = true;
        }
        store.run_end = start + length;
        store.edges[store.count - 1].run_pairs = store.run_end - store.edges[store.count - 1].pair;
        marked &= ~(((1u << length) - 1) << first);
    }
    return true;
}

} // namespace

// Forgets the edges of an earlier run.
void marker_edges_reset()
{
    free(store.edges);
    store = edge_store_t{nullptr, 0, 0, false, 0};
}

// Adds the edges of the pages given.
bool marker_edges_take(const flag_group_t *groups, size_t group_count, size_t pages,
                       uint64_t first_page)
{
    // A block without a marker lists no marked group, and costs a look at
    // its invalid groups only.
    (void)pages;
    const uint64_t base = first_page * page_pairs;
    for (size_t k = 0; k < group_count; ++k) {
        if (groups[k].marked == 0)
            continue;
        const uint64_t pair = base + uint64_t{groups[k].index} * flag_group_pairs;
        if (!take_group(pair, groups[k].marked, groups[k].marked_i))
            return false;
    }
    return true;
}

// Returns the edges found so far.
const marker_edge_t *marker_edges(size_t *count)
{
    *count = store.count;
    return store.edges;
}
