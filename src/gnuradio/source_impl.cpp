// The page stream reads the capture in chunks of pages and decodes them in
// place. Each chunk's flags go to the stream decoder at once, which numbers
// the marker edges on its timeline and watches for a lost byte, but a sample
// goes out only when every marker edge before it is decided, so that its
// tags are final: the block reads ahead of what it gives by the look-ahead
// the numbering needs, the stream holding the decoded pages in between.
// The timeline decides every edge within a few seconds of the stream,
// pulses or none, so a stream's hold stays within that; a regular file's
// is held up to a bound and read again beyond it, so the memory stays flat
// whatever the capture and its line.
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

// Pages read at once, 1 MiB; pages a regular file's hold keeps, 16 MiB,
// and where a stream's starts; and how long a wait for a stream's data
// lasts, so that a stop is seen promptly.
constexpr page_stream_bounds_t stream_bounds = {256, 4096, 100};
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
      d_fd(-1), d_failed(false), d_stream{}, d_item_base(0), d_run_tagged(true),
      d_out_pair(0), d_pass_ended(false), d_pass_tagged(false), d_decoder{}, d_clock{}, d_tag_edge(0),
      d_lost_pairs(0), d_slip_told(false), d_numbered_offset(0), d_invalid(false), d_tagged_rate(0),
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
    const decode_keys_t keys = make_decode_keys(static_cast<uint16_t>(pps_polarity), static_cast<uint16_t>(iq_polarity),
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
    const bool regular = S_ISREG(st.st_mode);
    // Standard input redirected from a file is read from where it stands,
    // as a shell script that read a header first expects.
    uint64_t origin = 0;
    if (regular && filename == "-") {
        const off_t at = lseek(d_fd, 0, SEEK_CUR);
        origin = at > 0 ? static_cast<uint64_t>(at) : 0;
    }
    if (repeat && !regular) {
        close(d_fd);
        d_fd = -1;
        throw std::invalid_argument("repeat loops a regular file, and " + str_repr(filename) +
                                    " is a stream");
    }

    if (!page_stream_begin(d_stream, d_fd, regular, origin, static_cast<uint64_t>(st.st_size), keys,
                           stream_bounds)) {
        release();
        throw std::bad_alloc();
    }
    stream_decoder_begin(d_decoder, keys, sample_rate, true);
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
    page_stream_end(d_stream);
    stream_decoder_end(d_decoder);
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

// Logs a failure that ends the stream.
void source_impl::fail(const std::string &what)
{
    d_logger->error(d_filename + ": " + what);
}

// Starts the file over, timed on its own, for repeat.
void source_impl::start_pass()
{
    d_item_base += d_out_pair;
    page_stream_rewind(d_stream);
    d_out_pair = 0;
    d_pass_ended = false;
    d_pass_tagged = false;
    stream_decoder_rewind(d_decoder);
    live_clock_begin(d_clock);
    d_tag_edge = 0;
    d_tagged_rate = 0;
    d_lost_pairs = 0;
    d_slip_told = false;
    d_start_known = d_start_timed = false;
    live_clock_begin(d_start_clock);
    d_start_edge = d_start_numbered = 0;
    d_start_lost = 0;
}

// The pairs of the pass whose edges are all decided: those the decoder
// has taken, up to the first edge whose numbering may still change.
uint64_t source_impl::decided_limit() const
{
    return stream_decoder_decided_before(d_decoder);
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
    const edge_timeline_t &timeline = stream_decoder_timeline(d_decoder);
    const edge_timing_t *decided = nullptr;
    for (const marker_edge_t *at; d_start_numbered < start_edges &&
                                  (at = timeline_decided_edge(timeline, d_start_edge, &decided)) != nullptr;) {
        const marker_edge_t &edge = *at;
        const edge_timing_t &timing = *decided;
        if (edge.pair >= reach)
            break;
        ++d_start_edge;
        if (!is_numbered(timing))
            continue;
        double rate = 0;
        live_clock_take_decided(d_start_clock, edge, timing, d_start_lost, rate);
        ++d_start_numbered;
    }
    if (d_start_numbered < start_edges && !d_pass_ended && decided_limit() < reach)
        return;
    d_start_known = true;
    d_start_timed = d_start_numbered > 0 &&
                    live_pair_time(d_start_clock, d_pps, 0, 0, d_sample_rate, d_start_time);
}

// Tells of a lost byte the decoder found, which misreads every word after
// it, the marker line too; once a pass.
void source_impl::tell_slip()
{
    const slip_watch_t &slip = stream_decoder_slip(d_decoder);
    if (d_slip_told || !slip.found)
        return;
    d_slip_told = true;
    d_logger->warn(d_filename + ": from page " + std::to_string(slip.page) +
                   " on, most words are invalid or out of I/Q order: the stream may have lost a byte there");
}

// Logs what made the page stream stop, as its fault says.
void source_impl::report_fault()
{
    switch (page_stream_fault(d_stream)) {
    case page_fault_none:
        break;
    case page_fault_read:
        fail(strerror(page_stream_error(d_stream)));
        break;
    case page_fault_cut_short:
        d_logger->warn("the file was cut short while it was read: " + str_repr(d_filename));
        break;
    case page_fault_hold_memory:
        fail("no memory to hold the pages that wait for their marker edges");
        break;
    case page_fault_edge_memory:
        fail("no memory for the marker edges");
        break;
    }
}

// Tags the decided edges before end_pair that are not tagged yet.
void source_impl::tag_edges(uint64_t end_pair)
{
    static const pmt::pmt_t pps_key = pmt::string_to_symbol("pps");
    static const pmt::pmt_t time_key = pmt::string_to_symbol("rx_time");
    static const pmt::pmt_t rate_key = pmt::string_to_symbol("rx_rate");
    static const pmt::pmt_t spurious = pmt::from_long(-1);
    edge_timeline_t &timeline = stream_decoder_timeline(d_decoder);
    const edge_timing_t *decided = nullptr;
    for (const marker_edge_t *at; (at = timeline_decided_edge(timeline, d_tag_edge, &decided)) != nullptr &&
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
        double rate = 0;
        const bool fit = live_clock_take_decided(d_clock, edge, timing, d_lost_pairs, rate);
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
    timeline_forget_before(timeline, d_tag_edge, forget_batch);
}

// Tags where runs of invalid pairs start and end, the span's pairs up to
// end_pair of the pass.
void source_impl::tag_invalid(const page_span_t &span, uint64_t end_pair)
{
    static const pmt::pmt_t key = pmt::string_to_symbol("invalid");
    uint64_t pair = span.first;
    while (pair < end_pair) {
        const uint64_t group = pair / flag_group_pairs;
        const uint16_t bits = span.invalid[group - span.first / flag_group_pairs];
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

// Writes count pairs of the span, which starts at the next pair to go out,
// with their tags.
void source_impl::emit(void *out, const page_span_t &span, size_t count)
{
    const uint64_t begin = span.first, end = span.first + count;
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
    const int16_t *samples = reinterpret_cast<const int16_t *>(span.words);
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
        tag_invalid(span, end);
    tag_edges(end);
    d_out_pair = end;
    page_stream_release(d_stream, d_out_pair);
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
            page_span_t span;
            if (!page_stream_pairs(d_stream, d_out_pair, limit, span)) {
                report_fault();
                d_failed = true;
                continue;
            }
            const size_t count = std::min(span.pairs, wanted - produced);
            emit(out + produced * item_bytes, span, count);
            produced += count;
            continue;
        }
        if (produced > 0)
            break;
        if (d_pass_ended) {
            if (d_repeat && page_stream_taken_pages(d_stream) > 0) {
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
        switch (page_stream_scan(d_stream, d_decoder)) {
        case page_scan_progress:
            tell_slip();
            break;
        case page_scan_waiting:
            // Back to the scheduler, which sees a stop between calls.
            return 0;
        case page_scan_ended:
            // A partial page where the file was cut is no last page of a
            // capture: none is dropped then.
            report_fault();
            if (page_stream_dropped_bytes(d_stream) > 0)
                d_logger->warn(d_filename + ": dropped a partial last page of " +
                               std::to_string(page_stream_dropped_bytes(d_stream)) + " bytes");
            d_pass_ended = true;
            break;
        case page_scan_failed:
            // What was read before the failure goes out, timed as a
            // capture that ended there, and the stream ends after it.
            report_fault();
            d_pass_ended = true;
            d_repeat = false;
            break;
        }
    }
    return static_cast<int>(produced);
}

} // namespace iqconv
} // namespace gr
