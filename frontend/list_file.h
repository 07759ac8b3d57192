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

// Pushes one item per accepted line of the list file at path; a line that
// names an item that cannot be taken (no such file, a name too long, a bad
// type word) goes to refused, when given. Returns -1 when the file cannot be
// opened or read, or an item cannot be stored in the list; 0 otherwise (an
// empty file included). failure, when given, receives the errno of a file
// that could not be opened or read whole, or ENOMEM.
int ReadListFile(platform::Env& env, const std::string& path, PendingList& list, std::vector<ItemRefusal>* refused = nullptr,
                 int* failure = nullptr);

}  // namespace tarvex
