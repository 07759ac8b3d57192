// The rebuild command's list file: one file to add per line, written as +name
// or @name, optionally followed by -data. Lines starting with / are comments.
#pragma once

#include <string>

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

// Pushes one item per accepted line of the list file at path. Returns -1 when
// the file cannot be opened or read, or an item cannot be stored in the list;
// 0 otherwise (an empty file included). failure, when given, receives the
// errno of a file that opened but could not be read whole, or ENOMEM (0 when
// the file could not be opened at all).
int ReadListFile(const std::string& path, PendingList& list, int* failure = nullptr);

}  // namespace tarvex
