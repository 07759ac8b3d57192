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
#include <vector>

#include "archive/archive_handle.h"
#include "frontend/session.h"

namespace tarvex {

// Opens the archive at path beside the session's own, as any archive is
// opened (a journal beside it rolled back first, or, where it may only be
// read, refused while one is there), but without waiting for its lock: a run
// that holds it makes it busy. 0, or kWordsNoArchive with the reason said.
int OpenSecondArchive(Session& session, const std::string& path, ArchiveHandle* archive);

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
    std::string why;     // when found and not fitting: why not, as a clause
    std::vector<std::string> names;
};

// Reads the removed list at path and judges it against a source of length
// bytes whose directory has checksum. None there is not found; a list that
// cannot be read does not fit (why says so).
void ReadRemovedList(platform::Env& env, const std::string& path, uint64_t length, uint32_t checksum,
                     RemovedList* list);

}  // namespace tarvex
