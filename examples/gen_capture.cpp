// iqgen: writes a deterministic synthetic raw capture to standard output.
//
// The stream is 4,096-byte pages of little-endian 16-bit coded words that
// alternate I, Q, I, Q. Each word carries a 12-bit two's-complement sample
// (bits 0-11), the iqsel bit (bit 12: 0 = I, 1 = Q), a two-bit FLAG code
// (bits 13-14, 3 = valid data) and the on-time-marker line level (bit 15).
//
// Content: a complex tone plus a little noise, a marker on the I word of
// every P-th pair, and a few deliberately invalid words so a converter's
// error paths get exercised by the bundled sample. With --sweep, a second
// tone sweeps the whole band once over the output, from -1/2 to +1/2 cycles
// per sample, which shows in a waterfall picture as a diagonal line.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct options_t {
    std::uint64_t bytes = default_bytes;
    std::uint64_t seed = default_seed;
    std::uint64_t otm_every = default_otm_every;
    std::uint64_t invalid = default_invalid;
    bool zero = false;
    bool invalid_given = false;
    bool sweep = false;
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
                 "[--invalid K] [--zero] [--sweep]\n"
                 "  --bytes N      bytes to write to stdout (default %llu)\n"
                 "  --seed S       noise and invalid-word seed (default %llu)\n"
                 "  --otm-every P  marker on the I word of every P-th pair, "
                 "0 = none (default %llu)\n"
                 "  --invalid K    number of invalid words (default %llu)\n"
                 "  --zero         write all-zero words instead\n"
                 "  --sweep        add a tone sweeping the whole band once over the output\n",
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
        std::uint64_t* target = nullptr;
        if (std::strcmp(arg, "--bytes") == 0) {
            target = &options.bytes;
        } else if (std::strcmp(arg, "--seed") == 0) {
            target = &options.seed;
        } else if (std::strcmp(arg, "--otm-every") == 0) {
            target = &options.otm_every;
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
        if (!parse_count(argv[i], *target)) {
            std::fprintf(stderr, "iqgen: bad value '%s' for '%s'\n", argv[i],
                         arg);
            stop = true;
            return 2;
        }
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
    const std::uint64_t available =
        word_count - count_marker_words(word_count, options.otm_every);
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
            if (!is_marker_word(candidate, options.otm_every)) {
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

// Writes a block to stdout; false after reporting a write failure.
bool write_block(const unsigned char* data, std::size_t size)
{
    if (std::fwrite(data, 1, size, stdout) != size) {
        std::perror("iqgen: write");
        return false;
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

// Streams the tone capture with markers and invalid words, block by block.
bool write_tone_stream(const options_t& options)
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
    const std::uint64_t otm_every = options.otm_every;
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
        for (std::size_t k = 0; k < pairs; ++k, ++pair_index) {
            const std::size_t index = phase >> (32 - tone_table_bits);
            phase += tone_phase_step;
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
        if (!write_block(out, size)) {
            return false;
        }
        remaining -= size;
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
    const bool written = options.zero ? write_zero_stream(options.bytes)
                                      : write_tone_stream(options);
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
