// The converter runs one batch at a time: the main thread reads up to W pages,
// the worker team decodes (and for text output renders) them in parallel, one
// page per worker, then the main thread writes the batch and the team counts
// its flags. Each stage is a fork-join loop over the slots with static
// scheduling, so with a full team worker k owns slot k and no locks are needed;
// reading and writing never overlap a stage. Only worker 0 prints inside a
// stage, which keeps diagnostics in order without synchronisation.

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

// Returns zero-initialised storage for count bytes, or null.
uint8_t *allocate_bytes(size_t count)
{
    return static_cast<uint8_t *>(calloc(count, 1));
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

// Allocates the buffers for a batch of the given number of slots; false when memory is short.
bool allocate_buffers(int slots)
{
    const size_t w = static_cast<size_t>(slots);
    buffers.slots = slots;
    buffers.page_buffer = allocate_bytes(w * page_bytes);
    buffers.otm_flags = allocate_bytes(w * page_words);
    buffers.xcc_flags = allocate_bytes(w * page_words);
    buffers.text_buffer = reinterpret_cast<char *>(allocate_bytes(w * text_page_bytes));
    return buffers.page_buffer && buffers.otm_flags && buffers.xcc_flags && buffers.text_buffer;
}

// Sets every slot of the four buffers to zero, each worker its own slots.
void clear_slots()
{
    // Touching the pages on the worker that will use them places them near it.
#pragma omp parallel for schedule(static)
    for (int i = 0; i < buffers.slots; ++i) {
        const size_t s = static_cast<size_t>(i);
        memset(buffers.page_buffer + s * page_bytes, 0, page_bytes);
        memset(buffers.otm_flags + s * page_words, 0, page_words);
        memset(buffers.xcc_flags + s * page_words, 0, page_words);
        memset(buffers.text_buffer + s * text_page_bytes, 0, text_page_bytes);
    }
}

// Decodes every slot of the batch.
void decode_stage(size_t n, uint64_t pages_before)
{
#pragma omp parallel for schedule(static)
    for (int i = 0; i < buffers.slots; ++i)
        decode_page(static_cast<size_t>(i), n, pages_before);
}

// Adds the flags of the batch's pages to the two totals.
void tally_stage(size_t n, uint64_t &otm_total, uint64_t &invalid_total)
{
    uint64_t otm_sum = 0, xcc_sum = 0;
#pragma omp parallel for schedule(static) reduction(+ : otm_sum, xcc_sum)
    for (int i = 0; i < buffers.slots; ++i) {
        const size_t s = static_cast<size_t>(i);
        if (s >= n)
            continue;
        const uint8_t *otm = buffers.otm_flags + s * page_words;
        const uint8_t *xcc = buffers.xcc_flags + s * page_words;
        unsigned o = 0, x = 0;
        for (size_t k = 0; k < page_words; ++k) {
            o += otm[k];
            x += xcc[k];
        }
        otm_sum += o;
        xcc_sum += x;
    }
    otm_total += otm_sum;
    invalid_total += xcc_sum;
}

// Converts the whole input and returns the exit status.
int run_batches()
{
    const int w = settings.W;
    if (!allocate_buffers(w)) {
        perror("cannot allocate buffers");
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
        decode_stage(n, records_in);
        size_t written;
        if (ascii) {
            render_ascii_stage(n);
            dump_ascii_block(buffers.text_buffer);
            written = fwrite(buffers.text_buffer, text_page_bytes, n, settings.output);
        } else {
            dump_binary_block(reinterpret_cast<const sample_t *>(buffers.page_buffer));
            written = fwrite(buffers.page_buffer, page_bytes, n, settings.output);
        }
        records_in += n;
        records_out += written;
        tally_stage(n, otm_total, invalid_total);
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
