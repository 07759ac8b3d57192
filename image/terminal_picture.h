// A picture as text for a colour terminal: each character cell the upper
// half block (U+2580) with the upper pixel as its foreground colour and the
// lower pixel as its background, so a text row shows two pixel rows. On
// bytes in memory; writing it to a terminal is the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "image/picture_pixels.h"

namespace image {

// The nearest colour of the 256-colour palette of terminals: the 6 x 6 x 6
// cube (16 to 231) or the grey ramp (232 to 255), by squared RGB distance.
uint8_t terminalColourIndex(const uint8_t rgb[3]);

// The picture as rows of text, at most columns characters wide (at least
// 1): a wider picture is shrunk to columns pixels across, nearest
// neighbour, its aspect ratio kept; a narrower one is drawn 1:1. Each cell
// is one escape setting both colours ("ESC[38;2;R;G;B;48;2;R;G;Bm" with
// directColour, else "ESC[38;5;N;48;5;Mm") and the half block; a last
// pixel row of its own sets the foreground only and the default background
// (49). Each row ends with "ESC[0m" and a line end.
std::string terminalPicture(const PicturePixels& picture, uint32_t columns, bool directColour);

}  // namespace image
