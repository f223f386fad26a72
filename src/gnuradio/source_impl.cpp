// The capture is read in chunks of pages and decoded in place. Each chunk's
// flags go to the marker timeline at once, but a sample goes out only when
// every marker edge before it is decided, so that its tags are final: the
// block reads ahead of what it gives by the look-ahead the numbering needs,
// holding the decoded pages in between. The timeline decides every edge
// within a few seconds of the stream, pulses or none, so a stream's hold
// stays within that; a regular file's is held up to a bound and read
// again beyond it, so the memory stays flat whatever the capture and its
// line.
//
// Times come from the live clock: each numbered edge's pair is placed on
// the line fitted over the numbered edges so far, pages found lost put
// back. With pps_time, sample 0 carries its time too, as a UHD source's
// first sample does: the output waits for the pass's first numbered edges,
// at most a few seconds of the stream.

#include "source_impl.h"

#include "format/full_scale.h"
#include "format/pair_flags.h"
#include "timing/option_checks.h"

#include <gnuradio/io_signature.h>
#include <gnuradio/thread/thread.h>
#include <volk/volk.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace gr {
namespace iqconv {

namespace {

constexpr size_t group_count_page = page_pairs / flag_group_pairs;
// Pages read at once: 1 MiB.
constexpr size_t chunk_pages = 256;
// Pages a regular file's hold keeps, 16 MiB, and where a stream's starts.
constexpr size_t file_hold_pages = 4096;
// How long a wait for a stream's data lasts, so that a stop is seen promptly.
constexpr int wait_ms = 100;
// Tagged edges are dropped from the timeline in batches.
constexpr size_t forget_batch = 4096;
// How long one call reads at most while it has nothing to give. A source
// that returns no item is not called again for up to a quarter of a second
// (GNU Radio's scheduler waits for a message, or its timeout), long enough
// for a live recorder's pipe to fill, so the call rather goes on reading
// while the numbering waits, and sees a stop between reads; this bound
// lets the scheduler look at the flowgraph now and then all the same.
constexpr auto scan_budget = std::chrono::seconds(1);
// Sample 0's time is read from the clock of the pass's first numbered
// edges, as many as this, which extrapolate back to it better than one edge
// at the nominal rate does on a clock some ppm off...
constexpr size_t start_edges = 3;
// ...among those that lie within this many seconds of the pass's start:
// when none does, sample 0 goes out untimed rather than wait on and on.
constexpr double start_seconds = 4;

// Python's repr of a str, for messages.
std::string str_repr(const std::string &text)
{
    return "'" + text + "'";
}

// A time in the form of a UHD source's rx_time: whole seconds and a fraction.
pmt::pmt_t time_value(const tag_time_t &time)
{
    return pmt::make_tuple(pmt::from_uint64(time.seconds), pmt::from_double(time.fraction));
}

// An anonymous mapping of bytes, or null.
void *map_bytes(size_t bytes)
{
    void *area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return area == MAP_FAILED ? nullptr : area;
}

} // namespace

source::sptr source::make(const std::string &filename, const std::string &output_type, double sample_rate,
                          double frequency, const std::string &pps_time, bool full_scale, bool repeat,
                          int iq_polarity, int pps_polarity, int flag_value, int flag_mask,
                          const std::string &tags)
{
    return gnuradio::make_block_sptr<source_impl>(filename, output_type, sample_rate, frequency, pps_time,
                                                  full_scale, repeat, iq_polarity, pps_polarity, flag_value,
                                                  flag_mask, tags);
}

// Checks the options, opens the capture and sets up the pass.
source_impl::source_impl(const std::string &filename, const std::string &output_type, double sample_rate,
                         double frequency, const std::string &pps_time, bool full_scale, bool repeat,
                         int iq_polarity, int pps_polarity, int flag_value, int flag_mask,
                         const std::string &tags)
    : gr::sync_block("iqconv_source", gr::io_signature::make(0, 0, 0),
                     gr::io_signature::make(1, 1, output_type == "sc16" ? 2 * sizeof(int16_t) : sizeof(gr_complex))),
      d_filename(filename), d_complex_float(output_type == "fc32"), d_full_scale(full_scale), d_repeat(repeat), d_time_tags(tags == "time"),
      d_sample_rate(sample_rate), d_frequency(frequency), d_pps_text(pps_time), d_has_pps(false), d_pps{},
      d_keys{}, d_fd(-1), d_regular(false), d_origin(0), d_file_size(0), d_failed(false), d_hold_words(nullptr), d_hold_invalid(nullptr),
      d_hold_room(0), d_invalid_room(0), d_hold_begin(0), d_hold_end(0), d_hold_first_page(0), d_partial_bytes(0),
      d_scratch_words(nullptr), d_groups(nullptr), d_group_count(0), d_otm{}, d_xcc{}, d_item_base(0), d_run_tagged(true), d_scan_page(0),
      d_out_pair(0), d_pass_ended(false), d_pass_tagged(false), d_timeline{}, d_clock{}, d_tag_edge(0),
      d_lost_pairs(0), d_slip{}, d_numbered_offset(0), d_invalid(false), d_tagged_rate(0), d_dropped_bytes(0),
      d_start_known(false), d_start_timed(false), d_start_time{}, d_start_clock{}, d_start_edge(0),
      d_start_numbered(0), d_start_lost(0), d_id(pmt::string_to_symbol(alias()))
{
    if (output_type != "fc32" && output_type != "sc16")
        throw std::invalid_argument("output_type must be 'fc32' or 'sc16', not " + str_repr(output_type));
    // The checks and their words are the Python module's too.
    core_options_t options = default_core_options();
    options.iq_polarity = iq_polarity;
    options.pps_polarity = pps_polarity;
    options.flag_value = flag_value;
    options.flag_mask = flag_mask;
    options.sample_rate_given = true;
    options.sample_rate = sample_rate;
    options.frequency_given = true;
    options.frequency = frequency;
    options.pps_time = d_pps_text.empty() ? nullptr : d_pps_text.c_str();
    option_refusal_t refusal;
    if (!check_core_options(options, refusal))
        throw std::invalid_argument(refusal.text);
    d_keys = make_decode_keys(static_cast<uint16_t>(pps_polarity), static_cast<uint16_t>(iq_polarity),
                              static_cast<uint16_t>(flag_mask), static_cast<uint16_t>(flag_value));
    d_has_pps = options.pps_time != nullptr && parse_utc_time(options.pps_time, &d_pps);
    if (tags != "all" && tags != "time")
        throw std::invalid_argument("tags must be 'all' or 'time', not " + str_repr(tags));

    // Without O_NONBLOCK, opening a FIFO would wait here for a writer.
    if (filename == "-")
        d_fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    else
        d_fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (d_fd < 0)
        throw std::system_error(errno, std::generic_category(), filename);
    struct stat st;
    if (fstat(d_fd, &st) != 0) {
        const int error = errno;
        close(d_fd);
        throw std::system_error(error, std::generic_category(), filename);
    }
    if (S_ISDIR(st.st_mode)) {
        close(d_fd);
        d_fd = -1;
        throw std::system_error(EISDIR, std::generic_category(), filename);
    }
    d_regular = S_ISREG(st.st_mode);
    d_file_size = static_cast<uint64_t>(st.st_size);
    // Standard input redirected from a file is read from where it stands,
    // as a shell script that read a header first expects.
    if (d_regular && filename == "-") {
        const off_t at = lseek(d_fd, 0, SEEK_CUR);
        d_origin = at > 0 ? static_cast<uint64_t>(at) : 0;
    }
    if (repeat && !d_regular) {
        close(d_fd);
        d_fd = -1;
        throw std::invalid_argument("repeat loops a regular file, and " + str_repr(filename) +
                                    " is a stream");
    }

    d_hold_room = d_invalid_room = file_hold_pages;
    d_hold_words = static_cast<uint16_t *>(map_bytes(d_hold_room * page_bytes));
    d_hold_invalid = static_cast<uint16_t *>(map_bytes(d_hold_room * group_count_page * sizeof(uint16_t)));
    d_scratch_words = static_cast<uint16_t *>(map_bytes(chunk_pages * page_bytes));
    d_groups = static_cast<flag_group_t *>(map_bytes(chunk_pages * group_count_page * sizeof(flag_group_t)));
    if (!d_hold_words || !d_hold_invalid || !d_scratch_words || !d_groups) {
        release();
        throw std::bad_alloc();
    }
    timeline_begin(d_timeline, sample_rate);
    live_clock_begin(d_clock);
    live_clock_begin(d_start_clock);
    // Everything a page gives goes out at once or waits for its edges: no
    // multiple of items is needed, and the scheduler may ask for any count.
    set_output_multiple(1);
    // The default buffer, 4,096 items, makes a call and a wake-up of the
    // reader for every 32 KiB; 131,072 items, 1 MiB of fc32, make 32 times
    // fewer, which halves the block's time on a dense marker line, where
    // each call also moves the tags.
    set_min_output_buffer(0, 131072);
}

source_impl::~source_impl()
{
    release();
}

// Closes the capture and gives back the memory.
void source_impl::release()
{
    if (d_fd >= 0)
        close(d_fd);
    d_fd = -1;
    if (d_hold_words)
        munmap(d_hold_words, d_hold_room * page_bytes);
    if (d_hold_invalid)
        munmap(d_hold_invalid, d_invalid_room * group_count_page * sizeof(uint16_t));
    if (d_scratch_words)
        munmap(d_scratch_words, chunk_pages * page_bytes);
    if (d_groups)
        munmap(d_groups, chunk_pages * group_count_page * sizeof(flag_group_t));
    d_hold_words = nullptr;
    d_hold_invalid = nullptr;
    d_scratch_words = nullptr;
    d_groups = nullptr;
    timeline_end(d_timeline);
}

// Counts the pass's items from the run's count of items written: a restart
// gives the block new buffers, counted from 0 again, and the pass goes on
// from where it stood, as File Source's file does.
void source_impl::follow_run()
{
    const uint64_t written = nitems_written(0);
    if (written == d_item_base + d_out_pair)
        return;
    d_item_base = written - d_out_pair;
    // The run's first item is all a block downstream, new too, sees.
    d_run_tagged = false;
    d_invalid = false;
}

// Tags a restart's first item, pair of the pass, as a UHD source tags the
// first sample of a stream it starts again: its time, the rate and the
// frequency.
void source_impl::tag_run_start(uint64_t pair)
{
    const uint64_t offset = d_item_base + pair;
    tag_time_t time;
    // Before the pass's first numbered edge is tagged, the clock of its
    // first edges, which sample 0's time came from, places the pair.
    const bool timed = d_has_pps && (live_pair_time(d_clock, d_pps, pair, d_lost_pairs, d_sample_rate, time) ||
                                     (d_start_timed && live_pair_time(d_start_clock, d_pps, pair, 0, d_sample_rate, time)));
    if (timed)
        add_item_tag(0, offset, pmt::string_to_symbol("rx_time"), time_value(time), d_id);
    add_item_tag(0, offset, pmt::string_to_symbol("rx_rate"),
                 pmt::from_double(d_tagged_rate != 0 ? d_tagged_rate : d_sample_rate), d_id);
    add_item_tag(0, offset, pmt::string_to_symbol("rx_freq"), pmt::from_double(d_frequency), d_id);
    d_run_tagged = true;
}

// Lets a restart make the output buffer the first run made.
bool source_impl::stop()
{
    // GNU Radio records the buffer it made as the port's largest, and a
    // later run takes that bound before the smallest asked for: the default
    // buffer, and a warning that the bound was not met. The bound goes back
    // to none, unless it was one that made the buffer smaller than asked.
    if (max_output_buffer(0) >= min_output_buffer(0))
        set_max_output_buffer(0, -1);
    return true;
}

// Whether a regular file read to its end at byte end had been longer, cut
// by another program while it was read, which is logged: it ends the
// stream as the end of the file would, where the capture was not done.
bool source_impl::cut_short(uint64_t end)
{
    struct stat st;
    const uint64_t seen = d_file_size;
    if (fstat(d_fd, &st) == 0)
        d_file_size = static_cast<uint64_t>(st.st_size);
    // A file that grew is read on to its new end, and one whose end was
    // read is as long as it was; only one shorter than it was is cut.
    if (end >= seen)
        return false;
    d_logger->warn("the file was cut short while it was read: " + str_repr(d_filename));
    return true;
}

// Logs a failure that ends the stream.
void source_impl::fail(const std::string &what)
{
    d_logger->error(d_filename + ": " + what);
}

// Starts the file over, timed on its own, for repeat.
void source_impl::start_pass()
{
    d_item_base += d_out_pair;
    d_scan_page = 0;
    d_out_pair = 0;
    d_pass_ended = false;
    d_pass_tagged = false;
    d_hold_begin = d_hold_end = 0;
    d_hold_first_page = 0;
    timeline_end(d_timeline);
    timeline_begin(d_timeline, d_sample_rate);
    live_clock_begin(d_clock);
    d_tag_edge = 0;
    d_tagged_rate = 0;
    d_lost_pairs = 0;
    d_slip = slip_watch_t{};
    d_start_known = d_start_timed = false;
    live_clock_begin(d_start_clock);
    d_start_edge = d_start_numbered = 0;
    d_start_lost = 0;
}

// The pairs of the pass whose edges are all decided: those the timeline
// has taken, up to the first edge whose numbering may still change.
uint64_t source_impl::decided_limit() const
{
    return timeline_decided_before(d_timeline, d_scan_page * page_pairs);
}

// The pairs of the pass that may go out: the decided ones, once sample 0's
// time is known.
uint64_t source_impl::release_limit() const
{
    if (d_has_pps && !d_start_known)
        return 0;
    return decided_limit();
}

// Takes the pass's first numbered edges into the start's clock as they are
// decided, and reads sample 0's time from it once they are in: start_edges
// of them, or every edge of the first start_seconds decided. Those are the
// same edges however the stream came in pieces, and so is the time.
void source_impl::settle_start()
{
    if (!d_has_pps || d_start_known)
        return;
    const uint64_t reach = static_cast<uint64_t>(std::ceil(start_seconds * d_sample_rate));
    // No edge is forgotten before sample 0 goes out: the indices are the pass's.
    const edge_timing_t *decided = nullptr;
    for (const marker_edge_t *at; d_start_numbered < start_edges &&
                                  (at = timeline_decided_edge(d_timeline, d_start_edge, &decided)) != nullptr;) {
        const marker_edge_t &edge = *at;
        const edge_timing_t &timing = *decided;
        if (edge.pair >= reach)
            break;
        ++d_start_edge;
        if (!is_numbered(timing))
            continue;
        d_start_lost += uint64_t{timing.lost_pages} * page_pairs;
        double rate = 0;
        live_clock_take(d_start_clock, edge, timing.second, d_start_lost, rate);
        ++d_start_numbered;
    }
    if (d_start_numbered < start_edges && !d_pass_ended && decided_limit() < reach)
        return;
    d_start_known = true;
    d_start_timed = d_start_numbered > 0 &&
                    live_pair_time(d_start_clock, d_pps, 0, 0, d_sample_rate, d_start_time);
}

// Whether page of the pass is in the hold.
bool source_impl::page_held(uint64_t page) const
{
    return page >= d_hold_first_page && page - d_hold_first_page < d_hold_end - d_hold_begin;
}

// Decodes pages in place, lists their flag groups in d_groups and, unless
// invalid is null, writes their invalid bits; returns how many groups.
void source_impl::decode_chunk(uint16_t *words, size_t pages, uint16_t *invalid)
{
    flag_group_t *end = d_groups;
    for (size_t p = 0; p < pages; ++p) {
        flag_group_t *first = end;
        decode_words(words + p * page_words, d_otm, d_xcc, d_keys);
        end = list_flag_groups(d_otm, d_xcc, static_cast<uint32_t>(p * group_count_page), d_keys.q_first, end);
        if (invalid) {
            uint16_t *bits = invalid + p * group_count_page;
            memset(bits, 0, group_count_page * sizeof(uint16_t));
            for (const flag_group_t *g = first; g != end; ++g)
                bits[g->index - p * group_count_page] = g->invalid;
        }
    }
    d_group_count = static_cast<size_t>(end - d_groups);
}

// Gives the groups of the last decoded chunk, pages from first_page of the
// pass, to the timeline; false, logged, when its memory runs out.
bool source_impl::feed_timeline(size_t pages, uint64_t first_page)
{
    if (!timeline_take_groups(d_timeline, d_groups, d_group_count, pages, first_page)) {
        fail("no memory for the marker edges");
        return false;
    }
    d_scan_page = first_page + pages;
    // A lost byte misreads every word after it, the marker line too.
    if (!d_slip.found) {
        slip_watch_take(d_slip, d_groups, d_group_count, pages, first_page);
        if (d_slip.found)
            d_logger->warn(d_filename + ": from page " + std::to_string(d_slip.page) +
                           " on, most words are invalid or out of I/Q order: the stream may have lost a byte there");
    }
    return true;
}

// Makes room for a chunk after the hold's last slot, moving the held pages
// to the front or, for a stream, growing the hold; false when a file's hold
// is full.
bool source_impl::make_room()
{
    const size_t tail_pages = d_partial_bytes > 0 ? 1 : 0;
    if (d_hold_room - d_hold_end >= 1 + tail_pages)
        return true;
    if (d_hold_begin > 0) {
        const size_t held = d_hold_end - d_hold_begin;
        memmove(d_hold_words, d_hold_words + d_hold_begin * page_words,
                held * page_bytes + d_partial_bytes);
        memmove(d_hold_invalid, d_hold_invalid + d_hold_begin * group_count_page,
                held * group_count_page * sizeof(uint16_t));
        d_hold_begin = 0;
        d_hold_end = held;
        return true;
    }
    if (d_regular)
        return false;
    // A stream's pages cannot be read again: the hold grows to what the
    // numbering waits for. The small area of invalid bits grows first; when
    // the words' cannot, it is left larger than used, and given back whole.
    const size_t room = 2 * d_hold_room;
    if (d_invalid_room < room) {
        void *invalid = mremap(d_hold_invalid, d_invalid_room * group_count_page * sizeof(uint16_t),
                               room * group_count_page * sizeof(uint16_t), MREMAP_MAYMOVE);
        if (invalid == MAP_FAILED)
            return false;
        d_hold_invalid = static_cast<uint16_t *>(invalid);
        d_invalid_room = room;
    }
    void *words = mremap(d_hold_words, d_hold_room * page_bytes, room * page_bytes, MREMAP_MAYMOVE);
    if (words == MAP_FAILED)
        return false;
    d_hold_words = static_cast<uint16_t *>(words);
    d_hold_room = room;
    return true;
}

// Reads and decodes what a stream has, waiting a little for it.
source_impl::scan_status_t source_impl::scan_stream()
{
    if (!make_room()) {
        fail("no memory to hold the pages that wait for their marker edges");
        return scan_failed;
    }
    struct pollfd p = {d_fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait_ms);
    if (ready < 0 && errno != EINTR) {
        fail(strerror(errno));
        return scan_failed;
    }
    if (ready <= 0)
        return scan_waiting;
    const size_t room_pages = std::min(d_hold_room - d_hold_end, chunk_pages);
    uint8_t *tail = reinterpret_cast<uint8_t *>(d_hold_words + d_hold_end * page_words);
    const ssize_t got = read(d_fd, tail + d_partial_bytes, room_pages * page_bytes - d_partial_bytes);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return scan_waiting;
        fail(strerror(errno));
        return scan_failed;
    }
    if (got == 0) {
        d_dropped_bytes = d_partial_bytes;
        d_partial_bytes = 0;
        return scan_ended;
    }
    const size_t bytes = d_partial_bytes + static_cast<size_t>(got);
    const size_t pages = bytes / page_bytes;
    d_partial_bytes = bytes % page_bytes;
    if (pages == 0)
        return scan_progress;
    const uint64_t first_page = d_scan_page;
    decode_chunk(d_hold_words + d_hold_end * page_words, pages, d_hold_invalid + d_hold_end * group_count_page);
    if (d_hold_end == d_hold_begin)
        d_hold_first_page = first_page;
    d_hold_end += pages;
    // The partial page already lies after the new last slot.
    return feed_timeline(pages, first_page) ? scan_progress : scan_failed;
}

// Reads and decodes the next chunk of a regular file, into the hold while
// the hold reaches up to it and has room, else into scratch to be read
// again when it goes out.
source_impl::scan_status_t source_impl::scan_file()
{
    const bool joined = d_hold_end == d_hold_begin || d_hold_first_page + (d_hold_end - d_hold_begin) == d_scan_page;
    const bool hold = joined && make_room();
    uint16_t *words = d_scratch_words;
    size_t room_pages = chunk_pages;
    if (hold) {
        if (d_hold_end == d_hold_begin)
            d_hold_first_page = d_scan_page;
        words = d_hold_words + d_hold_end * page_words;
        room_pages = std::min(d_hold_room - d_hold_end, chunk_pages);
    }
    size_t got = 0;
    const size_t want = room_pages * page_bytes;
    while (got < want) {
        const ssize_t n = pread(d_fd, reinterpret_cast<uint8_t *>(words) + got, want - got,
                                static_cast<off_t>(d_origin + d_scan_page * page_bytes + got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(strerror(errno));
            return scan_failed;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    const size_t pages = got / page_bytes;
    if (pages == 0) {
        // A partial page where the file was cut is no last page of a capture.
        d_dropped_bytes = cut_short(d_origin + d_scan_page * page_bytes + got) ? 0 : got;
        return scan_ended;
    }
    decode_chunk(words, pages, hold ? d_hold_invalid + d_hold_end * group_count_page : nullptr);
    if (hold)
        d_hold_end += pages;
    return feed_timeline(pages, d_scan_page) ? scan_progress : scan_failed;
}

// Reads and decodes the next chunk of the capture.
source_impl::scan_status_t source_impl::scan()
{
    return d_regular ? scan_file() : scan_stream();
}

// Reads a regular file's pages again from page on, after the hold let them
// go, as far as the timeline has taken them.
bool source_impl::refill(uint64_t page)
{
    d_hold_begin = d_hold_end = 0;
    d_hold_first_page = page;
    const size_t pages = static_cast<size_t>(std::min<uint64_t>(d_scan_page - page, std::min(d_hold_room, chunk_pages)));
    const size_t want = pages * page_bytes;
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(d_fd, reinterpret_cast<uint8_t *>(d_hold_words) + got, want - got,
                                static_cast<off_t>(d_origin + page * page_bytes + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            fail(strerror(errno));
            d_failed = true;
            return false;
        }
        if (n == 0) {
            d_logger->warn("the file was cut short while it was read: " + str_repr(d_filename));
            d_failed = true;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    decode_chunk(d_hold_words, pages, d_hold_invalid);
    d_hold_end = pages;
    return true;
}

// Lets go of held pages that have gone out whole.
void source_impl::release_pages()
{
    const uint64_t page = d_out_pair / page_pairs;
    while (d_hold_end > d_hold_begin && d_hold_first_page < page) {
        ++d_hold_begin;
        ++d_hold_first_page;
    }
    if (d_hold_begin == d_hold_end && d_hold_begin > 0) {
        // An empty hold starts over at its first slot, with any partial page.
        if (d_partial_bytes > 0)
            memmove(d_hold_words, d_hold_words + d_hold_end * page_words, d_partial_bytes);
        d_hold_begin = d_hold_end = 0;
    }
}

// Tags the decided edges before end_pair that are not tagged yet.
void source_impl::tag_edges(uint64_t end_pair)
{
    static const pmt::pmt_t pps_key = pmt::string_to_symbol("pps");
    static const pmt::pmt_t time_key = pmt::string_to_symbol("rx_time");
    static const pmt::pmt_t rate_key = pmt::string_to_symbol("rx_rate");
    static const pmt::pmt_t spurious = pmt::from_long(-1);
    const edge_timing_t *decided = nullptr;
    for (const marker_edge_t *at; (at = timeline_decided_edge(d_timeline, d_tag_edge, &decided)) != nullptr &&
                                  at->pair < end_pair;) {
        const marker_edge_t &edge = *at;
        const edge_timing_t &timing = *decided;
        const uint64_t offset = d_item_base + edge.pair;
        ++d_tag_edge;
        if (timing.kind == edge_start)
            continue;
        if (!is_numbered(timing)) {
            if (!d_time_tags)
                add_item_tag(0, offset, pps_key, spurious, d_id);
            continue;
        }
        if (timing.lost_pages > 0) {
            // A recorder that fell behind: the pairs from this edge on are
            // that many pairs later on the true clock than their items say.
            const uint64_t pairs = uint64_t{timing.lost_pages} * page_pairs;
            d_logger->warn(d_filename + ": " + std::to_string(timing.lost_pages) +
                           (timing.lost_pages == 1 ? " page" : " pages") + " (" + std::to_string(pairs) +
                           " pairs) lost between items " + std::to_string(d_numbered_offset) + " and " +
                           std::to_string(offset) + "; the times from item " + std::to_string(offset) +
                           " on count them");
        }
        d_lost_pairs += uint64_t{timing.lost_pages} * page_pairs;
        double rate = 0;
        const bool fit = live_clock_take(d_clock, edge, timing.second, d_lost_pairs, rate);
        tag_time_t time;
        if (d_has_pps && live_pair_time(d_clock, d_pps, edge.pair, d_lost_pairs, d_sample_rate, time))
            add_item_tag(0, offset, time_key, time_value(time), d_id);
        // A steady clock gives the same fit edge after edge, and a repeat
        // would say nothing new: a rate is tagged where it changes, as a
        // UHD source tags a change of rate. A real clock's fit moves at
        // every edge.
        if (fit && rate != d_tagged_rate) {
            add_item_tag(0, offset, rate_key, pmt::from_double(rate), d_id);
            d_tagged_rate = rate;
        }
        if (!d_time_tags)
            add_item_tag(0, offset, pps_key, pmt::from_long(timing.second), d_id);
        d_numbered_offset = offset;
    }
    timeline_forget_before(d_timeline, d_tag_edge, forget_batch);
}

// Tags where runs of invalid pairs start and end, pairs begin_pair to
// end_pair of the pass, all in the hold.
void source_impl::tag_invalid(uint64_t begin_pair, uint64_t end_pair)
{
    static const pmt::pmt_t key = pmt::string_to_symbol("invalid");
    uint64_t pair = begin_pair;
    while (pair < end_pair) {
        const uint64_t group = pair / flag_group_pairs;
        const size_t slot = d_hold_begin + static_cast<size_t>(pair / page_pairs - d_hold_first_page);
        const uint16_t bits = d_hold_invalid[slot * group_count_page + group % group_count_page];
        const uint64_t group_end = std::min((group + 1) * flag_group_pairs, end_pair);
        // Most groups hold no change: all as the last pair was.
        if (bits == (d_invalid ? 0xFFFF : 0)) {
            pair = group_end;
            continue;
        }
        for (; pair < group_end; ++pair) {
            const bool invalid = (bits >> (pair % flag_group_pairs)) & 1;
            if (invalid != d_invalid) {
                add_item_tag(0, d_item_base + pair, key, invalid ? pmt::PMT_T : pmt::PMT_F, d_id);
                d_invalid = invalid;
            }
        }
    }
}

// Writes count pairs from the hold, starting at the next pair to go out,
// with their tags.
void source_impl::emit(void *out, size_t count)
{
    const uint64_t begin = d_out_pair, end = d_out_pair + count;
    if (!d_pass_tagged) {
        // The three tags a UHD source gives its first sample; rx_freq even
        // at 0, a capture's own baseband, so that a block that keys on it
        // finds it as it does behind a UHD source.
        if (d_start_timed)
            add_item_tag(0, d_item_base, pmt::string_to_symbol("rx_time"), time_value(d_start_time), d_id);
        add_item_tag(0, d_item_base, pmt::string_to_symbol("rx_rate"), pmt::from_double(d_sample_rate), d_id);
        add_item_tag(0, d_item_base, pmt::string_to_symbol("rx_freq"), pmt::from_double(d_frequency), d_id);
        d_pass_tagged = true;
        d_run_tagged = true;
    } else if (!d_run_tagged) {
        tag_run_start(begin);
    }
    const size_t slot = d_hold_begin + static_cast<size_t>(begin / page_pairs - d_hold_first_page);
    const int16_t *samples = reinterpret_cast<const int16_t *>(d_hold_words + slot * page_words) +
                             2 * (begin % page_pairs);
    const size_t values = 2 * count;
    if (d_complex_float) {
        // VOLK's kernel converts a vector of samples at a time, where the
        // loop GCC makes at -O2 of a run of unknown length converts one. A
        // division by 2^11 is exact.
        volk_16i_s32f_convert_32f(static_cast<float *>(out), samples, 2048.0f, static_cast<unsigned>(values));
    } else if (d_full_scale) {
        // Blocks of a fixed length, which GCC vectorizes at -O2, then the rest.
        constexpr size_t block = 256;
        int16_t *o = static_cast<int16_t *>(out);
        size_t k = 0;
        for (; k + block <= values; k += block)
            for (size_t j = 0; j < block; ++j)
                o[k + j] = full_scale_sample(samples[k + j]);
        for (; k < values; ++k)
            o[k] = full_scale_sample(samples[k]);
    } else {
        memcpy(out, samples, values * sizeof(int16_t));
    }
    if (!d_time_tags)
        tag_invalid(begin, end);
    tag_edges(end);
    d_out_pair = end;
    release_pages();
}

int source_impl::work(int noutput_items, gr_vector_const_void_star &, gr_vector_void_star &output_items)
{
    const size_t item_bytes = d_complex_float ? sizeof(gr_complex) : 2 * sizeof(int16_t);
    uint8_t *out = static_cast<uint8_t *>(output_items[0]);
    size_t produced = 0;
    const size_t wanted = static_cast<size_t>(noutput_items);
    bool scanned = false;
    std::chrono::steady_clock::time_point began;
    follow_run();
    while (produced < wanted) {
        if (d_failed)
            return produced > 0 ? static_cast<int>(produced) : WORK_DONE;
        settle_start();
        const uint64_t limit = release_limit();
        if (d_out_pair < limit) {
            const uint64_t page = d_out_pair / page_pairs;
            if (!page_held(page) && !refill(page))
                continue;
            const uint64_t held_end = (d_hold_first_page + (d_hold_end - d_hold_begin)) * page_pairs;
            const size_t count = static_cast<size_t>(
                std::min<uint64_t>({limit - d_out_pair, held_end - d_out_pair, wanted - produced}));
            emit(out + produced * item_bytes, count);
            produced += count;
            continue;
        }
        if (produced > 0)
            break;
        if (d_pass_ended) {
            if (d_repeat && d_scan_page > 0) {
                start_pass();
                continue;
            }
            return WORK_DONE;
        }
        // A stop interrupts the block's thread, which the scheduler's next
        // wait ends: a stream that always has data, while the items wait for
        // their edges, must not keep the call from it.
        if (!scanned) {
            scanned = true;
            began = std::chrono::steady_clock::now();
        } else if (boost::this_thread::interruption_requested() ||
                   std::chrono::steady_clock::now() - began > scan_budget) {
            return 0;
        }
        switch (scan()) {
        case scan_progress:
            break;
        case scan_waiting:
            // Back to the scheduler, which sees a stop between calls.
            return 0;
        case scan_ended:
            if (d_dropped_bytes > 0)
                d_logger->warn(d_filename + ": dropped a partial last page of " + std::to_string(d_dropped_bytes) + " bytes");
            d_dropped_bytes = 0;
            timeline_finish(d_timeline);
            d_pass_ended = true;
            break;
        case scan_failed:
            // What was read before the failure goes out, timed as a
            // capture that ended there, and the stream ends after it.
            timeline_finish(d_timeline);
            d_pass_ended = true;
            d_repeat = false;
            break;
        }
    }
    return static_cast<int>(produced);
}

} // namespace iqconv
} // namespace gr
