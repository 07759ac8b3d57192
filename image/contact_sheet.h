// A contact sheet: many pictures in one RGB picture, each scaled into a
// square cell and labelled below in the built-in bitmap font
// (bitmap_font.h), left to right, rows growing downward. On bytes in memory:
// the sheet is the one large buffer, each picture is drawn into its cell
// from its own payload and can be freed after.
//
// Layout of a cell of side N (pitch kSheetMargin on every side):
//   the picture area, N x N: the picture scaled to fit it with its aspect
//     ratio kept, nearest neighbour, centred. Pictures larger than the cell
//     are shrunk; smaller ones are enlarged by the largest whole factor that
//     fits, so that each of their pixels stays a square block and an icon
//     of 16 x 16 can be seen (the label gives its true size);
//   below it kSheetLabelLines lines of text: the label's lines, each cut to
//     the cell's width.
// Background white, text black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_error.h"
#include "image/picture_pixels.h"
#include "platform/byte_buffer.h"

namespace image {

constexpr uint32_t kSheetMaxWidth = 4096;
constexpr uint32_t kSheetMargin = 4;
constexpr uint32_t kSheetLabelLines = 2;
// Cells are at least wide enough for a label line of 13 characters.
constexpr uint32_t kSheetLabelColumns = 13;
constexpr uint32_t kSheetMinCell = 8;
constexpr uint32_t kSheetMaxCell = 1024;

struct SheetLayout {
    uint32_t cell = 0;      // side of the picture area
    uint32_t pitchX = 0;    // width of a cell with its margins
    uint32_t pitchY = 0;    // height of a cell with its label and margins
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The layout of count pictures (at least 1) in cells of side cell
// (kSheetMinCell to kSheetMaxCell): as many columns as fit in
// kSheetMaxWidth. False when the sheet would be taller than a picture can
// be (checkBitmapSize).
bool planContactSheet(size_t count, uint32_t cell, SheetLayout* layout);

// The scaled size of a width x height picture in a cell of side cell (see
// above); each at least 1.
void fitInCell(uint32_t width, uint32_t height, uint32_t cell, uint32_t* outWidth, uint32_t* outHeight);

// Where the picture of the cell at position index is drawn, and its label's
// first line (the first glyph's top left).
void cellPictureOrigin(const SheetLayout& layout, size_t index, uint32_t width, uint32_t height, uint32_t* x,
                       uint32_t* y);
void cellLabelOrigin(const SheetLayout& layout, size_t index, uint32_t* x, uint32_t* y);

class ContactSheet {
public:
    // Allocates the sheet, all background: None or NoMemory.
    ImageError begin(const SheetLayout& layout);
    // Draws the picture and its label lines into the cell at index.
    void draw(size_t index, const PicturePixels& picture, const std::vector<std::string>& label);
    // The sheet as an RGB PNG file (exportBitmapPng's results); the sheet's
    // memory is kept until the object goes.
    ImageError writePng(platform::ByteBuffer* png) const;

private:
    void put(uint32_t x, uint32_t y, const uint8_t rgb[3]);
    SheetLayout layout_;
    platform::ByteBuffer payload_;  // a Bitmap24 payload
};

}  // namespace image
