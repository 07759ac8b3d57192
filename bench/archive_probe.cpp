// The archive layer's streaming calls driven directly, without the front
// end: what a front end built on them needs in time and memory.
//
//   archive_probe recompress ARCHIVE        every entry stored again from its
//                                           own stored bytes (RecompressEntryAt),
//                                           committed as the tool commits
//   archive_probe extract ARCHIVE NAME OUT  one entry inflated piece by piece
//                                           into OUT (EntryReader), which takes
//                                           its name only when complete
//
// Prints nothing on success; exit status 1 and a line on standard error on
// failure.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/archive_handle.h"
#include "platform/file.h"

namespace {

// As the tool's batches: a commit every 256 entries or 64 MiB of waiting
// overwrites.
constexpr int kItemsPerCommit = 256;
constexpr uint64_t kPendingBytesPerCommit = uint64_t{64} << 20;
constexpr size_t kPieceSize = size_t{1} << 20;

int Fail(const char* what, const tarvex::ArchiveStatus& status) {
    std::fprintf(stderr, "%s failed: error %d, errno %d, entry %s\n", what, static_cast<int>(status.error),
                 status.err, status.entry.c_str());
    return 1;
}

int Recompress(const std::string& path) {
    tarvex::ArchiveHandle archive;
    if (tarvex::ArchiveStatus s = archive.Open(path, false); !s.ok()) return Fail("open", s);
    int items = 0;
    for (int32_t i = 0; i < archive.Count(); ++i) {
        uint32_t offset = 0;
        if (tarvex::ArchiveStatus s = archive.RecompressEntryAt(i, &offset); !s.ok()) return Fail("recompress", s);
        if (++items >= kItemsPerCommit || archive.PendingBytes() >= kPendingBytesPerCommit) {
            if (tarvex::ArchiveStatus s = archive.Commit(); !s.ok()) return Fail("commit", s);
            items = 0;
        }
    }
    if (tarvex::ArchiveStatus s = archive.Commit(); !s.ok()) return Fail("commit", s);
    return 0;
}

int Extract(const std::string& path, const std::string& name, const std::string& outPath) {
    tarvex::ArchiveHandle archive;
    if (tarvex::ArchiveStatus s = archive.Open(path, true); !s.ok()) return Fail("open", s);
    const tarvex::DirectorySlot* slot = archive.FindSlot(name);
    if (slot == nullptr) {
        std::fprintf(stderr, "no entry %s\n", name.c_str());
        return 1;
    }
    tarvex::EntryReader reader;
    if (tarvex::ArchiveStatus s = reader.Begin(archive, static_cast<int32_t>(slot - archive.Directory().data()));
        !s.ok()) {
        return Fail("read", s);
    }
    platform::NewFile out;
    if (int err = out.Begin(platform::SystemEnv(), outPath)) {
        std::fprintf(stderr, "cannot create %s: %s\n", outPath.c_str(), std::strerror(err));
        return 1;
    }
    platform::ByteBuffer piece;
    if (platform::ResizeBuffer(&piece, kPieceSize) != 0) return 1;
    uint64_t at = 0;
    while (reader.Remaining() > 0) {
        const size_t n = std::min<size_t>(reader.Remaining(), piece.size());
        if (tarvex::ArchiveStatus s = reader.Read(piece.data(), n); !s.ok()) return Fail("read", s);
        if (int err = out.Contents().WriteAt(at, piece.data(), n)) {
            std::fprintf(stderr, "cannot write %s: %s\n", outPath.c_str(), std::strerror(err));
            return 1;
        }
        at += n;
    }
    // Only a whole entry that read cleanly takes the name.
    if (int err = out.Commit(true)) {
        std::fprintf(stderr, "cannot write %s: %s\n", outPath.c_str(), std::strerror(err));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "recompress") == 0) return Recompress(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "extract") == 0) return Extract(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: archive_probe recompress ARCHIVE | extract ARCHIVE NAME OUT\n");
    return 2;
}
