/*
 * Provides the shared steps diff, merge and pack use for a second archive beside the session's
 * own. These steps open that archive and report any rollback. Before a hard-linked source's bytes
 * are copied, they refuse it, or check it under force. They also compare and fingerprint entries,
 * reading stored bytes at slot offsets in pieces of at most kComparePiece and inflating only where
 * a stream must be checked. The removed list is plain text whose first line ties it to one mod
 * archive by byte length and DirectoryChecksum. ReadRemovedList only accepts a list when given the
 * same length and checksum that RemovedListText was written with.
 */
#include "frontend/mods.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "archive/codec.h"
#include "frontend/failures.h"
#include "frontend/messages.h"
#include "frontend/pending_list.h"
#include "frontend/store.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// Appended to the mod archive's path to name its list, so MOD.keg gives MOD.keg.removed.
constexpr const char* kRemovedSuffix = ".removed";
// RemovedListText writes the first line as this head, the decimal length, kFirstLineMiddle and
// eight hex digits, and ParseFirstLine matches these same texts byte for byte. Changing either
// text makes lists already written no longer fit.
constexpr const char* kFirstLineHead = "tarvex removed list: mod archive of ";
constexpr const char* kFirstLineMiddle = " bytes, directory checksum ";
// A list of 10000 names, each of 16 bytes written as \xNN, and its first
// line fit well below this.
constexpr uint64_t kLargestList = uint64_t{1} << 20;

// A literal backslash is escaped too (as \x5C), so NameOfLine can treat every backslash as the
// start of an escape. Bytes at or above 0x80 pass unchanged.
bool Escaped(unsigned char byte) { return byte < 0x20 || byte == 0x7F || byte == '\\'; }

// Accepts either case, since a list may have been edited by hand; -1 for any other character,
// which callers test for.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The name a line holds, its escapes undone; false when it holds none.
bool NameOfLine(const std::string& line, std::string* name) {
    name->clear();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            *name += line[i];
            continue;
        }
        // An escape needs a backslash, x and two more characters, so i + 3 must still be inside
        // the line. A backslash too near the end, or not followed by x, refuses the whole line
        // rather than being kept as is.
        if (i + 3 >= line.size() || line[i + 1] != 'x') return false;
        const int high = HexDigit(line[i + 2]);
        const int low = HexDigit(line[i + 3]);
        if (high < 0 || low < 0) return false;
        *name += static_cast<char>(high * 16 + low);
        // Together with the loop's ++i this skips all four characters of the escape; for example,
        // a\x09b yields a, a tab byte, then b.
        i += 3;
    }
    // A line that decodes to nothing, runs past kNameFieldSize, or contains a NUL (written as
    // \x00) holds no name.
    return !name->empty() && name->size() <= kNameFieldSize && name->find('\0') == std::string::npos;
}

// The length and checksum the first line gives; false when it is not the
// line a removed list starts with.
bool ParseFirstLine(const std::string& line, uint64_t* length, uint32_t* checksum) {
    const size_t head = std::strlen(kFirstLineHead);
    if (line.compare(0, head, kFirstLineHead) != 0) return false;
    size_t at = head;
    uint64_t value = 0;
    // digits marks where the decimal length starts. At most 12 digits are taken, so value stays
    // below 10^12 and cannot overflow a uint64_t.
    const size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - digits < 12) {
        value = value * 10 + static_cast<uint64_t>(line[at++] - '0');
    }
    // With no digit, or with a thirteenth digit where the middle text should begin, the comparison
    // fails and the line is refused.
    if (at == digits || line.compare(at, std::strlen(kFirstLineMiddle), kFirstLineMiddle) != 0) return false;
    at += std::strlen(kFirstLineMiddle);
    // Exactly eight hex digits must end the line, the width Hex writes. For example, "...checksum
    // 1a2b3c4d" gives 0x1a2b3c4d, while nine digits or a trailing space refuse it.
    if (line.size() != at + 8) return false;
    uint32_t sum = 0;
    for (; at < line.size(); ++at) {
        const int digit = HexDigit(line[at]);
        if (digit < 0) return false;
        sum = sum * 16 + static_cast<uint32_t>(digit);
    }
    *length = value;
    *checksum = sum;
    return true;
}

std::string Hex(uint32_t value) {
    char text[16];
    // Zero-padded to eight lower-case digits so the fixed width ParseFirstLine expects always
    // holds; for example, 0x1F becomes 0000001f.
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

}  // namespace

int OpenSecondArchive(Session& session, const std::string& path, ArchiveHandle* archive) {
    ArchiveStatus status = archive->Open(path, false, false);
    // Only an OpenFailed whose errno MayOpenReadOnly accepts is retried, with the second argument
    // true; any other failure is reported as the first open returned it.
    if (!status.ok() && status.error == ArchiveError::OpenFailed && MayOpenReadOnly(status.err)) {
        status = archive->Open(path, true, false);
    }
    if (!status.ok()) {
        // A missing file gets its own short message; every other failure goes through
        // ReportOpenFailure.
        if (status.error == ArchiveError::OpenFailed && status.err == ENOENT) {
            session.errors.Print("There is no KEG file %s.\n\n", path.c_str());
        } else {
            ReportOpenFailure(session.errors, status);
        }
        return kWordsNoArchive;
    }
    ReportRollback(session.stdErr, archive->RolledBack());
    const ArchiveStatus& notice = archive->Notice();
    // A moved journal is only reported and the run goes on with 0; a refused one is reported and
    // then stops the run below.
    if (notice.error == ArchiveError::JournalRefused || notice.error == ArchiveError::JournalMoved) {
        ReportNotice(session.errors, notice);
    }
    // A change cut short that could not be rolled back: what the archive
    // holds is not known.
    if (notice.error == ArchiveError::JournalRefused) return kWordsNoArchive;
    return 0;
}

int CheckLinkedSource(Session& session, const ArchiveHandle& source, const std::string& path, bool force,
                      int failure) {
    const uint32_t links = source.Links();
    // One link or none passes at once; only a file with other names can hide a journal beside one
    // of them.
    if (links <= 1) return 0;
    const char* file = path.c_str();
    if (!force) {
        session.errors.Print("KEG file %s has %" PRIu32 " hard links: a change cut short under another of its names "
                             "is not seen here and could be copied half done; run any command on it through the name "
                             "it is changed under first, which rolls such a change back (or give --force).\n\n",
                             file, links);
        return failure;
    }
    // Only success matters here: payload's buffer is reused from entry to entry, and what it holds
    // is dropped.
    const EntrySnapshot snapshot(source);
    platform::ByteBuffer payload;
    uint32_t raw = 0;
    for (int32_t i = 0; i < source.Count(); ++i) {
        const DirectorySlot& slot = source.Directory()[static_cast<size_t>(i)];
        // An entry with csize 0 stores its payload raw, with no stream to inflate, so it can only
        // be counted. Empty entries are not counted at all.
        if (slot.csize == 0) {
            if (slot.size > 0) ++raw;
            continue;
        }
        const ArchiveStatus status = snapshot.ReadPayload(i, &payload);
        if (!status.ok()) {
            session.errors.Print("KEG file %s has %" PRIu32 " hard links and its entry %s does not inflate: it may be "
                                 "half changed under another name; nothing was copied.\n\n",
                                 file, links, std::string(slot.Name()).c_str());
            return failure;
        }
    }
    // Reached only under force once every compressed entry inflated; the note is printed even when
    // raw is 0, and 0 lets the copy go on.
    session.errors.Print("KEG file %s has %" PRIu32 " hard links: every compressed entry inflates, but %" PRIu32
                         " raw entries could not be checked.\n\n",
                         file, links, raw);
    return 0;
}

void NoteOtherNames(Session& session, uint32_t links, const std::string& path) {
    // Only a note: runs that only read go on either way, so nothing is returned.
    if (links <= 1) return;
    session.errors.Print("KEG file %s has %" PRIu32 " hard links: a change cut short under another of its names is "
                         "not seen here.\n\n",
                         path.c_str(), links);
}

std::string RemovedListPathFor(const std::string& path) { return path + kRemovedSuffix; }

uint32_t DirectoryChecksum(const std::vector<DirectorySlot>& slots) {
    uint8_t bytes[kSlotSize];
    // The count is fed first as four bytes, then each slot as EncodeSlot writes it. A change to
    // the count, the order or any encoded field changes the result. bytes is sized for a slot and
    // reused for the count.
    PutU32(bytes, static_cast<uint32_t>(slots.size()));
    uint32_t crc = Crc32(0, bytes, 4);
    for (const DirectorySlot& slot : slots) {
        EncodeSlot(slot, bytes);
        crc = Crc32(crc, bytes, sizeof bytes);
    }
    return crc;
}

std::string RemovedListText(uint64_t length, uint32_t checksum, const std::vector<std::string>& names) {
    std::string text = kFirstLineHead + std::to_string(length) + kFirstLineMiddle + Hex(checksum) + "\n";
    // Names are written in the order the caller gives, each ending in \n; a name holding a tab
    // between a and b becomes a\x09b.
    for (const std::string& name : names) {
        for (const char c : name) {
            const auto byte = static_cast<unsigned char>(c);
            if (Escaped(byte)) {
                char escaped[8];
                // %02X writes upper-case digits; HexDigit reads either case back.
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                text += escaped;
            } else {
                text += c;
            }
        }
        text += '\n';
    }
    return text;
}

void ReadRemovedList(platform::Env& env, const std::string& path, uint64_t length, uint32_t checksum,
                     RemovedList* list) {
    *list = RemovedList{};
    platform::FileInfo info;
    // Only ENOENT counts as absent. Any other result of PathInfo leaves found true and lets the
    // read decide.
    if (env.PathInfo(path, true, &info) == ENOENT) return;
    list->found = true;
    platform::ByteBuffer bytes;
    if (int err = platform::ReadWholeFile(env, path, kLargestList, &bytes)) {
        // A read failure marks the list unreadable, with the error text in why; fits stays false.
        list->why = "it cannot be read: " + platform::ErrorText(err);
        list->unreadable = true;
        return;
    }
    std::vector<std::string> lines;
    std::string line;
    // Splits on \n alone, so a last line with no newline is still kept. Blank lines are kept here
    // and skipped when names are read.
    for (const uint8_t byte : bytes) {
        if (byte != '\n') {
            line += static_cast<char>(byte);
            continue;
        }
        // A list saved again by an editor that ends its lines in CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) lines.push_back(line);
    uint64_t writtenFor = 0;
    uint32_t sum = 0;
    // An empty file, or one whose first line does not parse, is found but does not fit, and no
    // names are read.
    if (lines.empty() || !ParseFirstLine(lines[0], &writtenFor, &sum)) {
        list->why = "its first line is not the one diff --out writes";
        return;
    }
    // A list for another archive, or for this one after it changed, does not fit; why gives both
    // the pair written and the pair expected.
    if (writtenFor != length || sum != checksum) {
        list->why = "it was written for a mod archive of " + Grouped(writtenFor) + " bytes with directory checksum " +
                    Hex(sum) + ", and this one has " + Grouped(length) + " bytes and checksum " + Hex(checksum);
        return;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
        // Blank lines are passed over, so a trailing blank line or one left by an editor does no
        // harm.
        if (lines[i].empty()) continue;
        std::string name;
        if (!NameOfLine(lines[i], &name)) {
            list->names.clear();
            list->why = "its line " + std::to_string(i + 1) + " holds no entry name";
            return;
        }
        list->names.push_back(name);
    }
    // Set only when every line parsed. names may then be empty, for a list holding only its first
    // line.
    list->fits = true;
}

const char* WhyNotMergeable(std::string_view name) {
    // Rules are checked in order, and the first that fails gives the clause. Bytes at or above
    // 0x80 pass every rule.
    if (name.empty()) return "its name is empty";
    if (name == "." || name == "..") return "its name cannot be a file name";
    if (name.size() > kMaxItemName) return "its name is longer than 12 characters";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "its name holds a control character";
        if (c == '/' || c == '\\' || c == '"') return "its name holds / or \\ or \"";
    }
    return nullptr;
}

namespace {

// 1 << 18 is 262144 bytes, the most read into memory per archive at a time by the comparisons and
// checksums below.
constexpr size_t kComparePiece = size_t{1} << 18;

// Both payloads read side by side in pieces, inflated as they come.
bool SamePayloads(const ArchiveHandle& a, int32_t i, const ArchiveHandle& b, int32_t j, ArchiveStatus* failure) {
    EntryReader left;
    EntryReader right;
    platform::ByteBuffer x;
    platform::ByteBuffer y;
    // Both buffers get the full piece size before anything is read; a failed allocation is
    // reported as NoMemory with no entry name.
    if (platform::ResizeBuffer(&x, kComparePiece) != 0 || platform::ResizeBuffer(&y, kComparePiece) != 0) {
        *failure = FailureOf(ArchiveError::NoMemory, ENOMEM, std::string());
        return false;
    }
    ArchiveStatus status = left.Begin(a, i);
    if (status.ok()) status = right.Begin(b, j);
    // Pieces follow the left reader's remaining bytes only; SameEntry has already made both sizes
    // agree. For example, 600000 bytes are compared as 262144, 262144 and 75712.
    while (status.ok() && left.Remaining() > 0) {
        const size_t n = std::min<size_t>(left.Remaining(), kComparePiece);
        status = left.Read(x.data(), n);
        if (status.ok()) status = right.Read(y.data(), n);
        // A difference returns false and leaves failure as SameEntry cleared it, so failure->ok()
        // tells a mismatch from a read error.
        if (status.ok() && std::memcmp(x.data(), y.data(), n) != 0) return false;
    }
    if (!status.ok()) {
        *failure = status;
        return false;
    }
    return true;
}

}  // namespace

bool SameEntry(const ArchiveHandle& a, int32_t i, const ArchiveHandle& b, int32_t j, ArchiveStatus* failure) {
    *failure = ArchiveStatus{};
    const DirectorySlot& x = a.Directory()[static_cast<size_t>(i)];
    const DirectorySlot& y = b.Directory()[static_cast<size_t>(j)];
    // Cheapest tests come first: type and size, then each slot's CheckReadable, before any byte is
    // read.
    if (x.type != y.type || x.size != y.size) return false;
    if ((*failure = a.CheckReadable(x)); !failure->ok()) return false;
    if ((*failure = b.CheckReadable(y)); !failure->ok()) return false;
    // Equal stored lengths are compared byte for byte, and equal stored bytes settle it without
    // inflating. When csize differs, or compressed bytes differ, both streams are inflated, since
    // one payload can compress to different bytes.
    if (x.csize == y.csize) {
        platform::ByteBuffer p;
        platform::ByteBuffer q;
        const uint64_t length = x.StoredLength();
        // q takes p's size so both hold one piece at a time. A stored length of 0 skips the loop,
        // and two such entries are the same.
        if (platform::ResizeBuffer(&p, static_cast<size_t>(std::min<uint64_t>(length, kComparePiece))) != 0 ||
            platform::ResizeBuffer(&q, p.size()) != 0) {
            *failure = FailureOf(ArchiveError::NoMemory, ENOMEM, std::string(x.Name()));
            return false;
        }
        bool same = true;
        for (uint64_t done = 0; same && done < length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, p.size()));
            ArchiveStatus status = a.ReadBytesAt(uint64_t{x.offset} + done, p.data(), n);
            if (status.ok()) status = b.ReadBytesAt(uint64_t{y.offset} + done, q.data(), n);
            if (!status.ok()) {
                // The failure is named after a's entry whichever archive failed to read.
                status.entry = std::string(x.Name());
                *failure = status;
                return false;
            }
            same = std::memcmp(p.data(), q.data(), n) == 0;
            done += n;
        }
        if (same) return true;
        if (x.csize == 0) return false;  // raw: the payloads themselves differ
    }
    return SamePayloads(a, i, b, j, failure);
}

ArchiveStatus StoredFactsOfEntry(const ArchiveHandle& archive, int32_t index, EntryFacts* facts) {
    *facts = EntryFacts{};
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    if (ArchiveStatus status = archive.CheckReadable(slot); !status.ok()) return status;
    facts->storedLength = slot.StoredLength();
    platform::ByteBuffer piece;
    // The piece is no larger than the stored stream, so a small entry does not take a full
    // kComparePiece buffer.
    if (platform::ResizeBuffer(&piece, static_cast<size_t>(std::min<uint64_t>(slot.StoredLength(), kComparePiece))) != 0) {
        return FailureOf(ArchiveError::NoMemory, ENOMEM, std::string(), std::string(slot.Name()));
    }
    for (uint64_t done = 0; done < slot.StoredLength();) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(slot.StoredLength() - done, piece.size()));
        ArchiveStatus status = archive.ReadBytesAt(uint64_t{slot.offset} + done, piece.data(), n);
        if (!status.ok()) {
            status.entry = std::string(slot.Name());
            return status;
        }
        // Each piece continues the previous CRC, so the result equals a CRC-32 of the whole stored
        // stream read at once; a stored length of 0 leaves it 0.
        facts->storedCrc = Crc32(facts->storedCrc, piece.data(), n);
        done += n;
    }
    return {};
}

ArchiveStatus FactsOfEntry(const ArchiveHandle& archive, int32_t index, EntryFacts* facts) {
    if (ArchiveStatus status = StoredFactsOfEntry(archive, index, facts); !status.ok()) return status;
    const DirectorySlot& slot = archive.Directory()[static_cast<size_t>(index)];
    facts->size = slot.size;
    // A raw entry's payload is its stored bytes, so its payload CRC is the stored one, with no
    // second pass.
    if (slot.csize == 0) {
        facts->crc = facts->storedCrc;
        return {};
    }
    EntryReader reader;
    platform::ByteBuffer piece;
    if (platform::ResizeBuffer(&piece, static_cast<size_t>(std::min<uint64_t>(slot.size, kComparePiece))) != 0) {
        return FailureOf(ArchiveError::NoMemory, ENOMEM, std::string(), std::string(slot.Name()));
    }
    ArchiveStatus status = reader.Begin(archive, index);
    // A compressed entry is inflated through EntryReader in pieces. A failure part way returns its
    // status, with crc covering only what was read.
    while (status.ok() && reader.Remaining() > 0) {
        const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
        status = reader.Read(piece.data(), n);
        if (status.ok()) facts->crc = Crc32(facts->crc, piece.data(), n);
    }
    return status;
}

bool ModOf(const ArchiveHandle& archive, std::string* name, std::string* version) {
    const DirectorySlot* slot = archive.FindSlot(kManifestName);
    // A manifest larger than kManifestLimit is refused before any of it is read.
    if (slot == nullptr || slot->size > kManifestLimit) return false;
    platform::ByteBuffer text;
    // The slot's index is its distance from the start of the directory, which FindSlot's pointer
    // points into.
    if (!archive.ReadPayloadAt(static_cast<int32_t>(slot - archive.Directory().data()), &text).ok()) return false;
    Manifest manifest;
    size_t line = 0;
    std::string why;
    // On any failure name and version are left untouched; the parse's line and reason are dropped.
    if (!ParseManifest(text.data(), text.size(), &manifest, &line, &why)) return false;
    *name = manifest.name;
    *version = manifest.version;
    return true;
}

std::string ModTitle(const std::string& name, const std::string& version) {
    // Name Foo with version 1.2 gives "Foo" version 1.2, quotes included.
    std::string title = "\"" + name + "\"";
    if (!version.empty()) title += " version " + version;
    return title;
}

}  // namespace tarvex
