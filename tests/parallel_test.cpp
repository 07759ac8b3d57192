// The commands that work on many items at once (rebuild, several items on
// the command line, recompress, unpack) give the same output, statuses and
// bytes whatever the number of workers: one (all on the storing thread) or
// several, asked for as a user asks (TARVEX_WORKERS).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frontend/pipeline.h"
#include "tests/support/archive_bytes.h"
#include "tests/support/consistency.h"
#include "tests/support/in_process.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

using namespace testing_support;

namespace {

using FileMap = std::map<std::string, Bytes>;

// Every regular file under dir, by its path below dir.
void Collect(const std::string& dir, const std::string& prefix, FileMap* files) {
    for (const std::string& name : NamesIn(dir)) {
        const std::string path = dir + "/" + name;
        std::error_code error;
        const std::filesystem::file_status status = std::filesystem::symlink_status(PathOf(path), error);
        if (std::filesystem::is_directory(status)) {
            Collect(path, prefix + name + "/", files);
        } else if (std::filesystem::is_regular_file(status)) {
            (*files)[prefix + name] = ReadFile(path);
        }
    }
}

struct Runs {
    std::vector<Outcome> outcomes;
    FileMap files;
};

// Sources of every kind: small and large files, compressible and not, an
// empty one, a folder, pictures of both depths, a picture cut short, names
// given twice in other letter case, one too long; and a damaged archive
// entry for the recompress and the unpack.
void Prepare() {
    std::string list;
    for (int i = 0; i < 120; ++i) {
        const std::string name = "f" + std::to_string(1000 + i) + (i % 3 ? ".dat" : ".txt");
        const size_t size = 17 + static_cast<size_t>(i) * 997 % 70000;
        WriteFile(name, i % 2 ? Noise(size, static_cast<uint32_t>(i)) : Compressible(size, static_cast<uint32_t>(i)));
        list += "+" + name + (i % 7 == 0 ? " -data" : "") + "\n";
    }
    // Larger than a worker holds: streamed by the storing thread.
    WriteFile("big.dat", Compressible((size_t{9} << 20) + 3, 5));
    WriteFile("bigraw.dat", Noise((size_t{8} << 20) + 11, 6));
    WriteFile("empty.dat", {});
    MakeFolder("folder");
    WriteFile("p8.pcx", ReadFile(std::string(TARVEX_FIXTURES) + "/pcx/nb_256.pcx"));
    WriteFile("p24.pcx", ReadFile(std::string(TARVEX_FIXTURES) + "/pcx/nb_24.pcx"));
    Bytes cut = ReadFile(std::string(TARVEX_FIXTURES) + "/pcx/nb_24.pcx");
    cut.resize(cut.size() / 2);
    WriteFile("cut.pcx", cut);
    list += "+big.dat\n+bigraw.dat\n+empty.dat\n+folder\n+p8.pcx\n+p24.pcx\n+cut.pcx\n+F1001.DAT\n+a_name_too_long.dat\n";
    WriteText("keglist.txt", list);
    testing_support::CraftedEntry damaged = testing_support::CompressedEntry("zdamaged", Compressible(3000, 9));
    damaged.stored[damaged.stored.size() / 2] ^= 0x55;
    WriteFile("ecbitmap.keg", testing_support::BuildArchive({testing_support::RawEntry("aaa", Compressible(5000, 3)),
                                                         testing_support::RawEntry("abc.pcx", Noise(100, 4), 16), damaged}));
}

Runs RunAll(unsigned workers) {
    TempDir dir;
    dir.Enter();
    Prepare();
    SetEnvironment("TARVEX_WORKERS", std::to_string(workers));
    Runs run;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-rebuild"},
                                               {"@f1003.dat", "+p8.pcx", "@p24.pcx", "+new*.zzz", "@f1005.txt"},
                                               {"-recompress"},
                                               {"-unpack", "out"},
                                               {"-verify"},
                                               {"-extract", "f1003.dat", "p8.pcx", "f1005.txt"},
                                               {"extract", "-C", "out2", "--force"},
                                               {"--deflate=best", "update"}}) {
        if (args[0] == "extract") MakeFolder("out2");
        run.outcomes.push_back(RunHere(args));
    }
    SetEnvironment("TARVEX_WORKERS", "");
    Collect(".", "", &run.files);
    return run;
}

TEST(Parallel, OutputAndBytesDoNotDependOnTheWorkers) {
    const Runs one = RunAll(1);
    for (const unsigned workers : {2u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const Runs many = RunAll(workers);
        ASSERT_EQ(one.outcomes.size(), many.outcomes.size());
        for (size_t i = 0; i < one.outcomes.size(); ++i) {
            EXPECT_EQ(one.outcomes[i].status, many.outcomes[i].status) << "run " << i;
            EXPECT_EQ(one.outcomes[i].output, many.outcomes[i].output) << "run " << i;
        }
        ASSERT_EQ(one.files.size(), many.files.size());
        for (const auto& [name, bytes] : one.files) {
            ASSERT_EQ(1u, many.files.count(name)) << name;
            EXPECT_TRUE(bytes == many.files.at(name)) << name << " differs";
        }
    }
    // What the runs did, so that the comparison compares something.
    EXPECT_EQ(-1, one.outcomes[0].status);  // the empty file, the folder, the cut picture, the long name
    EXPECT_NE(std::string::npos, one.outcomes[0].output.find("big.dat added at file offset: "));
    EXPECT_NE(std::string::npos, one.outcomes[2].output.find("Entry zdamaged in KEG file ecbitmap.keg is damaged."));
    EXPECT_NE(std::string::npos, one.outcomes[3].output.find("bigraw.dat written\n"));
    EXPECT_NE(std::string::npos, one.outcomes[3].output.find("p8.pcx written as a "));
}

}  // namespace
