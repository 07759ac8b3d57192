/*
 * Formats text for every Output and does the writes for the stream and line-joining outputs. Print
 * formats into a stack buffer and allocates only for longer text. StreamOutput keeps two process
 * streams in order by flushing around each write. LineOutput holds text until a blank line ends a
 * paragraph, then writes that paragraph as one prefixed line.
 */
#include "frontend/output.h"

#include <cstdarg>
#include <vector>

namespace tarvex {

void Output::Print(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The first vsnprintf uses up args, hence the copy. n is the full length, so a 600-character
    // message is formatted again into 601 bytes.
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        Write(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::vector<char> large(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    va_end(again);
    Write(std::string_view(large.data(), static_cast<size_t>(n)));
}

void StreamOutput::Write(std::string_view text) {
    if (before_ != nullptr) std::fflush(before_);
    std::fwrite(text.data(), 1, text.size(), stream_);
    if (before_ != nullptr) std::fflush(stream_);
}

void LineOutput::Write(std::string_view text) {
    held_.append(text.data(), text.size());
    // Each complete paragraph is written as it arrives; text after the last blank line waits for
    // later writes or Flush. For example, a\nb\n\n becomes "tarvex: a b".
    for (size_t end = held_.find("\n\n"); end != std::string::npos; end = held_.find("\n\n")) {
        const std::string paragraph = held_.substr(0, end);
        held_.erase(0, end + 2);
        std::string line;
        for (const char c : paragraph) {
            if (c == '\n') {
                if (!line.empty() && line.back() != ' ') line += ' ';
            } else {
                line += c;
            }
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) to_.Write("tarvex: " + line + "\n");
    }
}

void LineOutput::Flush() {
    if (held_.empty()) return;
    // Adding a paragraph end makes Write emit the held tail as a line.
    held_ += "\n\n";
    Write({});
    held_.clear();
}

}  // namespace tarvex
