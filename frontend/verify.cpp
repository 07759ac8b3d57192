// The verify command: is the archive sound? One line per problem found,
// then a summary; the archive is neither changed nor created.
#include "archive/journal.h"
#include "archive/verify.h"
#include "frontend/messages.h"
#include "image/bitmap_payload.h"
#include "frontend/commands.h"
#include "frontend/mods.h"
#include "frontend/session.h"

namespace tarvex {
namespace {

// Renders one problem as its single line of text on out. Each kind reads only its own fields of p.
// Entry names go through Shown, offset and length are widened to unsigned long long to match %llu,
// and file is the archive path. The plain report and the JSON "text" field both come from here, so
// the two outputs carry the same wording.
void PrintProblem(Output& out, const std::string& file, const Problem& p) {
    const std::string shownEntry = Shown(p.entry);
    const std::string shownOther = Shown(p.other);
    const char* entry = shownEntry.c_str();
    const unsigned long long offset = p.offset;
    const unsigned long long length = p.length;
    switch (p.kind) {
        case ProblemKind::JournalLeft:
            out.Print("%s holds a change that was cut short; the next run that may write %s rolls it back.\n",
                         entry, file.c_str());
            break;
        case ProblemKind::JournalRefused:
            // Here p.other is printed as it stands, as the reason text; in the OutOfOrder and
            // Overlap cases it is an entry name and goes through Shown.
            out.Print("%s does not fit %s and is not applied: %s.\n", entry, file.c_str(), p.other.c_str());
            break;
        case ProblemKind::TooLong:
            out.Print("%s is %llu bytes long, longer than the 2147483647 bytes an archive may have.\n",
                         file.c_str(), length);
            break;
        case ProblemKind::NoName:
            // A slot without a name can only be pointed at by its index in the directory.
            out.Print("Slot %u of the directory has no name.\n", p.slot);
            break;
        case ProblemKind::OutOfOrder:
            out.Print("Entry %s is out of name order: it stands after %s.\n", entry, shownOther.c_str());
            break;
        case ProblemKind::NameTwice:
            out.Print("Entry %s stands in the directory more than once.\n", entry);
            break;
        case ProblemKind::OutsideData:
            out.Print("Entry %s lies outside the data area (%llu bytes at offset %llu).\n", entry, length, offset);
            break;
        case ProblemKind::Overlap:
            out.Print("Entry %s overlaps entry %s.\n", entry, shownOther.c_str());
            break;
        case ProblemKind::Damaged:
            out.Print("Entry %s is damaged: its zlib stream does not inflate to its %llu bytes.\n", entry, length);
            break;
        case ProblemKind::PayloadHead:
            out.Print("Entry %s is not a sound bitmap: its head words do not agree with its %llu bytes.\n", entry,
                         length);
            break;
    }
}

// Gives the fixed key written as "kind" in the JSON output. The switch returns for each listed
// kind, so "?" is reached only for a value outside them.
const char* KindName(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::JournalLeft: return "journalLeft";
        case ProblemKind::JournalRefused: return "journalRefused";
        case ProblemKind::TooLong: return "tooLong";
        case ProblemKind::NoName: return "noName";
        case ProblemKind::OutOfOrder: return "outOfOrder";
        case ProblemKind::NameTwice: return "nameTwice";
        case ProblemKind::OutsideData: return "outsideData";
        case ProblemKind::Overlap: return "overlap";
        case ProblemKind::Damaged: return "damaged";
        case ProblemKind::PayloadHead: return "payloadHead";
    }
    return "?";
}

// Writes one JSON object to stdOut instead of the text report. checkedInFull is entries minus
// storedRaw: 10 entries with 3 stored raw give 7.
void PrintJson(Session& session, const VerifyReport& report) {
    Output& out = session.stdOut;
    // With a change pending, the file as it stands is not the archive: its
    // counts are none of the archive's.
    if (report.pendingChange) {
        out.Print("{\n  %s,\n  \"entries\": null,\n  \"checkedInFull\": null,\n  \"storedRaw\": null,\n"
                  "  \"asItStands\": true,\n  \"problems\": [",
                  JsonField("archive", session.path).c_str());
    } else {
        out.Print("{\n  %s,\n  \"entries\": %u,\n  \"checkedInFull\": %u,\n  \"storedRaw\": %u,\n"
                  "  \"asItStands\": false,\n  \"problems\": [",
                  JsonField("archive", session.path).c_str(), report.entries, report.entries - report.storedRaw,
                  report.storedRaw);
    }
    // Only the first problem is preceded by a bare newline and every later one by ",\n", so the
    // array never ends in a comma.
    const char* separator = "\n";
    for (const Problem& p : report.problems) {
        // Each problem is rendered into a fresh TextOutput so the JSON text matches the plain
        // line; trailing newlines are cut before JsonText quotes it.
        TextOutput text;
        PrintProblem(text, session.path, p);
        std::string line = text.Take();
        while (!line.empty() && line.back() == '\n') line.pop_back();
        out.Print("%s    {\"kind\": \"%s\", %s, \"text\": %s}", separator, KindName(p.kind),
                  p.entry.empty() ? "\"entry\": null" : JsonField("entry", p.entry).c_str(), JsonText(line).c_str());
        separator = ",\n";
    }
    // With no problems the array closes right after "[" as "[]"; otherwise "]" goes on its own
    // line, indented two spaces.
    out.Print("%s],\n  \"wastedBytes\": %llu\n}\n", report.problems.empty() ? "" : "\n  ",
              static_cast<unsigned long long>(report.wastedBytes));
}

}  // namespace

// Checks the archive at session.path, then reports either as text or, in the Words face with
// --json, as JSON. A failure to open returns kWordsNoArchive in the Words face, otherwise 1 for
// OpenFailed and -1 for any other error. A completed check returns kWordsDone or kWordsNotDone, or
// 0 or -1 in the other face, depending only on whether any problem was found.
int Verify(Session& session) {
    const bool words = session.face == Face::Words;
    VerifyReport report;
    // The bitmap head test is handed to VerifyArchive as a parameter, so the archive layer does
    // not call the image code itself.
    const ArchiveStatus status = VerifyArchive(session.env, session.path, image::bitmapHeadAgrees, WorkerCount(session.workers), &report);
    if (!status.ok()) {
        // The Words face captures the reason and joins it, with trailing newlines cut, onto the
        // same line as the file name. The other face prints a heading and lets ReportOpenFailure
        // write straight to errors.
        if (words) {
            TextOutput why;
            ReportOpenFailure(why, status);
            std::string reason = why.Take();
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            session.errors.Print("Unable to open KEG file %s: %s\n\n", session.path.c_str(), reason.c_str());
        } else {
            session.errors.Print("\nUnable to open KEG file %s\n\n", session.path.c_str());
            ReportOpenFailure(session.errors, status);
        }
        // No archive to check is not a finding about one.
        if (words) return kWordsNoArchive;
        return status.error == ArchiveError::OpenFailed ? 1 : -1;
    }
    // JSON replaces all text output, including the note on other names and the summary lines
    // below.
    if (words && session.Has("--json")) {
        PrintJson(session, report);
        return report.problems.empty() ? kWordsDone : kWordsNotDone;
    }
    platform::FileInfo info;
    // PathInfo is asked to follow links. Only when it succeeds is NoteOtherNames given the link
    // count; if it fails, the note is skipped and the verdict is not affected.
    if (session.env.PathInfo(session.path, true, &info) == 0) NoteOtherNames(session, info.links, session.path);
    // Problem lines go to stdOut, while the summary below goes to session.out.
    for (const Problem& p : report.problems) PrintProblem(session.stdOut, session.path, p);
    // The blank line is printed only when at least one problem line came before it.
    if (!report.problems.empty()) session.stdOut.Print("\n");
    // Only a count of exactly 1 takes the singular: 0 and 2 both give "problems".
    const char* problems = report.problems.size() == 1 ? "problem" : "problems";
    const unsigned long long wasted = report.wastedBytes;
    // While a change is pending, the counts of the file as it stands are not the archive's, so no
    // entry counts are printed.
    if (report.pendingChange) {
        // The entries of the file as it stands include the change cut short;
        // the archive's own are known once it is rolled back.
        session.out.Print("Checked KEG file %s as it stands, with the change its journal holds not yet rolled back: "
                          "%zu %s, %llu bytes wasted.\n",
                          session.path.c_str(), report.problems.size(), problems, wasted);
    } else {
        session.out.Print("Checked %u %s of %s: %zu %s, %llu bytes wasted.\n", report.entries,
                          report.entries == 1 ? "entry" : "entries", session.path.c_str(), report.problems.size(),
                          problems, wasted);
        const uint32_t raw = report.storedRaw;
        // The Words face gives both counts, so 10 entries with 3 raw print "7 checked in full, 3
        // stored raw". The other face names only the raw count, and a raw count of 0 prints
        // nothing in either face.
        if (raw > 0 && words) {
            session.out.Print("%u checked in full, %u stored raw: checked for their place only.\n",
                              report.entries - raw, raw);
        } else if (raw > 0) {
            session.out.Print("%u %s stored raw: checked for their place only.\n", raw, raw == 1 ? "entry" : "entries");
        }
    }
    // The outcome depends on the problem count alone; wasted bytes never make the check fail.
    if (words) return report.problems.empty() ? kWordsDone : kWordsNotDone;
    return report.problems.empty() ? 0 : -1;
}

}  // namespace tarvex
