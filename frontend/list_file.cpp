#include "frontend/list_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "archive/format.h"
#include "platform/file.h"

namespace tarvex {

TokenList SplitTokens(char* line) {
    TokenList result;
    if (line == nullptr) return result;
    bool start = true;
    bool quoted = false;
    for (char* p = line; *p != '\0'; ++p) {
        const char c = *p;
        if (!quoted && (c == ' ' || c == ',' || c == '\t')) {
            *p = '\0';
            start = true;
        } else if (c == '"') {
            *p = '\0';
            start = true;
            quoted = !quoted;
        } else {
            if (start) result.tokens[result.count++] = p;
            start = false;
        }
        if (result.count == kMaxTokens) break;
    }
    return result;
}

namespace {

// One read takes at most this many characters, the line feed included.
constexpr size_t kLinePiece = 998;

// Reads a file line by line as a text-mode stream would: "\r\n" arrives as
// "\n", and a line longer than the piece size arrives in pieces.
class LineReader {
public:
    explicit LineReader(const platform::File& file) : file_(file) {}

    // 1 with a piece in line (NUL-terminated), 0 at the end of the file, or
    // -1 when a read fails.
    int Next(char (&line)[kLinePiece + 1]) {
        size_t n = 0;
        while (n < kLinePiece) {
            int c = Get();
            if (c == kError) return -1;
            if (c == kEnd) break;
            if (c == '\r') {
                const int next = Peek();
                if (next == kError) return -1;
                if (next == '\n') c = Get();
            }
            line[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        line[n] = '\0';
        return n > 0 ? 1 : 0;
    }

    // errno of the read that failed.
    int Error() const { return error_; }
    // Passes over the file's first n bytes (a byte-order mark).
    void Skip(uint64_t n) { offset_ = n; }

private:
    static constexpr int kEnd = -1;
    static constexpr int kError = -2;

    int Peek() {
        if (pos_ == len_) {
            if (eof_) return kEnd;
            size_t got = 0;
            if (int err = file_.ReadAt(offset_, block_, sizeof block_, &got)) {
                error_ = err;
                return kError;
            }
            offset_ += got;
            pos_ = 0;
            len_ = got;
            if (got == 0) {
                eof_ = true;
                return kEnd;
            }
        }
        return static_cast<unsigned char>(block_[pos_]);
    }

    int Get() {
        const int c = Peek();
        if (c >= 0) ++pos_;
        return c;
    }

    const platform::File& file_;
    char block_[4096];
    uint64_t offset_ = 0;
    size_t pos_ = 0;
    size_t len_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// A -from: word whose path holds \\ and names no file as written: the path
// with / instead (the first such word kept in *first).
void ReadSlashes(platform::Env& env, std::string* word, std::string* first) {
    constexpr size_t kFrom = 6;  // "-from:"
    if (word->size() <= kFrom || word->find('\\') == std::string::npos) return;
    for (size_t k = 0; k < kFrom; ++k) {
        const char c = static_cast<char>((*word)[k] | 0x20);
        if (c != "-from:"[k]) return;
    }
    std::string path = word->substr(kFrom);
    if (platform::PathExists(env, path)) return;
    if (first->empty()) *first = path;
    for (char& c : path) c = c == '\\' ? '/' : c;
    *word = word->substr(0, kFrom) + path;
}

}  // namespace

int ReadListFile(platform::Env& env, const std::string& path, PendingList& list, std::vector<ItemRefusal>* refused,
                 int* failure, ListFileRules rules) {
    int ignored = 0;
    int& error = failure != nullptr ? *failure : ignored;
    error = 0;
    platform::File file;
    if (int err = file.Open(env, path, platform::File::Mode::Read)) {
        error = err;
        return -1;
    }
    // A byte-order mark: UTF-8's is passed over; UTF-16 text is no list of
    // ours (every other byte a NUL), and is refused rather than misread.
    uint8_t mark[3] = {};
    size_t marked = 0;
    if (int err = file.ReadAt(0, mark, sizeof mark, &marked)) {
        error = err;
        return -1;
    }
    if (marked >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF))) {
        error = EILSEQ;
        return -1;
    }
    LineReader reader(file);
    if (marked == 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF) reader.Skip(3);
    char line[kLinePiece + 1];
    for (;;) {
        const int got = reader.Next(line);
        if (got < 0) {
            error = reader.Error();
            return -1;
        }
        if (got == 0) return 0;
        if (line[0] == '/') continue;  // comment
        if (char* lf = std::strchr(line, '\n')) *lf = '\0';

        const TokenList tokens = SplitTokens(line);
        if (tokens.count == 0) continue;
        std::vector<std::string> words(tokens.tokens, tokens.tokens + tokens.count);
        if (words[0][0] != '+' && words[0][0] != '@') {
            // A plain file name, as ls writes it: an item where the rules
            // take one, else no item.
            if (!rules.plainNames) continue;
            words[0] = "+" + words[0];
        }
        if (rules.slashed != nullptr) {
            for (size_t k = 1; k < words.size(); ++k) ReadSlashes(env, &words[k], rules.slashed);
        }
        PendingItem item;
        ItemRefusal refusal;
        size_t next = 0;
        ItemWord parsed = ReadItem(env, words, 0, rules.strict, &item, &next, &refusal);
        // One item a line: what follows another sign is no word of this one.
        if (parsed == ItemWord::Item && rules.strict && next < words.size()) {
            parsed = ItemWord::UnknownWord;
            refusal.why = parsed;
            refusal.name = words[0].substr(1);
            refusal.option = words[next];
        }
        if (parsed != ItemWord::Item) {
            if (refused != nullptr) refused->push_back(refusal);
            continue;
        }
        // Both signs add: the list file never replaces an entry.
        item.replace = false;
        if (!list.Push(item)) {
            error = ENOMEM;
            return -1;
        }
    }
}

}  // namespace tarvex
