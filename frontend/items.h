// Items to store as the command line and the list file give them: the word
// "+NAME" or "@NAME", then the words after it, in any order and each at most
// once:
//   -data          stored as it is, as Data
//   -type:N        stored as it is, with type N (0 to 4294967295)
//   -from:FILE     the content read from FILE (any path) instead of NAME
//   -deflate:MODE  stored in that mode (zlib, fast, best)
//   -stream:LENGTH:STREAMCRC:LEVEL:PAYLOADCRC
//                  the stream the entry had: stored in the mode that makes it
//                  again, when one does and the payload is the recorded one
//   -palette:RULE  the palette a picture takes: entry, file, entry:NAME,
//                  path:FILE (ParsePaletteRule)
//   -nearest       colours outside that palette go to its nearest ones
//   -key:N         fully transparent pixels take palette index N (0 to 255)
// The words are matched without regard to letter case (FILE keeps its own).
// One parser for both the command line and the list file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/pending_list.h"
#include "platform/env.h"

namespace tarvex {

// How an item turned out.
enum class ItemWord {
    Item,          // an item to store
    NotAnItem,     // no + or @ in front
    NameTooLong,   // more than 12 characters after the sign
    NoFile,        // no file of that name (or of -from's)
    Unreadable,    // what the file is cannot be told (err: why)
    BadTypeWord,   // "-type:" without a number of 32 bits after it
    BadWord,       // another of the words above, malformed (-deflate:turbo, -from: with no file)
    WordTwice,     // one of the words given twice, or -data with -type:N
    UnknownWord,   // a word after the item that is none of the above (strict grammar only)
};

// A word that named an item but was refused, and why.
struct ItemRefusal {
    ItemWord why = ItemWord::NoFile;
    std::string name;    // the name after the sign, whole
    std::string option;  // the word concerned
    int err = 0;         // for an unreadable file
};

// The words after an item, as given.
struct ItemWords {
    bool data = false;
    bool typeGiven = false;
    uint32_t type = 0;
    std::string from;
    bool modeGiven = false;
    DeflateMode mode = DeflateMode::Zlib;
    bool streamGiven = false;
    StreamRecord stream;
    bool paletteGiven = false;
    PaletteRule palette = PaletteRule::Default;
    std::string paletteSource;
    bool nearest = false;
    int key = -1;
};

// The index of "N" (decimal, 0 to 255): false for anything else.
bool ParseKeyIndex(const std::string& value, int* key);

// The palette rule of "entry", "file", "entry:NAME" or "path:FILE" (the
// words in any letter case, NAME and FILE as given and not empty): false
// for anything else.
bool ParsePaletteRule(const std::string& value, PaletteRule* rule, std::string* source);

// One word after an item. Taken: it was one of the words and *words holds
// it. NotAnItem: it is none of them (left to the caller). BadTypeWord,
// BadWord, WordTwice: one of them, but it cannot be taken.
ItemWord TakeItemWord(const std::string& word, ItemWords* words);

// The word -stream:LENGTH:STREAMCRC:LEVEL:PAYLOADCRC of record: LENGTH
// decimal, the CRC-32s as 8 hex digits (written in lower case, read in
// either), LEVEL one digit 0 to 3. An entry stored as it is has a stream
// of length 0 (-stream:0:00000000:0:PAYLOADCRC): stored so again.
std::string StreamWord(const StreamRecord& record);
// The record of a well-formed word of that form (the prefix in any case).
bool ParseStreamWord(const std::string& word, StreamRecord* record);

// True for "-type:..." in any letter case: a word that means to be a type
// word, well formed or not.
bool IsTypeWord(const char* word);
// The type of a well-formed "-type:N" (N decimal, 0 to 4294967295).
bool ParseTypeWord(const char* word, uint32_t* type);

// Makes the item of word ("+NAME" or "@NAME") and its words: the name
// checked, the file looked at, the type chosen (from the words, else from
// the name and the file's header). Item, or why not (*refusal filled).
ItemWord MakeItem(platform::Env& env, const std::string& word, const ItemWords& words, PendingItem* item,
                  ItemRefusal* refusal);

// Reads the words of one item from words[at] on: the item word itself,
// then every word after it up to the next item word ("+..." or "@...") or
// the end. strict: a word that is none of ours is refused (UnknownWord);
// else it is passed over, as the classic command line always did. *next
// gets the index after the item's last word.
ItemWord ParseItemWords(const std::vector<std::string>& words, size_t at, bool strict, ItemWords* item,
                        size_t* next, ItemRefusal* refusal);

// The item at words[at] whole: its words read (ParseItemWords), its name
// checked first, then its words, then its file (MakeItem). *next gets the
// index after the item's last word.
ItemWord ReadItem(platform::Env& env, const std::vector<std::string>& words, size_t at, bool strict,
                  PendingItem* item, size_t* next, ItemRefusal* refusal);

}  // namespace tarvex
