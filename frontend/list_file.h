// The rebuild command's list file: one file to add per line, written as +name
// or @name, optionally followed by -data or -type:N (the item words of
// items.h). Lines starting with / are comments.
#pragma once

#include <string>

#include <vector>

#include "frontend/items.h"
#include "frontend/pending_list.h"

namespace tarvex {

constexpr const char* kListFileName = "keglist.txt";

constexpr int kMaxTokens = 20;

struct TokenList {
    int count = 0;
    char* tokens[kMaxTokens] = {};  // the first count point into the line
};

// Splits line in place at blanks, commas and tabs; double quotes group
// delimiters into a token and are removed. Delimiters and quotes are
// overwritten with NULs. Scanning stops once the 20th token has begun, so that
// token runs to the end of the line.
TokenList SplitTokens(char* line);

// How a list file's lines are taken. The classic rebuild: lines without a
// sign are passed over, and so are words after an item that are none of the
// item words. build: a line without a sign names a file to add, and a word
// that is none of the item words is an error for its line.
struct ListFileRules {
    bool plainNames = false;
    bool strict = false;
    // When given: a -from: path written with \\ that names no file as
    // written is read with / instead, and the first such path as written is
    // kept here (one list serves both systems).
    std::string* slashed = nullptr;
};

// Pushes one item per accepted line of the list file at path (items.h
// gives the words of a line); a line that names an item that cannot be
// taken (no such file, a name too long, a bad word) goes to refused, when
// given. A UTF-8 byte-order mark at the start is passed over. Returns -1
// when the file cannot be opened or read (UTF-16 text: EILSEQ), or an item
// cannot be stored in the list; 0 otherwise (an empty file included).
// failure, when given, receives the errno.
int ReadListFile(platform::Env& env, const std::string& path, PendingList& list,
                 std::vector<ItemRefusal>* refused = nullptr, int* failure = nullptr, ListFileRules rules = {});

}  // namespace tarvex
