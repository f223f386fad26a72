// The converter runs one batch at a time: the main thread reads up to W pages,
// then each page is decoded, its text lines rendered when the output is text,
// and its flags counted; then the main thread writes the batch. Reading,
// processing and writing never overlap, so a failed write stops the run at
// that batch.
//
// Text batches of several pages are processed by the worker team in one
// fork-join loop over the slots with static scheduling, so with a full team
// worker k owns slot k and no locks are needed. Rendering a page takes longer
// than waking the team, so the work is shared out. Binary batches, and text
// batches of fewer pages, are processed by the main thread alone: decoding a
// page takes a tenth of a fork-join, and a page decoded on another core has
// to travel there and back before the write, so the team would only slow the
// batch down. Either way the diagnostics are the same: only worker 0 prints
// inside the loop, about the slots it owns, and outside a team the main thread
// prints about the slots worker 0 would own. So worker 0's reports come first,
// then the main thread's output dump, then the write. Doing the three steps in
// one loop instead of three saves two fork-joins per batch. Each slot's flag
// counts go to their own cache line and the main thread adds them up after the
// join: an OpenMP reduction of two counters would take a lock in every worker,
// which costs as much again as the fork-join.
//
// Every transfer goes between 4 KiB-aligned buffers and the kernel: copies to
// and from user memory are much slower when it is not cache-line aligned.

#include "pipeline/batch_driver.h"

#include "cli/settings.h"
#include "diag/reports.h"
#include "pipeline/ascii_render.h"
#include "pipeline/coded_word.h"
#include "pipeline/sigmf.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

buffers_t buffers{};

namespace {

constexpr size_t buffer_alignment = 4096;

// Reads of a batch smaller than this go through a stream buffer of about this
// size, so that the kernel is asked for data once per several batches; larger
// batches are read straight into the page buffer.
constexpr size_t input_chunk_bytes = size_t{256} << 10;

// Returns uninitialised storage for count bytes aligned to a page, or null.
uint8_t *allocate_bytes(size_t count)
{
    const size_t rounded = (count + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
    return static_cast<uint8_t *>(aligned_alloc(buffer_alignment, rounded));
}

// Sets up the buffering of both streams for batches of the given size; false when memory is short.
bool set_stream_buffers(size_t batch_bytes)
{
    if (batch_bytes < input_chunk_bytes) {
        // A whole number of batches, so that a refill never splits one.
        const size_t size = input_chunk_bytes / batch_bytes * batch_bytes;
        buffers.input_buffer = reinterpret_cast<char *>(allocate_bytes(size));
        if (buffers.input_buffer == nullptr)
            return false;
        setvbuf(settings.input, buffers.input_buffer, _IOFBF, size);
    }
    // Unbuffered, each batch goes to the kernel in one write straight from its
    // buffer. An output buffer larger than a batch would hold whole batches
    // back, so that a full disk would show only batches later, after more
    // input had been read.
    setvbuf(settings.output, nullptr, _IONBF, 0);
    return true;
}

// Stores the flag counts of the page in one batch slot in the slot's tally.
void tally_slot(size_t slot)
{
    slot_tally_t &tally = buffers.tallies[slot];
    tally.otm = 0;
    tally.xcc = 0;
    tally_page(buffers.otm_flags + slot * page_words, buffers.xcc_flags + slot * page_words,
               tally.otm, tally.xcc);
}

// Adds the slot tallies below n to the two totals, on the main thread after the join.
void add_slot_tallies(size_t n, uint64_t &otm_total, uint64_t &invalid_total)
{
    for (size_t s = 0; s < n; ++s) {
        otm_total += buffers.tallies[s].otm;
        invalid_total += buffers.tallies[s].xcc;
    }
}

// Decodes one slot of the batch and, below n, renders its text when asked and counts its flags.
void process_slot(size_t slot, size_t n, uint64_t pages_before, bool ascii)
{
    decode_page(slot, n, pages_before);
    if (slot >= n)
        return;
    if (ascii)
        render_slot(slot);
    tally_slot(slot);
}

// Prints the closing counts on standard error.
void print_summary(uint64_t records_in, uint64_t records_out, uint64_t otm_total,
                   uint64_t invalid_total)
{
    fprintf(stderr, "%" PRIu64 " records in\n", records_in);
    fprintf(stderr, "%" PRIu64 " records out\n", records_out);
    if (settings.verbose < 1)
        return;
    if (otm_total != 0)
        fprintf(stderr, "%" PRIu64 " On-Time-Markers\n", otm_total);
    if (invalid_total != 0)
        fprintf(stderr, "%" PRIu64 " Invalid Samples\n", invalid_total);
    if (records_in != 0)
        fprintf(stderr, "%" PRIu64 " Total Samples\n", records_in * page_words);
}

} // namespace

// Tells whether the batches are processed by the worker team, or by the main thread alone.
bool batches_use_team()
{
    // Below this many pages a text batch is done as fast by one thread as by
    // a team that first has to be woken.
    constexpr int least_team_slots = 4;
    return buffers.slots >= least_team_slots && strcmp(settings.output_mode, "w") == 0;
}

// Allocates page-aligned buffers for a batch of that many slots; false when memory is short.
bool allocate_buffers(int slots)
{
    const size_t w = static_cast<size_t>(slots);
    buffers.slots = slots;
    buffers.page_buffer = allocate_bytes(w * page_bytes);
    buffers.otm_flags = allocate_bytes(w * page_words);
    buffers.xcc_flags = allocate_bytes(w * page_words);
    buffers.text_buffer = reinterpret_cast<char *>(allocate_bytes(w * text_page_bytes));
    buffers.tallies = reinterpret_cast<slot_tally_t *>(allocate_bytes(w * sizeof(slot_tally_t)));
    return buffers.page_buffer && buffers.otm_flags && buffers.xcc_flags && buffers.text_buffer &&
           buffers.tallies;
}

// Sets every slot of the buffers to zero, each on the thread that will process it.
void clear_slots()
{
    // Touching the pages on the thread that will use them places them near it.
#pragma omp parallel for schedule(static) if (batches_use_team())
    for (int i = 0; i < buffers.slots; ++i) {
        const size_t s = static_cast<size_t>(i);
        memset(buffers.page_buffer + s * page_bytes, 0, page_bytes);
        memset(buffers.otm_flags + s * page_words, 0, page_words);
        memset(buffers.xcc_flags + s * page_words, 0, page_words);
        memset(buffers.text_buffer + s * text_page_bytes, 0, text_page_bytes);
        buffers.tallies[s] = slot_tally_t{};
    }
}

// Adds the flags of one decoded page, each 0 or 1, to two sums.
void tally_page(const uint8_t *otm, const uint8_t *xcc, uint64_t &otm_sum, uint64_t &xcc_sum)
{
    // Flags are 0 or 1, so the sum of a block of 128 fits in a byte; adding
    // bytes lets the compiler sum sixteen flags per vector instruction.
    constexpr size_t block = 128;
    unsigned otm_count = 0, xcc_count = 0;
    for (size_t start = 0; start < page_words; start += block) {
        uint8_t o = 0, x = 0;
        for (size_t k = 0; k < block; ++k) {
            o = static_cast<uint8_t>(o + otm[start + k]);
            x = static_cast<uint8_t>(x + xcc[start + k]);
        }
        otm_count += o;
        xcc_count += x;
    }
    otm_sum += otm_count;
    xcc_sum += xcc_count;
}

// Decodes every slot of the batch, renders the text of the slots below n when
// asked, and adds their flags to the two totals, in one fork-join or on the
// main thread alone.
void process_batch(size_t n, uint64_t pages_before, bool ascii, uint64_t &otm_total,
                   uint64_t &invalid_total)
{
    if (!batches_use_team()) {
        // A plain loop rather than a parallel region that the runtime would
        // run with one thread: it allocates a team for every region, even a
        // team of one.
        for (int i = 0; i < buffers.slots; ++i)
            process_slot(static_cast<size_t>(i), n, pages_before, ascii);
    } else {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < buffers.slots; ++i)
            process_slot(static_cast<size_t>(i), n, pages_before, ascii);
    }
    add_slot_tallies(n, otm_total, invalid_total);
}

// Converts the whole input and returns the exit status.
int run_batches()
{
    const int w = settings.W;
    if (!allocate_buffers(w) || !set_stream_buffers(static_cast<size_t>(w) * page_bytes)) {
        perror("cannot allocate buffers");
        if (settings.metadata_name != nullptr)
            metadata_abandon();
        exit(1);
    }
    clear_slots();
    const bool ascii = strcmp(settings.output_mode, "w") == 0;
    uint64_t records_in = 0, records_out = 0, otm_total = 0, invalid_total = 0;
    bool failed = false;
    bool output_reported = false;

    while (!feof(settings.input)) {
        const size_t n = fread(buffers.page_buffer, page_bytes, static_cast<size_t>(w),
                               settings.input);
        if (ferror(settings.input)) {
            perror(settings.input_name);
            // Cleared so that one failure is reported once, not on every later read.
            clearerr(settings.input);
            failed = true;
        }
        if (n == 0) {
            report_short_read();
            break;
        }
        process_batch(n, records_in, ascii, otm_total, invalid_total);
        size_t written;
        if (ascii) {
            dump_ascii_block(buffers.text_buffer);
            written = fwrite(buffers.text_buffer, text_page_bytes, n, settings.output);
        } else {
            dump_binary_block(reinterpret_cast<const sample_t *>(buffers.page_buffer));
            written = fwrite(buffers.page_buffer, page_bytes, n, settings.output);
        }
        records_in += n;
        records_out += written;
        if (written < n) {
            // Nothing more can be delivered, so reading on would only lose data silently.
            perror(settings.output_name);
            failed = output_reported = true;
            break;
        }
        if (settings.metadata_name != nullptr &&
            !metadata_add_batch(buffers.otm_flags, buffers.xcc_flags, n, records_in - n)) {
            perror(settings.metadata_name);
            failed = output_reported = true;
            break;
        }
    }

    // A full disk often shows only when the last buffered bytes go out.
    if (!output_reported && fflush(settings.output) != 0) {
        perror(settings.output_name);
        failed = output_reported = true;
    }
    print_summary(records_in, records_out, otm_total, invalid_total);
    fclose(settings.input);
    if (fclose(settings.output) != 0 && !output_reported) {
        perror(settings.output_name);
        failed = output_reported = true;
    }
    // Metadata is put in place only beside a complete data file.
    if (settings.metadata_name != nullptr) {
        if (output_reported) {
            metadata_abandon();
        } else if (!metadata_finish()) {
            perror(settings.metadata_name);
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
