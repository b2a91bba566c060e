// Tests of the byte-pattern search and the directory listing.
#include "file_utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace KELT_HAL {
namespace {

// The value SearchBinaryInByteStream gives when the pattern does not occur: all 64 bits set.
constexpr uint64_t kNotFound = 0xFFFFFFFFFFFFFFFFull;

// Passes strings, which may hold NUL bytes, to the pointer-and-length interface.
uint64_t Search(const std::string &data, const std::string &pattern) {
    return SearchBinaryInByteStream(reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                    reinterpret_cast<const uint8_t *>(pattern.data()),
                                    pattern.size());
}

TEST(SearchBinaryInByteStream, FindsTheFirstOccurrence) {
    // Each case gives the offset of the first match. The last case has NUL bytes in both the data
    // and the pattern, so the lengths come from the strings and not from terminators.
    const struct {
        std::string data, pattern;
        uint64_t offset;
    } cases[] = {
        {"abcabc", "abc", 0},
        {"xxabcabc", "abc", 2},
        {"abcd", "abcd", 0}, // as long as the data: compared once
        {"abcd", "abce", kNotFound},
        {"aab", "ab", 1}, // the first byte matches twice
        {"xyz", "z", 2},  // at the very end
        {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data + " / " + c.pattern);
        EXPECT_EQ(Search(c.data, c.pattern), c.offset);
    }
}

TEST(SearchBinaryInByteStream, RefusesInvalidParameters) {
    const uint8_t data[4] = {1, 2, 3, 4};
    // A call passes only if it throws runtime_error with exactly this text; returning normally is
    // a failure.
    const auto expectInvalid = [](auto f) {
        try {
            f();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "SearchBinaryInByteStream(): Invalid parameters");
        }
    };
    // Refused: null data, null pattern, empty pattern, and a pattern longer than the data.
    expectInvalid([&] { SearchBinaryInByteStream(nullptr, 4, data, 1); });
    expectInvalid([&] { SearchBinaryInByteStream(data, 4, nullptr, 1); });
    expectInvalid([&] { SearchBinaryInByteStream(data, 4, data, 0); });
    expectInvalid([&] { SearchBinaryInByteStream(data, 3, data, 4); });
}

class ListDirectoryTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in the array itself, so the array then holds the new unique
    // directory's path.
    void SetUp() override {
        char pattern[] = "/tmp/listdirXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the whole temporary tree, including the entries and links that each test made.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(ListDirectoryTest, ListsEntriesWhoseModeMatches) {
    ASSERT_EQ(mkdir((dir_ + "/sub1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub2").c_str(), 0700), 0);
    std::FILE *f = std::fopen((dir_ + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(symlink((dir_ + "/sub1").c_str(), (dir_ + "/link").c_str()), 0); // followed
    ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);

    // Starting with "stale" shows that the output is cleared before entries are added.
    std::vector<std::string> names = {"stale"};
    // With 0x4000 the listing holds exactly the directories, including the link to one, which is
    // followed. The dangling link and the regular file are left out.
    ListDirectory(dir_, 0x4000, &names);
    // Order is not fixed, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link", "sub1", "sub2"}));

    ListDirectory(dir_, S_IFREG, &names);
    EXPECT_EQ(names, (std::vector<std::string>{"file"}));
}

// A missing directory gives an empty list, and the stale name is gone too.
TEST_F(ListDirectoryTest, MissingDirectoryListsAsEmpty) {
    std::vector<std::string> names = {"stale"};
    ListDirectory(dir_ + "/does-not-exist", 0x4000, &names);
    EXPECT_TRUE(names.empty());
}

// The listing is the same with and without the report; only a failure of the listing itself is
// reported, not an entry that has gone meanwhile.
TEST_F(ListDirectoryTest, ReportsWhetherTheListingIsComplete) {
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/dangling").c_str()), 0);
    std::vector<std::string> names;
    int error = -1;
    // The dangling link is skipped without setting the error, so the error is 0.
    ListDirectory(dir_, 0x4000, &names, &error);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"sub"}));

    std::FILE *f = std::fopen((dir_ + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // A link to itself fails with ELOOP. The error reports it, while the listing still holds "sub"
    // and leaves out the regular file.
    ASSERT_EQ(symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);
    ListDirectory(dir_, 0x4000, &names, &error);
    EXPECT_EQ(error, ELOOP);
    EXPECT_EQ(names, (std::vector<std::string>{"sub"}));

    // Paths that cannot be listed as directories. Each gives the errno of its failure and an
    // emptied list.
    const std::pair<std::string, int> unreadable[] = {{dir_ + "/does-not-exist", ENOENT},
                                                      {dir_ + "/dangling", ENOENT},
                                                      {dir_ + "/file", ENOTDIR},
                                                      {dir_ + "/loop", ELOOP}};
    for (const auto &[path, expected] : unreadable) {
        names = {"stale"};
        ListDirectory(path, 0x4000, &names, &error);
        EXPECT_EQ(error, expected) << path;
        EXPECT_TRUE(names.empty()) << path;
    }
}

} // namespace
} // namespace KELT_HAL
