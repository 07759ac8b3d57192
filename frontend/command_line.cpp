// The entry function: the global options, which face reads the rest (the
// classic grammar or the command words), opening the archive as the
// command's row asks, and the dispatch of the one command.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/format.h"
#include "archive/journal.h"
#include "frontend/hints.h"
#include "frontend/commands.h"
#include "frontend/mods.h"
#include "frontend/items.h"
#include "frontend/messages.h"
#include "frontend/patterns.h"
#include "frontend/session.h"
#include "platform/file.h"

namespace tarvex {

Session::Session(Output& standardOutput, Output& standardError, platform::Env& system)
    : stdOut(standardOutput),
      stdErr(standardError),
      outRelay_(&standardOutput),
      errorsRelay_(&standardOutput),
      out(outRelay_),
      errors(errorsRelay_),
      env(system),
      archive(system) {}

bool MayOpenReadOnly(int err) { return err == EACCES || err == EROFS || err == EPERM; }

void Session::SetFace(Face chosen, Verbosity level) {
    face = chosen;
    verbosity = level;
    outRelay_.SetTarget(level == Verbosity::Quiet ? static_cast<Output*>(&nowhere_) : &stdOut);
    if (face == Face::Words) {
        lines_ = std::make_unique<LineOutput>(stdErr);
        errorsRelay_.SetTarget(lines_.get());
    } else {
        errorsRelay_.SetTarget(&stdOut);
    }
    if (!deflateGiven) deflate = face == Face::Words ? DeflateMode::Fast : DeflateMode::Zlib;
}

namespace {

constexpr const char* kHelpWords[] = {"-h", "-help", "--help", "-?"};
constexpr const char* kVersionWords[] = {"--version", "-version"};
constexpr const char* kFileWords[] = {"-f", "--file"};
constexpr const char* kQuietWords[] = {"-q", "--quiet"};
constexpr const char* kVerboseWords[] = {"-v", "--verbose"};
constexpr const char* kDeflateOption = "--deflate";
constexpr const char* kJsonOption = "-json";

template <size_t N>
bool IsOneOf(const std::string& word, const char* const (&words)[N]) {
    for (const char* w : words) {
        if (NameCompare(word, w) == 0) return true;
    }
    return false;
}

// The options before the command, in any order.
struct Globals {
    std::string path = kArchiveName;
    Verbosity verbosity = Verbosity::Normal;
    bool deflateGiven = false;
    DeflateMode deflate = DeflateMode::Zlib;
    // What is wrong with them, worded as a message; empty when nothing is.
    std::string malformed;
    bool noPath = false;  // -f last: the classic message of old
    size_t first = 0;     // the first word after them
};

Globals ReadGlobals(const std::vector<std::string>& words) {
    Globals globals;
    size_t i = 0;
    while (i < words.size() && globals.malformed.empty() && !globals.noPath) {
        const std::string& word = words[i];
        if (IsOneOf(word, kFileWords)) {
            if (i + 1 == words.size()) {
                globals.noPath = true;
                break;
            }
            globals.path = words[i + 1];
            if (globals.path == "-") {
                globals.malformed = "Unable to use - as the archive: an archive is a file the tool seeks in, not a "
                                    "stream; give its path.\n\n";
            }
            i += 2;
        } else if (IsOneOf(word, kQuietWords)) {
            globals.verbosity = Verbosity::Quiet;
            ++i;
        } else if (IsOneOf(word, kVerboseWords)) {
            globals.verbosity = Verbosity::Verbose;
            ++i;
        } else if (word.compare(0, std::strlen(kDeflateOption), kDeflateOption) == 0) {
            const size_t equals = word.find('=');
            if (word.size() == std::strlen(kDeflateOption) || equals != std::strlen(kDeflateOption) ||
                !ParseDeflateMode(std::string_view(word).substr(equals + 1), &globals.deflate)) {
                globals.malformed = "Unable to take " + word +
                                    ": --deflate takes its mode after an equals sign: --deflate=zlib, --deflate=fast "
                                    "or --deflate=best.\n\n";
            }
            globals.deflateGiven = true;
            ++i;
        } else {
            break;
        }
    }
    globals.first = i;
    return globals;
}

// A word the classic grammar reads: an item, a keyword, a help word.
bool IsClassicWord(const std::string& word) {
    return word.empty() || word[0] == '+' || word[0] == '@' || word[0] == '-';
}

// --- the classic grammar --------------------------------------------------

// The files a name with wildcards matches, in name order, but for the
// archive and its journal; the name itself when a file of that very name
// exists or it has no wildcards.
std::vector<std::string> Expand(Session& session, const std::string& name) {
    platform::Env& env = session.env;
    if (!HasWildcards(name) || platform::PathExists(env, name)) return {name};
    std::vector<std::string> found;
    std::vector<std::string> names;
    env.Glob(name, &found);
    std::string real;
    if (platform::ResolveLinks(env, session.path, &real) != 0) real = session.path;
    for (const std::string& match : found) {
        if (platform::IsSameFile(env, match, session.path) || platform::IsSameFile(env, match, JournalPathFor(real))) {
            continue;
        }
        names.push_back(match);
    }
    return names;
}

// The items of the command line: every word "+NAME" or "@NAME" with the
// item words after it. A shell passes a name with wildcards that matches no
// file on as it is: it is expanded here.
void ParseItems(Session& session, const std::vector<std::string>& words, size_t first) {
    for (size_t i = first; i < words.size();) {
        const std::string& word = words[i];
        if (word.empty() || (word[0] != '+' && word[0] != '@')) {
            ++i;  // further words that are no items are passed over, as they always were
            continue;
        }
        ItemWords itemWords;
        ItemRefusal refusal;
        size_t next = i + 1;
        const ItemWord read = ParseItemWords(words, i, false, &itemWords, &next, &refusal);
        const std::vector<std::string> names = Expand(session, word.substr(1));
        if (names.empty()) {
            ReportNoMatch(session.errors, word.substr(1).c_str());
            session.refusedWords = true;
        }
        for (const std::string& name : names) {
            const std::string one = word.substr(0, 1) + name;
            PendingItem item;
            ItemWord made = one.size() - 1 > kMaxItemName ? ItemWord::NameTooLong : read;
            if (made == ItemWord::Item) {
                made = MakeItem(session.env, one, itemWords, &item, &refusal);
            } else {
                refusal.why = made;
                if (made == ItemWord::NameTooLong) refusal.name = name;
            }
            if (made != ItemWord::Item) {
                ReportItemRefusal(session.errors, refusal);
                session.refusedWords = true;
            } else if (!session.pending.Push(item)) {
                session.errors.Print("There is not enough memory to store %s.\n\n", item.name);
                session.refusedWords = true;
            }
        }
        i = next;
    }
}

// The command the classic words name, and what it works on; null, with the
// reason printed, when they name none.
const Command* ParseClassic(Session& session, const std::vector<std::string>& words, size_t first) {
    const std::string& command = words[first];
    if (command.empty()) {
        ReportUnknownCommand(session.errors, "");
        return nullptr;
    }
    if (command[0] == '+' || command[0] == '@') {
        ParseItems(session, words, first);
        return nullptr;
    }
    const Command* row = nullptr;
    if (command[0] == '-') {
        for (const Command& r : ClassicCommands()) {
            if (NameCompare(command.substr(1), r.word) == 0) {
                row = &r;
                break;
            }
        }
    }
    if (row == nullptr) {
        ReportUnknownCommand(session.errors, command.c_str());
        return nullptr;
    }
    const size_t operands = words.size() - first - 1;
    if (operands < static_cast<size_t>(row->minOperands)) {
        session.errors.Print("Could not parse filename from command line!\n\n");
        return nullptr;
    }
    for (size_t i = first + 1; i < words.size(); ++i) session.operands.push_back(words[i]);
    if (row->run == Unpack) session.folder = words[first + 1];
    // Entry names are cut to their first 12 characters.
    if (row->run == ExtractEntries || row->run == DeleteEntries) {
        for (const std::string& word : session.operands) session.names.push_back(word.substr(0, kMaxItemName));
    }
    if (row->run == ListEntries) session.json = operands > 0 && NameCompare(words[first + 1], kJsonOption) == 0;
    return row;
}

int RunClassic(Session& session, const std::vector<std::string>& words, size_t first) {
    session.command = ParseClassic(session, words, first);
    const bool items = session.pending.Size() > 0;
    // Files that runs which died mid-way left beside their targets.
    platform::RemoveDeadTemporaries(session.env, ".");
    const std::string folder = platform::DirectoryOf(session.path);
    if (folder != ".") platform::RemoveDeadTemporaries(session.env, folder);
    // Checking an archive neither creates one nor rolls one back; everything
    // else opens or creates it, even a command that is none.
    if (session.command == nullptr || session.command->access != Access::Own) OpenOrCreateDefault(session);
    if (session.command == nullptr && !items) return -1;
    if (session.command != nullptr && session.command->access == Access::Own) return session.command->run(session);
    // Every other command needs the archive; why it is not open was said.
    if (!session.archive.IsOpen()) return 1;
    if (items) {
        const int status = InsertItems(session);
        return session.refusedWords && status != 1 ? -1 : status;
    }
    return session.command->run(session);
}

// --- the command words ----------------------------------------------------

int UsageError(Session& session, const std::string& sentence) {
    session.errors.Print("%s\n\n", sentence.c_str());
    return kWordsUsage;
}

// The operands and options after a command word; options before, between
// or after the operands, -- ending them.
int ParseWordOptions(Session& session, const Command& row, const std::vector<std::string>& words, size_t first) {
    bool optionsEnded = false;
    for (size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            session.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // -q and -v belong before the command, but are taken after it too.
        if (IsOneOf(word, kQuietWords) || IsOneOf(word, kVerboseWords)) {
            session.SetFace(Face::Words, IsOneOf(word, kQuietWords) ? Verbosity::Quiet : Verbosity::Verbose);
            continue;
        }
        const OptionSpec* known = nullptr;
        std::string value;
        bool valueGiven = false;
        if (word[1] == '-') {
            const size_t equals = word.find('=');
            const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            for (const OptionSpec& s : row.options) {
                if (name == s.name) known = &s;
            }
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
                valueGiven = true;
            }
        } else {
            for (const OptionSpec& s : row.options) {
                if (s.letter != 0 && word[1] == s.letter) known = &s;
            }
            if (known != nullptr && word.size() > 2) {
                value = word.substr(2);
                valueGiven = true;
            }
        }
        if (known == nullptr) {
            return UsageError(session, std::string(row.word) + " takes no option " + word + "; run tarvex --help for " +
                                           "what it takes.");
        }
        const std::string key = std::string("--") + known->name;
        if (session.Has(key)) return UsageError(session, "The option " + key + " of " + row.word + " comes twice.");
        if (known->takesValue && !valueGiven) {
            if (i + 1 == words.size()) {
                return UsageError(session, "The option " + key + " of " + row.word + " takes a value after it.");
            }
            value = words[++i];
        } else if (!known->takesValue && valueGiven) {
            return UsageError(session, "The option " + key + " of " + row.word + " takes no value.");
        }
        session.options[key] = value;
    }
    const size_t n = session.operands.size();
    if (n < static_cast<size_t>(row.minOperands) ||
        (row.maxOperands != kMany && n > static_cast<size_t>(row.maxOperands))) {
        return UsageError(session, std::string("Usage: tarvex ") + row.form + ".");
    }
    return kWordsDone;
}

// A command that reads the archive and copies none of it elsewhere: the ones
// that may say the archive has other names (a writer refuses such a file,
// and pack judges its source itself).
static bool OnlyReads(const Command* row) {
    return row != nullptr && row->access == Access::Read && row->run != PackArchive;
}

// Opens the archive as the row asks: a missing one is created only by the
// commands that add to it; every other one says there is none. A read-only
// archive refuses the commands that change it.
int OpenForWords(Session& session, const Command& row) {
    ArchiveHandle& archive = session.archive;
    ArchiveStatus failure = archive.Open(session.path, false);
    if (!failure.ok() && failure.error == ArchiveError::OpenFailed && MayOpenReadOnly(failure.err)) {
        failure = archive.Open(session.path, true);
    }
    if (!failure.ok() && failure.error == ArchiveError::OpenFailed && failure.err == ENOENT) {
        if (!row.creates) {
            session.errors.Print("There is no KEG file %s.\n\n", session.path.c_str());
            for (const std::string& operand : session.operands) {
                if (HintArchiveOperand(session, operand)) break;
            }
            return kWordsNoArchive;
        }
        failure = archive.Create(session.path);
        if (failure.ok()) {
            if (session.Verbose()) session.out.Print("created %s\n", session.path.c_str());
            failure = archive.Open(session.path, false);
        }
    }
    if (!failure.ok()) {
        // One line: what could not be opened, and why.
        TextOutput why;
        ReportOpenFailure(why, failure);
        std::string reason = why.Take();
        while (!reason.empty() && reason.back() == '\n') reason.pop_back();
        session.errors.Print("Unable to open KEG file %s: %s\n\n", session.path.c_str(), reason.c_str());
        return kWordsNoArchive;
    }
    ReportRollback(session.stdErr, archive.RolledBack());
    const ArchiveError notice = archive.Notice().error;
    if (notice == ArchiveError::JournalRefused || notice == ArchiveError::JournalMoved) {
        ReportNotice(session.errors, archive.Notice());
    }
    if (OnlyReads(&row) && !session.Has("--json")) NoteOtherNames(session, archive.Links(), session.path);
    if (row.access == Access::Write) {
        const ArchiveStatus writable = archive.CheckWritable();
        if (!writable.ok()) {
            if (writable.error == ArchiveError::ReadOnly || writable.error == ArchiveError::HardLinked) {
                ReportArchiveFailure(session.errors, writable);
            }
            return kWordsNoArchive;
        }
    }
    return kWordsDone;
}

int RunWord(Session& session, const std::vector<std::string>& words, size_t first) {
    const Command* row = FindCommandWord(words[first]);
    if (row == nullptr) {
        return UsageError(session, "Unknown command " + Shown(words[first]) + "; run tarvex --help for the commands.");
    }
    session.command = row;
    if (int status = ParseWordOptions(session, *row, words, first + 1)) return status;
    // Values of options are checked before anything is opened or created.
    if (row->run == AddFiles) {
        if (int status = CheckAddOptions(session)) return status;
    } else if (row->run == Merge) {
        if (int status = CheckMergeOptions(session)) return status;
    }
    platform::RemoveDeadTemporaries(session.env, ".");
    const std::string folder = platform::DirectoryOf(session.path);
    if (folder != ".") platform::RemoveDeadTemporaries(session.env, folder);
    // A command word that created the archive and then stored nothing
    // leaves no archive behind: a failed first add creates no file.
    const bool existed = platform::PathExists(session.env, session.path);
    if (row->access != Access::Own) {
        if (int status = OpenForWords(session, *row)) return status;
    }
    const int status = row->run(session);
    if (!existed && status != kWordsDone && session.archive.IsOpen() && session.archive.Count() == 0) {
        const std::string journal = session.archive.JournalPath();
        session.archive.Close();
        if (!platform::PathExists(session.env, journal)) session.env.Remove(session.path);
    }
    return status;
}

int Run(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env) {
    Session session(out, err, env);
    const Globals globals = ReadGlobals(words);
    session.path = globals.path;
    session.deflate = globals.deflate;
    session.deflateGiven = globals.deflateGiven;
    const size_t first = globals.first;
    const bool words_ = first < words.size() && !IsClassicWord(words[first]);
    session.SetFace(words_ ? Face::Words : Face::Classic, globals.verbosity);
    if (globals.noPath) {
        ReportNoArchivePath(session.errors);
        return -1;
    }
    if (!globals.malformed.empty()) {
        session.errors.Write(globals.malformed);
        return words_ ? kWordsUsage : -1;
    }
    if (first == words.size()) {
        PrintUsage(session.out);
        return -1;
    }
    // Help and the version touch no file.
    if (IsOneOf(words[first], kHelpWords)) {
        PrintUsage(session.out);
        return 0;
    }
    if (IsOneOf(words[first], kVersionWords)) {
        PrintVersion(session.out);
        return 0;
    }
    return words_ ? RunWord(session, words, first) : RunClassic(session, words, first);
}

}  // namespace

// What an open found that is said whatever the command: a journal that did
// not fit (the archive is open for reading only), or one of another
// identity that fitted. A JSON listing stays one document.
static int Opened(Session& session) {
    ReportRollback(session.stdErr, session.archive.RolledBack());
    const ArchiveError notice = session.archive.Notice().error;
    if (!session.json && (notice == ArchiveError::JournalRefused || notice == ArchiveError::JournalMoved)) {
        ReportNotice(session.errors, session.archive.Notice());
    }
    if (!session.json && OnlyReads(session.command)) NoteOtherNames(session, session.archive.Links(), session.path);
    return 1;
}

namespace {

int OpenOrCreate(Session& session, Output& out, Output& errors) {
    ArchiveHandle& archive = session.archive;
    const char* path = session.path.c_str();
    ArchiveStatus failure = archive.Open(session.path, false);
    if (failure.ok()) return Opened(session);
    // Without write permission the archive can still be listed and read.
    if (failure.error == ArchiveError::OpenFailed && MayOpenReadOnly(failure.err)) {
        failure = archive.Open(session.path, true);
        if (failure.ok()) return Opened(session);
    }
    // Only a name that holds nothing at all is created; an existing file is
    // never truncated, whatever is wrong with it.
    if (failure.error == ArchiveError::OpenFailed && failure.err == ENOENT) {
        // A JSON listing stays one document: the creation goes unsaid there.
        if (!session.json) out.Print("\nCreating KEG file: %s\n\n", path);
        failure = archive.Create(session.path);
        if (!failure.ok()) {
            errors.Print("\nUnable to create KEG file %s\n\n", path);
            ReportOpenFailure(errors, failure);
            return 0;
        }
        failure = archive.Open(session.path, false);
        if (failure.ok()) return 1;
    }
    errors.Print("\nUnable to open KEG file %s\n\n", path);
    ReportOpenFailure(errors, failure);
    return 0;
}

}  // namespace

int OpenOrCreateDefault(Session& session) {
    if (!session.json) return OpenOrCreate(session, session.out, session.errors);
    // A JSON listing stays one document, also when there is nothing to list.
    TextOutput said;
    const int opened = OpenOrCreate(session, said, said);
    if (opened == 0) {
        // The lines of the messages, each a sentence, in one string.
        std::string text;
        const std::string lines = said.Take();
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            if (end == std::string::npos) end = lines.size();
            const std::string line = lines.substr(at, end - at);
            at = end + 1;
            if (line.empty()) continue;
            if (!text.empty()) text += ' ';
            text += line;
            if (line.back() != '.') text += '.';
        }
        session.out.Print("{\n  %s,\n  \"error\": %s\n}\n", JsonField("archive", session.path).c_str(),
                          JsonText(text).c_str());
    }
    return opened;
}

int RunTarvex(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env) {
    try {
        return Run(words, out, err, env);
    } catch (const std::bad_alloc&) {
        // Whatever the command had changed and not committed was rolled back
        // as the run's objects went; what was committed stands.
        const Globals globals = ReadGlobals(words);
        ReportOutOfMemory(out, globals.path);
        return -1;
    }
}

}  // namespace tarvex
