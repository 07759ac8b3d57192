#include "frontend/patterns.h"

#include <cstddef>

namespace tarvex {
namespace {

unsigned char Fold(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// Whether the set starting at pattern[at] (just after its '[') holds c; *end
// gets the index after its ']'. A set without its ']' is no set: false with
// *end at npos, and the '[' is an ordinary byte.
bool InSet(std::string_view pattern, size_t at, unsigned char c, size_t* end) {
    bool negate = false;
    if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
        negate = true;
        ++at;
    }
    bool found = false;
    bool first = true;
    for (size_t i = at; i < pattern.size(); ++i) {
        if (pattern[i] == ']' && !first) {
            *end = i + 1;
            return found != negate;
        }
        first = false;
        unsigned char low = Fold(pattern[i]);
        unsigned char high = low;
        if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
            high = Fold(pattern[i + 2]);
            i += 2;
        }
        if (low <= c && c <= high) found = true;
    }
    *end = std::string_view::npos;
    return false;
}

}  // namespace

bool HasWildcards(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Iterative, with one point to go back to at the last star: linear in the
// usual case, never exponential.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
    size_t p = 0;
    size_t n = 0;
    size_t starP = std::string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                starP = ++p;
                starN = n;
                continue;
            }
            if (c == '?') {
                ++p;
                ++n;
                continue;
            }
            if (c == '[') {
                size_t end = 0;
                const bool in = InSet(pattern, p + 1, Fold(name[n]), &end);
                if (end != std::string_view::npos) {
                    if (in) {
                        p = end;
                        ++n;
                        continue;
                    }
                } else if (Fold(name[n]) == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (Fold(c) == Fold(name[n])) {
                ++p;
                ++n;
                continue;
            }
        }
        if (starP == std::string_view::npos) return false;
        p = starP;
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace tarvex
