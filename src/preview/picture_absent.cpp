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

// Fails: there is no waterfall to make.
waterfall_t *waterfall_create()
{
    errno = ENOTSUP;
    return nullptr;
}

// Fails: there is no transform to plan.
bool waterfall_prepare(waterfall_t &)
{
    errno = ENOTSUP;
    return false;
}

// Fails: there is no transform to plan.
bool waterfall_use_portable_frames(waterfall_t &, bool)
{
    errno = ENOTSUP;
    return false;
}

// Returns no rows.
void *waterfall_rows_area(const waterfall_t &, size_t &bytes)
{
    bytes = 0;
    return nullptr;
}

// Makes no frame.
void waterfall_make_frame(waterfall_t &, const sample_t *, uint16_t *, size_t, uint64_t) {}

// Takes no frame.
void waterfall_take_frames(waterfall_t &, const uint16_t *, const uint8_t *, size_t, size_t) {}

// Returns a waterfall without frames.
waterfall_view_t waterfall_finish(waterfall_t &)
{
    return waterfall_view_t{nullptr, nullptr, 0, 1, 0};
}

// Fails: there is no picture to allocate.
picture_t *picture_prepare(int)
{
    errno = ENOTSUP;
    return nullptr;
}

// Maps in nothing.
void picture_populate(picture_t &, void *, size_t) {}

// Starts nothing.
void picture_start_populating(picture_t &) {}

// Wakes nothing.
void picture_wake_helpers(picture_t &) {}

// Writes nothing and fails.
bool picture_write_png(picture_t &, const waterfall_view_t &, const picture_axes_t &, int)
{
    errno = ENOTSUP;
    return false;
}
