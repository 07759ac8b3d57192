// The system interface on Windows, with the promises env.h makes on every
// system. Names are UTF-8 inside the tool and UTF-16 at the system's edge;
// a path too long for the classic limit is made absolute, with the prefix
// \\?\ in front. Every GetLastError code becomes an errno value in one table
// (ErrnoOf), and ErrorText gives each value the text it has on Linux, so the
// tool says the same thing on both systems.
//
// Two rules of Windows shape this file:
//  - A file that is open cannot simply be replaced or removed: its name
//    stays while any handle is open. Every handle the tool opens shares
//    reading, writing and deleting. Windows 10 (on NTFS) then replaces and
//    removes names at once with POSIX semantics; where the system or the
//    file system lacks them (FAT, Wine), the name is first moved aside to a
//    name of this process's own (see Rename and Remove).
//  - Byte-range locks are mandatory: the lock lies at kLockOffset, past
//    every byte an archive may hold.
#ifdef _WIN32

#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <io.h>

#include "platform/env.h"
#include "platform/file.h"

namespace platform {
namespace {

// The newer information classes, which the MinGW headers declare for
// another version number than the one they came with.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplace = 0x1;        // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosix = 0x2;          // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionDelete = 0x1;    // FILE_DISPOSITION_FLAG_DELETE
constexpr DWORD kDispositionPosix = 0x2;     // FILE_DISPOSITION_FLAG_POSIX_SEMANTICS
constexpr DWORD kDispositionReadOnly = 0x10; // FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one ReadFile or WriteFile is asked for.
constexpr DWORD kMostPerCall = DWORD{1} << 30;
// Paths from this length on get the \\?\ prefix: below the classic limit of
// 260, less the 12 that a folder's name must leave.
constexpr size_t kLongPath = 240;

// GetLastError codes as errno values. Codes not in the table are EIO.
struct ErrorMapping {
    DWORD code;
    int err;
};
constexpr ErrorMapping kErrors[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_DELETE_PENDING, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EBUSY},
    {ERROR_USER_MAPPED_FILE, EBUSY},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {ERROR_WORKING_SET_QUOTA, ENOMEM},
    {ERROR_INVALID_NAME, EINVAL},
    {ERROR_BAD_PATHNAME, EINVAL},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_NO_UNICODE_TRANSLATION, EILSEQ},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_INVALID_FUNCTION, EOPNOTSUPP},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_CANT_ACCESS_FILE, EACCES},
    {ERROR_CRC, EIO},
    {ERROR_IO_DEVICE, EIO},
    {ERROR_SECTOR_NOT_FOUND, EIO},
    {ERROR_NOT_READY, EIO},
    {ERROR_DEV_NOT_EXIST, ENOENT},
};

int ErrnoOf(DWORD code) {
    for (const ErrorMapping& m : kErrors) {
        if (m.code == code) return m.err;
    }
    return EIO;
}

int LastErrno() { return ErrnoOf(GetLastError()); }

// Errors by which the system or the file system says it has no such call
// (Wine, FAT and older systems for the POSIX-semantics forms).
bool Unsupported(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
           code == ERROR_CALL_NOT_IMPLEMENTED;
}

HANDLE Win(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// UTF-8 to UTF-16; false when text is not UTF-8.
bool Widen(std::string_view text, std::wstring* wide) {
    wide->clear();
    if (text.empty()) return true;
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
    if (n <= 0) return false;
    wide->resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide->data(), n);
    return true;
}

// UTF-16 to UTF-8; false for a name with a lone surrogate, which no UTF-8
// name can stand for.
bool Narrow(const wchar_t* wide, size_t length, std::string* text) {
    text->clear();
    if (length == 0) return true;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return false;
    text->resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, static_cast<int>(length), text->data(), n, nullptr,
                        nullptr);
    return true;
}

// The absolute form of a path, as the system resolves it.
bool FullPath(const std::wstring& path, std::wstring* full) {
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; n > 0 && attempt < 3; ++attempt) {
        full->resize(n);
        const DWORD got = GetFullPathNameW(path.c_str(), n, full->data(), nullptr);
        if (got < n) {
            full->resize(got);
            return true;
        }
        n = got;
    }
    return false;
}

// The path as the system takes it: UTF-16, backslashes, and a long one
// absolute with the \\?\ prefix, which lifts the limit of 260.
int SystemPath(const std::string& path, std::wstring* out) {
    if (path.empty()) return ENOENT;
    if (!Widen(path, out)) return EILSEQ;
    std::replace(out->begin(), out->end(), L'/', L'\\');
    if (out->size() < kLongPath || out->rfind(L"\\\\?\\", 0) == 0) return 0;
    std::wstring full;
    if (!FullPath(*out, &full)) return LastErrno();
    if (full.rfind(L"\\\\", 0) == 0) {
        *out = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        *out = L"\\\\?\\" + full;
    }
    return 0;
}

// The last part of a path.
std::string_view LastPart(std::string_view path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A name the tool is about to give a file: one that Windows would take for
// a device or quietly change (a trailing dot or blank) is refused.
int CheckNewName(const std::string& path) {
    const std::string_view name = LastPart(path);
    if (name.empty() || name == "." || name == "..") return 0;
    return WhyNotAFileName(name) == nullptr ? 0 : EINVAL;
}

FileInfo InfoOf(const BY_HANDLE_FILE_INFORMATION& data) {
    FileInfo info;
    info.id = FileId{data.dwVolumeSerialNumber,
                     (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
    info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.links = data.nNumberOfLinks;
    info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.regular = !info.directory;
    info.hidden = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    return info;
}

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Renames the file open as handle (with DELETE access) to the absolute
// path to, by the given information class and flags.
bool RenameHandle(HANDLE handle, const std::wstring& to, FILE_INFO_BY_HANDLE_CLASS kind, DWORD flags) {
    const size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    std::vector<uint8_t> buffer(bytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    if (kind == kFileRenameInfoEx) {
        info->Flags = flags;
    } else {
        info->ReplaceIfExists = (flags & kRenameReplace) != 0;
    }
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, to.c_str(), (to.size() + 1) * sizeof(wchar_t));
    return SetFileInformationByHandle(handle, kind, info, static_cast<DWORD>(bytes)) != 0;
}

// Opens what path names itself (a link, not its target) for renaming or
// removing.
HANDLE OpenForDelete(const std::wstring& path) {
    return CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Whether name matches pattern (*, ? and [...], with ! or ^ for a set's
// complement), both upper-cased alike: Windows compares names without
// regard to case.
bool Matches(const wchar_t* pattern, const wchar_t* name) {
    for (;; ++pattern, ++name) {
        switch (*pattern) {
            case L'\0':
                return *name == L'\0';
            case L'*':
                while (*pattern == L'*') ++pattern;
                if (*pattern == L'\0') return true;
                for (; *name != L'\0'; ++name) {
                    if (Matches(pattern, name)) return true;
                }
                return false;
            case L'?':
                if (*name == L'\0') return false;
                break;
            case L'[': {
                const wchar_t* p = pattern + 1;
                const bool negated = *p == L'!' || *p == L'^';
                if (negated) ++p;
                bool found = false;
                bool closed = false;
                for (bool first = true; *p != L'\0'; first = false, ++p) {
                    if (*p == L']' && !first) {
                        closed = true;
                        break;
                    }
                    if (p[1] == L'-' && p[2] != L']' && p[2] != L'\0') {
                        if (p[0] <= *name && *name <= p[2]) found = true;
                        p += 2;
                    } else if (*p == *name) {
                        found = true;
                    }
                }
                if (!closed) {
                    // No set: the bracket stands for itself.
                    if (*name != L'[') return false;
                    break;
                }
                if (*name == L'\0' || found == negated) return false;
                pattern = p;
                break;
            }
            default:
                if (*pattern != *name) return false;
                break;
        }
    }
}

std::wstring Upper(std::wstring text) {
    if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

bool HasWildcards(const std::wstring& part) { return part.find_first_of(L"*?[") != std::wstring::npos; }

// A security descriptor that GetSecurityInfo allocated, freed on return.
struct Security {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    Security() = default;
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    ~Security() {
        if (descriptor != nullptr) LocalFree(descriptor);
    }
};

// The account the process runs as.
class TokenUser {
public:
    int Load() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return ErrnoOf(GetLastError());
        DWORD size = 0;
        GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
        int err = 0;
        if (size == 0) {
            err = ErrnoOf(GetLastError());
        } else {
            bytes_.assign(size, 0);
            if (!GetTokenInformation(token, ::TokenUser, bytes_.data(), size, &size)) err = ErrnoOf(GetLastError());
        }
        CloseHandle(token);
        if (err != 0) bytes_.clear();
        return err;
    }
    PSID sid() const {
        return bytes_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(bytes_.data())->User.Sid;
    }

private:
    std::vector<unsigned char> bytes_;
};

// One of the accounts every Windows system has.
class WellKnown {
public:
    explicit WellKnown(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof sid_;
        made_ = CreateWellKnownSid(type, nullptr, sid_, &size) != 0;
    }
    bool Is(PSID sid) const { return made_ && EqualSid(sid, const_cast<unsigned char*>(sid_)); }

private:
    unsigned char sid_[SECURITY_MAX_SID_SIZE] = {};
    bool made_ = false;
};

// An account as DOMAIN\name, or its SID's text where it has no name.
std::string AccountText(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
        std::wstring text = domainSize > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            std::string utf8(static_cast<size_t>(n), '\0');
            WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), n, nullptr, nullptr);
            utf8.resize(static_cast<size_t>(n - 1));
            return "account " + utf8;
        }
    }
    return "an account without a name here";
}

class Win32Env final : public Env {
public:
    int Open(const std::string& path, OpenMode mode, Handle* handle) override {
        std::wstring name;
        if (int err = SystemPath(path, &name)) return err;
        if (Creates(mode)) {
            if (int err = CheckNewName(path)) return err;
        }
        const DWORD access = ForReadingOnly(mode) ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        const DWORD disposition = Creates(mode) ? CREATE_NEW : OPEN_EXISTING;
        // Without following: a reparse point at the name is opened itself,
        // and refused below.
        const DWORD flags = FILE_ATTRIBUTE_NORMAL | (FollowsLinks(mode) ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        const HANDLE file = CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            // A folder cannot be opened as a file; say which it is.
            if (code == ERROR_ACCESS_DENIED) {
                const DWORD attributes = GetFileAttributesW(name.c_str());
                if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    return Creates(mode) ? EEXIST : EISDIR;
                }
            }
            return ErrnoOf(code);
        }
        // A device (CON, NUL, a pipe) is no file of the tool's.
        if (GetFileType(file) != FILE_TYPE_DISK) {
            CloseHandle(file);
            return EINVAL;
        }
        if (!FollowsLinks(mode)) {
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
                const int err = LastErrno();
                CloseHandle(file);
                return err;
            }
            if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                CloseHandle(file);
                return ELOOP;
            }
        }
        *handle = reinterpret_cast<Handle>(file);
        return 0;
    }

    // Windows has no file without a name: NewFile writes under a
    // temporary name instead.
    int OpenUnnamedBeside(const std::string&, Handle*) override { return EOPNOTSUPP; }
    int LinkAs(Handle, const std::string&) override { return EOPNOTSUPP; }

    void Close(Handle handle) override { CloseHandle(Win(handle)); }

    int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) override {
        *got = 0;
        auto* out = static_cast<uint8_t*>(dst);
        while (*got < n) {
            const DWORD want = static_cast<DWORD>(std::min<size_t>(n - *got, kMostPerCall));
            OVERLAPPED at = At(offset + *got);
            DWORD read = 0;
            if (!ReadFile(Win(handle), out + *got, want, &read, &at)) {
                const DWORD code = GetLastError();
                if (code == ERROR_HANDLE_EOF) break;
                return ErrnoOf(code);
            }
            if (read == 0) break;
            *got += read;
        }
        return 0;
    }

    int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) override {
        *written = 0;
        const auto* in = static_cast<const uint8_t*>(src);
        while (*written < n) {
            const DWORD want = static_cast<DWORD>(std::min<size_t>(n - *written, kMostPerCall));
            OVERLAPPED at = At(offset + *written);
            DWORD wrote = 0;
            if (!WriteFile(Win(handle), in + *written, want, &wrote, &at)) return LastErrno();
            if (wrote == 0) return EIO;
            *written += wrote;
        }
        return 0;
    }

    // No copy inside the system that keeps to these offsets: the caller
    // copies through a buffer.
    int CopyRange(Handle, uint64_t, Handle, uint64_t, size_t, size_t* copied, bool* sourceFailed) override {
        *copied = 0;
        *sourceFailed = false;
        return ENOSYS;
    }

    int Info(Handle handle, FileInfo* info) override {
        BY_HANDLE_FILE_INFORMATION data;
        if (!GetFileInformationByHandle(Win(handle), &data)) return LastErrno();
        *info = InfoOf(data);
        return 0;
    }

    int Truncate(Handle handle, uint64_t size) override {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFileInformationByHandle(Win(handle), FileEndOfFileInfo, &end, sizeof end)) return LastErrno();
        return 0;
    }

    // Files have no permission bits here; a new file takes its folder's
    // access rules.
    int SetMode(Handle, uint32_t) override { return 0; }

    int Sync(Handle handle) override { return FlushFileBuffers(Win(handle)) ? 0 : LastErrno(); }

    // No hint of the kind: the cache writes back on its own.
    void StartWriteback(Handle, uint64_t, uint64_t) override {}

    int Lock(Handle handle, bool wait) override {
        OVERLAPPED at = At(kLockOffset);
        const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
        if (LockFileEx(Win(handle), flags, 0, static_cast<DWORD>(kLockLength), static_cast<DWORD>(kLockLength >> 32),
                       &at)) {
            return 0;
        }
        const DWORD code = GetLastError();
        return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? EWOULDBLOCK : ErrnoOf(code);
    }

    // The journal's owner must be the archive's owner, the running user,
    // Administrators or SYSTEM, and no other account may write it: every
    // access-allowed entry of its access list that grants writing names
    // one of those (or the owner itself). A file system without security
    // (FAT) answers without an owner: nothing can be told there.
    int JournalTrust(Handle journal, Handle archive, std::string* refusal) override {
        refusal->clear();
        Security journalSecurity;
        Security archiveSecurity;
        const DWORD what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
        DWORD code = GetSecurityInfo(Win(journal), SE_FILE_OBJECT, what, &journalSecurity.owner, nullptr,
                                     &journalSecurity.dacl, nullptr, &journalSecurity.descriptor);
        if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return 0;
        if (code != ERROR_SUCCESS) return ErrnoOf(code);
        code = GetSecurityInfo(Win(archive), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &archiveSecurity.owner,
                               nullptr, nullptr, nullptr, &archiveSecurity.descriptor);
        if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) return 0;
        if (code != ERROR_SUCCESS) return ErrnoOf(code);
        if (journalSecurity.owner == nullptr) return 0;
        TokenUser user;
        if (int err = user.Load()) return err;
        WellKnown administrators(WinBuiltinAdministratorsSid);
        WellKnown system(WinLocalSystemSid);
        WellKnown creatorOwner(WinCreatorOwnerSid);
        auto trusted = [&](PSID sid) {
            return (archiveSecurity.owner != nullptr && EqualSid(sid, archiveSecurity.owner)) ||
                   (user.sid() != nullptr && EqualSid(sid, user.sid())) || administrators.Is(sid) || system.Is(sid);
        };
        const std::string owner = AccountText(journalSecurity.owner);
        if (!trusted(journalSecurity.owner)) {
            *refusal = "it belongs to " + owner + ", who is neither the archive's owner, nor you, nor an administrator";
            return 0;
        }
        if (journalSecurity.dacl == nullptr) {
            *refusal = "it belongs to " + owner + ", and it has no access list: every account may write it";
            return 0;
        }
        constexpr DWORD kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                                  GENERIC_WRITE | GENERIC_ALL;
        for (DWORD i = 0; i < journalSecurity.dacl->AceCount; ++i) {
            void* ace = nullptr;
            if (!GetAce(journalSecurity.dacl, i, &ace)) return LastErrno();
            const auto* head = static_cast<const ACE_HEADER*>(ace);
            if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            if ((allowed->Mask & kWrites) == 0) continue;
            PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if (trusted(sid) || EqualSid(sid, journalSecurity.owner) || creatorOwner.Is(sid)) continue;
            *refusal = "it belongs to " + owner + ", and " + AccountText(sid) + " may write it";
            return 0;
        }
        return 0;
    }

    // A new file takes its folder's inherited access list; nothing is
    // widened here.
    int ShareJournalWith(Handle, Handle) override { return 0; }

    // A symbolic link is followed or not as asked, but never reported as
    // one: FileInfo::symlink stays false, and the tool treats a link as the
    // file it names (see ReadLink).
    int PathInfo(const std::string& path, bool followLinks, FileInfo* info) override {
        std::wstring name;
        if (int err = SystemPath(path, &name)) return err;
        const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        const HANDLE file = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                                        nullptr);
        if (file == INVALID_HANDLE_VALUE) return LastErrno();
        int err = 0;
        if (GetFileType(file) != FILE_TYPE_DISK) {
            *info = FileInfo{};  // a device: neither file nor folder
        } else {
            BY_HANDLE_FILE_INFORMATION data;
            if (GetFileInformationByHandle(file, &data)) {
                *info = InfoOf(data);
            } else {
                err = LastErrno();
            }
        }
        CloseHandle(file);
        return err;
    }

    // Links are not followed by name here (PathInfo reports none).
    int ReadLink(const std::string&, std::string*) override { return EINVAL; }

    int Rename(const std::string& from, const std::string& to) override {
        std::wstring source, target, fullTarget;
        if (int err = SystemPath(from, &source)) return err;
        if (int err = SystemPath(to, &target)) return err;
        if (int err = CheckNewName(to)) return err;
        if (!FullPath(target, &fullTarget)) return LastErrno();
        // POSIX semantics: the name changes at once, also over a file that
        // is open (with deleting shared); its handles keep the old file.
        const HANDLE file = OpenForDelete(source);
        if (file == INVALID_HANDLE_VALUE) return LastErrno();
        const bool renamed = RenameHandle(file, fullTarget, kFileRenameInfoEx, kRenamePosix | kRenameReplace);
        const DWORD code = renamed ? 0 : GetLastError();
        CloseHandle(file);
        if (renamed) return 0;
        if (!Unsupported(code) && !Refused(code)) return ErrnoOf(code);
        // Without them: a plain replacing move, which fails while to is
        // open anywhere.
        if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return 0;
        }
        const DWORD moveCode = GetLastError();
        if (!Refused(moveCode)) return ErrnoOf(moveCode);
        // A folder is never replaced by a file, as on POSIX.
        const DWORD attributes = GetFileAttributesW(target.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
        // Open by whom? A program that does not share deleting keeps it
        // (EBUSY, nothing changed); the tool's own handles share it.
        const HANDLE probe = OpenForDelete(target);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD probeCode = GetLastError();
            return probeCode == ERROR_SHARING_VIOLATION ? EBUSY : ErrnoOf(moveCode);
        }
        CloseHandle(probe);
        std::wstring aside;
        if (int err = SystemPath(AsideName(*this, to), &aside)) return err;
        return ReplaceBySettingAside(source, target, aside);
    }

    int Link(const std::string& existing, const std::string& name) override {
        std::wstring from, to;
        if (int err = SystemPath(existing, &from)) return err;
        if (int err = SystemPath(name, &to)) return err;
        if (int err = CheckNewName(name)) return err;
        return CreateHardLinkW(to.c_str(), from.c_str(), nullptr) ? 0 : LastErrno();
    }

    int Remove(const std::string& path) override {
        std::wstring name;
        if (int err = SystemPath(path, &name)) return err;
        const HANDLE file = OpenForDelete(name);
        if (file == INVALID_HANDLE_VALUE) return LastErrno();
        FILE_DISPOSITION_INFO_EX posix{kDispositionDelete | kDispositionPosix | kDispositionReadOnly};
        int err = 0;
        if (!SetFileInformationByHandle(file, kFileDispositionInfoEx, &posix, sizeof posix)) {
            const DWORD code = GetLastError();
            if (Unsupported(code)) {
                std::wstring aside, fullAside;
                if (SystemPath(TemporaryName(*this, path), &aside) == 0 && FullPath(aside, &fullAside)) {
                    RenameHandle(file, fullAside, FileRenameInfo, 0);
                }
                err = DeleteOnClose(file);
            } else {
                err = ErrnoOf(code);
            }
        }
        CloseHandle(file);
        return err;
    }

    int MakeDirectory(const std::string& path) override {
        std::wstring name;
        if (int err = SystemPath(path, &name)) return err;
        if (int err = CheckNewName(path)) return err;
        return CreateDirectoryW(name.c_str(), nullptr) ? 0 : LastErrno();
    }

    int ListDirectory(const std::string& path, std::vector<std::string>* names) override {
        names->clear();
        std::wstring folder;
        if (int err = SystemPath(path.empty() ? "." : path, &folder)) return err;
        if (folder.back() != L'\\') folder += L'\\';
        folder += L'*';
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileExW(folder.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                               nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            return code == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(code);
        }
        // Closed however this returns: a name that cannot be stored throws.
        const std::unique_ptr<void, BOOL (WINAPI*)(HANDLE)> closer(search, FindClose);
        do {
            std::string name;
            // A name no UTF-8 string can give is no name of the tool's.
            if (!Narrow(found.cFileName, wcslen(found.cFileName), &name)) continue;
            if (name != "." && name != "..") names->push_back(name);
        } while (FindNextFileW(search, &found));
        const DWORD code = GetLastError();
        return code == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(code);
    }

    // Each part of the pattern with wildcards is matched against the
    // folder's listing, without regard to case as Windows names compare;
    // a leading dot needs no dot in the pattern (Windows hides no such
    // names). Paths come sorted by their bytes, as the C locale sorts them
    // on POSIX.
    int Glob(const std::string& pattern, std::vector<std::string>* paths) override {
        paths->clear();
        std::wstring wide;
        if (!Widen(pattern, &wide)) return 0;
        // The root that the parts hang from: a drive, a share or a slash.
        size_t start = 0;
        if (wide.size() >= 2 && wide[1] == L':') start = 2;
        while (start < wide.size() && (wide[start] == L'/' || wide[start] == L'\\')) ++start;
        std::vector<std::wstring> found = {wide.substr(0, start)};
        bool lastHadWildcards = false;
        while (start < wide.size()) {
            size_t end = wide.find_first_of(L"/\\", start);
            if (end == std::wstring::npos) end = wide.size();
            size_t next = end;
            while (next < wide.size() && (wide[next] == L'/' || wide[next] == L'\\')) ++next;
            const std::wstring part = wide.substr(start, end - start);
            const std::wstring separators = wide.substr(end, next - end);
            const bool last = next >= wide.size();
            lastHadWildcards = HasWildcards(part);
            std::vector<std::wstring> deeper;
            for (const std::wstring& base : found) {
                if (!lastHadWildcards) {
                    deeper.push_back(base + part + separators);
                    continue;
                }
                std::string folder;
                if (!Narrow(base.c_str(), base.size(), &folder)) continue;
                std::vector<std::string> names;
                if (ListDirectory(folder.empty() ? "." : folder, &names) != 0) continue;
                const std::wstring upperPart = Upper(part);
                for (const std::string& name : names) {
                    std::wstring wideName;
                    Widen(name, &wideName);
                    if (!Matches(upperPart.c_str(), Upper(wideName).c_str())) continue;
                    std::string candidate;
                    Narrow((base + wideName).c_str(), base.size() + wideName.size(), &candidate);
                    // A part that more parts follow must be a folder.
                    if (!last && !IsDirectory(*this, candidate)) continue;
                    deeper.push_back(base + wideName + separators);
                }
            }
            found = std::move(deeper);
            start = next;
        }
        for (const std::wstring& path : found) {
            std::string text;
            if (!Narrow(path.c_str(), path.size(), &text) || text.empty()) continue;
            if (!lastHadWildcards && !PathExists(*this, text)) continue;
            paths->push_back(text);
        }
        std::sort(paths->begin(), paths->end());
        return 0;
    }

    // NTFS writes its metadata through one log, in the order of the
    // changes, that a flush of any of the volume's files writes out up to
    // that moment; a flush of the folder's own handle asks for it. Where
    // the folder cannot be flushed (FAT; a user without write access to
    // it; another program holding it without sharing writes) there is
    // nothing more to ask for: the renames were asked to write through, and
    // the next flush of a file of the volume carries the log.
    int SyncDirectoryOf(const std::string& path) override { return SyncFolder(DirectoryOf(path)); }

    // No sync of a whole file system without administrator rights: each
    // file was synced as it was written (SyncsWholeFileSystems), what is
    // left is the folder.
    int SyncFileSystemOf(const std::string& path) override { return SyncFolder(path); }
    bool SyncsWholeFileSystems() override { return false; }

    uint64_t ProcessId() override { return GetCurrentProcessId(); }

    bool ProcessAlive(uint64_t pid) override {
        if (pid == 0 || pid > UINT32_MAX) return false;
        const HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        // Refused: it exists, and belongs to someone else.
        if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        return running;
    }

private:
    // How Windows refuses to replace or remove a name whose file is open.
    static bool Refused(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

    // The replace for systems without POSIX semantics, while runs of the
    // tool hold target open: target's file is renamed aside (an open file
    // may be renamed when every handle shares deleting), source takes its
    // name, and the old file is removed, to go when its last handle closes.
    // Should source not move, the old file is put back. A run that dies
    // between the two renames leaves the old file under the name aside,
    // which RemoveDeadTemporaries puts back.
    static int ReplaceBySettingAside(const std::wstring& source, const std::wstring& target,
                                     const std::wstring& aside) {
        if (!MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return LastErrno();
        if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
            const int err = LastErrno();
            MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
            return err;
        }
        const HANDLE old = OpenForDelete(aside);
        if (old != INVALID_HANDLE_VALUE) {
            DeleteOnClose(old);
            CloseHandle(old);
        }
        return 0;
    }

    // Without POSIX semantics a removed name stays until the file's last
    // handle closes, and cannot be opened or made again until then: Remove
    // first moves the file to a temporary name of this process, which
    // RemoveDeadTemporaries clears should it outlive the process.
    static int DeleteOnClose(HANDLE file) {
        FILE_DISPOSITION_INFO gone{TRUE};
        return SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone) ? 0 : LastErrno();
    }

    static int SyncFolder(const std::string& path) {
        std::wstring name;
        if (int err = SystemPath(path, &name)) return err;
        const HANDLE folder = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (folder == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            return Refused(code) ? 0 : ErrnoOf(code);
        }
        const DWORD code = FlushFileBuffers(folder) ? 0 : GetLastError();
        CloseHandle(folder);
        return code == 0 || code == ERROR_ACCESS_DENIED || Unsupported(code) ? 0 : ErrnoOf(code);
    }
};

// The texts Linux gives these values, so that both systems say the same.
struct ErrorWords {
    int err;
    const char* text;
};
constexpr ErrorWords kErrorTexts[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {EIO, "Input/output error"},
    {EBADF, "Bad file descriptor"},
    {EAGAIN, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    // The one value only Windows gives: a program that does not share the
    // file holds it open.
    {EBUSY, "another program has the file open"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {EMFILE, "Too many open files"},
    {ENOSPC, "No space left on device"},
    {EROFS, "Read-only file system"},
    {ENAMETOOLONG, "File name too long"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {ELOOP, "Too many levels of symbolic links"},
    {EOPNOTSUPP, "Operation not supported"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
};

// The reserved device names, which Windows takes for devices whatever
// extension follows.
constexpr const char* kDeviceNames[] = {"CON", "PRN", "AUX", "NUL"};
constexpr const char* kNumberedDevices[] = {"COM", "LPT"};

bool SameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

// The code page the console had before PrepareConsole set UTF-8.
UINT consoleCodePage = 0;

void RestoreConsole() {
    if (consoleCodePage != 0) SetConsoleOutputCP(consoleCodePage);
}

}  // namespace

Env& SystemEnv() {
    static Win32Env env;
    return env;
}

std::string ErrorText(int err) {
    if (err == EFBIG) return "the file is too large";
    for (const ErrorWords& words : kErrorTexts) {
        if (words.err == err) return words.text;
    }
    return "error " + std::to_string(err);
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) {
        std::string word;
        Narrow(wide[i], wcslen(wide[i]), &word);
        words.push_back(word);
    }
    LocalFree(wide);
    return words;
}

void PrepareConsole() {
    // Only a console needs telling; a pipe or a file takes the bytes as
    // they are.
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return;
    const UINT previous = GetConsoleOutputCP();
    if (previous == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
    consoleCodePage = previous;
    std::atexit(RestoreConsole);
}

bool StandardErrorIsTerminal() {
    // A console; _isatty would take the NUL device for one too.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

uint32_t TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<uint32_t>(columns) : 0;
}

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

bool EnableTerminalEscapes(std::string* why) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) {
        *why = "standard output is no console";
        return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        *why = "this console cannot turn on virtual-terminal processing, which colour escapes need";
        return false;
    }
    return true;
}

bool TerminalHasDirectColour() {
    // A terminal that says so (COLORTERM, as elsewhere) is believed; else a
    // console with virtual-terminal processing on draws 24-bit colour.
    if (const char* colourTerm = std::getenv("COLORTERM")) {
        const std::string said = colourTerm;
        if (said == "truecolor" || said == "24bit") return true;
    }
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
           (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void StandardOutputAsBytes() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool HoldsAsFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
           WhyNotAFileName(name) == nullptr;
}

const char* WhyNotAFileName(std::string_view name) {
    std::wstring wide;
    if (!Widen(name, &wide)) return "its name is not UTF-8 text, which Windows file names are";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || std::strchr("<>:\"/\\|?*", c) != nullptr) {
            return "its name holds a character that Windows file names cannot hold";
        }
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return "its name ends in a dot or a blank, which Windows drops from file names";
    }
    const std::string_view stem = name.substr(0, name.find('.'));
    for (const char* device : kDeviceNames) {
        if (SameLetters(stem, device)) return "Windows reserves its name for a device";
    }
    for (const char* device : kNumberedDevices) {
        if (stem.size() == 4 && SameLetters(stem.substr(0, 3), device) && stem[3] >= '1' && stem[3] <= '9') {
            return "Windows reserves its name for a device";
        }
    }
    return nullptr;
}

}  // namespace platform

#endif  // _WIN32
