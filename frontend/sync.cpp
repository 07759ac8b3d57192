// sync: the archive made equal to a folder's members (working_copy.h), in
// one change. Plan: each member's payload compared with its entry's; apply:
// the entries with no member removed (--delete), the changed and new
// members stored, committed once; tell: the plan (-n, -v) and a summary.
//
// The list file's rewrite follows the commit, as a file replaced in one
// step. A run cut between the two leaves the archive synced and the list
// as it was; such a stale list is harmless: a member it lacks is still a
// member (taken as add takes it), and a line whose file is gone names no
// member. The next sync writes it right.
#include <algorithm>
#include <string>
#include <vector>

#include "archive/format.h"
#include "frontend/commands.h"
#include "frontend/list_file.h"
#include "frontend/messages.h"
#include "frontend/pipeline.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "frontend/store.h"
#include "frontend/working_copy.h"
#include "platform/file.h"

namespace tarvex {
namespace {

enum class Step { Unchanged, Replace, Add, Failed };

// A member compared with its entry on a worker: nothing of its payload is
// kept.
struct Verdict {
    Step step = Step::Failed;
    std::string text;  // why it cannot be stored
    uint64_t HeldBytes() const { return 0; }
};

// A line of the plan, in name order.
struct PlanLine {
    std::string name;
    std::string text;
};

// The reason in a load's message: after "NAME: ", without the full stop.
std::string ReasonIn(std::string said) {
    while (!said.empty() && (said.back() == '\n' || said.back() == '.')) said.pop_back();
    const size_t colon = said.find(": ");
    return colon == std::string::npos ? said : said.substr(colon + 2);
}

// A word of a list line, quoted whole when it holds a blank or a comma.
std::string Quoted(const std::string& word) {
    return word.find_first_of(" ,") != std::string::npos ? "\"" + word + "\"" : word;
}

// The entry name a list line gives, or "" for a comment or blank line.
std::string NameOfLine(const std::string& line) {
    if (line.empty() || line[0] == '/') return "";
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    const TokenList tokens = SplitTokens(text.data());
    if (tokens.count == 0) return "";
    std::string name = tokens.tokens[0];
    if (!name.empty() && (name[0] == '+' || name[0] == '@')) name.erase(0, 1);
    return name;
}

// The folder's list file rewritten: the lines of removed entries dropped,
// a line added for each member the list did not name, the others as they
// were. Replaced in one step; false (said) when it cannot be written.
bool RewriteList(Session& session, const std::string& folder, const std::vector<std::string>& removed,
                 const std::vector<std::string>& added) {
    if (removed.empty() && added.empty()) return true;
    const std::string path = platform::JoinPath(folder, kListFileName);
    platform::ByteBuffer old;
    if (int err = platform::ReadWholeFile(session.env, path, uint64_t{1} << 30, &old)) {
        ReportSourceFailure(session.errors, path, err);
        return false;
    }
    std::string text(old.begin(), old.end());
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        const std::string name = NameOfLine(bare);
        const bool gone = !name.empty() && std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
            return NameCompare(r, name) == 0;
        });
        if (!gone) kept += line;
    }
    const bool crlf = text.find("\r\n") != std::string::npos;
    if (!kept.empty() && kept.back() != '\n') kept += crlf ? "\r\n" : "\n";
    for (const std::string& name : added) kept += Quoted("+" + name) + (crlf ? "\r\n" : "\n");
    platform::NewFile file;
    int err = file.Begin(session.env, path);
    if (err == 0 && !kept.empty()) err = file.Contents().WriteAt(0, kept.data(), kept.size());
    if (err == 0) err = file.Commit(true);
    if (err != 0) {
        session.errors.Print("Unable to write %s: %s; the archive is synced, and the next sync writes the list "
                             "again.\n\n",
                             path.c_str(), platform::ErrorText(err).c_str());
        return false;
    }
    return true;
}

}  // namespace

int Sync(Session& session) {
    ArchiveHandle& archive = session.archive;
    const std::string folder = session.operands.empty() ? "." : session.operands[0];
    const bool dryRun = session.Has("--dry-run");
    const bool deleting = session.Has("--delete");
    if (!platform::IsDirectory(session.env, folder)) {
        session.errors.Print("Unable to sync with %s: it is not a folder.\n\n", folder.c_str());
        return kWordsUsage;
    }

    // Plan: the members, each compared with the entry of its name.
    WorkingCopy copy;
    if (int status = ReadWorkingCopy(session, folder, OwnFiles::Of(session), &copy)) return status;
    const std::vector<PendingItem>& items = copy.items;
    const std::vector<DirectorySlot> slots = archive.Directory();
    std::vector<Verdict> verdicts(items.size());
    {
        const EntrySnapshot snapshot(archive);
        Pipeline<Verdict> pipeline(items.size(), session.workers, [&](size_t i, Verdict* verdict) {
            const PendingItem& item = items[i];
            PreparedItem prepared;
            PrepareItem(session.env, item, session.deflate, false, &prepared);
            if (!prepared.loaded) {
                verdict->step = Step::Failed;
                verdict->text = prepared.text;
                return;
            }
            const DirectorySlot* slot = archive.FindSlot(item.Name());
            if (slot == nullptr) {
                verdict->step = Step::Add;
                return;
            }
            const int32_t index = static_cast<int32_t>(slot - archive.Directory().data());
            bool same = slot->type == static_cast<uint32_t>(item.type);
            if (same && prepared.streamed) {
                same = FileHoldsPayload(session.env, item.File(), archive, index);
            } else if (same) {
                platform::ByteBuffer stored;
                same = slot->size == prepared.payload.size() && snapshot.ReadPayload(index, &stored).ok() &&
                       stored == prepared.payload;
            }
            verdict->step = same ? Step::Unchanged : Step::Replace;
        });
        for (size_t i = 0; i < items.size(); ++i) verdicts[i] = pipeline.Take(i);
    }
    std::vector<PlanLine> plan;
    std::vector<size_t> toStore;
    std::vector<std::string> removed;
    std::vector<std::string> addedLines;
    size_t unchanged = 0, replaced = 0, added = 0, failed = 0, kept = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string name(items[i].Name());
        const std::string shown = Shown(name);
        switch (verdicts[i].step) {
            case Step::Unchanged:
                ++unchanged;
                break;
            case Step::Replace:
                plan.push_back({name, "replace " + shown});
                toStore.push_back(i);
                break;
            case Step::Add:
                plan.push_back({name, "add " + shown});
                toStore.push_back(i);
                break;
            case Step::Failed:
                plan.push_back({name, "ignore " + Shown(platform::BaseNameOf(items[i].File())) + " (" +
                                          ReasonIn(verdicts[i].text) + ")"});
                ++failed;
                break;
        }
        if (copy.hasList && !copy.fromList[i] && verdicts[i].step != Step::Failed) addedLines.push_back(name);
    }
    for (const DirectorySlot& slot : slots) {
        const std::string name(slot.Name());
        const bool member = std::any_of(items.begin(), items.end(), [&](const PendingItem& item) {
            return NameCompare(item.Name(), name) == 0;
        });
        if (member) continue;
        if (deleting) {
            plan.push_back({name, "remove " + Shown(name)});
            removed.push_back(name);
        } else {
            plan.push_back({name, "keep " + Shown(name) + " (no file)"});
            ++kept;
        }
    }
    for (const PassedOver& passed : copy.passed) {
        if (passed.missing) continue;  // its entry is kept or removed below
        plan.push_back({passed.file, "ignore " + Shown(passed.file) + " (" + passed.why + ")"});
        if (passed.refused) ++failed;
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const PlanLine& a, const PlanLine& b) { return NameCompare(a.name, b.name) < 0; });
    if (dryRun || session.Verbose()) {
        for (const PlanLine& line : plan) session.stdOut.Print("%s\n", line.text.c_str());
    }
    const int planned = failed > 0 || kept > 0 ? kWordsNotDone : kWordsDone;
    if (dryRun) return planned;
    // What cannot be stored is said, plan or not: nothing fails in silence.
    for (size_t i = 0; i < items.size(); ++i) {
        if (verdicts[i].step == Step::Failed) session.errors.Write(verdicts[i].text);
    }
    for (const PassedOver& passed : copy.passed) {
        if (passed.refused) {
            session.errors.Print("%s is not stored: %s.\n\n", Shown(passed.file).c_str(), passed.why.c_str());
        }
    }

    // Apply: one change, committed once.
    ArchiveStatus status;
    for (const std::string& name : removed) {
        if (status = archive.DeleteEntry(name); !status.ok()) break;
    }
    if (status.ok() && !toStore.empty()) {
        Pipeline<PreparedItem> pipeline(toStore.size(), session.workers, [&](size_t k, PreparedItem* prepared) {
            const PendingItem& item = items[toStore[k]];
            PrepareItem(session.env, item, item.modeGiven ? item.mode : session.deflate, true, prepared);
        });
        Progress progress(session, toStore.size());
        for (size_t k = 0; k < toStore.size() && status.ok(); ++k) {
            const PendingItem& item = items[toStore[k]];
            const PreparedItem& prepared = pipeline.Take(k);
            progress.Step(prepared.payload.size());
            if (!prepared.loaded) {
                // Changed since the plan: said, and left as it was.
                session.errors.Write(prepared.text);
                ++failed;
                continue;
            }
            DirectorySlot slot;
            slot.SetName(item.name);
            slot.type = static_cast<uint32_t>(item.type);
            archive.SetDeflateMode(item.modeGiven ? item.mode : session.deflate);
            status = prepared.streamed ? StreamItem(session.env, archive, slot, item.File(), false)
                                       : archive.StoreEntry(slot, prepared.stored, prepared.payload.data(), false);
            if (status.error == ArchiveError::SourceFailed) {
                ReportSourceFailure(session.errors, item.File(), status.err);
                ++failed;
                status = {};
                continue;
            }
            if (status.ok()) ++(verdicts[toStore[k]].step == Step::Replace ? replaced : added);
        }
    }
    if (status.ok()) status = archive.Commit();
    if (!status.ok()) {
        archive.Rollback();
        ReportArchiveFailure(session.errors, status);
        return Describe(status).words;
    }
    bool listWritten = true;
    if (copy.hasList) listWritten = RewriteList(session, folder, removed, addedLines);

    // Tell.
    std::string line = Grouped(replaced) + " replaced, " + Grouped(added) + " added, " + Grouped(removed.size()) +
                       " removed, " + Grouped(unchanged) + " unchanged";
    if (kept > 0) line += ", " + Grouped(kept) + " kept with no file";
    if (failed > 0) line += ", " + Grouped(failed) + " not stored";
    session.out.Print("%s\n", line.c_str());
    return failed > 0 || kept > 0 || !listWritten ? kWordsNotDone : kWordsDone;
}

}  // namespace tarvex
