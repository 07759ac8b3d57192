// The operating system as the tool sees it: one interface for files, names,
// syncs and locks, with one implementation per system (env_posix.cpp,
// env_win32.cpp). Nothing outside platform/ includes a system header; every
// file operation of a run goes through the Env the run was given, so that a
// test can hand it a wrapper (faults, a recorder of every change) the way a
// key-value store's tests wrap its environment.
//
// Every operation returns 0 or an errno value (the Win32 implementation maps
// its errors onto the same values); nothing throws. Reads and writes are
// positional, so no caller depends on a shared file position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// An open file of the system: a descriptor, or a Windows HANDLE.
using Handle = intptr_t;
constexpr Handle kNoHandle = -1;

// Where Env::Lock puts its byte-range lock on Windows, whose locks are
// mandatory: a locked byte cannot be read through any other handle, so the
// lock lies past the longest archive (2^31 - 1 bytes), where a reader such
// as the game never reads.
constexpr uint64_t kLockOffset = uint64_t{1} << 31;
constexpr uint64_t kLockLength = 1;

// A file as the file system knows it, whatever its names: device and inode
// on POSIX, volume serial number and file index on Windows.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
    bool operator!=(const FileId& o) const { return !(*this == o); }
    bool operator<(const FileId& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};

// What the file system says of an object.
struct FileInfo {
    FileId id;
    uint64_t size = 0;
    uint32_t links = 1;  // hard links to it
    bool regular = false;
    bool directory = false;
    bool symlink = false;  // only from PathInfo without following links
    bool fifo = false;     // a named pipe
    uint32_t mode = 0;     // permission bits (POSIX); 0 where there are none
    bool hidden = false;   // marked hidden by the system (Windows); a POSIX name's dot is no mark
};

enum class OpenMode {
    Read,       // existing file, read only
    ReadWrite,  // existing file, read and write
    Create,     // new file, read and write; EEXIST when the name exists
    // As Read and ReadWrite, but ELOOP when the last component of the
    // path is a symbolic link (on Windows: a reparse point), which is not
    // followed: the name opens the file it names itself or nothing.
    ReadNoFollow,
    ReadWriteNoFollow,
    // As Create, with only the owner allowed to read and write the new
    // file, whatever the umask (POSIX 0600; on Windows the folder's
    // inherited access list).
    CreatePrivate,
};

inline bool Creates(OpenMode mode) { return mode == OpenMode::Create || mode == OpenMode::CreatePrivate; }
inline bool ForReadingOnly(OpenMode mode) { return mode == OpenMode::Read || mode == OpenMode::ReadNoFollow; }
inline bool FollowsLinks(OpenMode mode) {
    return mode != OpenMode::ReadNoFollow && mode != OpenMode::ReadWriteNoFollow;
}

class Env {
public:
    virtual ~Env() = default;

    // --- open files ------------------------------------------------------
    // Opens path; refuses anything that is not a regular file (EISDIR for a
    // directory, EINVAL for devices, fifos and sockets) and never blocks on
    // one. The handle shares reading, writing and deleting with other opens.
    virtual int Open(const std::string& path, OpenMode mode, Handle* handle) = 0;
    // A new file without a name in the directory that holds path; it goes
    // away when closed unless LinkAs names it. EOPNOTSUPP where the system
    // or the file system has none (the caller then uses a temporary name).
    virtual int OpenUnnamedBeside(const std::string& path, Handle* handle) = 0;
    // Gives an unnamed file the name path; EEXIST when path exists.
    virtual int LinkAs(Handle handle, const std::string& path) = 0;
    virtual void Close(Handle handle) = 0;
    // Up to n bytes at offset; *got tells how many (fewer only at the end).
    virtual int ReadAt(Handle handle, uint64_t offset, void* dst, size_t n, size_t* got) = 0;
    // Writes n bytes at offset; *written tells how many landed, also when
    // it fails part way.
    virtual int WriteAt(Handle handle, uint64_t offset, const void* src, size_t n, size_t* written) = 0;
    // Copies up to n bytes between files without passing them through this
    // process, where the system can; *copied tells how many (fewer with 0
    // returned at the end of the source). EXDEV, EINVAL, ENOSYS, EOPNOTSUPP
    // and the like when it cannot: the caller copies through a buffer.
    // *sourceFailed is set when the failure is known to be the source's.
    virtual int CopyRange(Handle from, uint64_t fromOffset, Handle to, uint64_t toOffset, size_t n, size_t* copied,
                          bool* sourceFailed) = 0;
    virtual int Info(Handle handle, FileInfo* info) = 0;
    virtual int Truncate(Handle handle, uint64_t size) = 0;
    // Gives the file the permission bits of FileInfo::mode (nothing where
    // the system has none).
    virtual int SetMode(Handle handle, uint32_t mode) = 0;
    // Makes what was written durable (fsync, FlushFileBuffers).
    virtual int Sync(Handle handle) = 0;
    // Asks the system to start writing n bytes from offset to the disk now;
    // a hint that promises nothing and cannot fail.
    virtual void StartWriteback(Handle handle, uint64_t offset, uint64_t n) = 0;
    // Takes the exclusive lock that keeps two runs from changing one file,
    // waiting for it (wait) or EWOULDBLOCK at once. It never blocks a plain
    // reader of the file: on Windows it lies on the byte range kLockOffset,
    // kLockLength, where no data of an archive lies.
    virtual int Lock(Handle handle, bool wait) = 0;

    // --- journals --------------------------------------------------------
    // Whether the file journal may be trusted to undo a change of the file
    // archive: its owner could have written the archive (POSIX: it is the
    // archive's owner or root, or, for an archive its group may write, the
    // journal's group is the archive's; Windows: the archive's owner, the
    // running user, Administrators or SYSTEM), and no one else may write
    // it. *refusal is left empty when so, else says why not as a clause
    // that names the journal's owner ("it belongs to user 1001 (bob), who
    // ..."). Where the file system keeps no owners (FAT) nothing can be
    // told and the journal is trusted.
    virtual int JournalTrust(Handle journal, Handle archive, std::string* refusal) = 0;
    // Gives a journal that was just created (CreatePrivate) for archive
    // the access its rule above asks: for an archive its group may write,
    // the archive's group, which may read and write it too (0660).
    virtual int ShareJournalWith(Handle journal, Handle archive) = 0;

    // --- names -------------------------------------------------------------
    // What path names (following links or not).
    virtual int PathInfo(const std::string& path, bool followLinks, FileInfo* info) = 0;
    // The target of the symbolic link path, as the link holds it.
    virtual int ReadLink(const std::string& path, std::string* target) = 0;
    // from takes the place of to in one step, replacing what to named,
    // also while this or another run of the tool holds to open. EBUSY when
    // another program holds to open without sharing it (Windows): nothing
    // changed then.
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // A second name for the file existing; EEXIST when name exists.
    virtual int Link(const std::string& existing, const std::string& name) = 0;
    // Removes the name path at once, also while the file is open (its open
    // handles keep working; the file goes when the last one closes).
    virtual int Remove(const std::string& path) = 0;
    // Creates the directory path (its parent must exist).
    virtual int MakeDirectory(const std::string& path) = 0;
    // The names in a directory, "." and ".." left out.
    virtual int ListDirectory(const std::string& path, std::vector<std::string>* names) = 0;
    // The existing paths a pattern of *, ? and [...] matches, sorted; none
    // is no error. Where the system's own expansion differs from a shell's
    // (letter case on Windows) the system's rules hold.
    virtual int Glob(const std::string& pattern, std::vector<std::string>* paths) = 0;

    // --- durability ----------------------------------------------------------
    // Makes the names created, renamed or removed in the directory that
    // holds path durable.
    virtual int SyncDirectoryOf(const std::string& path) = 0;
    // Makes everything written to the file system that holds path durable,
    // where the system can (SyncsWholeFileSystems); elsewhere only the
    // folder path, and the caller syncs each file as it writes it.
    virtual int SyncFileSystemOf(const std::string& path) = 0;
    virtual bool SyncsWholeFileSystems() = 0;

    // --- processes -----------------------------------------------------------
    virtual uint64_t ProcessId() = 0;
    // False only when no process of that id exists.
    virtual bool ProcessAlive(uint64_t pid) = 0;
};

// The running system's implementation.
Env& SystemEnv();

// Text for an errno value returned above: the same text for the same value
// on every system.
std::string ErrorText(int err);

// --- the process's own edges -----------------------------------------------

// The words of the command line, the program's name first, as UTF-8: argv
// as it is on POSIX; on Windows the UTF-16 command line the process was
// given (argv holds it in the ANSI code page there, which loses names).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// Makes standard output carry UTF-8 text where the system needs to be told
// (a Windows console); until the process exits.
void PrepareConsole();
// True when standard error is a terminal (a progress line may be shown).
bool StandardErrorIsTerminal();
// Whether standard output is a terminal (on Windows a console).
bool StandardOutputIsTerminal();
// The columns of the terminal on standard output; 0 when it is none or its
// width cannot be had.
uint32_t TerminalColumns();
// Makes the terminal on standard output act on colour escapes: true, or
// false with why (a clause) when it cannot. On Windows it turns on the
// console's virtual-terminal processing, on other systems nothing is needed.
bool EnableTerminalEscapes(std::string* why);
// Whether the terminal takes 24-bit colour escapes: where COLORTERM says
// truecolor or 24bit; on Windows also a console with virtual-terminal
// processing on.
bool TerminalHasDirectColour();
// Makes standard output carry bytes as they are (no line-end translation),
// for a payload written to it.
void StandardOutputAsBytes();

// Whether name, one part of a path, can be a file's name on this system:
// not empty, ".", "..", nor holding a separator or NUL, and on Windows
// nothing WhyNotAFileName names.
bool HoldsAsFileName(const std::string& name);

// Why name cannot be the name of a file in a folder of this system, as a
// clause ("its name ..."); null when it can. Names the tool itself cannot
// use (empty, ".", "..", a separator) are left to the caller. On Windows:
// the device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with any
// extension, in any case), a name ending in a dot or a blank, one holding
// < > : " \ | ? * or a byte below 32, and one that is not UTF-8.
const char* WhyNotAFileName(std::string_view name);

}  // namespace platform
