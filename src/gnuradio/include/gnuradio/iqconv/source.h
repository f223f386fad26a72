// A GNU Radio source that reads a QWELTOstreamer capture, from a file or a
// live stream, and gives its I/Q samples with the time of the marker line
// as stream tags, in the forms a UHD source tags with.
#pragma once

#include <gnuradio/iqconv/api.h>
#include <gnuradio/sync_block.h>

#include <string>

namespace gr {
namespace iqconv {

/*!
 * \brief Decodes a QWELTOstreamer capture into complex samples.
 * \ingroup iqconv
 *
 * \details
 * Reads a capture file, standard input ("-"), a FIFO or /dev/fd/N, and
 * gives one item for each I/Q pair: complex floats (output_type "fc32",
 * each sample over 2048) or complex int16 (output_type "sc16", I then Q;
 * times 16 with full_scale). A partial last page is dropped.
 *
 * Tags, each on the sample it belongs to:
 *  - rx_rate (double) on sample 0, the given sample_rate; again at each
 *    numbered marker edge where the fit over the edges so far gives a new
 *    measured rate (a real clock's fit moves at every edge);
 *  - rx_freq (double) on sample 0, 0 for a baseband capture, as UHD tags it;
 *  - pps (long) on the first pair of every timed marker edge: its second,
 *    or -1 for a spurious edge;
 *  - rx_time (uint64 seconds since 1970, double fraction) when pps_time,
 *    the UTC second of the first numbered edge, is given: on sample 0, the
 *    first sample's time, when an edge is numbered within the pass's first
 *    4 s, and on the pair of each numbered edge; each the time of that pair
 *    on the clock fitted to the numbered edges so far;
 *  - invalid: #t on the first pair of a run of invalid pairs, #f on the
 *    first valid pair after it.
 *
 * tags "all" gives them all; "time" only rx_time, rx_rate and rx_freq, for
 * a sink such as File Meta Sink that starts a segment at every tag it sees,
 * whose segments then each start at a time.
 *
 * A sample goes out once the numbering of every marker edge before it is
 * final, so the tags never change after the fact. On a pipe or FIFO the
 * block waits for data at most 0.1 s at a time, so a flowgraph stops
 * promptly when no data comes. repeat loops a regular file, each pass
 * timed on its own. A flowgraph run again goes on from where the block
 * stood, as File Source does, its first item tagged rx_time, rx_rate and
 * rx_freq as a UHD source's first item is.
 *
 * Failing to open the file throws std::system_error; a bad argument throws
 * std::invalid_argument.
 */
class IQCONV_API source : virtual public gr::sync_block
{
public:
    typedef std::shared_ptr<source> sptr;

    static sptr make(const std::string &filename,
                     const std::string &output_type,
                     double sample_rate,
                     double frequency = 0.0,
                     const std::string &pps_time = "",
                     bool full_scale = false,
                     bool repeat = false,
                     int iq_polarity = 0,
                     int pps_polarity = 1,
                     int flag_value = 3,
                     int flag_mask = 3,
                     const std::string &tags = "all");
};

} // namespace iqconv
} // namespace gr
