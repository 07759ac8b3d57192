/*
 * Plans and paints a contact sheet into one Bitmap24 payload. planContactSheet fixes the cell
 * pitches, the column and row counts and the sheet size, and begin allocates the payload from that
 * layout and paints it white. draw is then called once per picture index: it scales the picture
 * with fitInCell, places it and its label with the origin helpers, and writes each pixel through
 * put. draw writes into the buffer begin allocated, so begin must have returned None first, and
 * writePng hands the finished payload to the PNG exporter.
 */
#include "image/contact_sheet.h"

#include <algorithm>

#include "image/bitmap_font.h"
#include "image/bitmap_payload.h"
#include "image/png.h"
#include "platform/little_endian.h"

namespace image {
namespace {

// 0xFF in every byte paints white in all three channels.
constexpr uint8_t kBackground = 0xFF;
constexpr uint8_t kInk[3] = {0, 0, 0};

}  // namespace

bool planContactSheet(size_t count, uint32_t cell, SheetLayout* layout) {
    *layout = SheetLayout();
    layout->cell = cell;
    // Example with cell 64: pitchX = max(64, 13 x 6 = 78) + 8 = 86 and pitchY = 64 + 4 + 2 x 8 + 8
    // = 92.
    layout->pitchX = std::max(cell, kSheetLabelColumns * kGlyphAdvance) + 2 * kSheetMargin;
    layout->pitchY = cell + kSheetMargin + kSheetLabelLines * kGlyphLineHeight + 2 * kSheetMargin;
    // At least one column, even when one pitch exceeds kSheetMaxWidth. With pitch 86, fit = 4096 /
    // 86 = 47, and 100 pictures give 47 columns and 3 rows, a 4042 x 276 sheet. count must be at
    // least 1, since columns is a divisor below.
    const uint64_t fit = std::max<uint32_t>(1, kSheetMaxWidth / layout->pitchX);
    layout->columns = static_cast<uint32_t>(std::min<uint64_t>(count, fit));
    const uint64_t rows = (count + layout->columns - 1) / layout->columns;
    // Tested in 64 bits before narrowing, so a huge count cannot wrap rows * pitchY into an
    // accepted height.
    if (rows * layout->pitchY > kMaxImageSide) return false;
    layout->rows = static_cast<uint32_t>(rows);
    layout->width = layout->columns * layout->pitchX;
    layout->height = layout->rows * layout->pitchY;
    return checkBitmapSize(kTypeBitmap24, layout->width, layout->height);
}

void fitInCell(uint32_t width, uint32_t height, uint32_t cell, uint32_t* outWidth, uint32_t* outHeight) {
    const uint32_t longer = std::max(width, height);
    // Example for cell 64: 16 x 16 enlarges by 4 to 64 x 64 and 20 x 10 by 3 to 60 x 30; 200 x 100
    // shrinks to 64 x 32, and a 1000 x 1 strip to 64 x 1, the 1 coming from the max since 1 x 64 /
    // 1000 is 0.
    if (longer <= cell) {
        const uint32_t factor = cell / longer;
        *outWidth = width * factor;
        *outHeight = height * factor;
        return;
    }
    *outWidth = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{width} * cell / longer));
    *outHeight = std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{height} * cell / longer));
}

void cellPictureOrigin(const SheetLayout& layout, size_t index, uint32_t width, uint32_t height, uint32_t* x,
                       uint32_t* y) {
    // The picture is centred across the whole pitch, margins included, and down the cell area
    // below the top margin. With pitchX 86 a width of 60 starts 13 pixels into its column;
    // fitInCell's results never exceed the cell, so the subtractions stay non-negative.
    const uint32_t column = static_cast<uint32_t>(index % layout.columns);
    const uint32_t row = static_cast<uint32_t>(index / layout.columns);
    *x = column * layout.pitchX + (layout.pitchX - width) / 2;
    *y = row * layout.pitchY + kSheetMargin + (layout.cell - height) / 2;
}

void cellLabelOrigin(const SheetLayout& layout, size_t index, uint32_t* x, uint32_t* y) {
    // The label starts one margin in from the column's left edge and one margin below the picture
    // area.
    const uint32_t column = static_cast<uint32_t>(index % layout.columns);
    const uint32_t row = static_cast<uint32_t>(index / layout.columns);
    *x = column * layout.pitchX + kSheetMargin;
    *y = row * layout.pitchY + kSheetMargin + layout.cell + kSheetMargin;
}

ImageError ContactSheet::begin(const SheetLayout& layout) {
    layout_ = layout;
    const uint64_t bytes = bitmapPayloadSize(kTypeBitmap24, layout.width, layout.height);
    if (platform::ResizeBuffer(&payload_, static_cast<size_t>(bytes)) != 0) return ImageError::NoMemory;
    // Bitmap24 has no palette, so the byte-count word is the payload less its head.
    platform::PutU32(payload_.data(), static_cast<uint32_t>(bytes - kBitmapHeadBytes));
    platform::PutU32(payload_.data() + 4, layout.width);
    platform::PutU32(payload_.data() + 8, layout.height);
    std::fill(payload_.begin() + kBitmapHeadBytes, payload_.end(), kBackground);
    return ImageError::None;
}

void ContactSheet::put(uint32_t x, uint32_t y, const uint8_t rgb[3]) {
    // Pixels are 3 bytes and rows width x 3 bytes apart with no padding; x and y must lie inside
    // the sheet, as no bound is checked here. rgb arrives red, green, blue and is stored blue,
    // green, red.
    uint8_t* p = payload_.data() + kBitmapHeadBytes + (static_cast<size_t>(y) * layout_.width + x) * 3;
    p[0] = rgb[2];
    p[1] = rgb[1];
    p[2] = rgb[0];
}

void ContactSheet::draw(size_t index, const PicturePixels& picture, const std::vector<std::string>& label) {
    uint32_t width = 0, height = 0, x0 = 0, y0 = 0;
    fitInCell(picture.width, picture.height, layout_.cell, &width, &height);
    cellPictureOrigin(layout_, index, width, height, &x0, &y0);
    uint8_t rgb[3];
    for (uint32_t y = 0; y < height; ++y) {
        // Nearest neighbour: target row y takes source row y x picture.height / height; a picture
        // 16 high drawn 64 high takes source row 1 for y 4 to 7.
        const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * picture.height / height);
        for (uint32_t x = 0; x < width; ++x) {
            picture.at(static_cast<uint32_t>(uint64_t{x} * picture.width / width), sy, rgb);
            put(x0 + x, y0 + y, rgb);
        }
    }
    uint32_t lx = 0, ly = 0;
    cellLabelOrigin(layout_, index, &lx, &ly);
    // The last glyph on a line needs no trailing blank column, hence the + 1; pitch 86 gives (86 -
    // 8 + 1) / 6 = 13 characters.
    const size_t fits = (layout_.pitchX - 2 * kSheetMargin + 1) / kGlyphAdvance;
    // Lines beyond kSheetLabelLines and characters beyond fits are dropped.
    for (size_t line = 0; line < label.size() && line < kSheetLabelLines; ++line) {
        const std::string& text = label[line];
        for (size_t k = 0; k < text.size() && k < fits; ++k) {
            for (uint32_t gy = 0; gy < kGlyphHeight; ++gy) {
                for (uint32_t gx = 0; gx < kGlyphWidth; ++gx) {
                    if (glyphPixel(text[k], gx, gy)) {
                        put(lx + static_cast<uint32_t>(k) * kGlyphAdvance + gx,
                            ly + static_cast<uint32_t>(line) * kGlyphLineHeight + gy, kInk);
                    }
                }
            }
        }
    }
}

ImageError ContactSheet::writePng(platform::ByteBuffer* png) const {
    // The sheet stays in payload_, so writePng can be called again.
    return exportBitmapPng(payload_.data(), payload_.size(), kTypeBitmap24, png);
}

}  // namespace image
