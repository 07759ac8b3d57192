// One scripted session of the built tool beside a stored record of it
// (tests/fixtures/session.txt): the commands, what each printed on standard
// output and on standard error, its status, and at the end every file the
// session left with its length and CRC-32. Every system runs the same
// session against the same record, so the Windows build and the Linux
// build are held to the same text (line ends aside), statuses and bytes:
// a non-ASCII file name, a list file with CRLF line ends, a round trip
// through -unpack, -rebuild and -pack, and failures among them.
//
// TARVEX_RECORD_SESSION=1 writes the record anew from this build instead of
// comparing (then review the difference before committing it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

const std::string kRecord = std::string(TARVEX_FIXTURES) + "/session.txt";

// The session's input files: written by the test, the same on every system.
void WriteInputs(const TempDir& dir) {
    std::string notes;
    for (int i = 1; i <= 200; ++i) notes += "Line " + std::to_string(i) + " of the notes.\n";
    WriteText(dir / "notes.txt", notes);
    WriteFile(dir / "pic.pcx", ReadFile(pcx_test::fixture("pcx/nb_256.pcx")));
    WriteFile(dir / "deep.pcx", ReadFile(pcx_test::fixture("pcx/nb_24.pcx")));
    WriteFile(dir / "data.bin", Noise(5000, 7));
    WriteText(dir / "\xc3\xa9t\xc3\xa9.txt", "Un \xc3\xa9t\xc3\xa9 chaud.\n");
    WriteFile(dir / "tiles.bmp", Noise(64, 8));
    // A list file as a Windows editor saves it: a byte-order mark, CRLF.
    MakeFolder(dir / "crlf");
    WriteText(dir / "crlf/a.txt", "first\n");
    WriteFile(dir / "crlf/b.dat", Compressible(3000, 3));
    WriteText(dir / "crlf/c d.txt", "with a blank\n");
    WriteText(dir / "crlf/keglist.txt", "\xef\xbb\xbf/ made on Windows\r\n+a.txt\r\n+b.dat -data\r\n\"+c d.txt\"\r\n");
}

// Every regular file below dir, by its path below dir, sorted.
void Files(const std::string& dir, const std::string& prefix, std::vector<std::string>* paths) {
    for (const std::string& name : NamesIn(dir)) {
        const std::string path = dir + "/" + name;
        std::error_code error;
        if (std::filesystem::is_directory(std::filesystem::symlink_status(PathOf(path), error))) {
            Files(path, prefix + name + "/", paths);
        } else {
            paths->push_back(prefix + name);
        }
    }
}

class Session {
public:
    explicit Session(const TempDir& dir) : dir_(dir) {}

    // Runs the tool in the folder sub (empty: the session's own) and writes
    // down what it did.
    void Run(const std::vector<std::string>& args, const std::string& sub = "") {
        std::string line = "$";
        if (!sub.empty()) line += " (in " + sub + ")";
        line += " tarvex";
        for (const std::string& arg : args) line += " " + arg;
        record_ += line + "\n";
        ProcessOptions options;
        options.dir = sub.empty() ? dir_.path() : dir_ / sub;
        const ProcessResult raw = RunProcess(kToolPath, args, options);
        ASSERT_TRUE(raw.exited) << line << ": " << raw.errors;
        const RunResult run = ResultOf(raw);
#ifdef _WIN32
        // Standard output is text with CRLF line ends; the exit code is the
        // status itself, -1 for what a POSIX shell sees as 255.
        for (size_t at = raw.output.find('\n'); at != std::string::npos; at = raw.output.find('\n', at + 1)) {
            EXPECT_TRUE(at > 0 && raw.output[at - 1] == '\r') << line << ": a line of standard output ends in LF";
        }
        EXPECT_EQ(static_cast<int8_t>(run.status), raw.status) << line;
#endif
        Lines("| ", run.output);
        Lines("! ", run.errors);
        record_ += "= " + std::to_string(run.status) + "\n";
    }

    // Every file the session left, with its length and CRC-32.
    void Digest() {
        record_ += "$ files\n";
        std::vector<std::string> paths;
        Files(dir_.path(), "", &paths);
        for (const std::string& path : paths) {
            const Bytes bytes = ReadFile(dir_ / path);
            const uLong crc = crc32(crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size()));
            record_ += Format("%08lx %8zu %s\n", static_cast<unsigned long>(crc), bytes.size(), path.c_str());
        }
    }

    const std::string& Record() const { return record_; }

private:
    void Lines(const char* mark, const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            record_ += mark + text.substr(start, end - start) + "\n";
            start = end + 1;
        }
        if (!text.empty() && text.back() != '\n') record_ += "\\ no line end\n";
    }

    const TempDir& dir_;
    std::string record_;
};

TEST(Session, EverySystemGivesTheRecordedTextStatusesAndBytes) {
    TempDir dir;
    WriteInputs(dir);
    Session session(dir);
    session.Run({"-list"});
    session.Run({"+notes.txt", "+pic.pcx", "+data.bin", "-data", "+\xc3\xa9t\xc3\xa9.txt", "+tiles.bmp", "-type:69"});
    session.Run({"+deep.pcx", "+notes.txt", "+missing.dat"});
    WriteText(dir / "notes.txt", std::string(3000, 'n') + "\n");
    session.Run({"@notes.txt"});  // longer: appended, the old bytes wasted
    session.Run({"-list"});
    session.Run({"-list", "-json"});
    session.Run({"-extract", "pic.pcx", "\xc3\xa9t\xc3\xa9.txt"});
    session.Run({"-extract", "nothere"});
    session.Run({"-delete", "data.bin"});
    session.Run({"-recompress"});
    session.Run({"-verify"});
    session.Run({"-pack"});
    session.Run({"-unpack", "out"});
    session.Run({"-rebuild"}, "out");
    session.Run({"-pack"}, "out");
    session.Run({"-rebuild"}, "crlf");
    session.Run({"-list"}, "crlf");
    session.Run({"-bogus"});
    session.Run({"-f", "nowhere/x.keg", "-list"});
    // The command words.
    session.Run({"list", "--bytes"});
    session.Run({"extract", "-C", "words", "*.txt"});
    session.Run({"delete", "nothere"});
    session.Digest();

    // The round trip gave the original's pack byte for byte.
    EXPECT_EQ(ReadFile(dir / "packed.keg"), ReadFile(dir / "out/packed.keg"));
    if (const char* record = std::getenv("TARVEX_RECORD_SESSION"); record != nullptr && *record != '\0') {
        WriteText(kRecord, session.Record());
        GTEST_SKIP() << "wrote " << kRecord;
    }
    const Bytes stored = ReadFile(kRecord);
    ASSERT_FALSE(stored.empty()) << kRecord << " is missing: TARVEX_RECORD_SESSION=1 writes it";
    EXPECT_EQ(std::string(stored.begin(), stored.end()), session.Record());
}

}  // namespace
