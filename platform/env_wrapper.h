// An Env that passes every call on to another: the base of every wrapper
// of the system interface (FolderEnv here; the tests' fault and recording
// seams), so that each overrides only the calls it changes and a call added
// to Env is passed on everywhere by adding it here once.
#pragma once

#include "platform/env.h"

namespace platform {

// Holds the base by reference and does not own it, so the base must outlive the wrapper; the
// reference member also makes copy assignment implicitly deleted.
class EnvWrapper : public Env {
public:
    explicit EnvWrapper(Env& base) : base_(base) {}

    // The Env every call is passed on to.
    Env& base() const { return base_; }

    // Each override passes its arguments and out-pointers through unchanged and returns the base's
    // code as is. An override that changes one call reaches the real behaviour through base().
    int Open(const std::string& path, OpenMode mode, Handle* handle) override {
        return base_.Open(path, mode, handle);
    }
    int OpenUnnamedBeside(const std::string& path, Handle* handle) override {
        return base_.OpenUnnamedBeside(path, handle);
    }
    int LinkAs(Handle handle, const std::string& path) override { return base_.LinkAs(handle, path); }
    void Close(Handle handle) override { base_.Close(handle); }
    int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) override {
        return base_.ReadAt(handle, offset, dst, n, got);
    }
    int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) override {
        return base_.WriteAt(handle, offset, src, n, written);
    }
    // CopyBytes falls back to a buffered copy only when the error is a refusal and *sourceFailed
    // stays false. What a wrapper reports here therefore decides between fallback and failure.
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

    // The refusal string is an out-value of the base's, passed along with the two handles
    // untouched.
    int JournalTrust(Handle journal, Handle archive, std::string* refusal) override {
        return base_.JournalTrust(journal, archive, refusal);
    }
    int ShareJournalWith(Handle journal, Handle archive) override { return base_.ShareJournalWith(journal, archive); }

    int PathInfo(const std::string& path, bool followLinks, FileInfo* info) override {
        return base_.PathInfo(path, followLinks, info);
    }
    int ReadLink(const std::string& path, std::string* target) override { return base_.ReadLink(path, target); }
    int Rename(const std::string& from, const std::string& to) override { return base_.Rename(from, to); }
    int Link(const std::string& existing, const std::string& name) override { return base_.Link(existing, name); }
    int Remove(const std::string& path) override { return base_.Remove(path); }
    int MakeDirectory(const std::string& path) override { return base_.MakeDirectory(path); }
    int ListDirectory(const std::string& path, std::vector<std::string>* names) override {
        return base_.ListDirectory(path, names);
    }
    int Glob(const std::string& pattern, std::vector<std::string>* paths) override {
        return base_.Glob(pattern, paths);
    }

    // Durable commits in NewFile::Commit end with this directory sync of the target's folder.
    int SyncDirectoryOf(const std::string& path) override { return base_.SyncDirectoryOf(path); }
    int SyncFileSystemOf(const std::string& path) override { return base_.SyncFileSystemOf(path); }
    // NewFile::Commit skips the per-file sync of a non-durable commit when this is true, so
    // changing it changes how often files are synced.
    bool SyncsWholeFileSystems() override { return base_.SyncsWholeFileSystems(); }

    // Temporary and aside names carry this id, and RemoveDeadTemporaries removes or restores such
    // a file only when ProcessAlive says its owner is gone.
    uint64_t ProcessId() override { return base_.ProcessId(); }
    bool ProcessAlive(uint64_t pid) override { return base_.ProcessAlive(pid); }

private:
    Env& base_;
};

}  // namespace platform
