/*
 * Forwards each call that takes a path to the base Env after InBase has rewritten the path, so a
 * relative path is read from the folder as if the process had changed into it. Calls that take
 * only a handle reach the base untouched. Glob is the one call whose results are rewritten as
 * well: the matches have the folder's part taken off again, so callers see the same relative paths
 * they passed in.
 */
#include "platform/folder_env.h"

#include "platform/file.h"

namespace platform {

// On Windows a leading slash or backslash counts, and so does any path whose second character is a
// colon. "C:x" is therefore treated as absolute here and is never joined onto the folder.
bool IsAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
#ifdef _WIN32
    if (path[0] == '\\' || path[0] == '/') return true;
    return path.size() > 1 && path[1] == ':';
#else
    return path[0] == '/';
#endif
}

std::string FolderEnv::InBase(const std::string& path) const {
    // An empty path passes through unchanged; it does not become the folder itself. For example,
    // folder "work" turns "a/b.keg" into JoinPath("work", "a/b.keg").
    if (path.empty() || IsAbsolutePath(path)) return path;
    return JoinPath(folder_, path);
}

int FolderEnv::Open(const std::string& path, OpenMode mode, Handle* handle) {
    return base().Open(InBase(path), mode, handle);
}

int FolderEnv::OpenUnnamedBeside(const std::string& path, Handle* handle) {
    return base().OpenUnnamedBeside(InBase(path), handle);
}

int FolderEnv::LinkAs(Handle handle, const std::string& path) { return base().LinkAs(handle, InBase(path)); }

int FolderEnv::PathInfo(const std::string& path, bool followLinks, FileInfo* info) {
    return base().PathInfo(InBase(path), followLinks, info);
}

int FolderEnv::ReadLink(const std::string& path, std::string* target) { return base().ReadLink(InBase(path), target); }

// Both names are rewritten on their own, so either one may be relative and the other absolute.
int FolderEnv::Rename(const std::string& from, const std::string& to) { return base().Rename(InBase(from), InBase(to)); }

int FolderEnv::Link(const std::string& existing, const std::string& name) {
    return base().Link(InBase(existing), InBase(name));
}

int FolderEnv::Remove(const std::string& path) { return base().Remove(InBase(path)); }

int FolderEnv::MakeDirectory(const std::string& path) { return base().MakeDirectory(InBase(path)); }

int FolderEnv::ListDirectory(const std::string& path, std::vector<std::string>* names) {
    return base().ListDirectory(InBase(path), names);
}

// The matches come back as the folder sees them: the folder's part taken
// off again.
int FolderEnv::Glob(const std::string& pattern, std::vector<std::string>* paths) {
    // An absolute pattern never went through the folder, so its matches come back exactly as base
    // reports them.
    if (IsAbsolutePath(pattern)) return base().Glob(pattern, paths);
    const std::string prefix = JoinPath(folder_, "");
    std::vector<std::string> found;
    if (int err = base().Glob(InBase(pattern), &found)) return err;
    // The caller's vector is cleared only after base's Glob succeeds, so a failure leaves it as it
    // was. A match that does not start with the prefix is passed on whole.
    paths->clear();
    for (const std::string& match : found) {
        paths->push_back(match.compare(0, prefix.size(), prefix) == 0 ? match.substr(prefix.size()) : match);
    }
    return 0;
}

int FolderEnv::SyncDirectoryOf(const std::string& path) { return base().SyncDirectoryOf(InBase(path)); }

int FolderEnv::SyncFileSystemOf(const std::string& path) { return base().SyncFileSystemOf(InBase(path)); }

}  // namespace platform
