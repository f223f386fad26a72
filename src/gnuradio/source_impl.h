// The source block's state: the capture it owns, read and held by the
// page stream until the numbering of their marker edges is final, the
// stream decoder that numbers them, and the clock the numbered edges give.
#pragma once

#include <gnuradio/iqconv/source.h>

#include "timing/page_stream.h"
#include "timing/live_clock.h"
#include "timing/stream_decoder.h"
#include "timing/utc_time.h"

#include <pmt/pmt.h>

#include <cstdint>
#include <string>

namespace gr {
namespace iqconv {

class source_impl : public source
{
public:
    source_impl(const std::string &filename, const std::string &output_type, double sample_rate,
                double frequency, const std::string &pps_time, bool full_scale, bool repeat,
                int iq_polarity, int pps_polarity, int flag_value, int flag_mask, const std::string &tags);
    ~source_impl() override;

    bool stop() override;
    int work(int noutput_items, gr_vector_const_void_star &input_items,
             gr_vector_void_star &output_items) override;

private:
    // Options, as given.
    std::string d_filename;
    bool d_complex_float;
    bool d_full_scale;
    bool d_repeat;
    bool d_time_tags;         // rx_time, rx_rate and rx_freq only: no pps, no invalid
    double d_sample_rate;
    double d_frequency;
    std::string d_pps_text;   // owns the text d_pps points into
    bool d_has_pps;
    utc_time_t d_pps;

    // The capture, read, decoded and held until its pages go out.
    int d_fd;
    bool d_failed;
    page_stream_t d_stream;

    // The pass: what the decoder has taken, what has gone out.
    // The item of the pass's pair 0 in the count of items written, which a
    // restart begins again at 0: the count less the pairs of the pass that
    // went out, modulo 2^64, so that it may lie "before" item 0.
    uint64_t d_item_base;
    bool d_run_tagged;        // the run's first item has its tags, as the pass's sample 0 does
    uint64_t d_out_pair;      // pairs of the pass that have gone out
    bool d_pass_ended;
    bool d_pass_tagged;       // sample 0's tags of the pass are out
    stream_decoder_t d_decoder;  // the pass's marker edges and its lost byte
    live_clock_t d_clock;
    uint64_t d_tag_edge;      // the next edge to tag, counted from the pass's first
    uint64_t d_lost_pairs;    // pairs lost from the pass up to the last tagged numbered edge
    bool d_slip_told;         // the pass's lost byte was told
    uint64_t d_numbered_offset; // the item of the last numbered edge tagged
    bool d_invalid;           // the last pair that went out was invalid
    double d_tagged_rate;     // the measured rate last tagged in the pass, 0 for none

    // Sample 0's time, with pps_time: read from a clock of the pass's first
    // numbered edges, which the output waits for.
    bool d_start_known;       // the first numbered edges are decided, or none will be
    bool d_start_timed;       // and they give d_start_time
    tag_time_t d_start_time;
    live_clock_t d_start_clock;
    size_t d_start_edge;      // the next edge the start looks at
    size_t d_start_numbered;  // numbered edges it took
    uint64_t d_start_lost;    // pairs lost before the last of them

    pmt::pmt_t d_id;

    void release();
    void start_pass();
    void follow_run();
    void tag_run_start(uint64_t pair);
    uint64_t decided_limit() const;
    uint64_t release_limit() const;
    void settle_start();
    void tell_slip();
    void report_fault();
    void emit(void *out, const page_span_t &span, size_t count);
    void tag_edges(uint64_t end_pair);
    void tag_invalid(const page_span_t &span, uint64_t end_pair);
    void fail(const std::string &what);
};

} // namespace iqconv
} // namespace gr
