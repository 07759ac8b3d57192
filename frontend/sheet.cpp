// The sheet command: one contact sheet PNG of the picture entries, each
// scaled into a cell and labelled with its name, size and depth. Plan (the
// entries and the layout), apply (each picture read and drawn in turn, so
// that only the sheet and one payload are in memory), tell (the file).
#include <string>
#include <vector>

#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/failures.h"
#include "frontend/hints.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "image/contact_sheet.h"
#include "image/picture_pixels.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// This is the cell side in pixels used when --cell is not given.
constexpr uint32_t kDefaultCell = 128;

// The sheet takes 8-bit and 24-bit bitmaps, and palette entries only when their size is exactly
// kPaletteBytes. Other matched entries are left out without a message.
bool IsSheetPicture(const DirectorySlot& slot) {
    return slot.type == kTypeBitmap8 || slot.type == kTypeBitmap24 ||
           (slot.type == kTypePalette && slot.size == image::kPaletteBytes);
}

// A whole number from low to high written in decimal digits only.
bool ParseWhole(const std::string& text, uint32_t low, uint32_t high, uint32_t* value) {
    // Capping the length at 9 digits keeps n at most 999,999,999, so n * 10 + digit cannot
    // overflow uint32_t. The check also refuses empty text and signs. For example, "0128" gives
    // 128.
    if (text.empty() || text.size() > 9) return false;
    uint32_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    // The bounds are inclusive, and *value is written only on success.
    if (n < low || n > high) return false;
    *value = n;
    return true;
}

}  // namespace

// A missing -o or a bad --cell returns kWordsUsage before anything is read. Any later failure
// returns kWordsNotDone and writes no file.
int Sheet(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::vector<DirectorySlot>& slots = archive.Directory();
    if (!session.Has("--output")) {
        session.errors.Print("sheet needs the file to write: -o FILE.png.\n\n");
        return kWordsUsage;
    }
    const std::string path = session.Value("--output");
    uint32_t cell = kDefaultCell;
    if (session.Has("--cell") &&
        !ParseWhole(session.Value("--cell"), image::kSheetMinCell, image::kSheetMaxCell, &cell)) {
        session.errors.Print("The option --cell takes a side in pixels from %u to %u, not %s.\n\n",
                             static_cast<unsigned>(image::kSheetMinCell), static_cast<unsigned>(image::kSheetMaxCell),
                             Shown(session.Value("--cell")).c_str());
        return kWordsUsage;
    }

    // Plan: the picture entries the patterns match (all without one), in
    // the directory's name order.
    bool unmatched = false;
    // Every flag starts true when there are no patterns and false otherwise. Because the flags are
    // booleans, an entry matched by several patterns is still drawn once.
    std::vector<bool> chosen(slots.size(), session.operands.empty());
    for (const std::string& pattern : session.operands) {
        bool matched = false;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (MatchesPattern(pattern, slots[i].Name())) chosen[i] = matched = true;
        }
        // An unmatched pattern is reported but does not stop the sheet. It only changes the final
        // status.
        if (!matched) {
            session.errors.Print("No entry of KEG file %s matches %s.\n\n", session.path.c_str(),
                                 Shown(pattern).c_str());
            HintArchiveOperand(session, pattern);
            unmatched = true;
        }
    }
    // Pictures keep directory order, which also decides their cells. Matched entries that are not
    // pictures are dropped here.
    std::vector<int32_t> pictures;
    for (size_t i = 0; i < slots.size(); ++i) {
        if (chosen[i] && IsSheetPicture(slots[i])) pictures.push_back(static_cast<int32_t>(i));
    }
    if (pictures.empty()) {
        session.errors.Print("No picture entry of KEG file %s is %s; %s is not written.\n\n", session.path.c_str(),
                             session.operands.empty() ? "there" : "among those matched", Shown(path).c_str());
        return kWordsNotDone;
    }
    image::SheetLayout layout;
    // Planning fails when the cells would make the sheet taller than kMaxImageSide. For example,
    // fewer pictures or a smaller --cell fit.
    if (!image::planContactSheet(pictures.size(), cell, &layout)) {
        session.errors.Print("Unable to write the sheet %s: %zu pictures in cells of %u pixels make a sheet taller "
                             "than %u pixels; a smaller --cell or fewer patterns fit.\n\n",
                             Shown(path).c_str(), pictures.size(), static_cast<unsigned>(cell),
                             static_cast<unsigned>(image::kMaxImageSide));
        return kWordsNotDone;
    }
    // This check comes before any drawing, so the archive itself is never written over.
    if (archive.IsSameFileAs(path)) {
        ReportOutputIsArchive(session.errors, path);
        return kWordsNotDone;
    }
    const bool force = session.Has("--force");
    // An existing output file is refused up front, before the pictures are read, unless --force is
    // given.
    if (!force && platform::PathExists(session.env, path)) {
        session.errors.Print("Unable to write the sheet %s: it is there already; --force replaces it.\n\n",
                             Shown(path).c_str());
        return kWordsNotDone;
    }

    // Apply: one payload at a time into its cell.
    image::ContactSheet sheet;
    // The whole sheet is allocated before any payload is read, so a lack of memory shows before
    // any work is done.
    if (sheet.begin(layout) != image::ImageError::None) {
        session.errors.Print("Unable to write the sheet %s: its %ux%u pixels need more memory than there is.\n\n",
                             Shown(path).c_str(), static_cast<unsigned>(layout.width),
                             static_cast<unsigned>(layout.height));
        return kWordsNotDone;
    }
    platform::ByteBuffer payload;
    // Cell k takes the k-th picture. The single payload buffer is reused for each entry, and any
    // read or layout failure stops the sheet with no file written.
    for (size_t k = 0; k < pictures.size(); ++k) {
        const DirectorySlot& slot = slots[static_cast<size_t>(pictures[k])];
        if (ArchiveStatus read = archive.ReadPayloadAt(pictures[k], &payload); !read.ok()) {
            ReportArchiveFailure(session.errors, read);
            return kWordsNotDone;
        }
        image::PicturePixels pixels;
        if (image::picturePixelsOf(payload.data(), payload.size(), slot.type, &pixels) != image::ImageError::None) {
            session.errors.Print("Unable to draw %s: its payload is not laid out as a picture of its type; %s is not "
                                 "written.\n\n",
                                 Shown(slot.Name()).c_str(), Shown(path).c_str());
            return kWordsNotDone;
        }
        // For example, a 640x480 24-bit bitmap is labelled "640x480 24-bit", and a palette is
        // labelled "palette".
        std::string facts = "palette";
        if (slot.type != kTypePalette) {
            facts = std::to_string(pixels.width) + "x" + std::to_string(pixels.height) + " " +
                    (slot.type == kTypeBitmap8 ? "8" : "24") + "-bit";
        }
        sheet.draw(k, pixels, {std::string(slot.Name()), facts});
    }
    // The last payload is dropped before the PNG is made in memory.
    payload = platform::ByteBuffer();

    // Tell: the file, whole or not at all.
    platform::ByteBuffer png;
    // Encoding into memory first means a failed encoding leaves nothing on disk.
    if (sheet.writePng(&png) != image::ImageError::None) {
        session.errors.Print("Unable to write the sheet %s: its PNG file could not be made in memory.\n\n",
                             Shown(path).c_str());
        return kWordsNotDone;
    }
    platform::NewFile output;
    // Each step runs only if the one before succeeded, so the first nonzero err is the one
    // reported. Commit receives force so that it can replace an existing file.
    int err = output.Begin(session.env, path);
    if (err == 0) err = output.Contents().WriteAt(0, png.data(), png.size());
    if (err == 0) err = output.Commit(force, true);
    if (err != 0) {
        ReportOutputFailure(session.errors, path, err);
        return kWordsNotDone;
    }
    if (session.Verbose()) {
        session.out.Print("%s: %zu pictures, %ux%u pixels\n", Shown(path).c_str(), pictures.size(),
                         static_cast<unsigned>(layout.width), static_cast<unsigned>(layout.height));
    }
    // The sheet can be written and still return kWordsNotDone when some pattern matched nothing.
    return unmatched ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
