// The system as a run in another folder sees it: every relative path is
// taken from that folder, as if the run had changed into it. What reads a
// folder the way a command run there would (its list file naming files, and
// -from: paths, relative to it) without the process changing its directory.
#pragma once

#include <string>

#include "platform/env_wrapper.h"

namespace platform {

// True for a path that does not depend on the current directory: one that
// starts with a separator, or (Windows) with a drive letter and a colon.
bool IsAbsolutePath(const std::string& path);

// Passes every call on to its base, relative paths taken from the folder.
class FolderEnv final : public EnvWrapper {
public:
    // Paths relative to folder, every call passed on to base.
    FolderEnv(Env& base, std::string folder) : EnvWrapper(base), folder_(std::move(folder)) {}

    // path as base sees it.
    std::string InBase(const std::string& path) const;

    // The calls that take a path; the others pass on unchanged.
    int Open(const std::string& path, OpenMode mode, Handle* handle) override;
    int OpenUnnamedBeside(const std::string& path, Handle* handle) override;
    int LinkAs(Handle handle, const std::string& path) override;
    int PathInfo(const std::string& path, bool followLinks, FileInfo* info) override;
    int ReadLink(const std::string& path, std::string* target) override;
    int Rename(const std::string& from, const std::string& to) override;
    int Link(const std::string& existing, const std::string& name) override;
    int Remove(const std::string& path) override;
    int MakeDirectory(const std::string& path) override;
    int ListDirectory(const std::string& path, std::vector<std::string>* names) override;
    int Glob(const std::string& pattern, std::vector<std::string>* paths) override;
    int SyncDirectoryOf(const std::string& path) override;
    int SyncFileSystemOf(const std::string& path) override;

private:
    std::string folder_;
};

}  // namespace platform
