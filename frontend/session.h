// The state one run of the tool works with. One Session lives for one
// command line: the global options, the command found in the table
// (commands.h) with its operands and options, the archive, and where the
// run's text goes.
#pragma once

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_handle.h"
#include "archive/codec.h"
#include "frontend/output.h"
#include "frontend/pending_list.h"
#include "frontend/pipeline.h"

namespace tarvex {

constexpr const char* kArchiveName = "ecbitmap.keg";
constexpr const char* kPackedName = "packed.keg";

// Which grammar the command line is read by: the classic one-dash commands
// (exact output, the classic statuses) or the command words (zip's and
// tar's habits: errors on standard error, statuses 0 to 3).
enum class Face { Classic, Words };

enum class Verbosity { Quiet, Normal, Verbose };

// The statuses of the command words.
constexpr int kWordsDone = 0;
constexpr int kWordsNotDone = 1;    // something asked for was not done, or verify found damage
constexpr int kWordsUsage = 2;      // the command line is wrong; nothing was touched
constexpr int kWordsNoArchive = 3;  // the archive cannot be opened, is no KEG archive, or is read-only

struct Command;

struct Session {
    Session(Output& standardOutput, Output& standardError, platform::Env& system);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sets the face and the verbosity, and with them where text goes.
    void SetFace(Face face, Verbosity verbosity);

    // Standard output and standard error as they are. What a command was
    // asked to show (a listing, verify's findings, --json) goes to stdOut
    // directly: -q silences the talk around it, never the answer.
    Output& stdOut;
    Output& stdErr;

private:
    RelayOutput outRelay_;
    RelayOutput errorsRelay_;

public:
    // Normal output: standard output, or nothing with -q.
    Output& out;
    // Failures and warnings: the classic face prints them on standard
    // output as it always did; the command words on standard error, one line
    // each ("tarvex: ...").
    Output& errors;

    platform::Env& env;  // every file of the run is reached through it
    std::string path = kArchiveName;  // the archive
    Face face = Face::Classic;
    Verbosity verbosity = Verbosity::Normal;
    // The deflate mode of the stores (--deflate=MODE; else zlib for the
    // classic commands, fast for the command words).
    DeflateMode deflate = DeflateMode::Zlib;
    bool deflateGiven = false;
    // Workers a pipeline is asked for (0: one a core).
    unsigned workers = RequestedWorkers();

    ArchiveHandle archive;
    const Command* command = nullptr;
    // The command's operands, and its options (--NAME or -X) with their
    // values ("" for those that take none).
    std::vector<std::string> operands;
    std::map<std::string, std::string> options;

    // The classic commands' state: the items to store, the entry names
    // (extract, delete; each cut to 12 characters), the folder (unpack), the
    // JSON listing, and whether words of the line were refused (reported).
    PendingList pending;
    std::vector<std::string> names;
    std::string folder;
    bool json = false;
    bool refusedWords = false;

    bool Has(const std::string& option) const { return options.count(option) != 0; }
    const std::string& Value(const std::string& option) const { return options.at(option); }
    bool Quiet() const { return verbosity == Verbosity::Quiet; }
    bool Verbose() const { return verbosity == Verbosity::Verbose; }

private:
    NullOutput nowhere_;
    std::unique_ptr<LineOutput> lines_;
};

// The entry function: parses the command-line words (the program's name
// left out), opens or creates the archive (the default one in the current
// directory, or the one -f names) as the command asks, runs the one command
// and returns its status (the process exit status).
int RunTarvex(const std::vector<std::string>& words, Output& out, Output& err, platform::Env& env);

// Whether an archive that cannot be opened for writing (errno err) may
// still be opened for reading.
bool MayOpenReadOnly(int err);

// 1 when the session's archive is open afterwards, 0 otherwise: opened for
// writing where it may be (else for reading), created when missing.
int OpenOrCreateDefault(Session& session);

// An item made ready to store, on any thread: what loading it printed (the
// reason it cannot be stored, a warning), its payload (the file as it is,
// or a converted picture) and the bytes the archive stores for it; or, for
// a file stored as it is that is larger than kLargestPreparedItem, only the
// fact that the storing thread must stream it from the file.
struct PreparedItem {
    std::string text;
    bool loaded = false;
    bool streamed = false;
    bool unchanged = false;  // update: the payload is the entry's as it is
    // The item's recorded stream is made by no mode, for its unchanged
    // payload: stored in the face's mode, in other bytes.
    bool otherBytes = false;
    uint32_t type = 0;       // the entry type the payload is of, when not the item's (mapped onto a palette)
    platform::ByteBuffer payload;
    // A picture imported with a key colour: 1 for each pixel that was
    // transparent (and took the key), 0 for the others.
    platform::ByteBuffer mask;
    StoredBytes stored;

    uint64_t HeldBytes() const { return payload.size() + stored.stream.size(); }
};
// Loads the item (its file as it is, or its picture converted); with
// deflate, also makes its stored bytes in mode (PrepareStored).
void PrepareItem(platform::Env& env, const PendingItem& item, DeflateMode mode, bool deflate, PreparedItem* prepared);
// Makes the stored bytes of a loaded item in mode; a failure is said in the
// item's text and leaves it not loaded.
void PrepareStored(DeflateMode mode, const PendingItem& item, PreparedItem* prepared);
// PrepareStored for an item: in the item's own mode (-deflate:) when it has
// one; else, for an item with a recorded stream (-stream:) and the recorded
// payload, in the first mode whose stream has the recorded length and CRC,
// of the modes whose streams start with the recorded level (*lastMatch, the
// mode that matched last, first, then mode); else in mode. *lastMatch is
// shared by the workers of a run.
void PrepareStoredAsRecorded(DeflateMode mode, const PendingItem& item, std::atomic<int>* lastMatch,
                             PreparedItem* prepared);

}  // namespace tarvex
