// What a picture import or export comes to: the one error vocabulary of the
// image layer, and the facts a message needs to word a refusal or a warning.
// The front end turns them into texts (the image layer prints nothing).
#pragma once

#include <string>

namespace image {

enum class ImageError {
    None,
    // Import: the file is not of the format asked for (too short for its
    // header, or another signature). describeImage tells what it is.
    NotThisFormat,
    // Import: a layout (planes and bits, colour type and depth) this format
    // is not converted from, or not into the entry type asked for.
    Layout,
    // Width or height 0 or above 32768, or a payload of 2^31 bytes or more
    // (checkBitmapSize); for import also header sizes that contradict each
    // other (PCX bytes per line too few for the width).
    BadSize,
    // Import: the picture's data ends before its last row, or the file is
    // too short to hold the picture its header claims.
    CutShort,
    // Import: a checksum, chunk or compressed stream the decoder refuses.
    Damaged,
    // Import: some pixels are not fully opaque; the picture would lose
    // them. Flattening it onto a background first makes it importable.
    Transparent,
    // Import (PNG): more ancillary chunks (text, colour profiles, Exif)
    // than a picture is read with, by count or by size.
    TooManyChunks,
    // Import with a key colour: some pixels are neither fully opaque nor
    // fully transparent (ImageOutcome::pixels says how many).
    PartlyTransparent,
    // A palette swatch (swatch.h) whose cell is not of one colour.
    UnevenSwatch,
    // Mapping onto a palette: some colour of the picture is not in it.
    OutsidePalette,
    // The memory for the payload or the file cannot be had.
    NoMemory,
    // Export: an entry type other than Bitmap8 (16) and Bitmap24 (17).
    NotABitmap,
    // Export: head words that disagree with each other or with the
    // payload's length.
    BadHead,
    // Export: the file made would not import back to the very same payload.
    NotIdentical,
};

// A payload was made, but not from the picture's every bit.
enum class ImageWarning {
    None,
    // Channels of 16 bits were reduced to 8 (to the nearest value).
    Reduced16Bits,
};

struct ImageOutcome {
    ImageError error = ImageError::None;
    ImageWarning warning = ImageWarning::None;
    // What the file was found to hold, worded to follow "it holds" in a
    // message: "4 planes of 8 bits", "1 plane of 1 bit, 2 colours", "a PNG
    // image", "a PNG image of RGB with alpha, 16 bits per channel". Set on
    // every refusal of an import (empty when nothing is known) and with every
    // warning; empty otherwise.
    std::string found;
    // PartlyTransparent: how many pixels are.
    uint64_t pixels = 0;

    bool ok() const { return error == ImageError::None; }
};

}  // namespace image
