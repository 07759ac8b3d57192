/*
 * Builds journal files for tests by driving the tool's own JournalWriter: WriteJournal feeds it a
 * head and records exactly as given, WriteJournalOfChange derives both from two images of an
 * archive and passes them on to WriteJournal, and HeadOf reads a head back through ReadJournal.
 * All three go through platform::SystemEnv, not TestEnv.
 */
#include "tests/support/journals.h"

#include <algorithm>

#include "archive/format.h"
#include "platform/env.h"
#include "tests/support/fault_env.h"

namespace testing_support {

int WriteJournal(const std::string& path, const tarvex::JournalHead& head, const std::vector<ForgedRecord>& records) {
    // The journal is written for its archive's writers (the file beside it
    // without the suffix); where there is none, for a file of the test's own.
    platform::Env& env = platform::SystemEnv();
    const std::string suffix = tarvex::kJournalSuffix;
    // named holds only when path is longer than the journal suffix and ends with it; the archive
    // is then path with the suffix cut off.
    const bool named = path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    platform::File archive;
    const std::string standIn = path + ".archive";
    bool ownStandIn = false;
    if (!named || archive.Open(env, path.substr(0, path.size() - suffix.size()), platform::File::Mode::Read) != 0) {
        if (int err = archive.Open(env, standIn, platform::File::Mode::Create)) return err;
        ownStandIn = true;
    }
    tarvex::JournalWriter writer;
    const int begun = writer.Begin(env, path, head, archive);
    if (ownStandIn) env.Remove(standIn);
    if (begun != 0) return begun;
    for (const ForgedRecord& r : records) {
        const tarvex::ByteSource before{r.old.data(), nullptr, 0, {}};
        const tarvex::ByteSource after{r.now.data(), nullptr, 0, {}};
        // Add is given old's size only, so now must be as long, as ForgedRecord requires.
        if (int err = writer.Add(r.offset, r.old.size(), before, after)) return err;
    }
    return writer.Finish();
}

int WriteJournalOfChange(const std::string& path, const std::string& archivePath, const Bytes& before,
                         const Bytes& after) {
    tarvex::JournalHead head;
    head.originalSize = before.size();
    platform::FileInfo info;
    if (int err = platform::SystemEnv().PathInfo(archivePath, true, &info)) return err;
    head.file = info.id;
    head.fingerprint = tarvex::Fingerprint(before.data(), before.size(), before.size());
    std::vector<ForgedRecord> records;
    const size_t end = std::min(before.size(), after.size());
    for (size_t at = 0; at < end;) {
        if (before[at] == after[at]) {
            ++at;
            continue;
        }
        // A stretch ends where 512 equal bytes follow, or where the
        // directory ends (the commit journals the two apart).
        size_t last = at + 1;
        // The probe window reaches 512 bytes past the last difference found and moves on with each
        // new one: differences at 10 and 300 make one record [10, 301), while differences at 10
        // and 600 make two, [10, 11) and [600, 601). The break keeps a stretch begun before
        // kDataStart from running into the data; bytes past the shorter image are never compared.
        for (size_t probe = last; probe < end && probe < last + 512; ++probe) {
            if (at < tarvex::kDataStart && probe >= tarvex::kDataStart) break;
            if (before[probe] != after[probe]) last = probe + 1;
        }
        ForgedRecord r;
        r.offset = at;
        r.old.assign(before.begin() + static_cast<std::ptrdiff_t>(at), before.begin() + static_cast<std::ptrdiff_t>(last));
        r.now.assign(after.begin() + static_cast<std::ptrdiff_t>(at), after.begin() + static_cast<std::ptrdiff_t>(last));
        records.push_back(std::move(r));
        at = last;
    }
    // The count comes from the records found, so identical images give a journal with no records.
    head.records = static_cast<uint32_t>(records.size());
    return WriteJournal(path, head, records);
}

tarvex::JournalHead HeadOf(const std::string& path) {
    bool found = false;
    tarvex::JournalIndex index;
    platform::File file;
    // ReadJournal's result and found are not looked at; the head comes back as ReadJournal left
    // the index.
    tarvex::ReadJournal(platform::SystemEnv(), path, &found, &index, &file);
    return index.head;
}

}  // namespace testing_support
