// merge: every entry of another archive goes into the archive with its
// stored bytes copied as they are, in one change; a removed list beside the
// source (mods.h) takes its names out in the same change.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend/commands.h"
#include "frontend/messages.h"
#include "frontend/mods.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "frontend/store.h"

namespace tarvex {
namespace {

// What is done with an entry of the source whose name the archive holds.
enum class OnConflict { Replace, Keep, Fail };

bool ParseRule(const std::string& text, OnConflict* rule) {
    if (text == "replace") {
        *rule = OnConflict::Replace;
    } else if (text == "keep") {
        *rule = OnConflict::Keep;
    } else if (text == "fail") {
        *rule = OnConflict::Fail;
    } else {
        return false;
    }
    return true;
}

// What became of one name, for the lines of -v.
struct Outcome {
    std::string name;
    const char* word;
};

}  // namespace

int CheckMergeOptions(Session& session) {
    OnConflict rule = OnConflict::Replace;
    if (session.Has("--on-conflict") && !ParseRule(session.Value("--on-conflict"), &rule)) {
        session.errors.Print("The option --on-conflict takes replace, keep or fail, not %s.\n\n",
                             Shown(session.Value("--on-conflict")).c_str());
        return kWordsUsage;
    }
    return kWordsDone;
}

int Merge(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::string& sourcePath = session.operands[0];
    OnConflict rule = OnConflict::Replace;
    if (int status = CheckMergeOptions(session)) return status;
    if (session.Has("--on-conflict")) ParseRule(session.Value("--on-conflict"), &rule);
    if (archive.IsSameFileAs(sourcePath)) {
        session.errors.Print("Unable to merge %s into %s: it is that archive itself; merge takes another one.\n\n",
                             sourcePath.c_str(), session.path.c_str());
        return kWordsUsage;
    }
    ArchiveHandle source(session.env);
    if (int status = OpenSecondArchive(session, sourcePath, &source)) return status;
    const char* from = sourcePath.c_str();
    const char* into = session.path.c_str();
    bool notDone = false;

    // The names the source's removed list takes out, when it was written for
    // this very source.
    const std::string listPath = RemovedListPathFor(sourcePath);
    RemovedList removed;
    ReadRemovedList(session.env, listPath, source.FileSize(), DirectoryChecksum(source.Directory()), &removed);
    if (removed.found && !removed.fits) {
        session.errors.Print("%s is not applied: %s; no entry was removed for it.\n\n", listPath.c_str(),
                             removed.why.c_str());
        notDone = true;
    }
    std::set<std::string, NameOrder> doomed;
    std::vector<Outcome> outcomes;
    for (const std::string& name : removed.names) {
        const DirectorySlot* slot = archive.FindSlot(name);
        if (slot != nullptr && doomed.insert(std::string(slot->Name())).second) {
            outcomes.push_back({std::string(slot->Name()), "removed"});
        }
    }

    // What goes in, decided before anything changes.
    const std::vector<DirectorySlot>& entries = source.Directory();
    std::vector<int32_t> copied;
    std::vector<std::string> conflicts;
    size_t replaced = 0;
    size_t kept = 0;
    size_t damaged = 0;
    uint64_t bytes = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const DirectorySlot& slot = entries[i];
        const std::string name(slot.Name());
        if (ArchiveStatus status = source.CheckReadable(slot); !status.ok()) {
            ReportArchiveFailure(session.errors, status);
            outcomes.push_back({name, "damaged"});
            ++damaged;
            continue;
        }
        const bool present = archive.FindSlot(name) != nullptr && doomed.count(name) == 0;
        if (present) {
            conflicts.push_back(name);
            if (rule == OnConflict::Keep) {
                outcomes.push_back({name, "kept"});
                ++kept;
                continue;
            }
            ++replaced;
        }
        outcomes.push_back({name, present ? "replaced" : "added"});
        copied.push_back(static_cast<int32_t>(i));
        bytes += slot.StoredLength();
    }
    if (rule == OnConflict::Fail && !conflicts.empty()) {
        for (const std::string& name : conflicts) {
            session.errors.Print("%s is in both %s and %s.\n\n", Shown(name).c_str(), into, from);
        }
        session.errors.Print("Nothing was merged: %s %s in both archives (--on-conflict=replace or keep merges "
                             "anyway).\n\n",
                             Grouped(conflicts.size()).c_str(), conflicts.size() == 1 ? "name is" : "names are");
        return kWordsNotDone;
    }
    const size_t added = copied.size() - replaced;
    const uint64_t count = static_cast<uint64_t>(archive.Count()) - doomed.size() + added;
    const uint64_t length = archive.FileSize() + bytes;
    if (count > kSlotCount) {
        session.errors.Print("Unable to merge %s into %s: it would hold %s entries, and an archive holds at most "
                             "%s; nothing was changed.\n\n",
                             from, into, Grouped(count).c_str(), Grouped(kSlotCount).c_str());
        return kWordsNotDone;
    }
    if (length > kMaxFileSize) {
        session.errors.Print("Unable to merge %s into %s: it would grow to %s bytes, past the %s an archive may "
                             "have; nothing was changed.\n\n",
                             from, into, Grouped(length).c_str(), Grouped(kMaxFileSize).c_str());
        return kWordsNotDone;
    }

    // One change: the removals, then every entry appended in the order its
    // bytes lie in the source, committed once.
    std::sort(copied.begin(), copied.end(),
              [&](int32_t a, int32_t b) { return entries[static_cast<size_t>(a)].offset < entries[static_cast<size_t>(b)].offset; });
    ArchiveStatus status;
    for (const std::string& name : doomed) {
        if (status = archive.DeleteEntry(name); !status.ok()) break;
    }
    {
        Progress progress(session, copied.size());
        for (size_t k = 0; k < copied.size() && status.ok(); ++k) {
            status = archive.StoreCopied(source, copied[k]);
            progress.Step(entries[static_cast<size_t>(copied[k])].StoredLength());
        }
    }
    if (status.ok()) status = archive.Commit();
    if (!status.ok()) {
        archive.Rollback();
        ReportArchiveFailure(session.errors, status);
        return Describe(status).words;
    }

    if (session.Verbose()) {
        std::stable_sort(outcomes.begin(), outcomes.end(),
                         [](const Outcome& a, const Outcome& b) { return NameCompare(a.name, b.name) < 0; });
        for (const Outcome& outcome : outcomes) session.out.Print("%s %s\n", outcome.word, Shown(outcome.name).c_str());
    }
    std::string line = sourcePath + ": " + Grouped(replaced) + " replaced, " + Grouped(added) + " added, " +
                       Grouped(kept) + " kept, " + Grouped(doomed.size()) + " removed";
    if (damaged > 0) line += ", " + Grouped(damaged) + " damaged and not merged";
    session.out.Print("%s\n", line.c_str());
    return notDone || damaged > 0 ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
