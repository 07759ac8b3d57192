// The show command: pictures drawn in the terminal with colour escapes and
// half blocks. Plan (the entries, the terminal), apply (each picture read
// and turned into text), tell (the text on standard output).
#include <string>
#include <vector>

#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/failures.h"
#include "frontend/hints.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "image/bitmap_payload.h"
#include "image/picture_pixels.h"
#include "image/terminal_picture.h"
#include "platform/env.h"

namespace tarvex {
namespace {

// This column count is used when neither --width nor the terminal gives one.
constexpr uint32_t kColumnsWhenUnknown = 80;
constexpr uint32_t kMostColumns = 32768;

// The test matches the sheet's own: bitmaps, and palettes only when they are exactly kPaletteBytes
// long.
bool IsShownPicture(const DirectorySlot& slot) {
    return slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24 ||
           (slot.type == kTypePalette && slot.size == image::kPaletteBytes);
}

}  // namespace

int Show(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::vector<DirectorySlot>& slots = archive.Directory();
    uint32_t columns = 0;
    if (session.Has("--width")) {
        const std::string& text = session.Value("--width");
        // The 5-digit cap keeps stoul in range. Empty or non-digit text leaves columns at 0, which
        // the range check refuses. For example, "0", "40000" and "123456" are all refused.
        bool digits = !text.empty() && text.size() <= 5;
        for (char c : text) digits = digits && c >= '0' && c <= '9';
        if (digits) columns = static_cast<uint32_t>(std::stoul(text));
        if (columns < 1 || columns > kMostColumns) {
            session.errors.Print("The option --width takes a number of columns from 1 to %u, not %s.\n\n",
                                 static_cast<unsigned>(kMostColumns), Shown(text).c_str());
            return kWordsUsage;
        }
    }
    // The terminal: escapes written anywhere else would be noise, unless
    // asked for.
    const bool terminal = platform::StandardOutputIsTerminal();
    // With --force and no terminal, the escapes are written, but the terminal setup below is
    // skipped.
    if (!terminal && !session.Has("--force")) {
        session.errors.Print("Unable to show pictures: standard output is no terminal; --force writes the colour "
                             "escapes anyway.\n\n");
        return kWordsNotDone;
    }
    std::string why;
    if (terminal && !platform::EnableTerminalEscapes(&why)) {
        session.errors.Print("Unable to show pictures: %s.\n\n", why.c_str());
        return kWordsNotDone;
    }
    // The width comes from --width first, then from the terminal, and then falls back to 80 when
    // the terminal reports 0.
    if (columns == 0) columns = platform::TerminalColumns();
    if (columns == 0) columns = kColumnsWhenUnknown;
    const bool directColour = platform::TerminalHasDirectColour();

    // The entries, in name order, each once.
    bool notDone = false;
    // Every flag starts false, so without patterns nothing is shown and the status is kWordsDone.
    std::vector<bool> chosen(slots.size(), false);
    for (const std::string& pattern : session.operands) {
        bool matched = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!MatchesPattern(pattern, slots[i].Name())) continue;
            matched = true;
            // A matched non-picture is reported once for each pattern that matches it. A picture
            // matched several times is still shown once.
            if (IsShownPicture(slots[i])) {
                chosen[i] = true;
            } else {
                session.errors.Print("Unable to show %s: it is no picture entry (%s).\n\n", Shown(slots[i].Name()).c_str(),
                                     TypeLabel(slots[i].type).c_str());
                notDone = true;
            }
        }
        if (!matched) {
            session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(),
                                 Shown(pattern).c_str());
            HintArchiveOperand(session, pattern);
            notDone = true;
        }
    }
    // The count of chosen pictures decides whether headings are printed.
    size_t count = 0;
    for (bool one : chosen) count += one;

    platform::ByteBuffer payload;
    // Unlike the sheet, a failed read or layout skips that entry and the rest are still shown.
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!chosen[i]) continue;
        const DirectorySlot& slot = slots[i];
        if (ArchiveStatus read = archive.ReadPayloadAt(static_cast<int32_t>(i), &payload); !read.ok()) {
            ReportArchiveFailure(session.errors, read);
            notDone = true;
            continue;
        }
        image::PicturePixels pixels;
        if (image::picturePixelsOf(payload.data(), payload.size(), slot.type, &pixels) != image::ImageError::None) {
            session.errors.Print("Unable to show %s: its payload is not laid out as a picture of its type.\n\n",
                                 Shown(slot.Name()).c_str());
            notDone = true;
            continue;
        }
        // Several pictures: each under a line naming it.
        if (count > 1) {
            // For example, the heading reads "sky (320x200, 8-bit)".
            session.stdOut.Print("%s (%ux%u%s)\n", Shown(slot.Name()).c_str(), static_cast<unsigned>(pixels.width),
                                 static_cast<unsigned>(pixels.height),
                                 slot.type == kTypePalette ? ", palette"
                                 : slot.type == kTypeBitmap8 ? ", 8-bit"
                                                             : ", 24-bit");
        }
        const std::string text = image::terminalPicture(pixels, columns, directColour);
        // The picture goes to stdOut rather than out, so -q does not silence it.
        session.stdOut.Write(text);
    }
    // Any unmatched pattern, non-picture or unreadable entry makes the status kWordsNotDone.
    return notDone ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
