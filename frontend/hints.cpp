/*
 * Warns when a command word names a KEG archive other than the session's, judged by the magic in
 * its header, and makes folders with their missing parents.
 */
#include "frontend/hints.h"

#include <cerrno>
#include <cstdint>

#include "archive/format.h"
#include "platform/file.h"

namespace tarvex {

bool HintArchiveOperand(Session& session, const std::string& word) {
    platform::Env& env = session.env;
    // An empty word, a folder or the session's own archive is never hinted at.
    if (word.empty() || platform::IsDirectory(env, word) || platform::IsSameFile(env, word, session.path)) return false;
    platform::File file;
    if (file.Open(env, word, platform::File::Mode::Read) != 0) return false;
    uint8_t header[kHeaderSize] = {};
    size_t got = 0;
    if (file.ReadAt(0, header, sizeof header, &got) != 0 || got != sizeof header) return false;
    if (!DecodeHeader(header).HasValidMagic()) return false;
    session.errors.Print("%s is a KEG archive: use -f %s to work on that archive.\n\n", word.c_str(), word.c_str());
    return true;
}

int MakeFolders(platform::Env& env, const std::string& path) {
    if (path.empty() || platform::PathExists(env, path)) return 0;
    const std::string parent = platform::DirectoryOf(path);
    // Parents are made first, and the recursion stops where the parent is the path itself, "." or
    // empty.
    if (parent != path && parent != "." && !parent.empty()) {
        if (int err = MakeFolders(env, parent)) return err;
    }
    const int err = env.MakeDirectory(path);
    return err == EEXIST ? 0 : err;
}

}  // namespace tarvex
