/*
 * Turns a picture into colour-terminal text. terminalPicture picks the output size, samples source
 * pixels by nearest neighbour, and writes two pixel rows per text line. colourCode turns each
 * pixel into escape parameters, either direct RGB or a 256-colour index. terminalColourIndex
 * chooses that index by comparing the nearest 6x6x6 cube colour with the nearest grey of the ramp.
 */
#include "image/terminal_picture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace image {
namespace {

constexpr uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};

uint32_t distance(const uint8_t a[3], const uint8_t b[3]) {
    uint32_t sum = 0;
    for (int c = 0; c < 3; ++c) {
        const int d = int{a[c]} - int{b[c]};
        sum += static_cast<uint32_t>(d * d);
    }
    return sum;
}

std::string colourCode(const uint8_t rgb[3], bool background, bool directColour) {
    char text[32];
    if (directColour) {
        std::snprintf(text, sizeof text, "%d;2;%u;%u;%u", background ? 48 : 38, unsigned{rgb[0]}, unsigned{rgb[1]},
                      unsigned{rgb[2]});
    } else {
        std::snprintf(text, sizeof text, "%d;5;%u", background ? 48 : 38, unsigned{terminalColourIndex(rgb)});
    }
    return text;
}

}  // namespace

uint8_t terminalColourIndex(const uint8_t rgb[3]) {
    uint8_t cube[3];
    int level[3];
    for (int c = 0; c < 3; ++c) {
        level[c] = 0;
        for (int k = 1; k < 6; ++k) {
            // The strict < keeps the lower level on a tie: a channel of 115 is 20 from both 95 and
            // 135 and stays at level 1 (95).
            if (std::abs(int{kCubeLevels[k]} - rgb[c]) < std::abs(int{kCubeLevels[level[c]]} - rgb[c])) level[c] = k;
        }
        cube[c] = kCubeLevels[level[c]];
    }
    const int average = (rgb[0] + rgb[1] + rgb[2]) / 3;
    // Rounds to the nearest ramp grey 8 + 10 * step: an average of 128 gives (128 - 8 + 5) / 10 =
    // 12, grey 128, index 244.
    const int step = std::clamp((average - 8 + 5) / 10, 0, 23);
    const uint8_t grey[3] = {static_cast<uint8_t>(8 + 10 * step), static_cast<uint8_t>(8 + 10 * step),
                             static_cast<uint8_t>(8 + 10 * step)};
    if (distance(rgb, grey) < distance(rgb, cube)) return static_cast<uint8_t>(232 + step);
    return static_cast<uint8_t>(16 + 36 * level[0] + 6 * level[1] + level[2]);
}

std::string terminalPicture(const PicturePixels& picture, uint32_t columns, bool directColour) {
    // A 200 x 100 picture at 80 columns gives width 80 and height 100 * 80 / 200 = 40, so 20 text
    // lines.
    const uint32_t width = std::min(picture.width, std::max<uint32_t>(columns, 1));
    const uint32_t height =
        std::max<uint32_t>(1, static_cast<uint32_t>(uint64_t{picture.height} * width / picture.width));
    std::string text;
    uint8_t upper[3], lower[3];
    for (uint32_t y = 0; y < height; y += 2) {
        const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * picture.height / height);
        // False only on the last row of an odd height.
        const bool pair = y + 1 < height;
        const uint32_t sy2 = static_cast<uint32_t>(uint64_t{y + 1} * picture.height / height);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t sx = static_cast<uint32_t>(uint64_t{x} * picture.width / width);
            picture.at(sx, sy, upper);
            text += "\x1b[" + colourCode(upper, false, directColour) + ";";
            if (pair) {
                picture.at(sx, sy2, lower);
                text += colourCode(lower, true, directColour);
            } else {
                text += "49";
            }
            text += "m\xE2\x96\x80";
        }
        text += "\x1b[0m\n";
    }
    return text;
}

}  // namespace image
