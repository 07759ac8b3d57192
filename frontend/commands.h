// The commands, one row each: the classic one-dash commands and the command
// words. The parser, the dispatcher and the usage text read the same row; a
// new command is its function (in the file named after it) and one row in
// commands.cpp.
#pragma once

#include <cstddef>
#include <vector>

#include "frontend/session.h"

namespace tarvex {

// Operands without an upper bound.
constexpr int kMany = -1;

// What a command does with the archive.
enum class Access {
    Own,    // nothing: the command opens what it needs itself (verify)
    Read,   // opened (for writing where it may be, so that a change cut short is rolled back), never changed
    Write,  // changed
};

// An option of a command word: --NAME, with -X as its short form where
// there is one, taking a value (--NAME VALUE, --NAME=VALUE, -X VALUE) or
// not.
struct OptionSpec {
    const char* name;
    char letter;  // 0: none
    bool takesValue;
};

struct Command {
    const char* word;  // classic: the keyword after its dash
    Face face;
    int minOperands;
    int maxOperands;  // kMany: no bound
    Access access;
    bool creates;  // a missing archive is created first
    std::vector<OptionSpec> options;
    // Its usage, as the help text shows it: the form, then what it does.
    const char* form;
    const char* does;
    int (*run)(Session&);
};

// The classic keywords, in the order they are tried (the first whole,
// case-insensitive match wins); items (+NAME, @NAME) are no row of theirs.
const std::vector<Command>& ClassicCommands();
// The command words.
const std::vector<Command>& CommandWords();

// The row of a command word (whole, case-sensitive), or null.
const Command* FindCommandWord(const std::string& word);

// The commands' functions.
int InsertItems(Session& session);   // + and @ items
int Rebuild(Session& session);       // -rebuild
int ListEntries(Session& session);   // -list, list
int PackArchive(Session& session);   // -pack, pack
int RecompressAll(Session& session); // -recompress, recompress
int ExtractEntries(Session& session);  // -extract
int DeleteEntries(Session& session);   // -delete
int Unpack(Session& session);        // -unpack, unpack
int Verify(Session& session);        // -verify, verify
int AddFiles(Session& session);      // add
int UpdateFiles(Session& session);   // update
int ExtractWords(Session& session);  // extract
int DeleteWords(Session& session);   // delete
int CompactArchive(Session& session);  // compact
int Build(Session& session);         // build
int Diff(Session& session);          // diff
int Merge(Session& session);         // merge
int Sync(Session& session);          // sync
int Sheet(Session& session);         // sheet
int Show(Session& session);          // show

// Option values checked before the archive is opened or created: a usage
// error (said) or kWordsDone.
int CheckAddOptions(Session& session);    // add
int CheckMergeOptions(Session& session);  // merge

}  // namespace tarvex
