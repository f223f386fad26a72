// iqgen: writes a deterministic synthetic raw capture to standard output.
//
// The stream is 4,096-byte pages of little-endian 16-bit coded words that
// alternate I, Q, I, Q. Each word carries a 12-bit two's-complement sample
// (bits 0-11), the iqsel bit (bit 12: 0 = I, 1 = Q), a two-bit FLAG code
// (bits 13-14, 3 = valid data) and the on-time-marker line level (bit 15).
//
// Content: a complex tone plus a little noise, a marker on the I word of
// every P-th pair, and a few deliberately invalid words so a converter's
// error paths get exercised by the bundled sample. The tone goes round at
// about 0.0123 cycles a pair, or with --tone HZ at HZ at --rate pairs a
// second (default --pulse-period): the phase steps by round(2^32 * HZ /
// rate) modulo 2^32 a pair, so its frequency is HZ within rate / 2^32, and
// it lies in bin round(1024 * HZ / rate) of a page's spectrum, counted from
// DC, a negative HZ below it. With --sweep, a second
// tone sweeps the whole band once over the output, from -1/2 to +1/2 cycles
// per sample, which shows in a waterfall picture as a diagonal line.
//
// Timed pulses (--pulse-period and the options after it in the usage) take
// the place of the every-P-th-pair marker, so a test can work out the exact
// sample of every edge. With P = --pulse-period, F = --pulse-first (default
// P / 2, so pulse 0 has an edge inside the capture), N = --pulse-width and
// X = --ppm, computed in double in this order:
//   period = P * (1 + X * 1e-6)        pairs between pulses on a fast clock
//   x_k    = F + k * period + j_k      pulse k's position in pairs, k = 0, 1 ...
// Pair p spans positions [p, p + 1): its I word, sample 2p, is read at p and
// its Q word, sample 2p + 1, at p + 1/2. The marker line is read on every
// word, so pulse k's first marked sample is s_k = ceil(2 * x_k), the Q word
// alone when s_k is odd, and its run covers samples s_k .. s_k + 2N - 1.
// Runs that overlap merge. A run cut by the end of the output keeps what
// fits; one that starts before sample 0 (jitter, or an extra edge or the
// stuck line with T < 0, can do that) keeps its part from sample 0 on, as
// if the capture began inside it. A pulse counts
// as written when one of its samples lies in a whole word of the output (a
// trailing odd byte has no bit 15).
//   --drop K     leaves pulse K out; its jitter is still drawn, so the
//                others stay where they were. Repeatable, or K,K,...
//   --extra K:T  adds a pulse at x = F + (K + T) * period, with no jitter;
//                T is a real number, negative for one before pulse K.
//                Repeatable, or K:T,K:T,...
//   --burst K:T:C:G  adds C edges (1 to 2^20), each a run of N pairs like a
//                pulse with no jitter, at x = F + (K + T) * period + i * G
//                for i = 0 .. C-1: a glitch burst, G a real number of pairs
//                above 0. Repeatable, or K:T:C:G,...
//   --stuck K:T  holds the marker line high from x = F + (K + T) * period,
//                sample ceil(2x), to the end of the output. Pulses, extras
//                and burst edges that would begin there or later change no
//                word and are not listed. Given twice, the last one holds.
//   --jitter NS  j_k = z_k * NS * 1e-9 * HZ * (1 + X * 1e-6), z_k standard
//                normal, redrawn beyond 5 (so |j_k| <= 5 standard
//                deviations), from a stream of --seed of its own; HZ =
//                --rate, pairs a second, default P. NS * 1e-9 * HZ may be
//                at most P: no more than one period.
//   --lose-pages K  page K, bytes 4096K .. 4096K + 4095 of the stream as
//                it would be without losses, is not written and what follows
//                moves up, as a recorder's overrun does. --bytes counts the
//                stream before losses; pages at or past its end change
//                nothing, and a short last page is lost as far as it goes.
//                Repeatable, or K,K,...
//   --lose-byte B  byte B of the stream before losses is not written, so
//                every word after it pairs the high byte of one word with
//                the low byte of the next. The truth file does not change.
//   --truth FILE a heading "# pulse x sample", then one line per written
//                pulse, "k x_k s_k" with x_k as %.6f, in pulse order, then
//                "-1 x s" per written extra edge: the extra pulses in the
//                order given, each burst's edges, then the stuck line. So
//                numpy.loadtxt reads it as three columns of numbers
//                (ndmin=2 keeps a list of one line two-dimensional). x is
//                on the clock without losses; s counts the words written,
//                so it is s_k less 2,048 per lost page before it, and an
//                edge whose first marked word (word 0 for a run that began
//                before the capture) lies in a lost page is not listed at
//                all: its run may still show at the start of the next page
//                written, and a test takes such a rise for no pulse. A run
//                in the page before a lost one may also meet a run in the
//                page after it and hide that one's edge.
// In this mode bit 15 of every word is exactly the marker line, invalid
// words included: break_word never touches bit 15, so an invalid word
// inside a run still carries the marker (give --invalid 0 for a capture of
// valid words only). Samples, noise and invalid words are those of the same
// options with --otm-every 0; lost pages and the lost byte aside, only bit
// 15 differs. --pulse-period goes with
// neither --otm-every nor --zero.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t default_bytes = 65536;
constexpr std::uint64_t default_seed = 1;
constexpr std::uint64_t default_otm_every = 300;
constexpr std::uint64_t default_invalid = 6;

// Generating and writing 1 MiB at a time costs one write call per MiB.
constexpr std::size_t block_bytes = std::size_t{1} << 20;

constexpr std::uint16_t word_valid_i = 0x6000;
constexpr std::uint16_t word_valid_q = 0x7000;
constexpr std::uint16_t bit_iqsel = 0x1000;
constexpr std::uint16_t bit_marker = 0x8000;
constexpr std::uint16_t mask_flag = 0x6000;
constexpr std::uint16_t mask_sample = 0x0FFF;

// The tone comes from a 32-bit phase accumulator indexing a one-period
// table, so no trig runs per sample and the output is exactly repeatable.
constexpr int tone_table_bits = 12;
constexpr std::size_t tone_table_size = std::size_t{1} << tone_table_bits;
constexpr int tone_amplitude = 1500;
// About 0.0121 cycles per sample: 12.4 cycles per 1,024-pair page, so the
// tone never lines up with page boundaries.
constexpr std::uint32_t tone_phase_step = 0x03291E4Du;

// The sweep is a third of the tone, so the two never add up past full scale.
constexpr int sweep_divisor = 3;

constexpr int sample_min = -2048;
constexpr int sample_max = 2047;

// Bounds that keep every pulse position and run length finite and exact
// enough in double and int64 arithmetic.
constexpr double pulse_period_max = 1e15;
constexpr double ppm_max = 1e5;
constexpr std::uint64_t pulse_width_max = std::uint64_t{1} << 40;
// Jitter draws beyond this many standard deviations are drawn again, so a
// pulse never lies further than that from its nominal place and the stream
// can place pulses block by block.
constexpr double jitter_cut = 5.0;
// A burst's edges are all held at once, so their number is bounded.
constexpr std::uint64_t burst_edges_max = std::uint64_t{1} << 20;
// A stuck line rising further before the capture than this many samples
// would not fit the truth file's whole sample numbers.
constexpr double stuck_before_max = 1e18;

// A recorder loses whole pages of the stream.
constexpr std::uint64_t page_bytes = 4096;
constexpr std::int64_t page_words = static_cast<std::int64_t>(page_bytes / 2);

// A pulse added T periods after pulse K.
struct extra_pulse_t {
    std::uint64_t after = 0;
    double periods = 0;
};

// Edges added in a row: the first T periods after pulse K, then one every
// gap pairs.
struct burst_t {
    extra_pulse_t start;
    std::uint64_t edges = 0;
    double gap = 0;
};

// Bytes of the stream, end exclusive, counted as if none were lost.
struct byte_span_t {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

struct options_t {
    std::uint64_t bytes = default_bytes;
    std::uint64_t seed = default_seed;
    std::uint64_t otm_every = default_otm_every;
    std::uint64_t invalid = default_invalid;
    bool zero = false;
    bool invalid_given = false;
    bool sweep = false;
    bool otm_every_given = false;
    // Timed pulses; a zero period means none were asked for.
    double pulse_period = 0;
    double pulse_first = 0;
    bool pulse_first_given = false;
    std::uint64_t pulse_width = 1;
    double ppm = 0;
    double jitter_ns = 0;
    double rate = 0;
    bool rate_given = false;
    // --tone: the tone's frequency in hertz at the rate.
    double tone_hz = 0;
    bool tone_given = false;
    std::uint32_t tone_step = tone_phase_step;
    std::vector<std::uint64_t> drops;
    std::vector<extra_pulse_t> extras;
    std::vector<burst_t> bursts;
    extra_pulse_t stuck;
    bool stuck_given = false;
    // Stream damage: whole pages and one byte left out of what is written.
    std::vector<std::uint64_t> lost_pages;
    std::uint64_t lost_byte = 0;
    bool lost_byte_given = false;
    const char* truth_path = nullptr;
    // The first pulse option other than --pulse-period, for the message
    // when --pulse-period is missing.
    const char* pulse_option_seen = nullptr;
};

// A marker run in samples, end exclusive; first may lie before sample 0.
struct pulse_run_t {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// Where the timed pulses stand while the stream is written block by block.
struct pulse_train_t {
    double period = 0;               // pairs between pulses, ppm included
    double first = 0;                // position of pulse 0 in pairs
    std::int64_t run_samples = 0;    // samples each run covers, 2N
    std::int64_t end_samples = 0;    // whole words in the output
    double jitter_sd = 0;            // jitter standard deviation in pairs
    double reach = 0;                // samples a pulse may lie before its nominal place
    std::uint64_t jitter_state = 0;
    double spare_normal = 0;
    bool has_spare = false;
    std::uint64_t next_pulse = 0;
    std::vector<std::uint64_t> drops; // sorted, without repeats
    std::size_t next_drop = 0;
    // Runs not yet wholly written. Touching pulse runs are merged as they
    // come, so wide overlapping pulses cost each sample one mark; the extra
    // edges stay apart, out of pulse order as they may be.
    std::vector<pulse_run_t> pending;
    std::vector<pulse_run_t> pending_extra;
    // Every run of an extra pulse, burst edge or stuck line, by first
    // sample; those before next_extra have moved to pending_extra.
    std::vector<pulse_run_t> extra_runs;
    std::size_t next_extra = 0;
    // First sample of the stuck line; nothing from it on adds an edge.
    std::int64_t stuck_first = INT64_MAX;
    std::vector<std::uint64_t> lost_pages; // sorted, without repeats
    std::FILE* truth = nullptr;
};

enum class invalid_kind_t { flag_0, flag_1, wrong_iqsel, flag_2 };

struct invalid_word_t {
    std::uint64_t position;
    invalid_kind_t kind;
};

struct tone_table_t {
    std::vector<int> cos_values;
    std::vector<int> sin_values;
};

// Advances a splitmix64 state and returns the next 64-bit value.
std::uint64_t next_random(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns a value in [0, bound) from the generator; bound must be non-zero.
std::uint64_t random_below(std::uint64_t& state, std::uint64_t bound)
{
    // Rejection keeps positions unbiased for bounds that are not powers of 2.
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value = next_random(state);
    while (value >= limit) {
        value = next_random(state);
    }
    return value % bound;
}

// Prints the command-line usage to the given stream.
void print_usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: iqgen [--bytes N] [--seed S] [--otm-every P] "
                 "[--invalid K] [--zero] [--sweep] [--tone HZ]\n"
                 "             [--pulse-period P [--pulse-first F] [--pulse-width N] "
                 "[--ppm X]\n"
                 "              [--jitter NS] [--rate HZ] [--drop K[,K...]] "
                 "[--extra K:T[,K:T...]]\n"
                 "              [--burst K:T:C:G[,...]] [--stuck K:T] "
                 "[--lose-pages K[,K...]]\n"
                 "              [--lose-byte B] [--truth FILE]]\n"
                 "  --bytes N          bytes to write to stdout (default %llu)\n"
                 "  --seed S           noise, invalid-word and jitter seed (default %llu)\n"
                 "  --otm-every P      marker on the I word of every P-th pair, "
                 "0 = none (default %llu)\n"
                 "  --invalid K        number of invalid words (default %llu)\n"
                 "  --zero             write all-zero words instead\n"
                 "  --sweep            add a tone sweeping the whole band once over the output\n"
                 "  --tone HZ          put the tone at HZ, a real number, at --rate pairs a\n"
                 "                     second (default: --pulse-period; without --tone the\n"
                 "                     tone goes round about 0.0123 times a pair)\n"
                 "  --pulse-period P   timed marker pulses every P pairs (a real number, "
                 "at least 1)\n"
                 "                     in place of --otm-every's markers\n"
                 "  --pulse-first F    pair position of pulse 0, a real number "
                 "(default P/2)\n"
                 "  --pulse-width N    pairs the marker stays high per pulse (default 1)\n"
                 "  --ppm X            sample clock fast by X parts per million: pulses\n"
                 "                     P*(1+X*1e-6) pairs apart (default 0)\n"
                 "  --jitter NS        Gaussian jitter of the pulses, standard deviation "
                 "in ns\n"
                 "  --rate HZ          pairs a second, to turn the jitter into pairs "
                 "(default P)\n"
                 "                     and the tone's hertz into cycles a pair\n"
                 "  --drop K[,K...]    leave pulse K out (repeatable)\n"
                 "  --extra K:T[,...]  add a pulse T periods after pulse K (repeatable)\n"
                 "  --burst K:T:C:G[,...]\n"
                 "                     add C edges like pulses, the first T periods after "
                 "pulse K,\n"
                 "                     then one every G pairs (a real number above 0; "
                 "repeatable)\n"
                 "  --stuck K:T        hold the marker line high from T periods after "
                 "pulse K to\n"
                 "                     the end; no edge from there on is written or "
                 "listed\n"
                 "  --lose-pages K[,K...]\n"
                 "                     leave out page K, bytes 4096K to 4096K+4095 of the "
                 "stream\n"
                 "                     without losses, as an overrun does (repeatable)\n"
                 "  --lose-byte B      leave out byte B of the stream without losses\n"
                 "  --truth FILE       list each written edge in FILE: a line '# pulse x "
                 "sample',\n"
                 "                     then 'k x sample' per pulse, then '-1 x sample' per "
                 "extra\n"
                 "                     pulse, burst edge and stuck line, in that order\n"
                 "A pulse at pair position x marks samples ceil(2x) to ceil(2x)+2N-1 "
                 "(sample 2p is\n"
                 "pair p's I word, 2p+1 its Q word). In the truth file x is on the clock "
                 "without\n"
                 "losses and sample counts the words written, lost pages left out; an edge "
                 "whose\n"
                 "first marked word lies in a lost page is not listed, even where its run "
                 "goes on\n"
                 "into the next page written: such a rise stands for no pulse. A lost byte "
                 "changes\n"
                 "no line.\n",
                 static_cast<unsigned long long>(default_bytes),
                 static_cast<unsigned long long>(default_seed),
                 static_cast<unsigned long long>(default_otm_every),
                 static_cast<unsigned long long>(default_invalid));
}

// Parses a whole unsigned decimal number; false on junk or overflow.
bool parse_count(const char* text, std::uint64_t& value)
{
    // strtoull silently accepts a leading minus sign; refuse it.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// Parses a whole finite decimal real number; false on junk or overflow.
bool parse_real(const char* text, double& value)
{
    // strtod skips leading blanks and reads "inf" and "nan"; refuse those.
    if (text == nullptr || *text == '\0' || std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

// Calls take(piece) for each comma-separated piece; false on an empty piece
// or when take refuses one.
template <typename take_t>
bool for_each_piece(const char* text, take_t take)
{
    std::string piece;
    const char* start = text;
    while (true) {
        const char* comma = std::strchr(start, ',');
        const std::size_t length =
            comma != nullptr ? static_cast<std::size_t>(comma - start) : std::strlen(start);
        if (length == 0) {
            return false;
        }
        piece.assign(start, length);
        if (!take(piece.c_str())) {
            return false;
        }
        if (comma == nullptr) {
            return true;
        }
        start = comma + 1;
    }
}

// Parses one "K:T" extra pulse; false on junk.
bool parse_extra(const char* text, extra_pulse_t& extra)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        return false;
    }
    const std::string after(text, static_cast<std::size_t>(colon - text));
    return parse_count(after.c_str(), extra.after) && parse_real(colon + 1, extra.periods);
}

// Parses one "K:T:N:G" burst; false on junk or a count or gap out of range.
bool parse_burst(const char* text, burst_t& burst)
{
    std::string fields[4];
    std::size_t field = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c != ':') {
            fields[field] += *c;
        } else if (++field == 4) {
            return false;
        }
    }
    return field == 3 && parse_count(fields[0].c_str(), burst.start.after) &&
           parse_real(fields[1].c_str(), burst.start.periods) &&
           parse_count(fields[2].c_str(), burst.edges) && burst.edges >= 1 &&
           burst.edges <= burst_edges_max && parse_real(fields[3].c_str(), burst.gap) &&
           burst.gap > 0;
}

// Appends each comma-separated count to values; false on junk.
bool parse_counts(const char* text, std::vector<std::uint64_t>& values)
{
    return for_each_piece(text, [&](const char* piece) {
        std::uint64_t value = 0;
        if (!parse_count(piece, value)) {
            return false;
        }
        values.push_back(value);
        return true;
    });
}

// Reports whether the option is one of the timed-pulse options.
bool is_pulse_option(const char* arg)
{
    const char* const names[] = {"--pulse-period", "--pulse-first", "--pulse-width",
                                 "--ppm", "--jitter", "--rate", "--drop",
                                 "--extra", "--burst", "--stuck", "--lose-pages",
                                 "--lose-byte", "--truth"};
    for (const char* name : names) {
        if (std::strcmp(arg, name) == 0) {
            return true;
        }
    }
    return false;
}

// Stores a timed-pulse option's value; returns what the value must be when
// it is bad, or nullptr when it was taken.
const char* take_pulse_option(const char* arg, const char* text, options_t& options)
{
    if (std::strcmp(arg, "--pulse-period") == 0) {
        double period = 0;
        if (!parse_real(text, period) || period < 1 || period > pulse_period_max) {
            return "pairs a pulse, a real number from 1 to 1e15";
        }
        options.pulse_period = period;
        return nullptr;
    }
    // --rate also gives --tone its rate, without pulses.
    if (options.pulse_option_seen == nullptr && std::strcmp(arg, "--rate") != 0) {
        options.pulse_option_seen = arg;
    }
    if (std::strcmp(arg, "--pulse-first") == 0) {
        if (!parse_real(text, options.pulse_first) || options.pulse_first < 0) {
            return "a pair position, a real number from 0 up";
        }
        options.pulse_first_given = true;
        return nullptr;
    }
    if (std::strcmp(arg, "--pulse-width") == 0) {
        if (!parse_count(text, options.pulse_width) || options.pulse_width < 1 ||
            options.pulse_width > pulse_width_max) {
            return "a number of pairs from 1 to 2^40";
        }
        return nullptr;
    }
    if (std::strcmp(arg, "--ppm") == 0) {
        if (!parse_real(text, options.ppm) || std::fabs(options.ppm) > ppm_max) {
            return "parts per million, a real number from -1e5 to 1e5";
        }
        return nullptr;
    }
    if (std::strcmp(arg, "--jitter") == 0) {
        if (!parse_real(text, options.jitter_ns) || options.jitter_ns < 0) {
            return "nanoseconds, a real number from 0 up";
        }
        return nullptr;
    }
    if (std::strcmp(arg, "--rate") == 0) {
        if (!parse_real(text, options.rate) || options.rate <= 0) {
            return "pairs a second, a real number above 0";
        }
        options.rate_given = true;
        return nullptr;
    }
    if (std::strcmp(arg, "--drop") == 0) {
        return parse_counts(text, options.drops) ? nullptr : "pulse numbers K[,K...]";
    }
    if (std::strcmp(arg, "--lose-pages") == 0) {
        return parse_counts(text, options.lost_pages) ? nullptr : "page numbers K[,K...]";
    }
    if (std::strcmp(arg, "--lose-byte") == 0) {
        if (!parse_count(text, options.lost_byte)) {
            return "a byte number";
        }
        options.lost_byte_given = true;
        return nullptr;
    }
    if (std::strcmp(arg, "--extra") == 0) {
        const bool taken = for_each_piece(text, [&](const char* piece) {
            extra_pulse_t extra;
            if (!parse_extra(piece, extra)) {
                return false;
            }
            options.extras.push_back(extra);
            return true;
        });
        return taken ? nullptr : "K:T[,K:T...], a pulse number and a real number of periods";
    }
    if (std::strcmp(arg, "--burst") == 0) {
        const bool taken = for_each_piece(text, [&](const char* piece) {
            burst_t burst;
            if (!parse_burst(piece, burst)) {
                return false;
            }
            options.bursts.push_back(burst);
            return true;
        });
        return taken ? nullptr
                     : "K:T:C:G[,...], a pulse number, a real number of periods, 1 to 2^20 "
                       "edges and a real number of pairs above 0";
    }
    if (std::strcmp(arg, "--stuck") == 0) {
        if (!parse_extra(text, options.stuck)) {
            return "K:T, a pulse number and a real number of periods";
        }
        options.stuck_given = true;
        return nullptr;
    }
    // --truth
    if (*text == '\0') {
        return "a file name";
    }
    options.truth_path = text;
    return nullptr;
}

// Returns the pairs between pulses, the clock's ppm included.
double pulse_spacing(const options_t& options)
{
    return options.pulse_period * (1.0 + options.ppm * 1e-6);
}

// Returns the position of pulse 0 in pairs.
double pulse_zero(const options_t& options)
{
    return options.pulse_first_given ? options.pulse_first : options.pulse_period / 2;
}

// Returns the position in pairs of an edge T periods after pulse K.
double position_after(double zero, double spacing, const extra_pulse_t& at)
{
    return zero + (static_cast<double>(at.after) + at.periods) * spacing;
}

// Checks the timed-pulse options against each other and the rest; false
// after reporting a clash.
bool check_pulse_options(const options_t& options)
{
    if (options.pulse_period == 0) {
        if (options.pulse_option_seen != nullptr) {
            std::fprintf(stderr, "iqgen: '%s' needs '--pulse-period'\n",
                         options.pulse_option_seen);
            return false;
        }
        if (options.rate_given && !options.tone_given) {
            std::fprintf(stderr, "iqgen: '--rate' needs '--pulse-period' or '--tone'\n");
            return false;
        }
        return true;
    }
    if (options.zero) {
        std::fprintf(stderr, "iqgen: '--pulse-period' cannot be used with '--zero'\n");
        return false;
    }
    if (options.otm_every_given) {
        std::fprintf(stderr,
                     "iqgen: '--pulse-period' replaces '--otm-every'; give only one\n");
        return false;
    }
    const double rate = options.rate_given ? options.rate : options.pulse_period;
    const double sd_seconds = options.jitter_ns * 1e-9;
    // Beyond one period the pulse order means nothing, and the stream would
    // have to hold many pulses back.
    if (sd_seconds * rate > options.pulse_period) {
        std::fprintf(stderr,
                     "iqgen: bad value for '--jitter': more than one pulse period "
                     "at %g pairs a second\n",
                     rate);
        return false;
    }
    if (options.stuck_given &&
        2.0 * position_after(pulse_zero(options), pulse_spacing(options), options.stuck) <
            -stuck_before_max) {
        std::fprintf(stderr,
                     "iqgen: bad value for '--stuck': the line would rise more than 1e18 "
                     "samples before the capture\n");
        return false;
    }
    return true;
}

// Works out the tone's phase step from --tone and the rate; false after
// reporting a tone without a rate.
bool set_tone_step(options_t& options)
{
    if (!options.tone_given) {
        return true;
    }
    const double rate = options.rate_given ? options.rate : options.pulse_period;
    if (rate == 0) {
        std::fprintf(stderr, "iqgen: '--tone' needs '--rate' or '--pulse-period'\n");
        return false;
    }
    const double cycles = options.tone_hz / rate;
    const double step = std::round((cycles - std::floor(cycles)) * 4294967296.0);
    options.tone_step = static_cast<std::uint32_t>(static_cast<std::uint64_t>(step) & 0xFFFFFFFFu);
    return true;
}

// Fills options from argv; returns 0 to run, or an exit status to stop with.
int parse_options(int argc, char** argv, options_t& options, bool& stop)
{
    stop = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            print_usage(stdout);
            stop = true;
            return 0;
        }
        if (std::strcmp(arg, "--zero") == 0) {
            options.zero = true;
            continue;
        }
        if (std::strcmp(arg, "--sweep") == 0) {
            options.sweep = true;
            continue;
        }
        if (std::strcmp(arg, "--tone") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "iqgen: option '%s' needs a value\n", arg);
                stop = true;
                return 2;
            }
            ++i;
            if (!parse_real(argv[i], options.tone_hz) || std::fabs(options.tone_hz) > 1e15) {
                std::fprintf(stderr, "iqgen: bad value '%s' for '%s' (want hertz, a real number from -1e15 to 1e15)\n",
                             argv[i], arg);
                stop = true;
                return 2;
            }
            options.tone_given = true;
            continue;
        }
        const bool pulse_option = is_pulse_option(arg);
        std::uint64_t* target = nullptr;
        if (pulse_option) {
            // Its value is parsed below.
        } else if (std::strcmp(arg, "--bytes") == 0) {
            target = &options.bytes;
        } else if (std::strcmp(arg, "--seed") == 0) {
            target = &options.seed;
        } else if (std::strcmp(arg, "--otm-every") == 0) {
            target = &options.otm_every;
            options.otm_every_given = true;
        } else if (std::strcmp(arg, "--invalid") == 0) {
            target = &options.invalid;
            options.invalid_given = true;
        } else {
            std::fprintf(stderr, "iqgen: unknown option '%s'\n", arg);
            print_usage(stderr);
            stop = true;
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "iqgen: option '%s' needs a value\n", arg);
            stop = true;
            return 2;
        }
        ++i;
        if (pulse_option) {
            const char* wanted = take_pulse_option(arg, argv[i], options);
            if (wanted != nullptr) {
                std::fprintf(stderr, "iqgen: bad value '%s' for '%s' (want %s)\n",
                             argv[i], arg, wanted);
                stop = true;
                return 2;
            }
            continue;
        }
        if (!parse_count(argv[i], *target)) {
            std::fprintf(stderr, "iqgen: bad value '%s' for '%s'\n", argv[i],
                         arg);
            stop = true;
            return 2;
        }
    }
    if (!check_pulse_options(options) || !set_tone_step(options)) {
        stop = true;
        return 2;
    }
    return 0;
}

// Builds the one-period cosine and sine tables, already scaled and rounded.
tone_table_t make_tone_table()
{
    tone_table_t table;
    table.cos_values.resize(tone_table_size);
    table.sin_values.resize(tone_table_size);
    const double two_pi = 6.283185307179586476925286766559;
    for (std::size_t k = 0; k < tone_table_size; ++k) {
        const double angle =
            two_pi * static_cast<double>(k) / static_cast<double>(tone_table_size);
        table.cos_values[k] =
            static_cast<int>(std::lround(tone_amplitude * std::cos(angle)));
        table.sin_values[k] =
            static_cast<int>(std::lround(tone_amplitude * std::sin(angle)));
    }
    return table;
}

// Returns the every-P-th-pair marker spacing in force: none when timed
// pulses take its place.
std::uint64_t marker_every(const options_t& options)
{
    return options.pulse_period != 0 ? 0 : options.otm_every;
}

// Reports whether the word at this stream position carries a marker.
bool is_marker_word(std::uint64_t position, std::uint64_t otm_every)
{
    if (otm_every == 0 || position % 2 != 0) {
        return false;
    }
    return (position / 2) % otm_every == 0;
}

// Counts marker words among the first word_count words of the stream.
std::uint64_t count_marker_words(std::uint64_t word_count,
                                 std::uint64_t otm_every)
{
    if (otm_every == 0 || word_count == 0) {
        return 0;
    }
    // Marker pairs are 0, P, 2P ...; the I word of pair p is word 2p.
    const std::uint64_t pairs_with_i_word = (word_count + 1) / 2;
    return (pairs_with_i_word - 1) / otm_every + 1;
}

// Picks distinct, sorted positions for the invalid words, avoiding markers.
std::vector<invalid_word_t> choose_invalid_words(const options_t& options,
                                                 std::uint64_t word_count)
{
    std::vector<invalid_word_t> chosen;
    // Keeping invalid words off marker words means marker counts in a
    // capture do not depend on how the converter treats bad data.
    const std::uint64_t otm_every = marker_every(options);
    const std::uint64_t available =
        word_count - count_marker_words(word_count, otm_every);
    const std::uint64_t wanted = std::min(options.invalid, available);
    // The default count quietly shrinks for tiny outputs; an explicit
    // request that cannot be met is worth a warning.
    if (wanted < options.invalid && options.invalid_given) {
        std::fprintf(stderr,
                     "iqgen: only %llu words can be made invalid; using that\n",
                     static_cast<unsigned long long>(wanted));
    }
    // A separate stream from the noise keeps positions stable if the noise
    // model changes.
    std::uint64_t state = options.seed ^ 0xA5A5F00DC0FFEE11ull;
    std::vector<std::uint64_t> positions;
    positions.reserve(static_cast<std::size_t>(wanted));
    // Draw in rounds and drop duplicates by sorting, so large counts stay
    // fast; the round structure keeps the result a pure function of the seed.
    while (positions.size() < wanted) {
        while (positions.size() < wanted) {
            const std::uint64_t candidate = random_below(state, word_count);
            if (!is_marker_word(candidate, otm_every)) {
                positions.push_back(candidate);
            }
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()),
                        positions.end());
    }
    const invalid_kind_t kinds[] = {invalid_kind_t::flag_0,
                                    invalid_kind_t::flag_1,
                                    invalid_kind_t::wrong_iqsel,
                                    invalid_kind_t::flag_2};
    for (std::size_t i = 0; i < positions.size(); ++i) {
        chosen.push_back({positions[i], kinds[i % 4]});
    }
    return chosen;
}

// Returns the word with its validity broken in the given way.
std::uint16_t break_word(std::uint16_t word, invalid_kind_t kind)
{
    const std::uint16_t kept = word & static_cast<std::uint16_t>(~mask_flag);
    switch (kind) {
    case invalid_kind_t::flag_0:
        return kept;
    case invalid_kind_t::flag_1:
        return kept | 0x2000;
    case invalid_kind_t::flag_2:
        return kept | 0x4000;
    case invalid_kind_t::wrong_iqsel:
        return word ^ bit_iqsel;
    }
    return word;
}

// Returns the sweep's phase step at a pair: its frequency, from -1/2 to +1/2
// cycles per sample over the pairs, in 32-bit phase units (a negative step
// wraps to the same phase as it would turn).
std::uint32_t sweep_step(std::uint64_t pair, std::uint64_t pairs)
{
    const double cycles =
        static_cast<double>(pair) / static_cast<double>(pairs) - 0.5;
    return static_cast<std::uint32_t>(
        static_cast<std::int64_t>(std::llround(cycles * 4294967296.0)));
}

// Draws small triangular noise for both lanes from one generator step.
void next_noise_pair(std::uint64_t& state, int& i_noise, int& q_noise)
{
    // The difference of two uniform 4-bit draws is zero-mean triangular
    // noise in [-15, 15], with no division on this hot path.
    const std::uint64_t r = next_random(state);
    i_noise = static_cast<int>(r & 0xF) - static_cast<int>((r >> 4) & 0xF);
    q_noise = static_cast<int>((r >> 8) & 0xF) - static_cast<int>((r >> 12) & 0xF);
}

// Encodes one sample into a valid coded word of the given lane.
std::uint16_t encode_sample(int sample, bool is_q)
{
    const int clamped = std::clamp(sample, sample_min, sample_max);
    const std::uint16_t bits =
        static_cast<std::uint16_t>(static_cast<unsigned>(clamped) & mask_sample);
    return static_cast<std::uint16_t>((is_q ? word_valid_q : word_valid_i) | bits);
}

// Stores a word little-endian at offset, dropping bytes past size.
void store_word(unsigned char* block, std::size_t size, std::size_t offset,
                std::uint16_t word)
{
    if (offset < size) {
        block[offset] = static_cast<unsigned char>(word & 0xFF);
    }
    if (offset + 1 < size) {
        block[offset + 1] = static_cast<unsigned char>(word >> 8);
    }
}

// Returns a standard normal draw cut at jitter_cut, two per Box-Muller step.
double next_normal(pulse_train_t& train)
{
    const double two_pi = 6.283185307179586476925286766559;
    while (true) {
        double z = 0;
        if (train.has_spare) {
            z = train.spare_normal;
            train.has_spare = false;
        } else {
            // 53 random bits give u1 in (0, 1], so the logarithm is finite.
            const double u1 =
                1.0 - static_cast<double>(next_random(train.jitter_state) >> 11) * 0x1p-53;
            const double u2 =
                static_cast<double>(next_random(train.jitter_state) >> 11) * 0x1p-53;
            const double radius = std::sqrt(-2.0 * std::log(u1));
            z = radius * std::cos(two_pi * u2);
            train.spare_normal = radius * std::sin(two_pi * u2);
            train.has_spare = true;
        }
        if (std::fabs(z) <= jitter_cut) {
            return z;
        }
    }
}

// Works out the run of a pulse at pair position x; false when none of it
// lies in the output.
bool place_run(const pulse_train_t& train, double x, pulse_run_t& run)
{
    // Checked in double first, so the conversion below is always in range.
    const double twice = 2.0 * x;
    if (!(twice < static_cast<double>(train.end_samples)) ||
        twice + static_cast<double>(train.run_samples) <= 0) {
        return false;
    }
    run.first = static_cast<std::int64_t>(std::ceil(twice));
    run.end = run.first > train.end_samples - train.run_samples
                  ? train.end_samples
                  : run.first + train.run_samples;
    return run.end > 0 && run.first < train.end_samples;
}

// Works out the run of an extra edge at pair position x, which for the
// stuck line lasts to the end; false when none of it lies in the output.
bool place_edge(const pulse_train_t& train, double x, bool stuck, pulse_run_t& run)
{
    if (!stuck) {
        return place_run(train, x, run);
    }
    // The options' check keeps the position in range of the conversion.
    const double twice = 2.0 * x;
    if (!(twice < static_cast<double>(train.end_samples))) {
        return false;
    }
    run.first = static_cast<std::int64_t>(std::ceil(twice));
    run.end = train.end_samples;
    return run.end > 0;
}

// Calls take(x, stuck) for each extra edge in the truth file's order: the
// extra pulses as given, each burst's edges, then the stuck line.
template <typename take_t>
void for_each_extra_edge(const options_t& options, const pulse_train_t& train, take_t take)
{
    for (const extra_pulse_t& extra : options.extras) {
        take(position_after(train.first, train.period, extra), false);
    }
    for (const burst_t& burst : options.bursts) {
        const double start = position_after(train.first, train.period, burst.start);
        for (std::uint64_t edge = 0; edge < burst.edges; ++edge) {
            const double x = start + static_cast<double>(edge) * burst.gap;
            // The edges only move on from here.
            if (!(2.0 * x < static_cast<double>(train.end_samples))) {
                break;
            }
            take(x, false);
        }
    }
    if (options.stuck_given) {
        take(position_after(train.first, train.period, options.stuck), true);
    }
}

// Sets up the pulses for an output of end_samples whole words; the extra
// edges are placed at once, being few enough to hold.
pulse_train_t make_pulse_train(const options_t& options, std::uint64_t end_samples,
                               std::FILE* truth)
{
    pulse_train_t train;
    const double clock = 1.0 + options.ppm * 1e-6;
    train.period = pulse_spacing(options);
    train.first = pulse_zero(options);
    train.run_samples = static_cast<std::int64_t>(2 * options.pulse_width);
    train.end_samples = static_cast<std::int64_t>(end_samples);
    const double rate = options.rate_given ? options.rate : options.pulse_period;
    train.jitter_sd = options.jitter_ns * 1e-9 * rate * clock;
    // Two samples to spare cover the rounding of the position sums.
    train.reach = 2.0 * jitter_cut * train.jitter_sd + 2.0;
    train.jitter_state = options.seed ^ 0x3C6EF372FE94F82Bull;
    train.drops = options.drops;
    std::sort(train.drops.begin(), train.drops.end());
    train.drops.erase(std::unique(train.drops.begin(), train.drops.end()),
                      train.drops.end());
    train.lost_pages = options.lost_pages;
    std::sort(train.lost_pages.begin(), train.lost_pages.end());
    train.lost_pages.erase(std::unique(train.lost_pages.begin(), train.lost_pages.end()),
                           train.lost_pages.end());
    train.truth = truth;
    train.pending.reserve(16);
    for_each_extra_edge(options, train, [&](double x, bool stuck) {
        pulse_run_t run;
        if (place_edge(train, x, stuck, run)) {
            train.extra_runs.push_back(run);
            if (stuck) {
                train.stuck_first = run.first;
            }
        }
    });
    std::sort(train.extra_runs.begin(), train.extra_runs.end(),
              [](const pulse_run_t& a, const pulse_run_t& b) { return a.first < b.first; });
    return train;
}

// Lists an edge in the truth file with its first marked sample counted in
// the words written, unless that word lies in a lost page.
void list_edge(const pulse_train_t& train, long long number, double x, std::int64_t first)
{
    // A run that began before the capture is first marked in word 0.
    const std::uint64_t page = static_cast<std::uint64_t>(std::max<std::int64_t>(first, 0)) /
                               static_cast<std::uint64_t>(page_words);
    const auto at = std::lower_bound(train.lost_pages.begin(), train.lost_pages.end(), page);
    if (at != train.lost_pages.end() && *at == page) {
        return;
    }
    const std::int64_t lost_before = at - train.lost_pages.begin();
    std::fprintf(train.truth, "%lld %.6f %lld\n", number, x,
                 static_cast<long long>(first - lost_before * page_words));
}

// Queues every pulse whose run may begin before sample until, drawing their
// jitter in pulse order and listing the written ones in the truth file.
void queue_pulses(pulse_train_t& train, std::int64_t until)
{
    while (true) {
        const double nominal =
            train.first + static_cast<double>(train.next_pulse) * train.period;
        if (!(2.0 * nominal - train.reach < static_cast<double>(until))) {
            return;
        }
        const std::uint64_t pulse = train.next_pulse++;
        const double jitter = train.jitter_sd > 0 ? next_normal(train) * train.jitter_sd : 0.0;
        const double x = nominal + jitter;
        while (train.next_drop < train.drops.size() && train.drops[train.next_drop] < pulse) {
            ++train.next_drop;
        }
        if (train.next_drop < train.drops.size() && train.drops[train.next_drop] == pulse) {
            continue;
        }
        pulse_run_t run;
        // From the stuck line on a pulse changes no word and has no edge.
        if (!place_run(train, x, run) || run.first >= train.stuck_first) {
            continue;
        }
        // Pulses come in order but for jitter, so the last run is the one
        // a new run most likely touches.
        if (!train.pending.empty() && run.first <= train.pending.back().end &&
            run.end >= train.pending.back().first) {
            pulse_run_t& last = train.pending.back();
            last.first = std::min(last.first, run.first);
            last.end = std::max(last.end, run.end);
        } else {
            train.pending.push_back(run);
        }
        if (train.truth != nullptr) {
            list_edge(train, static_cast<long long>(pulse), x, run.first);
        }
    }
}

// Sets bit 15 on the words of the block inside the runs and drops the runs
// that end in it; the block starts at sample first and ends before end.
void mark_runs(std::vector<pulse_run_t>& runs, unsigned char* block, std::int64_t first,
               std::int64_t end)
{
    std::size_t kept = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const pulse_run_t run = runs[r];
        const std::int64_t from = std::max(run.first, first);
        const std::int64_t to = std::min(run.end, end);
        for (std::int64_t sample = from; sample < to; ++sample) {
            block[2 * static_cast<std::size_t>(sample - first) + 1] |= 0x80;
        }
        if (run.end > end) {
            runs[kept++] = run;
        }
    }
    runs.resize(kept);
}

// Sets bit 15 on every word of the block inside a pulse; the block starts
// at sample first and holds size bytes.
void mark_block(pulse_train_t& train, unsigned char* block, std::size_t size,
                std::int64_t first)
{
    // A trailing odd byte is a low half without bit 15.
    const std::int64_t end = first + static_cast<std::int64_t>(size / 2);
    queue_pulses(train, end);
    while (train.next_extra < train.extra_runs.size() &&
           train.extra_runs[train.next_extra].first < end) {
        train.pending_extra.push_back(train.extra_runs[train.next_extra++]);
    }
    mark_runs(train.pending, block, first, end);
    mark_runs(train.pending_extra, block, first, end);
}

// Lists the written extra edges in the truth file, after the pulses, as
// pulse number -1.
void list_extra_edges(const options_t& options, const pulse_train_t& train)
{
    for_each_extra_edge(options, train, [&](double x, bool stuck) {
        pulse_run_t run;
        if (place_edge(train, x, stuck, run) && (stuck || run.first < train.stuck_first)) {
            list_edge(train, -1, x, run.first);
        }
    });
}

// Returns the spans of the stream that are not written, sorted and merged:
// the lost pages and the lost byte, those past the end left out.
std::vector<byte_span_t> lost_spans(const options_t& options)
{
    std::vector<byte_span_t> spans;
    const std::uint64_t pages = options.bytes / page_bytes + (options.bytes % page_bytes != 0);
    for (const std::uint64_t page : options.lost_pages) {
        if (page < pages) {
            const std::uint64_t first = page * page_bytes;
            spans.push_back({first, std::min(first + page_bytes, options.bytes)});
        }
    }
    if (options.lost_byte_given && options.lost_byte < options.bytes) {
        spans.push_back({options.lost_byte, options.lost_byte + 1});
    }
    std::sort(spans.begin(), spans.end(),
              [](const byte_span_t& a, const byte_span_t& b) { return a.first < b.first; });
    std::vector<byte_span_t> merged;
    for (const byte_span_t& span : spans) {
        if (!merged.empty() && span.first <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, span.end);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

// Writes a block to stdout; false after reporting a write failure.
bool write_block(const unsigned char* data, std::size_t size)
{
    if (std::fwrite(data, 1, size, stdout) != size) {
        std::perror("iqgen: write");
        return false;
    }
    return true;
}

// Writes the bytes of a block that no lost span covers; the block starts at
// byte first of the stream without losses, and next_lost is the first span
// that may still reach it.
bool write_kept(const unsigned char* data, std::size_t size, std::uint64_t first,
                const std::vector<byte_span_t>& lost, std::size_t& next_lost)
{
    const std::uint64_t end = first + size;
    std::uint64_t at = first;
    while (at < end) {
        while (next_lost < lost.size() && lost[next_lost].end <= at) {
            ++next_lost;
        }
        std::uint64_t stop = end;
        if (next_lost < lost.size() && lost[next_lost].first < end) {
            if (lost[next_lost].first <= at) {
                at = std::min(lost[next_lost].end, end);
                continue;
            }
            stop = lost[next_lost].first;
        }
        if (!write_block(data + (at - first), static_cast<std::size_t>(stop - at))) {
            return false;
        }
        at = stop;
    }
    return true;
}

// Streams the requested number of zero bytes.
bool write_zero_stream(std::uint64_t bytes)
{
    std::vector<unsigned char> block(block_bytes, 0);
    while (bytes > 0) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block_bytes));
        if (!write_block(block.data(), size)) {
            return false;
        }
        bytes -= size;
    }
    return true;
}

// Streams the tone capture with markers and invalid words, block by block,
// listing the timed pulses in truth when it is not null.
bool write_tone_stream(const options_t& options, std::FILE* truth)
{
    const tone_table_t table = make_tone_table();
    // A trailing odd byte is the low half of one more word; it is written but
    // never chosen as an invalid word.
    const std::uint64_t full_words = options.bytes / 2;
    const std::vector<invalid_word_t> invalid =
        choose_invalid_words(options, full_words);

    // The loop stores through unsigned char, which may alias anything, so
    // everything it reads lives in locals the compiler can keep in registers.
    const int* const cos_values = table.cos_values.data();
    const int* const sin_values = table.sin_values.data();
    const std::uint64_t otm_every = marker_every(options);
    const std::uint32_t tone_step = options.tone_step;
    const bool pulses = options.pulse_period != 0;
    pulse_train_t train;
    if (pulses) {
        train = make_pulse_train(options, full_words, truth);
    }
    if (truth != nullptr) {
        // Made a comment, the heading leaves numpy.loadtxt three number columns.
        std::fprintf(truth, "# pulse x sample\n");
    }
    const std::vector<byte_span_t> lost = lost_spans(options);
    std::size_t next_lost = 0;
    std::size_t next_invalid = 0;
    std::uint64_t next_bad_position =
        invalid.empty() ? UINT64_MAX : invalid[0].position;

    std::uint64_t noise_state = options.seed;
    std::uint32_t phase = 0;
    const bool sweep = options.sweep;
    const std::uint64_t sweep_pairs = std::max<std::uint64_t>(1, (options.bytes + 3) / 4);
    std::uint32_t sweep_phase = 0;
    // Counting down to the next marker avoids a division per pair.
    std::uint64_t pairs_to_marker = 0;
    std::vector<unsigned char> block(block_bytes);
    unsigned char* const out = block.data();
    std::uint64_t pair_index = 0;
    std::uint64_t remaining = options.bytes;

    // Blocks hold whole pairs, so every block but a short last one starts
    // and ends on a pair boundary.
    static_assert(block_bytes % 4 == 0);
    while (remaining > 0) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block_bytes));
        const std::size_t pairs = (size + 3) / 4;
        const std::uint64_t block_first_pair = pair_index;
        for (std::size_t k = 0; k < pairs; ++k, ++pair_index) {
            const std::size_t index = phase >> (32 - tone_table_bits);
            phase += tone_step;
            int i_noise = 0;
            int q_noise = 0;
            next_noise_pair(noise_state, i_noise, q_noise);
            int i_value = cos_values[index] + i_noise;
            int q_value = sin_values[index] + q_noise;
            if (sweep) {
                const std::size_t at = sweep_phase >> (32 - tone_table_bits);
                i_value += cos_values[at] / sweep_divisor;
                q_value += sin_values[at] / sweep_divisor;
                sweep_phase += sweep_step(pair_index, sweep_pairs);
            }
            std::uint16_t i_word = encode_sample(i_value, false);
            std::uint16_t q_word = encode_sample(q_value, true);
            if (otm_every != 0) {
                if (pairs_to_marker == 0) {
                    i_word |= bit_marker;
                    pairs_to_marker = otm_every;
                }
                --pairs_to_marker;
            }
            // Both words of a pair may be invalid, hence the inner loop.
            while (next_bad_position >> 1 == pair_index) {
                std::uint16_t& word =
                    (next_bad_position & 1) != 0 ? q_word : i_word;
                word = break_word(word, invalid[next_invalid].kind);
                ++next_invalid;
                next_bad_position = next_invalid < invalid.size()
                                        ? invalid[next_invalid].position
                                        : UINT64_MAX;
            }
            const std::size_t offset = 4 * k;
            if (offset + 4 <= size) {
                out[offset] = static_cast<unsigned char>(i_word & 0xFF);
                out[offset + 1] = static_cast<unsigned char>(i_word >> 8);
                out[offset + 2] = static_cast<unsigned char>(q_word & 0xFF);
                out[offset + 3] = static_cast<unsigned char>(q_word >> 8);
            } else {
                store_word(out, size, offset, i_word);
                store_word(out, size, offset + 2, q_word);
            }
        }
        // Marked in bulk after the words are built, so the pair loop stays
        // as it is without pulses.
        if (pulses) {
            mark_block(train, out, size, static_cast<std::int64_t>(2 * block_first_pair));
        }
        if (!write_kept(out, size, options.bytes - remaining, lost, next_lost)) {
            return false;
        }
        remaining -= size;
    }
    if (pulses && truth != nullptr) {
        list_extra_edges(options, train);
    }
    return true;
}

// Opens the truth file, or reports why not and returns null.
std::FILE* open_truth(const char* path)
{
    std::FILE* truth = std::fopen(path, "w");
    if (truth == nullptr) {
        std::fprintf(stderr, "iqgen: cannot open '%s': %s\n", path, std::strerror(errno));
    }
    return truth;
}

// Closes the truth file; false after reporting a write failure.
bool close_truth(std::FILE* truth, const char* path)
{
    const bool failed = std::ferror(truth) != 0;
    if (std::fclose(truth) != 0 || failed) {
        std::fprintf(stderr, "iqgen: cannot write '%s'\n", path);
        return false;
    }
    return true;
}

} // namespace

// Parses options, writes the stream and flushes it, reporting any failure.
int main(int argc, char** argv)
{
    options_t options;
    bool stop = false;
    const int status = parse_options(argc, argv, options, stop);
    if (stop) {
        return status;
    }
    std::FILE* truth = nullptr;
    if (options.truth_path != nullptr) {
        truth = open_truth(options.truth_path);
        if (truth == nullptr) {
            return 1;
        }
    }
    const bool written = options.zero ? write_zero_stream(options.bytes)
                                      : write_tone_stream(options, truth);
    if (truth != nullptr && !close_truth(truth, options.truth_path)) {
        return 1;
    }
    if (!written) {
        return 1;
    }
    // Buffered data can still fail to reach a full disk or a closed pipe.
    if (std::fflush(stdout) != 0) {
        std::perror("iqgen: write");
        return 1;
    }
    if (std::fclose(stdout) != 0) {
        std::perror("iqgen: close");
        return 1;
    }
    return 0;
}
