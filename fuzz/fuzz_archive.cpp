// Arbitrary bytes as the default archive, run through the tool's own entry
// function: verify, list, extract every entry (the first 12 names), unpack,
// pack, and recompress. Whatever the bytes, no command may crash, a refused
// archive is never written, the reading commands leave the archive as it
// was, the unpack writes only into its folder, and what can be read before
// an unpack, a pack or a recompress reads the same afterwards.
//
// Inputs of at least 320092 bytes are the archive as they stand. A shorter
// input is first tried as it stands (it must be refused untouched) and then
// expanded: its first 604 bytes are the header and the first 16 slots, the
// rest of the directory is zero, and the remaining input bytes are the data
// area. That keeps the interesting bytes small for the mutator.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

#include "archive/archive_handle.h"
#include "archive/format.h"
#include "frontend/session.h"
#include "fuzz/fuzz_support.h"
#include "image/pcx_reader.h"

namespace {

using tarvex::DirectorySlot;

constexpr const char* kArchive = "ecbitmap.keg";
constexpr const char* kPacked = "packed.keg";
// Longer than any name an extract can write, so no entry's file takes it.
constexpr const char* kUnpackFolder = "unpacked-folder";
constexpr size_t kCompactHead = tarvex::kHeaderSize + 16 * tarvex::kSlotSize;
// Entries extracted per input, and the largest payload the checks read
// themselves; the tool gets no such limit.
constexpr size_t kMaxExtracts = 12;
constexpr uint32_t kMaxCheckedPayload = 1u << 24;

// What the runs print is of no interest here.
class Sink final : public tarvex::Output {
public:
    void Write(std::string_view) override {}
};

int Run(const std::vector<std::string>& args) {
    Sink out;
    Sink err;
    return tarvex::RunTarvex(args, out, err, platform::SystemEnv());
}

struct Entry {
    DirectorySlot slot;
    bool read = false;  // payload holds what the archive delivers
    bool failed = false;  // the archive refused to deliver it
    bool packable = false;  // its stored bytes can be copied
    tarvex::ArchiveError failure = tarvex::ArchiveError::None;
    std::vector<uint8_t> payload;
};

struct Snapshot {
    bool opened = false;
    // Sorted with names unique under the name order: every lookup by name
    // then finds one well-defined slot.
    bool unambiguous = false;
    std::vector<Entry> entries;

    const Entry* Find(std::string_view name) const {
        for (const Entry& e : entries) {
            if (tarvex::NameCompare(e.slot.Name(), name) == 0) return &e;
        }
        return nullptr;
    }
};

Snapshot Take(const char* path) {
    Snapshot s;
    tarvex::ArchiveHandle archive;
    if (!archive.Open(path, true).ok()) return s;
    s.opened = true;
    const std::vector<DirectorySlot>& dir = archive.Directory();
    FUZZ_CHECK(archive.Count() == static_cast<int32_t>(dir.size()), "count");
    FUZZ_CHECK(dir.size() <= tarvex::kSlotCount, "directory above 10000 slots");
    s.unambiguous = true;
    for (size_t i = 1; i < dir.size(); ++i) {
        if (tarvex::NameCompare(dir[i - 1].Name(), dir[i].Name()) >= 0) s.unambiguous = false;
    }
    for (const DirectorySlot& slot : dir) {
        Entry e;
        e.slot = slot;
        e.packable = archive.CheckReadable(slot).ok();
        if (s.unambiguous && slot.size <= kMaxCheckedPayload) {
            e.payload.resize(slot.size);
            archive.BeginRead(slot.Name());
            const tarvex::ArchiveStatus status = archive.ReadEntry(e.payload.data(), e.payload.size());
            if (status.ok()) {
                e.read = true;
            } else {
                e.failed = true;
                e.failure = status.error;
                e.payload.clear();
            }
        }
        s.entries.push_back(std::move(e));
    }
    return s;
}

std::vector<uint8_t> Contents(const char* path) {
    std::vector<uint8_t> bytes;
    if (!fuzz::ReadFile(path, &bytes)) fuzz::Broken("archive vanished", path);
    return bytes;
}

void CheckUnchanged(const std::vector<uint8_t>& before, const char* after) {
    FUZZ_CHECK(Contents(kArchive) == before, std::string("archive changed by ") + after);
}

void ExtractAll(const Snapshot& s) {
    std::vector<std::string> names;
    for (const Entry& e : s.entries) {
        std::string name(e.slot.Name());
        // Names that would leave the scratch directory are not tried.
        if (name.find('/') != std::string::npos) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        if (names.size() == kMaxExtracts) break;
    }
    for (const std::string& name : names) {
        const bool existed = fuzz::FileExists(name);
        Run({"-extract", name});
        // The command line keeps 12 characters; the file then is named after
        // them and may hold another entry's payload.
        if (!s.unambiguous || name.empty() || name.size() > 12 || existed) continue;
        const Entry* e = s.Find(name);
        if (e == nullptr) continue;
        if (e->read) {
            std::vector<uint8_t> got;
            FUZZ_CHECK(fuzz::ReadFile(name, &got), "extracted file missing: " + name);
            FUZZ_CHECK(got == e->payload, "extracted file differs: " + name);
        } else if (e->failed) {
            FUZZ_CHECK(!fuzz::FileExists(name), "file written for an unreadable entry: " + name);
        }
    }
}

// The files of the scratch directory outside the unpack folder, with their
// bytes.
std::vector<std::pair<std::string, std::vector<uint8_t>>> FilesBeside() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (const std::string& name : fuzz::ListDir(".")) {
        if (name == kUnpackFolder) continue;
        std::vector<uint8_t> bytes;
        fuzz::ReadFile(name, &bytes);
        files.emplace_back(name, std::move(bytes));
    }
    std::sort(files.begin(), files.end());
    return files;
}

void RemoveUnpackFolder() {
    fuzz::ClearDir(kUnpackFolder);
    ::rmdir(kUnpackFolder);
}

// The unpack writes into its folder only, never changes the archive, and
// every file it wrote for an entry that reads soundly holds that entry's
// payload, or is a PCX file that imports back to it.
void CheckUnpack(const Snapshot& before, const std::vector<uint8_t>& bytes) {
    RemoveUnpackFolder();
    const auto beside = FilesBeside();
    Run({"-unpack", kUnpackFolder});
    CheckUnchanged(bytes, "-unpack");
    FUZZ_CHECK(FilesBeside() == beside, "-unpack wrote outside its folder");
    const std::string folder = std::string(kUnpackFolder) + "/";
    for (const std::string& name : fuzz::ListDir(kUnpackFolder)) {
        FUZZ_CHECK(name.find(".tarvex-tmp-") == std::string::npos, "temporary file left by -unpack: " + name);
        if (name == "keglist.txt" || !before.unambiguous) continue;
        const Entry* e = before.Find(name);
        FUZZ_CHECK(e != nullptr, "-unpack wrote a file for no entry: " + name);
        FUZZ_CHECK(!e->failed, "-unpack wrote a file for an unreadable entry: " + name);
        if (!e->read) continue;
        std::vector<uint8_t> got;
        FUZZ_CHECK(fuzz::ReadFile(folder + name, &got), "unpacked file unreadable: " + name);
        if (got == e->payload) continue;
        platform::ByteBuffer imported;
        FUZZ_CHECK(image::loadPcx(got.data(), got.size(), e->slot.type, &imported).ok() &&
                       std::equal(imported.begin(), imported.end(), e->payload.begin(), e->payload.end()),
                   "unpacked file holds neither the payload nor a PCX of it: " + name);
    }
    RemoveUnpackFolder();
}

// A pack copies every entry whose bytes can be read and names the others
// (status -1); one that cannot write its copy leaves none (status 1).
void CheckPack(const Snapshot& before, int status) {
    if (status == 1) {
        FUZZ_CHECK(!fuzz::FileExists(kPacked), "packed.keg left behind by a failed pack");
        return;
    }
    FUZZ_CHECK(before.opened, "pack without an archive");
    const Snapshot packed = Take(kPacked);
    FUZZ_CHECK(packed.opened, "packed.keg does not open");
    size_t kept = 0;
    bool all = true;
    for (const Entry& e : before.entries) {
        all = all && e.packable;
        if (e.packable && !e.slot.Name().empty() && e.slot.size != 0) ++kept;
    }
    FUZZ_CHECK(status == (all ? 0 : -1), "pack status " + std::to_string(status));
    FUZZ_CHECK(packed.entries.size() == kept, "packed.keg count");
    if (!before.unambiguous) return;
    for (const Entry& e : before.entries) {
        if (!e.read || !e.packable || e.slot.Name().empty() || e.slot.size == 0) continue;
        const Entry* p = packed.Find(e.slot.Name());
        FUZZ_CHECK(p != nullptr, "entry missing from packed.keg");
        FUZZ_CHECK(p->read && p->payload == e.payload, "entry differs in packed.keg");
    }
}

void CheckRecompressed(const Snapshot& before) {
    const Snapshot after = Take(kArchive);
    FUZZ_CHECK(after.opened, "archive no longer opens after recompress");
    FUZZ_CHECK(after.entries.size() == before.entries.size(), "count changed by recompress");
    for (size_t i = 0; i < before.entries.size(); ++i) {
        const Entry& b = before.entries[i];
        const Entry& a = after.entries[i];
        FUZZ_CHECK(a.slot.name == b.slot.name, "name changed by recompress");
        if (b.read) {
            FUZZ_CHECK(a.read && a.payload == b.payload,
                       "entry changed by recompress: " + std::string(b.slot.Name()));
        } else if (b.failed && b.failure != tarvex::ArchiveError::EntryOutsideFile) {
            // A slot running past the end of the file is the exception: once
            // the file grows under it, it reads (the tail it never had is
            // then the bytes appended there).
            FUZZ_CHECK(a.slot == b.slot, "unreadable entry's slot changed by recompress");
        }
    }
}

void RunAll(const std::vector<uint8_t>& bytes) {
    fuzz::WriteFile(kArchive, bytes);
    const Snapshot before = Take(kArchive);

    Run({"-verify"});
    CheckUnchanged(bytes, "-verify");
    Run({"-list"});
    ExtractAll(before);
    CheckUnpack(before, bytes);
    ::unlink(kPacked);  // an entry may have been extracted under that name
    CheckPack(before, Run({"-pack"}));
    CheckUnchanged(bytes, "-list, -extract or -pack");

    Run({"-recompress"});
    if (before.opened) {
        CheckRecompressed(before);
    } else {
        CheckUnchanged(bytes, "-recompress of a refused archive");
    }
    // The tool's temporary names and its journal are longer than the 12
    // characters an extracted file can have.
    for (const std::string& name : fuzz::ListDir(".")) {
        FUZZ_CHECK(name.find(".tarvex-tmp-") == std::string::npos && name.find("-journal") == std::string::npos,
                   "temporary file or journal left: " + name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        const std::string& d = fuzz::ScratchDir("tarvex-fuzz-archive");
        if (::chdir(d.c_str()) != 0) fuzz::Broken("chdir", d);
        return d;
    }();
    fuzz::ClearDir(dir);

    if (size >= tarvex::kDataStart) {
        RunAll(std::vector<uint8_t>(data, data + size));
        return 0;
    }
    // Too short to be an archive: refused, and left as it was.
    const std::vector<uint8_t> shortFile(data, data + size);
    fuzz::WriteFile(kArchive, shortFile);
    Run({"-list"});
    CheckUnchanged(shortFile, "-list of a short file");

    std::vector<uint8_t> expanded(tarvex::kDataStart, 0);
    std::copy(data, data + std::min(size, kCompactHead), expanded.begin());
    if (size > kCompactHead) expanded.insert(expanded.end(), data + kCompactHead, data + size);
    fuzz::ClearDir(dir);
    RunAll(expanded);
    return 0;
}
