/*
 * Tests the list-file reader. SplitTokens breaks one writable line into at most twenty tokens, and
 * ReadListFile reads a list file into a PendingList, which the fixture empties with repeated Top
 * and Pop. Each ListFileTest makes its own temporary folder the current one in SetUp, so bare
 * names such as kListFileName are read from there. Fault hooks from the test support make the nth
 * read or allocation fail, so the error results can be checked.
 */
#include "frontend/list_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fault_env.h"
#include "tests/support/pcx_test_files.h"
#include "tests/support/harness.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// Tokens are read back as C strings that end inside the buffer, so the text is copied into a
// writable vector with a terminator added. Each token pointer is checked to lie inside that buffer
// before it is copied out.
std::vector<std::string> Split(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const TokenList list = SplitTokens(buffer.data());
    std::vector<std::string> tokens;
    for (int i = 0; i < list.count; ++i) {
        // Tokens are not copies: each lies inside the caller's line.
        EXPECT_GE(list.tokens[i], buffer.data());
        EXPECT_LT(list.tokens[i], buffer.data() + buffer.size());
        tokens.emplace_back(list.tokens[i]);
    }
    return tokens;
}

// Joins "t<from>" through "t<to>" with the separator; for example, Numbered(1, 3, ",") gives
// "t1,t2,t3".
std::string Numbered(int from, int to, const char* separator) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        if (i > from) text += separator;
        text += "t" + std::to_string(i);
    }
    return text;
}

TEST(SplitTokensTest, SplitsAtDelimitersAndQuotes) {
    using V = std::vector<std::string>;
    const struct {
        std::string line;
        V tokens;
    } cases[] = {
        {"", {}},
        {" \t, ,", {}},
        {"+a.pcx", {"+a.pcx"}},
        {"  +a.pcx", {"+a.pcx"}},
        {"+a.pcx,-DATA", {"+a.pcx", "-DATA"}},
        {"+a.pcx\t-data  extra,,more ", {"+a.pcx", "-data", "extra", "more"}},
        {"\"+my pic.pcx\"", {"+my pic.pcx"}},
        {"+\"my pic.pcx\"", {"+", "my pic.pcx"}},
        {"\"a,b\tc\",d", {"a,b\tc", "d"}},
        {"\" lead\"", {" lead"}},
        {"ab\"cd\"ef", {"ab", "cd", "ef"}},
        {"\"\"", {}},
        {"a \"\" b", {"a", "b"}},
        {"\"unterminated, runs\tto the end", {"unterminated, runs\tto the end"}},
        {"a \"b c", {"a", "b c"}},
        // The twentieth token is not split further.
        {Numbered(1, 25, " "), [] {
             // With 25 space-separated tokens, the first nineteen come out alone. The twentieth
             // keeps the rest of the line, "t20 t21 t22 t23 t24 t25", spaces included.
             V v;
             for (int i = 1; i < 20; ++i) v.push_back("t" + std::to_string(i));
             v.push_back(Numbered(20, 25, " "));
             return v;
         }()},
        {Numbered(1, 20, ",") + " ,\"x\"", [] {
             V v;
             for (int i = 1; i < 20; ++i) v.push_back("t" + std::to_string(i));
             v.push_back("t20 ,\"x\"");
             return v;
         }()},
        {Numbered(1, 19, " ") + " \"", [] {
             V v;
             for (int i = 1; i <= 19; ++i) v.push_back("t" + std::to_string(i));
             return v;
         }()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.line), c.tokens) << "line [" << c.line << "]";
    }
}

// Forty tokens still give a count of 20, the cap that the twentieth-token cases rely on.
TEST(SplitTokensTest, CountStopsAtTwenty) {
    std::string text = Numbered(1, 40, " ");
    const TokenList list = SplitTokens(text.data());
    EXPECT_EQ(list.count, 20);
}

// Runs each test in a fresh directory, restoring the previous one after.
class ListFileTest : public ::testing::Test {
protected:
    // The previous folder is saved first, because TearDown must switch back to it before
    // remove_all deletes dir_, which is the current folder until then.
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = testing_support::PathOf(testing_support::MakeTempFolder("tarvex-list-"));
        fs::current_path(dir_);
    }
    void TearDown() override {
        testing_support::ResetFaults();
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }

    // Binary mode writes "\r\n" and embedded NUL bytes unchanged, and the line-ending and NUL
    // cases depend on that.
    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The header of a 4 x 2 PCX picture of 8 bits in one plane.
    static void WritePcx8(const std::string& name) {
        testing_support::WriteFile(name, pcx_test::pcxHeader(pcx_test::layoutHeader(1, 8, 4, 2)));
    }

    using Items = std::vector<std::pair<std::string, int32_t>>;
    // Items come out in the list's own order. The cases below show this as names compared without
    // case, with ties kept in push order.
    static Items Drain(PendingList& list) {
        Items items;
        while (list.Size() > 0) {
            items.emplace_back(std::string(list.Top().Name()), list.Top().type);
            list.Pop();
        }
        return items;
    }
    // Reads text as the list file; the result must be 0.
    Items Read(const std::string& text) {
        Write(kListFileName, text);
        PendingList list;
        EXPECT_EQ(ReadListFile(testing_support::TestEnv(), kListFileName, list), 0);
        return Drain(list);
    }

    fs::path previous_;
    fs::path dir_;
};

// Both a missing file and a folder under the list's name give -1 and leave the list empty.
TEST_F(ListFileTest, MissingOrUnopenableListFileFails) {
    PendingList list;
    EXPECT_EQ(ReadListFile(testing_support::TestEnv(), kListFileName, list), -1);
    fs::create_directory(kListFileName);
    EXPECT_EQ(ReadListFile(testing_support::TestEnv(), kListFileName, list), -1);
    EXPECT_EQ(list.Size(), 0u);
}

TEST_F(ListFileTest, EmptyListFileGivesNoItems) {
    EXPECT_EQ(Read(""), Items{});
    EXPECT_EQ(Read("\n\n   \n/comment\n"), Items{});
}

// "/+c.pcx" is skipped as a comment even though c.pcx exists, and "@A.fnt" is taken the same way a
// "+" line is.
TEST_F(ListFileTest, ReadsTheExampleListInNameOrder) {
    WritePcx8("b.pcx");
    Write("a.txt", "text");
    WritePcx8("c.pcx");
    Write("A.fnt", "font");
    EXPECT_EQ(Read("+b.pcx\n+a.txt -data\n/+c.pcx\n@A.fnt\n"),
              (Items{{"A.fnt", 80}, {"a.txt", 1}, {"b.pcx", 16}}));
}

// Among these cases, "-TYPE:4294967295" fits 32 bits and is stored as -1 in the int32_t type,
// while 4294967296 does not fit and is refused. "abcdefghijkl" with 12 characters exists, but the
// 15-character name is refused rather than cut down to it. A NUL byte ends the line, so " junk" is
// never read.
TEST_F(ListFileTest, AcceptsOrSkipsSingleLines) {
    WritePcx8("a.pcx");
    WritePcx8("b.pcx");
    WritePcx8("my pic.pcx");
    Write("a.txt", "x");
    Write("abcdefghijkl", "x");
    Write("longer_than_twelve.txt", "x");
    fs::create_directory("sub");

    const struct {
        std::string line;
        Items items;
    } cases[] = {
        {"+a.pcx", {{"a.pcx", 16}}},
        {"@a.pcx", {{"a.pcx", 16}}},
        {"  +a.pcx", {{"a.pcx", 16}}},
        {" /+a.pcx", {}},
        {"/+a.pcx", {}},
        {"+a.pcx,-DATA", {{"a.pcx", 1}}},
        {"\t+a.pcx\t-Data\tmore", {{"a.pcx", 1}}},
        {"+b.pcx ", {{"b.pcx", 16}}},
        {"\"+my pic.pcx\"", {{"my pic.pcx", 16}}},
        {"+\"my pic.pcx\"", {}},
        {"+a.txt -other", {{"a.txt", 2}}},
        {"+a.txt -dat", {{"a.txt", 2}}},
        {"+abcdefghijklmno", {}},  // a name too long is refused, not cut to another file's
        {"+a.txt -type:32", {{"a.txt", 32}}},
        {"+a.pcx -TYPE:4294967295", {{"a.pcx", -1}}},
        {"+a.txt -type:4294967296", {}},
        {"+a.txt -type:", {}},
        {"+longer_than_twelve.txt", {}},
        {"+missing.txt", {}},
        {"a.txt", {}},
        {"-data +a.txt", {}},
        {"+", {}},
        {"+sub", {{"sub", 1}}},
        {"+a.txt\r -data", {}},  // a lone carriage return is no delimiter
        {"+a.txt\r\n", {{"a.txt", 2}}},
        {std::string("+a.txt\0 junk", 12), {{"a.txt", 2}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read(c.line + "\n"), c.items) << "line [" << c.line << "]";
    }
}

// The lines that name an item which cannot be taken are handed back, each
// with its reason; the rest are read as ever.
TEST_F(ListFileTest, RefusedLinesAreHandedBack) {
    // Five lines give one item and three refusals. The comment line "/+gone" and the accepted
    // "+a.txt" are not handed back. The bad type word is recorded in option, not in name.
    Write("a.txt", "x");
    Write(kListFileName, "+missing.txt\n+a_name_too_long.txt\n+a.txt -type:x\n+a.txt\n/+gone\n");
    PendingList list;
    std::vector<ItemRefusal> refused;
    ASSERT_EQ(0, ReadListFile(testing_support::TestEnv(), kListFileName, list, &refused));
    EXPECT_EQ(Drain(list), (Items{{"a.txt", 2}}));
    ASSERT_EQ(3u, refused.size());
    EXPECT_EQ(ItemWord::NoFile, refused[0].why);
    EXPECT_EQ("missing.txt", refused[0].name);
    EXPECT_EQ(ItemWord::NameTooLong, refused[1].why);
    EXPECT_EQ("a_name_too_long.txt", refused[1].name);
    EXPECT_EQ(ItemWord::BadTypeWord, refused[2].why);
    EXPECT_EQ("-type:x", refused[2].option);
}

// The blank "\r\n" line is skipped, and the last line is read even though it has no ending.
TEST_F(ListFileTest, ReadsEveryLineWhateverItsEnding) {
    Write("x.txt", "x");
    Write("X.TXT", "x");
    Write("y.pal", "p");
    Write("z.bmp", "b");
    // Same name in two cases gives two items, in push order.
    EXPECT_EQ(Read("+x.txt\r\n\r\n+X.TXT\n+z.bmp\r\n+y.pal"),
              (Items{{"x.txt", 2}, {"X.TXT", 2}, {"y.pal", 96}, {"z.bmp", 69}}));
}

TEST_F(ListFileTest, LongLinesArriveInPiecesOf998) {
    Write("b.txt", "x");
    Write("c.txt", "x");
    // In the last case, "-data" lies well past the first 998 characters. So b.txt keeps the type
    // it gets without an option word, and the later piece of spaces and "-data" adds no item.
    const struct {
        std::string text;
        Items items;
    } cases[] = {
        // A comment of 998 characters ends the first piece; the rest is a
        // line of its own.
        {"/" + std::string(997, 'x') + "+b.txt\n", {{"b.txt", 2}}},
        // One character less and the prefix falls into the comment piece.
        {"/" + std::string(996, 'x') + "+b.txt\n", {}},
        // 997 characters and the line feed are read whole.
        {"/" + std::string(996, 'x') + "\n+c.txt\n", {{"c.txt", 2}}},
        {"/" + std::string(995, 'x') + "\r\n+c.txt\r\n", {{"c.txt", 2}}},
        // Exactly 998 characters: the line feed comes alone as an empty piece.
        {"+b.txt" + std::string(992, ' ') + "\n+c.txt\n", {{"b.txt", 2}, {"c.txt", 2}}},
        {"+b.txt" + std::string(2000, ' ') + "-data\n", {{"b.txt", 2}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read(c.text), c.items) << "text of " << c.text.size() << " bytes";
    }
}

// The filler grows the file to about 20000 bytes. Failing the first read, and separately the
// second, must each give -1, and FaultFired confirms that the armed read was reached.
TEST_F(ListFileTest, ReadFailureIsReported) {
    Write("a.txt", "x");
    std::string text = "+a.txt\n";
    while (text.size() < 20000) text += "/ filler line to spread the file over several reads\n";
    Write(kListFileName, text);
    for (uint64_t nth : {1, 2}) {
        PendingList list;
        testing_support::ResetFaults();
        testing_support::ArmFault(testing_support::FaultOp::Read, nth, EIO);
        EXPECT_EQ(ReadListFile(testing_support::TestEnv(), kListFileName, list), -1) << "read " << nth;
        EXPECT_TRUE(testing_support::FaultFired());
    }
}

// A first run with no fault armed counts the allocations of this size. The loop then fails each
// one in turn. Exactly one failure must come back as -1; the others escape as bad_alloc and are
// not counted.
TEST_F(ListFileTest, FailedPushIsReported) {
    Write("a.txt", "x");
    Write("b.txt", "x");
    Write(kListFileName, "+a.txt\n+b.txt\n");
    // The list's second growth, to two items, is one of the allocations of
    // that size; every one of them is failed in turn.
    const size_t size = 2 * sizeof(PendingItem);
    testing_support::ResetFaults();
    testing_support::SetFaultableAllocation(size);
    {
        PendingList list;
        ASSERT_EQ(ReadListFile(testing_support::TestEnv(), kListFileName, list), 0);
    }
    const uint64_t allocs = testing_support::FaultOpsSeen(testing_support::FaultOp::Alloc);
    int reported = 0;
    for (uint64_t n = 1; n <= allocs; ++n) {
        PendingList list;
        testing_support::ResetFaults();
        testing_support::SetFaultableAllocation(size);
        testing_support::ArmFault(testing_support::FaultOp::Alloc, n, ENOMEM);
        try {
            // On -1, a.txt was already pushed before the failed growth, so the list still holds it
            // and only it.
            if (ReadListFile(testing_support::TestEnv(), kListFileName, list) == -1) {
                ++reported;
                EXPECT_EQ(Drain(list), (Items{{"a.txt", 2}}));
            }
        } catch (const std::bad_alloc&) {
            // Another allocation: the tool's entry function reports it.
        }
    }
    testing_support::ResetFaults();
    EXPECT_EQ(reported, 1);
}

}  // namespace
}  // namespace tarvex
