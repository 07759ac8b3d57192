// A folder as a working copy of the archive: which of its files are
// members (each becoming one entry) and which are passed over, by one rule
// that add FOLDER, update, build, sync and diff FOLDER share.
//
// Never a member: the list file, the archive and its journal, packed.keg,
// the working-copy state file and the tool's temporary files (names
// compared without regard to letter case, the archive and its journal also
// by identity). Files the list file does not name are passed over as well
// when their name begins with "." or ends with "~", is Thumbs.db or
// desktop.ini, or the system marks them hidden. Two files whose names
// differ only in letter case are both refused: they would be one entry.
#pragma once

#include <string>
#include <vector>

#include "frontend/items.h"
#include "frontend/pending_list.h"
#include "frontend/session.h"
#include "platform/env.h"

namespace tarvex {

// The file a later working-copy state is kept in; reserved now so that no
// folder stores it as an entry.
constexpr const char* kStateFileName = "tarvex-state.bin";

// The files of the tool's own that a folder may hold: the archive, its
// journal, and whatever else a command writes (diff --out).
struct OwnFiles {
    std::vector<platform::FileId> ids;
    std::vector<std::string> names;  // base names, compared without regard to case

    // The session's archive and journal, and the extra paths given.
    static OwnFiles Of(Session& session, const std::vector<std::string>& extra = {});
};

// Why the file at path (base name name) is never a member, even when the
// list file names it; "" when it may be one.
std::string OwnFileReason(platform::Env& env, const std::string& path, const std::string& name, const OwnFiles& own);
// Why a file that the list file does not name is passed over by its name or
// its hidden mark; "" when it is not.
std::string UnlistedReason(const std::string& name, bool hidden);

// A file of the folder that is no member, and why.
struct PassedOver {
    std::string file;
    std::string why;
    bool refused = false;  // meant as a member, and it cannot be one (not merely passed over)
    bool missing = false;  // a line of the list file whose file is gone: its entry has no member
};

// The plain reason of an item's refusal: the message without "Unable to add
// NAME: " and its full stop.
std::string ReasonOf(const ItemRefusal& refusal);

// The members of a folder as the working-copy rule takes them.
struct WorkingCopy {
    // One item a member, in name order, each file named as the caller's
    // environment sees it (the folder joined in front).
    std::vector<PendingItem> items;
    // The members that came from a line of the list file, by entry name
    // (items' names), for the list file's rewrite.
    std::vector<bool> fromList;
    std::vector<PassedOver> passed;  // in order of file name
    bool hasList = false;            // the folder holds keglist.txt
};

// Reads the folder's members: the lines of its keglist.txt, when it has one,
// decide name, type, mode and source of the files they name; every other file
// directly in the folder is taken as add takes it. Returns 0, or the words
// status of a failure to read the folder or its list (said).
int ReadWorkingCopy(Session& session, const std::string& folder, const OwnFiles& own, WorkingCopy* copy);

// The files directly in folder that may be members (as add FOLDER takes
// them), joined to the folder; the others in *passed.
int FolderFiles(Session& session, const std::string& folder, const OwnFiles& own, std::vector<std::string>* files,
                std::vector<PassedOver>* passed);

}  // namespace tarvex
