// The picture's 256 colours: 240 evenly spaced colours of viridis for the
// waterfall, then the background, the ink, the strips' three colours and 11
// greys between ink and background for the edges of the text.
#pragma once

#include <cstdint>

struct rgb_t {
    uint8_t r, g, b;
};

// The palette's layout.
constexpr int palette_levels = 240;  // colours of the waterfall
constexpr uint8_t palette_background = palette_levels;
constexpr uint8_t palette_ink = palette_levels + 1;
constexpr uint8_t palette_blank = palette_levels + 2;
constexpr uint8_t palette_marker = palette_levels + 3;
constexpr uint8_t palette_invalid = palette_levels + 4;
constexpr uint8_t palette_first_grey = palette_levels + 5;
constexpr int palette_greys = 256 - palette_first_grey;  // between ink and background

// Fills the 256 entries of the palette.
void palette_colours(rgb_t entries[256]);
