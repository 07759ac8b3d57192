// The system as a run in another folder sees it: every relative path is
// taken from that folder, as if the run had changed into it. What reads a
// folder the way a command run there would (its list file naming files, and
// -from: paths, relative to it) without the process changing its directory.
#pragma once

#include <string>

#include "platform/env.h"

namespace platform {

// True for a path that does not depend on the current directory: one that
// starts with a separator, or (Windows) with a drive letter and a colon.
bool IsAbsolutePath(const std::string& path);

class FolderEnv final : public Env {
public:
    // Paths relative to folder, every call passed on to base.
    FolderEnv(Env& base, std::string folder) : base_(base), folder_(std::move(folder)) {}

    // path as base sees it.
    std::string InBase(const std::string& path) const;

    int Open(const std::string& path, OpenMode mode, Handle* handle) override;
    int OpenUnnamedBeside(const std::string& path, Handle* handle) override;
    int LinkAs(Handle handle, const std::string& path) override;
    void Close(Handle handle) override { base_.Close(handle); }
    int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) override {
        return base_.ReadAt(handle, offset, dst, n, got);
    }
    int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) override {
        return base_.WriteAt(handle, offset, src, n, written);
    }
    int CopyRange(Handle from, uint64_t fromOffset, Handle to, uint64_t toOffset, size_t n, size_t* copied,
                  bool* sourceFailed) override {
        return base_.CopyRange(from, fromOffset, to, toOffset, n, copied, sourceFailed);
    }
    int Info(Handle handle, FileInfo* info) override { return base_.Info(handle, info); }
    int Truncate(Handle handle, uint64_t size) override { return base_.Truncate(handle, size); }
    int SetMode(Handle handle, uint32_t mode) override { return base_.SetMode(handle, mode); }
    int Sync(Handle handle) override { return base_.Sync(handle); }
    void StartWriteback(Handle handle, uint64_t offset, uint64_t n) override {
        base_.StartWriteback(handle, offset, n);
    }
    int Lock(Handle handle, bool wait) override { return base_.Lock(handle, wait); }
    int JournalTrust(Handle journal, Handle archive, std::string* refusal) override {
        return base_.JournalTrust(journal, archive, refusal);
    }
    int ShareJournalWith(Handle journal, Handle archive) override { return base_.ShareJournalWith(journal, archive); }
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
    bool SyncsWholeFileSystems() override { return base_.SyncsWholeFileSystems(); }
    uint64_t ProcessId() override { return base_.ProcessId(); }
    bool ProcessAlive(uint64_t pid) override { return base_.ProcessAlive(pid); }

private:
    Env& base_;
    std::string folder_;
};

}  // namespace platform
