// Arbitrary bytes as the rebuild command's list file: the tokenizer on every
// line, then the reader into a pending list that is drained in name order.
// A few files exist beside the list so that some lines name real files.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "archive/format.h"
#include "platform/env.h"
#include "frontend/entry_types.h"
#include "frontend/list_file.h"
#include "frontend/pending_list.h"
#include "fuzz/fuzz_support.h"

namespace {

// An 8-bit PCX header of a 2 x 2 picture with its run-length data, so that
// type detection finds a Bitmap8 file among the names.
std::vector<uint8_t> SmallPcx() {
    std::vector<uint8_t> pcx(128, 0);
    pcx[0] = 10;
    pcx[1] = 5;
    pcx[2] = 1;
    pcx[3] = 8;
    pcx[8] = 1;   // xmax
    pcx[10] = 1;  // ymax
    pcx[65] = 1;
    pcx[66] = 2;  // bytes per line
    const uint8_t data[] = {0xC4, 0x07};
    pcx.insert(pcx.end(), data, data + sizeof data);
    return pcx;
}

void MakeFiles() {
    const uint8_t text[] = {'h', 'i', '\n'};
    const std::vector<uint8_t> pcx = SmallPcx();
    fuzz::WriteFile("a.pcx", pcx);
    fuzz::WriteFile("my pic.pcx", pcx);
    for (const char* name : {"b.txt", "c.fnt", "d", "E.PAL", "f.bmp", "abcdefghijkl", "x,y"}) {
        fuzz::WriteFile(name, text, sizeof text);
    }
}

void CheckTokens(const char* line, size_t length, const tarvex::TokenList& t) {
    FUZZ_CHECK(t.count >= 0 && t.count <= tarvex::kMaxTokens, std::to_string(t.count));
    const char* end = line + length;
    const char* previousEnd = line;
    for (int i = 0; i < t.count; ++i) {
        const char* token = t.tokens[i];
        FUZZ_CHECK(token >= previousEnd && token < end, "token outside the line");
        FUZZ_CHECK(*token != '\0', "empty token");
        if (i > 0) FUZZ_CHECK(token > previousEnd, "tokens not separated");
        const size_t n = std::strlen(token);
        // Every token but one that began as the 20th has been scanned whole:
        // its quotes are gone.
        if (i < tarvex::kMaxTokens - 1) {
            FUZZ_CHECK(std::memchr(token, '"', n) == nullptr, "quote left in a token");
        }
        previousEnd = token + n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        const std::string& dir = fuzz::ScratchDir("tarvex-fuzz-list");
        if (::chdir(dir.c_str()) != 0) fuzz::Broken("chdir", dir);
        MakeFiles();
        return true;
    }();
    (void)ready;

    // The tokenizer on a copy of each line, held in a buffer of exactly its
    // size so that any read past the terminator is caught.
    for (size_t start = 0; start < size;) {
        const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(data + start, '\n', size - start));
        const size_t stop = lf != nullptr ? static_cast<size_t>(lf - data) : size;
        std::vector<char> line(data + start, data + stop);
        line.push_back('\0');
        const size_t length = std::strlen(line.data());
        CheckTokens(line.data(), length, tarvex::SplitTokens(line.data()));
        start = stop + 1;
    }

    fuzz::WriteFile(tarvex::kListFileName, data, size);
    tarvex::PendingList list;
    // UTF-16 text (either byte-order mark) is refused whole; any other bytes
    // are read line by line, lines that make no item passed over.
    const bool utf16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
    const int read = tarvex::ReadListFile(platform::SystemEnv(), tarvex::kListFileName, list);
    FUZZ_CHECK(read == (utf16 ? -1 : 0), utf16 ? "UTF-16 list taken" : "list file refused");
    // Option words are read in any case.
    std::string lower(reinterpret_cast<const char*>(data), size);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool typeWord = lower.find("-type:") != std::string::npos;
    std::string previous;
    while (list.Size() > 0) {
        const tarvex::PendingItem item = list.Top();
        list.Pop();
        const std::string name(item.Name());
        // At most 12 bytes, or the one longer name a list may give: a mod's
        // manifest.
        FUZZ_CHECK(!name.empty() && tarvex::ItemNameFits(name), name);
        FUZZ_CHECK(fuzz::FileExists(name), "item for a missing file: " + name);
        FUZZ_CHECK(tarvex::NameCompare(previous, name) <= 0, "items out of order");
        // Stored as it is (-data, -type:N) with the type the line gave; else
        // typed by its name.
        FUZZ_CHECK(item.asIs || item.type == tarvex::DetectType(platform::SystemEnv(), item.name), "item type");
        FUZZ_CHECK(!item.asIs || item.type != static_cast<int32_t>(tarvex::kTypeNull) || typeWord,
                   "an item stored as it is with no type");
        previous = name;
    }
    return 0;
}
