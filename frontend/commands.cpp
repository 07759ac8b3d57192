/*
 * Holds the two command tables and the lookup of a command word. Each row ties a keyword to its
 * operand bounds, its access to the archive, whether a missing archive is created first, its
 * options, its help text and the function that runs it. Both tables are function-local statics
 * built on their first call and handed out by reference, so row pointers stay valid until the
 * program ends. FindCommandWord searches only the command-word table. Classic keywords are tried
 * in row order, so reordering ClassicCommands changes which keyword a dash argument resolves to.
 */
#include "frontend/commands.h"

namespace tarvex {

// Only the verify row uses Access::Own and creates false, so verify opens what it needs itself and
// never makes a new archive; the other seven rows create a missing archive before they run.
const std::vector<Command>& ClassicCommands() {
    // Initialisation of a local static happens once, and C++11 makes it safe under concurrent
    // first calls; the braced rows fill the Command fields in their declared order, ending with
    // the function pointer.
    static const std::vector<Command> rows = {
        {"rebuild", Face::Classic, 0, 0, Access::Write, true, {}, "-rebuild",
         "Adding every file named in keglist.txt:", Rebuild},
        {"list", Face::Classic, 0, 1, Access::Read, true, {}, "-list [-json]",
         "Listing the entries and the space they use (-json: as one JSON document):", ListEntries},
        {"pack", Face::Classic, 0, 0, Access::Read, true, {}, "-pack", "Pack to PACKED.KEG", PackArchive},
        {"recompress", Face::Classic, 0, 0, Access::Write, true, {}, "-recompress", "Compressing every entry again:",
         RecompressAll},
        {"extract", Face::Classic, 1, kMany, Access::Read, true, {}, "-extract <entry name> ...",
         "Writing entries back out to files:", ExtractEntries},
        {"delete", Face::Classic, 1, kMany, Access::Write, true, {}, "-delete <entry name> ...", "Deleting entries:",
         DeleteEntries},
        {"unpack", Face::Classic, 1, 1, Access::Read, true, {}, "-unpack <folder>",
         "Writing every entry into a folder, with a keglist.txt that rebuilds the archive:", Unpack},
        {"verify", Face::Classic, 0, 0, Access::Own, false, {}, "-verify", "Checking the archive without changing it:",
         Verify},
    };
    // The caller receives a reference into the static vector, not a copy, so the rows must not be
    // expected to change between calls.
    return rows;
}

// Same row layout as the classic table, but with the dashless word and with option specs filled
// in.
const std::vector<Command>& CommandWords() {
    // An OptionSpec such as {"directory", 'C', true} declares --directory, with -C as its short
    // form, taking a value. A letter of 0, as in {"json", 0, false}, means the option has only its
    // long form. Among these rows only add, update and build create a missing archive.
    static const std::vector<Command> rows = {
        {"list", Face::Words, 0, kMany, Access::Read, false,
         {{"json", 0, false}, {"bytes", 0, false}, {"long", 'l', false}},
         "list [--json] [--bytes] [-l] [PATTERN...]",
         "the entries (all, or those the patterns match) and their sizes; -l: pictures' width x height and depth",
         ListEntries},
        {"add", Face::Words, 1, kMany, Access::Write, true,
         {{"type", 0, true}, {"data", 0, false}, {"as", 0, true}, {"palette", 0, true}, {"nearest", 0, false},
          {"key", 0, true}},
         "add [--type N | --data] [--as NAME] [--palette=RULE] [--nearest] [--key=N] FILE...", "stores each file as an entry of its name, new or replaced",
         AddFiles},
        {"update", Face::Words, 0, kMany, Access::Write, true,
         {{"files-from", 'T', true}, {"palette", 0, true}, {"nearest", 0, false}, {"key", 0, true}},
         "update [--palette=RULE] [--nearest] [--key=N] [FILE... | -T LISTFILE]",
         "replaces the entries whose files changed and adds new ones; with no FILE, every entry with a file here",
         UpdateFiles},
        {"extract", Face::Words, 0, kMany, Access::Read, false,
         {{"directory", 'C', true}, {"raw", 0, false}, {"force", 0, false}, {"png", 0, false}, {"key", 0, true},
          {"pal", 0, false}},
         "extract [-C DIR] [--raw | --png [--key=N] | --pal] [--force] [PATTERN... | -]",
         "writes entries to files (pictures as PCX, or PNG; --raw: payloads); - alone: the payload to standard output",
         ExtractWords},
        {"delete", Face::Words, 1, kMany, Access::Write, false, {{"keep-space", 0, false}, {"compact", 0, false}},
         "delete [--keep-space | --compact] PATTERN...",
         "removes entries; compacts once waste passes a quarter of the data (--compact: always, --keep-space: never)",
         DeleteWords},
        {"compact", Face::Words, 0, 0, Access::Write, false, {}, "compact",
         "rewrites the archive without waste, in place", CompactArchive},
        {"verify", Face::Words, 0, 0, Access::Own, false, {{"json", 0, false}}, "verify [--json]",
         "checks the archive without changing it", Verify},
        {"pack", Face::Words, 0, 1, Access::Read, false, {{"force", 0, false}}, "pack [--force] [OUT]",
         "writes a compacted copy to OUT (packed.keg)", PackArchive},
        {"recompress", Face::Words, 0, 0, Access::Write, false, {}, "recompress", "stores every entry again",
         RecompressAll},
        {"unpack", Face::Words, 1, 1, Access::Read, false, {{"png", 0, false}, {"key", 0, true}, {"force", 0, false}},
         "unpack [--png [--key=N]] [--force] DIR",
         "writes every entry into DIR, with a keglist.txt that builds the archive again; --force: over files there",
         Unpack},
        {"build", Face::Words, 0, 1, Access::Write, true, {}, "build [LISTFILE]",
         "adds every file the list file (keglist.txt) names", Build},
        {"diff", Face::Words, 1, 1, Access::Read, false,
         {{"json", 0, false}, {"out", 0, true}, {"name", 0, true}, {"version", 0, true}, {"removed-list", 0, false},
          {"force", 0, false}},
         "diff OTHER [--json] [--out MOD.keg [--name TEXT] [--version TEXT] [--removed-list] [--force]]",
         "the entries OTHER (an archive or a folder) adds, removes or changes; --out: writes them as a mod archive",
         Diff},
        {"merge", Face::Words, 1, 1, Access::Write, false,
         {{"on-conflict", 0, true}, {"dry-run", 'n', false}, {"json", 0, false}, {"undo", 0, true},
          {"force", 0, false}},
         "merge SOURCE [--on-conflict=replace|keep|fail] [-n] [--json] [--undo UNDO.keg] [--force]",
         "copies the entries of the archive SOURCE in as they are stored, in one change; -n: shows the plan only; "
         "--undo: writes the mod that undoes it",
         Merge},
        {"sync", Face::Words, 0, 1, Access::Write, false, {{"dry-run", 'n', false}, {"delete", 0, false}},
         "sync [-n] [--delete] [FOLDER]",
         "makes the entries those of the folder's files (.), in one change; -n: only the plan", Sync},
        {"sheet", Face::Words, 0, kMany, Access::Read, false,
         {{"output", 'o', true}, {"cell", 0, true}, {"force", 0, false}},
         "sheet [PATTERN...] -o FILE.png [--cell N] [--force]",
         "one PNG of the picture entries (all, or those the patterns match), each in a cell of N pixels (128) "
         "with its name, size and depth",
         Sheet},
        {"show", Face::Words, 1, kMany, Access::Read, false, {{"width", 0, true}, {"force", 0, false}},
         "show [--width N] [--force] NAME...",
         "draws pictures in the terminal in colour, as wide as the terminal (--width: N columns)", Show},
    };
    // The same long-lived reference as ClassicCommands, so FindCommandWord can return pointers
    // into it.
    return rows;
}

// Gives a pointer to the row, or null when no row has this word.
const Command* FindCommandWord(const std::string& word) {
    // This is a linear scan over sixteen rows with no duplicate words, so at most one row can
    // match.
    for (const Command& row : CommandWords()) {
        // Comparing std::string with const char* is exact and case-sensitive: "List" or "-list"
        // finds nothing here, and a classic keyword such as "rebuild" returns null.
        if (word == row.word) return &row;
    }
    // Unknown words come out as null, and the caller must check for it before dereferencing.
    return nullptr;
}

}  // namespace tarvex
