// A small built-in bitmap font for labels drawn into pictures: the printable
// ASCII characters (32 to 126), each 5 pixels wide and 7 tall, drawn in a
// box of kGlyphAdvance x kGlyphLineHeight pixels.
#pragma once

#include <cstdint>

namespace image {

constexpr uint32_t kGlyphWidth = 5;
constexpr uint32_t kGlyphHeight = 7;
// A glyph and the blank column after it; a line and the blank row below it.
constexpr uint32_t kGlyphAdvance = kGlyphWidth + 1;
constexpr uint32_t kGlyphLineHeight = kGlyphHeight + 1;

// Whether the pixel at column x (0 to 4) and row y (0 to 6, from the top)
// of character c's glyph is set. Characters outside 32 to 126 are drawn as
// '?'; coordinates outside the glyph are never set.
bool glyphPixel(char c, uint32_t x, uint32_t y);

}  // namespace image
