/*
 * Turns an output pattern with % fields into the path of each recording, and into one collection
 * path shared by a whole run. name_pattern_fault decides what is well formed, and
 * expand_name_pattern relies on that: it steps past a % without testing for the string's end. Both
 * functions that write a path build it piece by piece through put, which keeps it terminated, so a
 * false return can leave a partial path in the buffer. No state is kept between calls.
 */
#include "output/segment_names.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char time_fields[] = "YmdHMS";

// Returns where the file's name begins in a path.
const char *name_start(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// Returns where the name's extension begins (its '.'), or its end when it has none.
const char *extension_start(const char *name)
{
    const char *dot = strrchr(name, '.');
    // A name whose last dot is its first character, such as .rec, counts as having no extension,
    // so a suffix goes after it: .rec-1.
    return dot == nullptr || dot == name ? name + strlen(name) : dot;
}

// Appends len bytes to out at used; false when they do not fit.
bool put(char *out, size_t size, size_t &used, const char *text, size_t len)
{
    // One byte stays free for the terminator: with size 8 and used 4, three bytes fit and four do
    // not.
    if (used + len >= size)
        return false;
    memcpy(out + used, text, len);
    used += len;
    out[used] = '\0';
    return true;
}

} // namespace

const char *name_pattern_fault(const char *pattern)
{
    const char *name = name_start(pattern);
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        if (p < name)
            return "the fields go in the file's name, not in its folder";
        const char field = p[1];
        // strchr also finds the terminator, so a % at the very end needs its own test.
        if (field != 'n' && field != '%' && (field == '\0' || strchr(time_fields, field) == nullptr))
            return "a % goes before n, Y, m, d, H, M, S or another %";
        ++p;
    }
    if (*name == '\0')
        return "no file name";
    return nullptr;
}

bool name_pattern_unique(const char *pattern)
{
    bool seen[sizeof time_fields - 1] = {};
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        if (p[1] == 'n')
            return true;
        const char *field = strchr(time_fields, p[1]);
        // Without the test for the end, a last % would match the terminator and index past the six
        // flags.
        if (p[1] != '\0' && field != nullptr)
            seen[field - time_fields] = true;
        if (p[1] != '\0')
            ++p;
    }
    for (const bool s : seen)
        if (!s)
            return false;
    return true;
}

bool expand_name_pattern(const char *pattern, uint64_t index, int64_t utc_seconds, unsigned suffix, char *out,
                         size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    const time_t when = static_cast<time_t>(utc_seconds);
    tm utc{};
    if (gmtime_r(&when, &utc) == nullptr)
        return false;
    const char *extension = extension_start(name_start(pattern));
    size_t used = 0;
    char text[32];
    for (const char *p = pattern;; ++p) {
        // Tested before the end of the pattern, so a name without an extension still gets its
        // suffix. Index 3 and suffix 2 turn rec-%n.wav into rec-0003-2.wav.
        if (p == extension && suffix > 0) {
            const int len = snprintf(text, sizeof text, "-%u", suffix);
            if (!put(out, size, used, text, static_cast<size_t>(len)))
                return false;
        }
        if (*p == '\0')
            return true;
        if (*p != '%') {
            if (!put(out, size, used, p, 1))
                return false;
            continue;
        }
        ++p;
        int len;
        switch (*p) {
        case 'n': len = snprintf(text, sizeof text, "%04llu", static_cast<unsigned long long>(index)); break;
        case 'Y': len = snprintf(text, sizeof text, "%04d", utc.tm_year + 1900); break;
        case 'm': len = snprintf(text, sizeof text, "%02d", utc.tm_mon + 1); break;
        case 'd': len = snprintf(text, sizeof text, "%02d", utc.tm_mday); break;
        case 'H': len = snprintf(text, sizeof text, "%02d", utc.tm_hour); break;
        case 'M': len = snprintf(text, sizeof text, "%02d", utc.tm_min); break;
        case 'S': len = snprintf(text, sizeof text, "%02d", utc.tm_sec); break;
        default: len = snprintf(text, sizeof text, "%%"); break;
        }
        if (!put(out, size, used, text, static_cast<size_t>(len)))
            return false;
    }
}

bool collection_path(const char *pattern, char *out, size_t size)
{
    if (size == 0)
        return false;
    out[0] = '\0';
    const char *name = name_start(pattern);
    const char *extension = extension_start(name);
    size_t used = 0;
    if (!put(out, size, used, pattern, static_cast<size_t>(name - pattern)))
        return false;
    const size_t stem = used;
    for (const char *p = name; p < extension; ++p) {
        // For rec-%Y-%n.sigmf-data, rec- is copied, %Y takes the dash back, the next dash is
        // copied and %n takes it back, leaving rec.
        if (*p == '%' && p[1] != '%') {
            // A field and the separators just before it go.
            while (used > stem && strchr("-_. ", out[used - 1]) != nullptr)
                out[--used] = '\0';
            ++p;
            continue;
        }
        if (!put(out, size, used, p, 1))
            return false;
        if (*p == '%')
            ++p;
    }
    // Separators after the last field are still there: rec-%n_.sigmf-data has rec_ at this point.
    // Stopping at stem leaves the folder alone and keeps the index from going below 0.
    while (used > stem && strchr("-_. ", out[used - 1]) != nullptr)
        out[--used] = '\0';
    if (used == stem && !put(out, size, used, "recordings", 10))
        return false;
    return put(out, size, used, ".sigmf-collection", sizeof ".sigmf-collection" - 1);
}
