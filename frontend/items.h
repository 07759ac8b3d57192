// Items to store: the words "+NAME" or "@NAME", each optionally followed by
// "-data" or "-type:N", as the command line and the list file give them.
// One parser for both.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/pending_list.h"
#include "platform/env.h"

namespace tarvex {

// How a word and the option after it turned out.
enum class ItemWord {
    Item,        // an item to store, in *item
    NotAnItem,   // no + or @ in front
    NameTooLong, // more than 12 characters after the sign
    NoFile,      // no file of that name
    Unreadable,  // what the name is cannot be told (err: why)
    BadTypeWord, // "-type:" without a number of 32 bits after it
};

// A word that named an item but was refused, and why.
struct ItemRefusal {
    ItemWord why = ItemWord::NoFile;
    std::string name;    // the name after the sign, whole
    std::string option;  // the word after it, for a bad type word
    int err = 0;         // for an unreadable name
};

// Parses word (and option, the word after it, or null). With an option that
// is "-data" the file is stored as it is, as Data; with "-type:N" as it is,
// with type N; with another option, or none, its type comes from its name
// (and a PCX file's header). *takesOption tells whether option belonged to
// the item. replace is set for "@" (which only the command line honours).
// *statError (when given) receives why the name could not be looked at
// (Unreadable).
ItemWord ParseItem(platform::Env& env, const char* word, const char* option, PendingItem* item, bool* takesOption,
                   int* statError = nullptr);
// The refusal of a word ParseItem did not take.
ItemRefusal RefusalOf(ItemWord why, const char* word, const char* option, int err = 0);

// True for "-type:..." in any letter case: a word that means to be a type
// word, well formed or not.
bool IsTypeWord(const char* word);
// The type of a well-formed "-type:N" (N decimal, 0 to 4294967295).
bool ParseTypeWord(const char* word, uint32_t* type);

}  // namespace tarvex
