/*
 * Simulates a power loss in one directory during a run of the tool. Start snapshots the
 * directory's regular files by identity and its symlinks, then installs Receive as the I/O
 * recorder, so Keep logs every write, truncation, sync and name change as a KeptEvent; Stop
 * detaches it. ImageAt rebuilds what the directory could hold if power failed after a given number
 * of events. It replays name changes and file contents up to their last syncs and then, as a seed
 * decides, none, all or a random torn subset of the rest. Describe names one event for messages,
 * and WriteImage puts an image and the snapshot's links into a directory.
 */
#include "tests/support/power_loss.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/env.h"
#include "platform/file.h"

namespace testing_support {

using platform::FileId;
using platform::DirectoryOf;
namespace {

// Torn writes split at multiples of 512 bytes of file offset, and each piece lands whole or not at
// all.
constexpr uint64_t kSectorSize = 512;

using Kind = IoEvent::Kind;

// splitmix64: small, and the same on every platform, so a seed names the
// same image everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Each call advances the state by a fixed step and mixes it, so the whole sequence is fixed by
    // the seed alone.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform enough in [0, n) for the small n used here; n > 0.
    uint64_t Below(uint64_t n) { return Next() % n; }

private:
    uint64_t state_;
};

// How the changes after the last sync land in one image.
enum class Landing {
    Nothing,  // none of them
    InOrder,  // all of them, whole and in order
    Random,   // any subset, torn, in any order
};

// Seeds 0, 4, 8 and so on land nothing, seeds 1, 5, 9 land everything in order, and the other half
// land a random subset; seed 6 gives 6 % 4 = 2, Random.
Landing LandingFor(uint64_t seed) {
    switch (seed % 4) {
        case 0: return Landing::Nothing;
        case 1: return Landing::InOrder;
        default: return Landing::Random;
    }
}

bool ChangesName(Kind kind) {
    return kind == Kind::CreateNamed || kind == Kind::LinkFile || kind == Kind::Rename || kind == Kind::Unlink;
}

// A rename counts when either its source or its target is in the directory, so moves in and out
// both change the image's names.
bool TouchesDirectory(const KeptEvent& e) { return e.inDirectory || (e.kind == Kind::Rename && e.targetInDirectory); }

std::string BaseName(const std::string& path) { return platform::BaseNameOf(path); }

// The identity the system interface gives the tool for path: the events
// name files by it.
bool StatId(const std::string& path, bool followLinks, FileId* id) {
    platform::FileInfo info;
    // Any nonzero result, such as for a missing path, leaves *id unchanged.
    if (platform::SystemEnv().PathInfo(path, followLinks, &info) != 0) return false;
    *id = info.id;
    return true;
}

// Any failure to open is reported as ENOENT, and a stream error while reading as EIO.
int ReadAll(const std::string& path, std::vector<uint8_t>* out) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return ENOENT;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? EIO : 0;
}

// Replays name changes onto a map of names.
void ApplyName(const KeptEvent& e, std::map<std::string, FileId>* names) {
    switch (e.kind) {
        case Kind::CreateNamed:
        case Kind::LinkFile:
            if (e.inDirectory) (*names)[e.name] = e.file;
            break;
        case Kind::Rename:
            if (e.inDirectory) names->erase(e.name);
            if (e.targetInDirectory) (*names)[e.target] = e.file;
            break;
        case Kind::Unlink:
            if (e.inDirectory) names->erase(e.name);
            break;
        default:
            break;
    }
}

// A piece of a data change that lands as one: a whole truncation, or the
// bytes [begin, end) of a write.
struct Piece {
    const KeptEvent* change;
    uint64_t begin;
    uint64_t end;
};

// A truncation's offset holds the new length, so a shorter one cuts bytes and a longer one pads
// with zeros. A write first grows the file with zeros to the piece's end, then copies the piece's
// slice of the write data, indexed from the write's own offset.
void ApplyPiece(const Piece& piece, std::vector<uint8_t>* bytes) {
    const KeptEvent& e = *piece.change;
    if (e.kind == Kind::Truncate) {
        bytes->resize(static_cast<size_t>(e.offset), 0);
        return;
    }
    if (bytes->size() < piece.end) bytes->resize(static_cast<size_t>(piece.end), 0);
    std::copy(e.data.begin() + static_cast<ptrdiff_t>(piece.begin - e.offset),
              e.data.begin() + static_cast<ptrdiff_t>(piece.end - e.offset),
              bytes->begin() + static_cast<ptrdiff_t>(piece.begin));
}

Piece Whole(const KeptEvent& e) { return Piece{&e, e.offset, e.offset + e.data.size()}; }

// The sectors of a write that land when it is torn.
void TornPieces(const KeptEvent& e, Random& random, std::vector<Piece>* pieces) {
    // Example: a write of 600 bytes at offset 500 ends at 1100 and splits into [500,512),
    // [512,1024) and [1024,1100), each kept on a coin flip.
    const uint64_t end = e.offset + e.data.size();
    for (uint64_t at = e.offset; at < end;) {
        const uint64_t next = std::min(end, (at / kSectorSize + 1) * kSectorSize);
        if (random.Below(2) == 0) pieces->push_back(Piece{&e, at, next});
        at = next;
    }
}

// The bytes of file id after the first crashPoint events, starting from
// bytes: the changes its last sync covers in order, then the later ones as
// landing says.
std::vector<uint8_t> Landed(const std::vector<KeptEvent>& events, size_t crashPoint, const FileId& id,
                            Landing landing, Random& random, std::vector<uint8_t> bytes) {
    // After the loop, synced is the number of this file's changes before its last SyncFile, so a
    // sync covers every earlier write and truncation of that file.
    size_t synced = 0;  // the changes the file's last sync covers
    std::vector<const KeptEvent*> changes;
    for (size_t i = 0; i < crashPoint; ++i) {
        const KeptEvent& e = events[i];
        if (!(e.file == id)) continue;
        if (e.kind == Kind::SyncFile) synced = changes.size();
        if (e.kind == Kind::Write || e.kind == Kind::Truncate) changes.push_back(&e);
    }
    // Synced changes always land whole and in order, whatever the landing.
    for (size_t k = 0; k < synced; ++k) ApplyPiece(Whole(*changes[k]), &bytes);
    std::vector<std::vector<Piece>> landed;
    // Nothing gives every later change an empty piece list, so none is applied; InOrder applies
    // each one whole.
    for (size_t k = synced; k < changes.size(); ++k) {
        const KeptEvent& e = *changes[k];
        std::vector<Piece> pieces;
        if (landing == Landing::InOrder) {
            pieces.push_back(Whole(e));
        } else if (landing == Landing::Random) {
            // Whole, not at all, or torn: a third each.
            const uint64_t how = random.Below(3);
            if (how == 1 || (how == 2 && e.kind == Kind::Truncate)) pieces.push_back(Whole(e));
            if (how == 2 && e.kind == Kind::Write) TornPieces(e, random, &pieces);
        }
        landed.push_back(std::move(pieces));
    }
    // A Fisher-Yates shuffle of whole changes. Pieces of one torn write keep their order, but
    // different changes land in any order, so a later write can be overwritten by an earlier one.
    if (landing == Landing::Random) {
        for (size_t k = landed.size(); k > 1; --k) std::swap(landed[k - 1], landed[random.Below(k)]);
    }
    for (const std::vector<Piece>& pieces : landed) {
        for (const Piece& piece : pieces) ApplyPiece(piece, &bytes);
    }
    return bytes;
}

}  // namespace

// Detaches the recorder so that it no longer calls into this object once it is destroyed.
PowerLossRecorder::~PowerLossRecorder() { Stop(); }

int PowerLossRecorder::Start(const std::string& directory) {
    // Stop comes first so that a second Start does not go on recording into the old state while
    // the snapshot is taken.
    Stop();
    snapshot_.clear();
    links_.clear();
    snapshotIds_.clear();
    events_.clear();
    // The directory is resolved through links, and its identity is what InDirectory compares each
    // event's parent with.
    if (!StatId(directory, true, &directory_)) return ENOENT;
    platform::Env& system = platform::SystemEnv();
    std::vector<std::string> names;
    if (int err = system.ListDirectory(directory, &names)) return err;
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        platform::FileInfo info;
        // Entries are examined without following links, so symlinks are caught and kept as target
        // text in links_ instead of being read; entries that vanish or are not regular files are
        // skipped.
        if (system.PathInfo(path, false, &info) != 0) continue;
        if (info.symlink) {
            std::string target;
            if (system.ReadLink(path, &target) == 0) links_[name] = target;
            continue;
        }
        if (!info.regular) continue;
        std::vector<uint8_t> bytes;
        // A read failure ends Start before the recorder is installed, so no events are kept.
        if (int err = ReadAll(path, &bytes)) return err;
        snapshot_[name] = std::move(bytes);
        snapshotIds_[name] = info.id;
    }
    // The recorder is installed only after the snapshot, so every kept event applies on top of the
    // snapshot's bytes.
    SetIoRecorder(&PowerLossRecorder::Receive, this);
    recording_ = true;
    return 0;
}

void PowerLossRecorder::Stop() {
    if (!recording_) return;
    SetIoRecorder(nullptr, nullptr);
    recording_ = false;
}

void PowerLossRecorder::Receive(const IoEvent& event, void* context) {
    static_cast<PowerLossRecorder*>(context)->Keep(event);
}

bool PowerLossRecorder::InDirectory(const std::string& path) const {
    FileId id;
    // A path counts as inside when its parent resolves to the same identity, so another spelling
    // of the directory also counts; a parent that cannot be examined does not.
    return StatId(DirectoryOf(path), true, &id) && id == directory_;
}

void PowerLossRecorder::Keep(const IoEvent& event) {
    KeptEvent kept;
    kept.kind = event.kind;
    kept.file = event.file;
    kept.offset = event.offset;
    switch (event.kind) {
        case Kind::Write: {
            const auto* bytes = static_cast<const uint8_t*>(event.data);
            // The bytes are copied into the kept event, so replay never reads through event.data
            // after the callback.
            kept.data.assign(bytes, bytes + event.size);
            break;
        }
        case Kind::Truncate:
        case Kind::SyncFile:
            break;
        case Kind::Rename:
            kept.target = BaseName(event.target);
            kept.targetInDirectory = InDirectory(event.target);
            // The event names no file: the one now under the target is it.
            StatId(event.target, false, &kept.file);
            kept.name = BaseName(event.path);
            kept.inDirectory = InDirectory(event.path);
            break;
        case Kind::CreateNamed:
        case Kind::CreateUnnamed:
        case Kind::LinkFile:
        case Kind::Unlink:
        case Kind::SyncDirectory:
            kept.name = BaseName(event.path);
            kept.inDirectory = InDirectory(event.path);
            break;
    }
    events_.push_back(std::move(kept));
}

DiskImage PowerLossRecorder::ImageAt(size_t crashPoint, uint64_t seed) const {
    // A crash point past the end means that all events happened.
    crashPoint = std::min(crashPoint, events_.size());
    // The stream depends on both the seed and the crash point, so one seed gives different choices
    // at each point yet the same image on every run.
    Random random(seed * 0x2545F4914F6CDD1Dull ^ (crashPoint + 1) * 0x9E3779B97F4A7C15ull);
    const Landing landing = LandingFor(seed);

    // Names: everything up to the last directory sync, then a prefix.
    size_t synced = 0;
    std::vector<size_t> nameChanges;
    for (size_t i = 0; i < crashPoint; ++i) {
        const KeptEvent& e = events_[i];
        // synced is the number of name changes before the last sync of this directory; syncs of
        // other directories do not count.
        if (e.kind == Kind::SyncDirectory && e.inDirectory) synced = nameChanges.size();
        if (ChangesName(e.kind) && TouchesDirectory(e)) nameChanges.push_back(i);
    }
    size_t durable = synced;
    const size_t pending = nameChanges.size() - synced;
    if (landing == Landing::InOrder) durable += pending;
    // Random keeps a prefix of the pending name changes: with 5 changes and a sync after 3,
    // pending is 2 and durable is 3, 4 or 5.
    if (landing == Landing::Random) durable += static_cast<size_t>(random.Below(pending + 1));
    // Names start from the regular files of the snapshot; links are written separately by
    // WriteImage.
    std::map<std::string, FileId> names = snapshotIds_;
    for (size_t k = 0; k < durable; ++k) ApplyName(events_[nameChanges[k]], &names);

    // Each file once, however many names it has.
    std::map<FileId, size_t> uses;
    // Counting names per identity lets hard links share one computed content, which the last of
    // the names then takes by move.
    for (const auto& [name, id] : names) ++uses[id];
    std::map<FileId, std::vector<uint8_t>> contents;
    for (const auto& use : uses) {
        std::vector<uint8_t> bytes;
        // A file the snapshot does not know starts empty; any other file starts from its snapshot
        // bytes, found under any of its names.
        for (const auto& [name, id] : snapshotIds_) {
            if (id == use.first) {
                bytes = snapshot_.at(name);
                break;
            }
        }
        // Landed draws from one shared random stream for each file in identity order, so the draws
        // stay reproducible for a seed.
        contents[use.first] = Landed(events_, crashPoint, use.first, landing, random, std::move(bytes));
    }
    DiskImage image;
    for (const auto& [name, id] : names) {
        if (--uses[id] == 0) {
            image[name] = std::move(contents[id]);
        } else {
            image[name] = contents[id];
        }
    }
    return image;
}

std::string PowerLossRecorder::Describe(size_t index) const {
    if (index >= events_.size()) return "no event";
    // Replays every name change before index to find a current name of the event's file; the first
    // match in name order is used.
    std::map<std::string, FileId> names = snapshotIds_;
    for (size_t i = 0; i < index; ++i) ApplyName(events_[i], &names);
    const KeptEvent& e = events_[index];
    std::string file = "an unnamed file";
    for (const auto& [name, id] : names) {
        if (id == e.file) {
            file = name;
            break;
        }
    }
    // For a rename, this reflects only whether the source lies in the directory.
    const std::string elsewhere = e.inDirectory ? "" : " (in another directory)";
    switch (e.kind) {
        case Kind::Write:
            return "write of " + std::to_string(e.data.size()) + " bytes at " + std::to_string(e.offset) + " to " + file;
        case Kind::Truncate:
            return "truncation of " + file + " to " + std::to_string(e.offset) + " bytes";
        case Kind::SyncFile:
            return "sync of " + file;
        case Kind::CreateNamed:
            return "creation of " + e.name + elsewhere;
        case Kind::CreateUnnamed:
            return "creation of an unnamed file" + elsewhere;
        case Kind::LinkFile:
            return "link of " + file + " as " + e.name + elsewhere;
        case Kind::Rename:
            return "rename of " + e.name + " over " + e.target + elsewhere;
        case Kind::Unlink:
            return "removal of " + e.name + elsewhere;
        case Kind::SyncDirectory:
            return "sync of the directory" + elsewhere;
    }
    return "?";
}

int WriteImage(const DiskImage& image, const std::string& directory, const LinkMap& links) {
    namespace fs = std::filesystem;
    // Symlinks are created first and may point anywhere, including at targets that do not exist.
    for (const auto& [name, target] : links) {
        std::error_code error;
        fs::create_symlink(fs::u8path(target), fs::u8path(directory + "/" + name), error);
        if (error) return error.value();
    }
    for (const auto& [name, bytes] : image) {
        const fs::path path = fs::u8path(directory + "/" + name);
        std::error_code error;
        // symlink_status does not follow links, so any existing entry at the path, even a dangling
        // link or one just created above, stops the write with EEXIST.
        if (fs::exists(fs::symlink_status(path, error))) return EEXIST;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // Checking the stream after close catches both write and close failures.
        if (!out) return EIO;
    }
    return 0;
}

}  // namespace testing_support
