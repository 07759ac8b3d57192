// Power-loss simulation for tests: what the disk may hold when the machine
// stops in the middle of a run. It watches the changes made through the
// tests' system interface (fault_env.h).
//
// A PowerLossRecorder snapshots one directory, then keeps every change the
// tests' system interface reports (fault_env.h). From that log it builds disk images:
// the regular files of the directory as they may be found after power was
// lost at a given point of the log. The model, at its most hostile:
//
// Data (Write, Truncate), per file:
//   - every change that a later SyncFile of the same file (before the crash
//     point) covers has landed, in the order it was made;
//   - of the changes after the file's last sync, any subset has landed, in
//     any order: page-cache writeback picks its pages freely. A write lands
//     by 512-byte sectors aligned to file offsets, each sector on its own
//     (torn writes); a sector landing past the end of the file lengthens
//     it, and what nothing wrote reads as zeros. A truncation lands whole
//     or not at all.
// Names (CreateNamed, LinkFile, Rename, Unlink), in the recorded directory:
//   - every change that a later SyncDirectory of the directory covers is
//     durable;
//   - of the changes after the last directory sync, an ordered prefix is
//     durable: file systems with a metadata journal (ext4, xfs, btrfs)
//     commit name changes in the order they were made, since each journal
//     transaction carries all earlier ones. A file's own fsync is not taken
//     to make its name durable (POSIX does not promise it).
// Files:
//   - a file is found under the names that became durable; a file whose
//     name never did, or that no longer had one, is gone with its data.
//
// Which subset, which order, which sectors and which prefix is chosen by a
// seed, reproducibly: the same log, crash point and seed give the same
// image. Seeds that leave 0 divided by 4 take one extreme (nothing unsynced
// landed), those that leave 1 the other (everything landed, in order, as
// when only the process died); the rest draw: each unsynced change lands
// whole, not at all or torn (a third each), in a shuffled order, and a
// prefix of the unsynced name changes of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fault_env.h"

namespace testing_support {

// The regular files of a directory by name.
using DiskImage = std::map<std::string, std::vector<uint8_t>>;
// The symbolic links of a directory by name, with their targets: the tool
// never changes one, so every image holds them as the snapshot found them.
using LinkMap = std::map<std::string, std::string>;

// One change as the recorder keeps it.
struct KeptEvent {
    IoEvent::Kind kind = IoEvent::Kind::Write;
    // Write, Truncate, SyncFile, CreateNamed, CreateUnnamed, LinkFile: the
    // file; Rename: the file that took the target's place.
    platform::FileId file;
    // The last component of the path (Rename: of its source), and whether
    // the path lies in the recorded directory. Data changes have neither.
    std::string name;
    bool inDirectory = false;
    // Rename only: the name replaced, and whether it lies in the directory.
    std::string target;
    bool targetInDirectory = false;
    // Write: where the bytes went; Truncate: the new length.
    uint64_t offset = 0;
    std::vector<uint8_t> data;  // Write only: a copy of the bytes
};

class PowerLossRecorder {
public:
    PowerLossRecorder() = default;
    // Stops recording.
    ~PowerLossRecorder();
    PowerLossRecorder(const PowerLossRecorder&) = delete;
    PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;

    // Forgets any earlier log, snapshots the regular files of directory
    // (name, identity and bytes; symbolic links by their targets; other
    // objects are left out) and
    // becomes the I/O layer's recorder. 0, or the errno that stopped the
    // snapshot (nothing is recorded then).
    int Start(const std::string& directory);
    // Stops recording; the snapshot and the log stay.
    void Stop();

    const DiskImage& Snapshot() const { return snapshot_; }
    const LinkMap& Links() const { return links_; }
    const std::vector<KeptEvent>& Events() const { return events_; }

    // The files the directory may hold after power was lost once the first
    // crashPoint events (at most Events().size()) had happened; seed picks
    // one of the possible images.
    DiskImage ImageAt(size_t crashPoint, uint64_t seed) const;

    // Event index in words, naming files as the log had named them by then,
    // e.g. "write of 32 bytes at 92 to ecbitmap.keg".
    std::string Describe(size_t index) const;

private:
    static void Receive(const IoEvent& event, void* context);
    void Keep(const IoEvent& event);
    bool InDirectory(const std::string& path) const;

    platform::FileId directory_;
    bool recording_ = false;
    DiskImage snapshot_;
    LinkMap links_;
    std::map<std::string, platform::FileId> snapshotIds_;
    std::vector<KeptEvent> events_;
};

// Writes every file of image, and every link of links, into directory,
// which should hold none of the names. 0, or the errno of the first that
// could not be written. Writes straight through the system, past the
// tool's interface and its seams.
int WriteImage(const DiskImage& image, const std::string& directory, const LinkMap& links = {});

}  // namespace testing_support
