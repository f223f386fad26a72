// The waterfall and the picture in a build without their libraries
// (IQCONV_PREVIEW off): the same functions, which make nothing, so the rest
// of the converter builds and links unchanged and can tell a picture apart
// from a build that has none.

#include "preview/picture.h"
#include "preview/waterfall.h"

#include <cerrno>

// Tells that this build draws no pictures.
bool picture_available()
{
    return false;
}

// Fails: there is no transform to plan.
bool waterfall_prepare()
{
    errno = ENOTSUP;
    return false;
}

// Fails: there is no transform to plan.
bool waterfall_use_portable_frames(bool)
{
    errno = ENOTSUP;
    return false;
}

// Returns no rows.
void *waterfall_rows_area(size_t &bytes)
{
    bytes = 0;
    return nullptr;
}

// Makes no frame.
void waterfall_make_frame(const sample_t *, uint16_t *, size_t, uint64_t) {}

// Takes no frame.
void waterfall_take_frames(const uint16_t *, const uint8_t *, size_t, size_t) {}

// Returns a waterfall without frames.
waterfall_view_t waterfall_finish()
{
    return waterfall_view_t{nullptr, nullptr, 0, 1, 0};
}

// Fails: there is no picture to allocate.
bool picture_prepare(int)
{
    errno = ENOTSUP;
    return false;
}

// Maps in nothing.
void picture_populate(void *, size_t) {}

// Starts nothing.
void picture_start_populating() {}

// Wakes nothing.
void picture_wake_helpers() {}

// Writes nothing and fails.
bool picture_write_png(const waterfall_view_t &, const picture_axes_t &, int)
{
    errno = ENOTSUP;
    return false;
}
