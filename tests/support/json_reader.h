// A strict reader of JSON documents, for tests that check what the tool
// writes: the whole grammar (RFC 8259), strings decoded to their UTF-8 bytes
// (escapes, surrogate pairs), and a refusal of what a conforming reader
// refuses (raw control bytes or bytes that are not UTF-8 in a string,
// a lone surrogate, trailing text).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // a string's bytes (UTF-8), a number as written, "true" or "false"
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member key of an object, or null.
    const JsonValue* Get(const std::string& key) const;
};

// Reads document whole into *value; false with the reason and the place in
// *why when it is no JSON document.
bool ReadJson(const std::string& document, JsonValue* value, std::string* why);

}  // namespace testing_support
