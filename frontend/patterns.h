// Patterns of entry names, as the command words take them: * (any run of
// bytes), ? (any one byte) and [...] (one byte of a set: ranges a-z, a
// leading ! or ^ for the bytes not in it, ] first to mean itself). Letters
// match without regard to ASCII case, as entry names compare.
#pragma once

#include <string_view>

namespace tarvex {

// True when text holds any of * ? [.
bool HasWildcards(std::string_view text);
// True when name matches pattern whole.
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace tarvex
