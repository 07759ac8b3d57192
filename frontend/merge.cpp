// merge: every entry of another archive goes into the archive with its
// stored bytes copied as they are, in one change; a removed list beside the
// source (mods.h) takes its names out in the same change.
//
// Plan, apply, tell: the plan (a step per name) is made once, before
// anything changes; a dry run prints it and stops, a real run carries out
// exactly its steps and, with -v, prints the same lines.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_writer.h"
#include "frontend/commands.h"
#include "frontend/entry_types.h"
#include "frontend/messages.h"
#include "frontend/mods.h"
#include "frontend/progress.h"
#include "frontend/session.h"
#include "frontend/store.h"
#include "platform/file.h"

namespace tarvex {
namespace {

// What is done with an entry of the source whose name the archive holds.
enum class OnConflict { Replace, Keep, Fail };

// Accepts exactly replace, keep or fail; any other text returns false and leaves *rule untouched,
// so the caller's default stands.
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

// Only Replace, Add and Remove change the archive; Conflict stops the whole merge, Refuse and
// Damaged make it end as not done, and Skip and Keep are only reported.
enum class Act { Replace, Add, Remove, Skip, Keep, Conflict, Refuse, Damaged };

// Gives the word used in plan lines, in JSON actions and as the keys of the JSON counts.
const char* WordOf(Act act) {
    switch (act) {
        case Act::Replace: return "replace";
        case Act::Add: return "add";
        case Act::Remove: return "remove";
        case Act::Skip: return "skip";
        case Act::Keep: return "keep";
        case Act::Conflict: return "conflict";
        case Act::Refuse: return "refuse";
        case Act::Damaged: return "damaged";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// One name's step.
struct Step {
    Act act;
    std::string name;
    // Set to -1 for removals a removed list asks for, and for manifest lines whose name the source
    // does not hold; conflict handling reads a negative source as a removal.
    int32_t source = -1;  // the source's slot, for replace and add
    std::string why;      // shown in brackets after the name; may be empty
};

// Steps are pushed in planning order and then stable-sorted by name before anything is printed or
// applied.
struct Plan {
    std::vector<Step> steps;  // in name order once made
    size_t Count(Act act) const {
        return static_cast<size_t>(std::count_if(steps.begin(), steps.end(), [&](const Step& s) { return s.act == act; }));
    }
};

// Produces, for example, "skip name (already applied)"; the brackets appear only when why is
// non-empty.
std::string LineOf(const Step& step) {
    std::string line = std::string(WordOf(step.act)) + " " + Shown(step.name);
    if (!step.why.empty()) line += " (" + step.why + ")";
    return line;
}

// Builds the JSON document: the archive, the source, the mod (null without a manifest), dryRun,
// the plan array, and a count for each Act in enum order, zeros included.
std::string PlanJson(const Session& session, const std::string& sourcePath, const Manifest* manifest, const Plan& plan,
                     bool dryRun) {
    std::string text = "{\n  " + JsonField("archive", session.path) + ",\n  " + JsonField("source", sourcePath) +
                       ",\n  \"mod\": " +
                       (manifest == nullptr ? std::string("null")
                                            : "{" + JsonField("name", manifest->name) + ", " +
                                                  JsonField("version", manifest->version) + "}") +
                       ",\n  \"dryRun\": " + (dryRun ? "true" : "false") + ",\n  \"plan\": [";
    // The first step is preceded by a newline alone and each later one by a comma, so the array
    // has no trailing comma.
    const char* separator = "\n";
    for (const Step& step : plan.steps) {
        text += separator;
        text += "    {\"action\": " + JsonText(WordOf(step.act)) + ", " + JsonField("name", step.name) +
                ", \"why\": " + (step.why.empty() ? std::string("null") : JsonText(step.why)) + "}";
        separator = ",\n";
    }
    // An empty plan closes as [] on the same line.
    text += std::string(plan.steps.empty() ? "" : "\n  ") + "]";
    for (const Act act : {Act::Replace, Act::Add, Act::Remove, Act::Skip, Act::Keep, Act::Conflict, Act::Refuse,
                          Act::Damaged}) {
        text += ",\n  \"" + std::string(WordOf(act)) + "\": " + std::to_string(plan.Count(act));
    }
    return text + "\n}\n";
}

// Gives eight lowercase hex digits, zero-padded; 0x1a gives "0000001a".
std::string HexOf(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

// Produces, for example, "1,024 bytes, CRC 0000001a, stored 512 bytes, CRC 00000b0c", with counts
// grouped by Grouped.
std::string FactsText(const EntryFacts& facts) {
    return Grouped(facts.size) + " bytes, CRC " + HexOf(facts.crc) + ", stored " + Grouped(facts.storedLength) +
           " bytes, CRC " + HexOf(facts.storedCrc);
}

// The source's manifest, read and checked against the source: every line
// true of the mod's entries, every entry of the mod on a line. 0 with
// *found false when there is none; kWordsNoArchive, said, when it does not
// parse or lies.
int ReadSourceManifest(Session& session, const ArchiveHandle& source, const std::string& sourcePath,
                       Manifest* manifest, bool* found) {
    *found = false;
    // The manifest is looked up as the entry named kManifestName; a source without one is merged
    // as a plain archive.
    const DirectorySlot* slot = source.FindSlot(kManifestName);
    if (slot == nullptr) return 0;
    *found = true;
    const char* from = sourcePath.c_str();
    auto refuse = [&](size_t line, const std::string& why) {
        if (line == 0) {
            session.errors.Print("Unable to merge %s: its manifest is refused: %s; nothing was changed.\n\n", from,
                                 why.c_str());
        } else {
            session.errors.Print("Unable to merge %s: line %zu of its manifest is refused: %s; nothing was "
                                 "changed.\n\n",
                                 from, line, why.c_str());
        }
        return kWordsNoArchive;
    };
    // The size limit is checked before the payload is read, so an oversized manifest is never
    // inflated.
    if (slot->size > kManifestLimit) {
        return refuse(0, "it is larger than " + Grouped(kManifestLimit) + " bytes");
    }
    // The index comes from the slot's address within the source's directory.
    const auto index = static_cast<int32_t>(slot - source.Directory().data());
    platform::ByteBuffer text;
    if (ArchiveStatus status = source.ReadPayloadAt(index, &text); !status.ok()) {
        ReportArchiveFailure(session.errors, status);
        return kWordsNoArchive;
    }
    size_t line = 0;
    std::string why;
    // On failure, ParseManifest gives the failing line and the reason, which go into the refusal.
    if (!ParseManifest(text.data(), text.size(), manifest, &line, &why)) return refuse(line, why);
    // Collects every name a line mentions, compared by NameOrder, so the loop after this one can
    // require a line for each entry.
    std::set<std::string, NameOrder> named;
    for (const ManifestLine& entry : manifest->entries) {
        named.insert(entry.name);
        // A line naming the manifest itself is refused before any lookup is made for it.
        if (IsManifestName(entry.name)) return refuse(entry.line, "it names the manifest itself");
        const DirectorySlot* held = source.FindSlot(entry.name);
        // A remove line is true only when the mod does not hold the name; a mod that removes an
        // entry it also carries is refused.
        if (entry.action == ManifestAction::Remove) {
            if (held != nullptr) return refuse(entry.line, "it removes " + Shown(entry.name) + ", which the mod holds");
            continue;
        }
        // A replace or add line must name an entry the mod holds.
        if (held == nullptr) {
            return refuse(entry.line, "it names " + Shown(entry.name) + ", which the mod does not hold");
        }
        EntryFacts facts;
        const auto at = static_cast<int32_t>(held - source.Directory().data());
        // The full facts of the mod's entry (payload size and CRC, stored length and CRC) must
        // equal the line's mod facts exactly; any difference means the line misdescribes the mod.
        if (ArchiveStatus status = FactsOfEntry(source, at, &facts); !status.ok()) {
            ReportArchiveFailure(session.errors, status);
            return kWordsNoArchive;
        }
        if (!(facts == entry.mod)) {
            return refuse(entry.line, "it gives " + Shown(entry.name) + " as " + FactsText(entry.mod) +
                                          ", and the mod holds " + FactsText(facts));
        }
    }
    // Every entry but the manifest must appear on a line; one left out would otherwise merge
    // without a plan line saying what it replaces.
    for (const DirectorySlot& entry : source.Directory()) {
        const std::string name(entry.Name());
        if (!IsManifestName(name) && named.count(name) == 0) {
            return refuse(0, "it has no line for " + Shown(name) + ", which the mod holds");
        }
    }
    return 0;
}

// Whether the archive's entry is the one facts describe: by its stored
// bytes, or, when they differ and the payload's size agrees, by its payload.
bool Matches(const ArchiveHandle& archive, int32_t index, const EntryFacts& stored, const EntryFacts& facts,
             EntryFacts* full, bool* inflated, ArchiveStatus* failure) {
    // Matching stored bytes settle it without inflating anything.
    if (stored.storedLength == facts.storedLength && stored.storedCrc == facts.storedCrc) return true;
    // When the payload size differs, no inflation can make the entry match, so the answer is false
    // at once.
    if (archive.Directory()[static_cast<size_t>(index)].size != facts.size) return false;
    // full and inflated are shared between the mod check and the base check of one entry, so the
    // entry is inflated at most once.
    if (!*inflated) {
        *failure = FactsOfEntry(archive, index, full);
        // A read failure returns false with *failure set; the caller must check failure before
        // trusting a false result.
        if (!failure->ok()) return false;
        *inflated = true;
    }
    return full->crc == facts.crc;
}

// The undo mod of a plan: the archive's replaced and removed entries as
// they are stored now, a remove for each added one, and a manifest whose
// base is the archive as the plan leaves it. Written whole and synced under
// its name before the merge commits. 0, or the status of the failure, said.
int WriteUndo(Session& session, const ArchiveHandle& archive, const ArchiveHandle& source, const Plan& plan,
              const std::string& modName, const std::string& modVersion, const std::string& path) {
    // The undo mod is an archive of its own at path, built from the archive's current entries and
    // from a manifest that inverts the plan.
    ArchiveWriter writer(session.env);
    Manifest back;
    back.name = "undo of " + modName;
    back.version = modVersion;
    auto failed = [&](const ArchiveStatus& status) {
        ReportArchiveFailure(session.errors, status);
        return kWordsNoArchive;
    };
    if (ArchiveStatus status = writer.Begin(path); !status.ok()) return failed(status);
    for (const Step& step : plan.steps) {
        // Only the steps that change the archive need undoing; skips, keeps, conflicts, refusals
        // and damaged entries leave it unchanged.
        if (step.act != Act::Replace && step.act != Act::Add && step.act != Act::Remove) continue;
        ManifestLine line;
        line.name = step.name;
        // For replace and add, the undo's base is the source entry, since that is what the archive
        // will hold after the merge.
        if (step.act != Act::Remove) {
            if (ArchiveStatus status = FactsOfEntry(source, step.source, &line.base); !status.ok()) return failed(status);
        }
        // For replace and remove, the archive's current entry is copied as stored, and its facts
        // become the undo's mod facts, so undoing restores these exact bytes.
        if (step.act != Act::Add) {
            const DirectorySlot* mine = archive.FindSlot(step.name);
            const auto at = static_cast<int32_t>(mine - archive.Directory().data());
            ArchiveStatus status = writer.AddCopied(archive, at);
            if (status.ok()) status = writer.FactsOfLast(&line.mod);
            if (!status.ok()) return failed(status);
        }
        // Each step is inverted: replace stays replace, an add is undone by a remove, and a remove
        // is undone by an add.
        line.action = step.act == Act::Replace ? ManifestAction::Replace
                      : step.act == Act::Add   ? ManifestAction::Remove
                                               : ManifestAction::Add;
        back.entries.push_back(line);
    }
    // The manifest is added last, as a text entry under the manifest name, once all the lines it
    // describes are known.
    const std::string text = ManifestText(back);
    DirectorySlot record;
    record.SetName(kManifestName);
    record.type = kTypeText;
    StoredBytes stored;
    stored.size = static_cast<uint32_t>(text.size());
    ArchiveStatus status = writer.AddPrepared(record, stored, reinterpret_cast<const uint8_t*>(text.data()));
    // Commit runs only after every entry was added, so a failure anywhere leaves no committed undo
    // mod.
    if (status.ok()) status = writer.Commit();
    if (!status.ok()) return failed(status);
    return 0;
}

}  // namespace

// Merge goes on only when this returns zero; an unknown --on-conflict value is a usage error
// before anything is opened.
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
    const bool dryRun = session.Has("--dry-run");
    const bool json = session.Has("--json");
    // Replace is the default rule for a source without a manifest.
    OnConflict rule = OnConflict::Replace;
    if (int status = CheckMergeOptions(session)) return status;
    // This parse cannot fail, since CheckMergeOptions has already accepted the value.
    if (session.Has("--on-conflict")) ParseRule(session.Value("--on-conflict"), &rule);
    // Merging an archive into itself is refused before the source is opened.
    if (archive.IsSameFileAs(sourcePath)) {
        session.errors.Print("Unable to merge %s into %s: it is that archive itself; merge takes another one.\n\n",
                             sourcePath.c_str(), session.path.c_str());
        return kWordsUsage;
    }
    ArchiveHandle source(session.env);
    if (int status = OpenSecondArchive(session, sourcePath, &source)) return status;
    if (int status = CheckLinkedSource(session, source, sourcePath, session.Has("--force"), kWordsNoArchive)) {
        return status;
    }
    const char* from = sourcePath.c_str();
    const char* into = session.path.c_str();
    bool notDone = false;

    // A mod with a manifest says what it removes and what it was made
    // against; one that lies is refused before anything changes.
    Manifest manifest;
    bool hasManifest = false;
    if (int status = ReadSourceManifest(session, source, sourcePath, &manifest, &hasManifest)) return status;
    // A manifest makes fail the default, so a mod found in an unexpected state changes nothing
    // unless the user chose a rule.
    if (hasManifest && !session.Has("--on-conflict")) rule = OnConflict::Fail;

    // The names the source's removed list takes out, when it was written for
    // this very source. One that is there and cannot be read stops the
    // merge: its removals would be lost without a trace.
    const std::string listPath = RemovedListPathFor(sourcePath);
    RemovedList removed;
    // The list is taken as fitting only when it was written for a source of this file size and
    // directory checksum.
    ReadRemovedList(session.env, listPath, source.FileSize(), DirectoryChecksum(source.Directory()), &removed);
    // With a manifest, the list is dropped entirely and the manifest's remove lines stand in its
    // place.
    if (hasManifest && removed.found) {
        session.errors.Print("%s is not read: the manifest of %s says what it removes.\n\n", listPath.c_str(), from);
        removed = RemovedList{};
    }
    if (removed.unreadable) {
        session.errors.Print("Unable to merge %s: %s is there and %s; nothing was changed.\n\n", from,
                             listPath.c_str(), removed.why.c_str());
        return kWordsNoArchive;
    }
    // A list that does not fit lets the merge go on, but the merge ends as not done.
    if (removed.found && !removed.fits) {
        session.errors.Print("%s is not applied: %s; no entry was removed for it.\n\n", listPath.c_str(),
                             removed.why.c_str());
        notDone = true;
    }

    // The plan, made before anything changes.
    Plan plan;
    // Names to delete from the archive, held once each under NameOrder and in the archive's own
    // spelling; the apply loop deletes them in this order.
    std::set<std::string, NameOrder> doomed;
    const std::string listedIn = "listed in " + listPath;
    for (const std::string& name : removed.names) {
        const DirectorySlot* slot = archive.FindSlot(name);
        // The archive's spelling is used, and a name the list gives twice yields only one step.
        if (slot != nullptr && doomed.insert(std::string(slot->Name())).second) {
            plan.steps.push_back({Act::Remove, std::string(slot->Name()), -1, listedIn});
        }
    }
    const std::vector<DirectorySlot>& entries = source.Directory();
    std::set<std::string, NameOrder> seen;
    // Without a manifest, this loop has no lines and runs zero times.
    for (const ManifestLine& line : manifest.entries) {
        const DirectorySlot* held = source.FindSlot(line.name);
        // The index is -1 for remove lines, since the mod does not hold those names.
        const int32_t index = held == nullptr ? -1 : static_cast<int32_t>(held - entries.data());
        if (index >= 0) {
            seen.insert(line.name);
            // Refused names take no other step, and are marked as seen.
            if (const char* why = WhyNotMergeable(line.name)) {
                plan.steps.push_back({Act::Refuse, line.name, index, why});
                continue;
            }
        }
        const DirectorySlot* mine = archive.FindSlot(line.name);
        // The archive's spelling of the name is kept when the archive holds the entry.
        const std::string name = mine != nullptr ? std::string(mine->Name()) : line.name;
        // This is the action taken when the archive is found as the mod's base.
        const Act applied = line.action == ManifestAction::Remove ? Act::Remove
                            : mine == nullptr                     ? Act::Add
                                                                  : Act::Replace;
        // When the archive lacks the name, an add line adds it, a remove line is already done, and
        // a replace line is a conflict, because its base expected the entry.
        if (mine == nullptr) {
            if (line.action == ManifestAction::Add) {
                plan.steps.push_back({Act::Add, name, index, ""});
            } else if (line.action == ManifestAction::Remove) {
                plan.steps.push_back({Act::Skip, name, index, "already removed"});
            } else {
                Step step{Act::Conflict, name, index,
                          "removed since the mod's base: archive none; base " + FactsText(line.base) + "; mod " +
                              FactsText(line.mod)};
                plan.steps.push_back(step);
            }
            continue;
        }
        const auto at = static_cast<int32_t>(mine - archive.Directory().data());
        EntryFacts stored;
        EntryFacts full;
        bool inflated = false;
        // The stored facts are read first, since they come from stored bytes alone and need no
        // inflation.
        ArchiveStatus failure = StoredFactsOfEntry(archive, at, &stored);
        const bool hasMod = line.action != ManifestAction::Remove;
        const bool hasBase = line.action != ManifestAction::Add;
        // hasMod lines were checked against held entries in ReadSourceManifest; an entry of
        // another type than the mod's never counts as already applied.
        bool asMod = failure.ok() && hasMod && mine->type == held->type &&
                     Matches(archive, at, stored, line.mod, &full, &inflated, &failure);
        // The base is tried only when the entry is not already the mod, and only for lines that
        // have a base.
        bool asBase = failure.ok() && !asMod && hasBase && Matches(archive, at, stored, line.base, &full, &inflated, &failure);
        // When neither matched and nothing was inflated, the full facts are still read so the
        // conflict message can show the archive's payload facts.
        if (failure.ok() && !inflated && !asMod && !asBase) failure = FactsOfEntry(archive, at, &full);
        if (!failure.ok()) {
            // An entry that cannot be compared cannot be decided: nothing
            // changes.
            ReportArchiveFailure(session.errors, failure);
            return Describe(failure).words;
        }
        // For example, a replace line whose base facts match the archive gives Replace; one
        // matching the mod gives a skip; any other content gives a conflict with all known facts.
        if (asMod) {
            plan.steps.push_back({Act::Skip, name, index, "already applied"});
        } else if (asBase) {
            plan.steps.push_back({applied, name, index, ""});
            // A removal found at its base joins doomed so the apply step deletes it.
            if (applied == Act::Remove) doomed.insert(name);
        } else {
            std::string why = line.action == ManifestAction::Add ? "the archive holds it already, not as the mod does"
                                                                 : "changed since the mod's base";
            why += ": archive " + FactsText(full);
            if (hasBase) why += "; base " + FactsText(line.base);
            if (hasMod) why += "; mod " + FactsText(line.mod);
            plan.steps.push_back({Act::Conflict, name, index, why});
        }
    }
    // Under replace a conflict goes the mod's way, under keep the
    // archive's.
    for (Step& step : plan.steps) {
        // Under fail, conflicts stay as they are and stop the merge later.
        if (step.act != Act::Conflict || rule == OnConflict::Fail) continue;
        if (rule == OnConflict::Keep) {
            step.act = Act::Keep;
            step.why = "--on-conflict=keep: " + step.why;
        } else if (step.source < 0) {
            step.act = Act::Remove;
            doomed.insert(step.name);
            step.why = "--on-conflict=replace: " + step.why;
        } else {
            // The archive is checked again: a conflict on a missing name becomes an add, and one
            // on a held name becomes a replace.
            step.act = archive.FindSlot(step.name) == nullptr ? Act::Add : Act::Replace;
            step.why = "--on-conflict=replace: " + step.why;
        }
    }
    // Only with a manifest: each later slot of a duplicated name is refused, since FindSlot
    // returns another slot for it.
    for (size_t i = 0; i < entries.size() && hasManifest; ++i) {
        // A name a damaged directory holds twice: its first slot is the one
        // its line speaks of.
        const std::string name(entries[i].Name());
        if (source.FindSlot(name) == &entries[i]) continue;
        plan.steps.push_back({Act::Refuse, name, static_cast<int32_t>(i), "its name stands in the source's directory a second time"});
    }
    // Without a manifest, every source entry is planned; seen starts empty here and catches names
    // the directory holds twice.
    for (size_t i = 0; i < entries.size() && !hasManifest; ++i) {
        const DirectorySlot& slot = entries[i];
        const std::string name(slot.Name());
        const auto index = static_cast<int32_t>(i);
        if (const char* why = WhyNotMergeable(name)) {
            plan.steps.push_back({Act::Refuse, name, index, why});
            continue;
        }
        if (!seen.insert(name).second) {
            plan.steps.push_back({Act::Refuse, name, index, "its name stands in the source's directory a second time"});
            continue;
        }
        // An unreadable source entry is reported and marked damaged, and the plan goes on with the
        // others.
        if (ArchiveStatus status = source.CheckReadable(slot); !status.ok()) {
            ReportArchiveFailure(session.errors, status);
            plan.steps.push_back({Act::Damaged, name, index, ""});
            continue;
        }
        const DirectorySlot* mine = archive.FindSlot(name);
        // A name the archive lacks, or one the removed list deletes, is added, since no existing
        // entry survives to conflict with.
        if (mine == nullptr || doomed.count(name) > 0) {
            plan.steps.push_back({Act::Add, name, index, ""});
            continue;
        }
        // An entry as the source holds it already is never written again.
        ArchiveStatus failure;
        const auto at = static_cast<int32_t>(mine - archive.Directory().data());
        // SameEntry sets failure when it cannot compare, so a false result is trusted only after
        // the check below.
        if (SameEntry(archive, at, source, index, &failure)) {
            plan.steps.push_back({Act::Skip, name, index, "already applied"});
            continue;
        }
        if (!failure.ok()) {
            // An entry that cannot be compared cannot be decided: nothing
            // changes.
            ReportArchiveFailure(session.errors, failure);
            return Describe(failure).words;
        }
        if (rule == OnConflict::Keep) {
            plan.steps.push_back({Act::Keep, name, index, "--on-conflict=keep"});
        } else if (rule == OnConflict::Fail) {
            plan.steps.push_back({Act::Conflict, name, index, "in both archives"});
        } else {
            plan.steps.push_back({Act::Replace, name, index, ""});
        }
    }
    // The stable sort keeps steps for the same name in planning order, so a list's remove stays
    // ahead of the add for the same name.
    std::stable_sort(plan.steps.begin(), plan.steps.end(),
                     [](const Step& a, const Step& b) { return NameCompare(a.name, b.name) < 0; });
    // Refusals are reported in both dry and real runs, in name order.
    for (const Step& step : plan.steps) {
        if (step.act == Act::Refuse) {
            session.errors.Print("Unable to merge %s from %s: %s.\n\n", Shown(step.name).c_str(), from,
                                 step.why.c_str());
        }
    }
    const size_t conflicts = plan.Count(Act::Conflict);
    const size_t refused = plan.Count(Act::Refuse);
    const size_t damaged = plan.Count(Act::Damaged);
    const size_t replaced = plan.Count(Act::Replace);
    const size_t added = plan.Count(Act::Add);
    // The bytes counted are stored lengths, since entries are copied without recompressing.
    uint64_t bytes = 0;
    std::vector<int32_t> copied;
    for (const Step& step : plan.steps) {
        if (step.act != Act::Replace && step.act != Act::Add) continue;
        copied.push_back(step.source);
        bytes += entries[static_cast<size_t>(step.source)].StoredLength();
    }
    // Replacements leave the count unchanged: 100 entries with 3 removed and 5 added gives 102.
    const uint64_t count = static_cast<uint64_t>(archive.Count()) - doomed.size() + added;
    // The removed and replaced bytes are not subtracted from this length.
    const uint64_t length = archive.FileSize() + bytes;

    // A dry run shows the plan whatever it holds.
    if (dryRun && json) {
        session.stdOut.Write(PlanJson(session, sourcePath, hasManifest ? &manifest : nullptr, plan, true));
    } else if (dryRun) {
        for (const Step& step : plan.steps) session.stdOut.Print("%s\n", LineOf(step).c_str());
    }
    // With a manifest, any remaining conflict stops the merge before anything is written, undo mod
    // included.
    if (conflicts > 0 && hasManifest) {
        for (const Step& step : plan.steps) {
            if (step.act == Act::Conflict) session.errors.Print("Conflict in %s: %s.\n\n", Shown(step.name).c_str(), step.why.c_str());
        }
        session.errors.Print("Nothing was merged: %s %s of %s found the archive neither as the mod's base nor as "
                             "the mod (--on-conflict=replace or keep merges anyway).\n\n",
                             Grouped(conflicts).c_str(), conflicts == 1 ? "line" : "lines", from);
        return kWordsNotDone;
    }
    // Without a manifest, only the fail rule leaves conflicts; they are named one by one, and
    // nothing changes.
    if (conflicts > 0) {
        for (const Step& step : plan.steps) {
            if (step.act == Act::Conflict) {
                session.errors.Print("%s is in both %s and %s.\n\n", Shown(step.name).c_str(), into, from);
            }
        }
        session.errors.Print("Nothing was merged: %s %s in both archives (--on-conflict=replace or keep merges "
                             "anyway).\n\n",
                             Grouped(conflicts).c_str(), conflicts == 1 ? "name is" : "names are");
        return kWordsNotDone;
    }
    // Both limits are checked before the undo mod is written or any entry is touched.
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

    // The removed count is doomed.size(), which covers list removals, manifest removals and
    // removals chosen under replace.
    std::string summary = sourcePath + ": " + Grouped(replaced) + " replaced, " + Grouped(added) + " added, " +
                          Grouped(plan.Count(Act::Keep)) + " kept, " + Grouped(doomed.size()) + " removed";
    const size_t skipped = plan.Count(Act::Skip);
    if (skipped > 0) summary += ", " + Grouped(skipped) + " already applied";
    if (refused > 0) summary += ", " + Grouped(refused) + " refused";
    if (damaged > 0) summary += ", " + Grouped(damaged) + " damaged and not merged";
    // Refused or damaged entries, or a list that did not fit, make a completed merge end as not
    // done.
    const int finished = notDone || damaged > 0 || refused > 0 ? kWordsNotDone : kWordsDone;
    // A dry run stops here; its JSON plan was already written above.
    if (dryRun) {
        if (!json) session.out.Print("%s (dry run: nothing was changed)\n", summary.c_str());
        return finished;
    }

    // The undo mod takes its name before the merge commits; a merge that
    // then fails takes it away again.
    const std::string undoPath = session.Has("--undo") ? session.Value("--undo") : std::string();
    if (!undoPath.empty()) {
        // The undo mod may be neither the archive nor the source, since writing it would change
        // one of them before the merge.
        if (archive.IsSameFileAs(undoPath) || platform::IsSameFile(session.env, undoPath, sourcePath)) {
            session.errors.Print("Unable to write the undo mod to %s: it is %s itself; --undo takes a file of its "
                                 "own.\n\n",
                                 undoPath.c_str(), archive.IsSameFileAs(undoPath) ? into : from);
            return kWordsUsage;
        }
        // The undo mod is named after the manifest when there is one, and after the source path
        // otherwise, and is written and committed before the archive changes.
        if (int status = WriteUndo(session, archive, source, plan, hasManifest ? manifest.name : sourcePath,
                                   hasManifest ? manifest.version : std::string(), undoPath)) {
            return status;
        }
    }

    // Apply: the removals, then every entry appended in the order its bytes
    // lie in the source, committed once.
    std::sort(copied.begin(), copied.end(), [&](int32_t a, int32_t b) {
        return entries[static_cast<size_t>(a)].offset < entries[static_cast<size_t>(b)].offset;
    });
    ArchiveStatus status;
    // Removals come first, so a name that is removed and then added from the source is stored
    // fresh; the first failure stops the loop.
    for (const std::string& name : doomed) {
        if (status = archive.DeleteEntry(name); !status.ok()) break;
    }
    {
        Progress progress(session, copied.size());
        // The loop stops at the first failed copy; the progress counts stored bytes.
        for (size_t k = 0; k < copied.size() && status.ok(); ++k) {
            status = archive.StoreCopied(source, copied[k]);
            progress.Step(entries[static_cast<size_t>(copied[k])].StoredLength());
        }
    }
    // A plan that changes nothing is never committed, so an all-skip merge leaves the file
    // untouched.
    if (status.ok() && (!doomed.empty() || !copied.empty())) status = archive.Commit();
    if (!status.ok()) {
        // On failure, the archive is rolled back and the undo mod is deleted, so no undo is left
        // for a merge that did not happen.
        archive.Rollback();
        if (!undoPath.empty()) session.env.Remove(undoPath);
        ReportArchiveFailure(session.errors, status);
        return Describe(status).words;
    }

    if (json) {
        session.stdOut.Write(PlanJson(session, sourcePath, hasManifest ? &manifest : nullptr, plan, false));
        return finished;
    }
    // Tell: every step with -v, else the removals a list asked for (a list
    // cannot prove it belongs to its mod, so what it took is always named).
    for (const Step& step : plan.steps) {
        // Removals are always named, because a removed list cannot prove it belongs to its mod.
        if (session.Verbose() || step.act == Act::Remove) session.out.Print("%s\n", LineOf(step).c_str());
    }
    session.out.Print("%s\n", summary.c_str());
    return finished;
}

}  // namespace tarvex
