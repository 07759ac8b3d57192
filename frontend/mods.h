// What diff and merge share: the second archive they open beside the
// session's own, and the list of the names a mod removes.
//
// The removed list, MOD.keg.removed beside the mod archive that diff --out
// writes, is text: a first line that ties it to that very archive file,
//   tarvex removed list: mod archive of 330412 bytes, directory checksum 1a2b3c4d
// (its length, and DirectoryChecksum of its slots in eight hexadecimal
// digits), then the names that the other archive lacks, one a line, in name
// order. A name's bytes below 0x20, 0x7F and the backslash are written as
// \xNN (two upper-case hexadecimal digits), so that every name is one line.
// merge applies a list only to the archive its first line describes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_handle.h"
#include "archive/manifest.h"
#include "frontend/session.h"

namespace tarvex {

// Opens the archive at path beside the session's own, as any archive is
// opened (a journal beside it rolled back first, or, where it may only be
// read, refused while one is there), but without waiting for its lock: a run
// that holds it makes it busy. 0, or kWordsNoArchive with the reason said.
int OpenSecondArchive(Session& session, const std::string& path, ArchiveHandle* archive);

// A source whose bytes are copied into another archive (pack's own, merge's
// and diff --out's second): with more than one hard link, a change cut short
// under another name keeps its journal beside that name, unseen here, and
// an entry it left half written would be copied on. Refused (said on
// session.errors, failure returned) unless force; with force every stream is
// inflated first, one that does not inflate still refuses, and the run says
// that raw entries could not be checked. 0 to go on.
int CheckLinkedSource(Session& session, const ArchiveHandle& source, const std::string& path, bool force,
                      int failure);

// What a run that only reads says of an archive with more than one hard link
// (nothing for one with a single name).
void NoteOtherNames(Session& session, uint32_t links, const std::string& path);

// The removed list of the mod archive at path: path with ".removed" after it.
std::string RemovedListPathFor(const std::string& path);

// A checksum of a directory: the CRC-32 of the count and of every slot as
// the file holds it, in order.
uint32_t DirectoryChecksum(const std::vector<DirectorySlot>& slots);

// The text of the removed list of a mod archive of length bytes whose
// directory has checksum.
std::string RemovedListText(uint64_t length, uint32_t checksum, const std::vector<std::string>& names);

// What a removed list beside a source holds for it.
struct RemovedList {
    bool found = false;  // there is one
    bool fits = false;   // its first line describes the source, and every line is a name
    bool unreadable = false;  // found, but its bytes could not be read (why says so)
    std::string why;     // when found and not fitting: why not, as a clause
    std::vector<std::string> names;
};

// Reads the removed list at path and judges it against a source of length
// bytes whose directory has checksum. None there is not found; a list that
// cannot be read does not fit (why says so).
void ReadRemovedList(platform::Env& env, const std::string& path, uint64_t length, uint32_t checksum,
                     RemovedList* list);

// Why a source entry of that name is not merged, as a clause; null when it
// may be. Merge takes only the names add and unpack take: 1 to 12 bytes,
// none of them a control byte, / \ or ", and neither . nor .. .
const char* WhyNotMergeable(std::string_view name);

// Whether the entry at i of a and the one at j of b hold one type and one
// payload: their stored bytes compared first, their payloads inflated only
// when those differ and the sizes agree. False with failure set when either
// cannot be read.
bool SameEntry(const ArchiveHandle& a, int32_t i, const ArchiveHandle& b, int32_t j, ArchiveStatus* failure);

// The payload's and the stored stream's sizes and CRC-32s of the entry at
// index, its stream inflated (a raw entry's payload is its stored bytes).
// The entry's CheckReadable refusal, or the failure to read or inflate it.
ArchiveStatus FactsOfEntry(const ArchiveHandle& archive, int32_t index, EntryFacts* facts);

// The mod's name and version, when archive holds a manifest that parses.
bool ModOf(const ArchiveHandle& archive, std::string* name, std::string* version);

// "NAME VERSION" as a sentence names a mod (the version left out when it
// has none).
std::string ModTitle(const std::string& name, const std::string& version);

// The stored stream's length and CRC-32 alone (size and crc left 0).
ArchiveStatus StoredFactsOfEntry(const ArchiveHandle& archive, int32_t index, EntryFacts* facts);

}  // namespace tarvex
