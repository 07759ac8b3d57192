// Helpers shared by the fuzz targets: one scratch directory per process (so
// nothing lands in the source tree), whole-file writes and reads, and a hard
// stop for a broken invariant that libFuzzer records like any crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Creates a fresh directory under $TMPDIR (or /tmp) the first time it is
// called and removes it, with everything in it, when the process exits
// normally.
const std::string& ScratchDir(const char* tag);

// Removes every file in dir (not subdirectories).
void ClearDir(const std::string& dir);

void WriteFile(const std::string& path, const uint8_t* data, size_t size);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// False when the file cannot be read.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes);
bool FileExists(const std::string& path);
// Names of the entries of dir, without . and ..
std::vector<std::string> ListDir(const std::string& dir);

// Prints what broke and aborts, so that libFuzzer saves the input.
[[noreturn]] void Broken(const char* what, const std::string& detail = {});

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                        \
    do {                                                \
        if (!(cond)) ::fuzz::Broken(#cond, (detail));   \
    } while (0)
