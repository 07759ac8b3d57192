// A palette as a picture and back: the 256 colours of a palette (768 bytes
// of red, green, blue) as a PNG file of 16 x 16 cells, each 16 x 16 pixels
// of one colour, index 0 at the top left, rows of 16 going down; and such a
// picture read back by position. On bytes in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image_error.h"
#include "platform/byte_buffer.h"

namespace image {

constexpr uint32_t kSwatchCell = 16;
constexpr uint32_t kSwatchSide = 16 * kSwatchCell;

// Writes the swatch of palette (768 bytes) into png: None, NoMemory, or
// NotIdentical (the file would not read back as the swatch).
ImageError paletteSwatchPng(const uint8_t* palette, platform::ByteBuffer* png);

// Reads a swatch from a PNG file (size bytes): palette gets the colour of
// each cell. Refusals: those of the PNG import (outcome.found naming what
// the file holds), BadSize when it is not kSwatchSide pixels square,
// UnevenSwatch when a cell is not of one colour (*cellColumn, *cellRow name
// the first such cell, rows from the top, left to right). palette is empty
// after a refusal.
ImageOutcome readPaletteSwatch(const uint8_t* file, size_t size, platform::ByteBuffer* palette, uint32_t* cellColumn,
                               uint32_t* cellRow);

}  // namespace image
