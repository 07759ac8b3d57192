/*
 * Parses JSON text into a JsonValue tree with a recursive-descent Reader: Value looks at the first
 * byte and hands off to Object, Array, String, Literal or Number, each advancing the shared cursor
 * at_. The first failure message is kept in why_ and callers return false straight up, so ReadJson
 * reports the earliest problem with the byte offset where reading stopped. Numbers are kept as
 * their text; strings must be valid UTF-8, and escapes, surrogate pairs included, are decoded into
 * UTF-8.
 */
#include "tests/support/json_reader.h"

#include <cstdint>
#include <cstring>

namespace testing_support {
namespace {

class Reader {
public:
    // text_ refers to the caller's string, so a Reader must not outlive it; ReadJson builds one as
    // a temporary for a single call.
    explicit Reader(const std::string& text) : text_(text) {}

    bool Document(JsonValue* value, std::string* why) {
        // Only whitespace may follow the value; Fail inside the || records the message while still
        // yielding false. For "[1,]" the result is "no value at byte 3", at_ being where reading
        // stopped.
        const bool read = Value(value, 0) && (Space(), at_ == text_.size() || Fail("text after the document"));
        if (!read) *why = why_ + " at byte " + std::to_string(at_);
        return read;
    }

private:
    bool Fail(const char* why) {
        // Only the first message is kept, so a later Fail cannot overwrite the cause.
        if (why_.empty()) why_ = why;
        return false;
    }
    void Space() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
    }
    bool Take(char c) {
        // Take skips whitespace first, so it is the whitespace-tolerant check for punctuation; on
        // a mismatch at_ stays past the whitespace.
        Space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Literal(const char* word) {
        const size_t n = std::strlen(word);
        // compare clips the count at the end of the text, so a cut-off "tru" does not match; bytes
        // after the word are left to the caller, so "truex" fails later as text after the
        // document.
        if (text_.compare(at_, n, word) != 0) return Fail("an unknown word");
        at_ += n;
        return true;
    }

    bool Value(JsonValue* value, int depth) {
        // Depth counts from 0 at the top, so 65 nested arrays read and 66 fail.
        if (depth > 64) return Fail("nesting too deep");
        Space();
        if (at_ == text_.size()) return Fail("the end where a value belongs");
        const char c = text_[at_];
        if (c == '{') return Object(value, depth);
        if (c == '[') return Array(value, depth);
        if (c == '"') {
            value->kind = JsonValue::Kind::String;
            return String(&value->text);
        }
        if (c == 't' || c == 'f') {
            value->kind = JsonValue::Kind::Bool;
            value->text = c == 't' ? "true" : "false";
            return Literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value->kind = JsonValue::Kind::Null;
            return Literal("null");
        }
        // Anything not recognised above goes to Number, which reports "no value" when no digit
        // starts there.
        value->kind = JsonValue::Kind::Number;
        return Number(&value->text);
    }

    bool Object(JsonValue* value, int depth) {
        value->kind = JsonValue::Kind::Object;
        ++at_;
        if (Take('}')) return true;
        do {
            Space();
            std::string key;
            if (at_ == text_.size() || text_[at_] != '"') return Fail("a member without a quoted name");
            if (!String(&key)) return false;
            if (!Take(':')) return Fail("a member without a colon");
            JsonValue member;
            if (!Value(&member, depth + 1)) return false;
            // Duplicate names are all kept in order, and Get finds the first; a comma must be
            // followed by a quoted name, so a trailing comma fails.
            value->members.emplace_back(key, member);
        } while (Take(','));
        return Take('}') || Fail("an object not closed");
    }

    bool Array(JsonValue* value, int depth) {
        value->kind = JsonValue::Kind::Array;
        ++at_;
        if (Take(']')) return true;
        do {
            JsonValue item;
            if (!Value(&item, depth + 1)) return false;
            value->items.push_back(item);
        } while (Take(','));
        return Take(']') || Fail("an array not closed");
    }

    bool Number(std::string* number) {
        // Follows JSON's number grammar and keeps the matched text unconverted: a leading 0 takes
        // no more digits, so "01" reads 0 and then fails on the 1, and ".5" or "+1" give "no
        // value".
        const size_t start = at_;
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
            return at_ > from;
        };
        if (at_ < text_.size() && text_[at_] == '-') ++at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return Fail("no value");
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits()) return Fail("a fraction without digits");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
            if (!digits()) return Fail("an exponent without digits");
        }
        *number = text_.substr(start, at_ - start);
        return true;
    }

    static void Append(uint32_t point, std::string* out) {
        // Encodes a code point as UTF-8 in 1 to 4 bytes: 0xE9 becomes C3 A9 and 0x1F600 becomes F0
        // 9F 98 80; an escaped 0000 therefore puts a NUL byte in the string.
        if (point < 0x80) {
            *out += static_cast<char>(point);
        } else if (point < 0x800) {
            *out += static_cast<char>(0xC0 | point >> 6);
            *out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            *out += static_cast<char>(0xE0 | point >> 12);
            *out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | point >> 18);
            *out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
            *out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    bool Hex4(uint32_t* unit) {
        if (text_.size() - at_ < 4) return Fail("a short \\u escape");
        *unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            // The table lists lowercase then uppercase digits, so the position modulo 16 is the
            // value either way: 'e' at 14 and 'E' at 30 both give 14, and "00e9" reads 0xE9. The
            // '\0' test is needed because strchr would find the table's terminator.
            const char* digits = "0123456789abcdef0123456789ABCDEF";
            const char* found = c != '\0' ? std::strchr(digits, c) : nullptr;
            if (found == nullptr) return Fail("a \\u escape that is not hexadecimal");
            *unit = *unit << 4 | static_cast<uint32_t>((found - digits) % 16);
        }
        return true;
    }

    // The length of the UTF-8 character at at_, 0 when none is there.
    size_t Utf8() const {
        // Lead bytes C0, C1 and F5 and above are refused, and the decoded value must be at least
        // the smallest needing that length, at most 0x10FFFF and not a surrogate: E2 82 AC decodes
        // to 0x20AC and gives 3, while E0 80 80 decodes to 0, below 0x800, and gives 0.
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[i]); };
        const unsigned char lead = byte(at_);
        size_t n = 0;
        uint32_t point = 0, least = 0;
        if (lead >= 0xC2 && lead <= 0xDF) n = 2, point = lead & 0x1Fu, least = 0x80;
        else if (lead >= 0xE0 && lead <= 0xEF) n = 3, point = lead & 0x0Fu, least = 0x800;
        else if (lead >= 0xF0 && lead <= 0xF4) n = 4, point = lead & 0x07u, least = 0x10000;
        else return 0;
        if (text_.size() - at_ < n) return 0;
        for (size_t i = 1; i < n; ++i) {
            if ((byte(at_ + i) & 0xC0) != 0x80) return 0;
            point = point << 6 | (byte(at_ + i) & 0x3Fu);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
        return n;
    }

    bool String(std::string* out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ == text_.size()) return Fail("a string not closed");
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // Bytes below 0x20 must be escaped; 0x7F passes through as it is.
            if (c < 0x20) return Fail("a raw control byte in a string");
            if (c >= 0x80) {
                const size_t n = Utf8();
                if (n == 0) return Fail("a byte that is not UTF-8 in a string");
                out->append(text_, at_, n);
                at_ += n;
                continue;
            }
            ++at_;
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ == text_.size()) return Fail("a string not closed");
            const char e = text_[at_++];
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            // The '\0' guard stops strchr matching the terminator of from; the index of e in from
            // picks the byte at the same place in to.
            if (e != '\0' && e != 'u' && std::strchr(from, e) != nullptr) {
                *out += to[std::strchr(from, e) - from];
                continue;
            }
            if (e != 'u') return Fail("an unknown escape");
            uint32_t unit = 0;
            if (!Hex4(&unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("a lone low surrogate");
            // A high surrogate must be followed at once by an escaped low one; the pair D83D DE00
            // combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                uint32_t low = 0;
                if (text_.compare(at_, 2, "\\u") != 0) return Fail("a lone high surrogate");
                at_ += 2;
                if (!Hex4(&low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone high surrogate");
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            Append(unit, out);
        }
    }

    const std::string& text_;
    size_t at_ = 0;
    std::string why_;
};

}  // namespace

const JsonValue* JsonValue::Get(const std::string& key) const {
    // A linear scan in member order returns the first match, and nullptr for an absent name or for
    // a value with no members, such as an array.
    for (const auto& member : members) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

bool ReadJson(const std::string& document, JsonValue* value, std::string* why) {
    *value = JsonValue{};
    return Reader(document).Document(value, why);
}

}  // namespace testing_support
