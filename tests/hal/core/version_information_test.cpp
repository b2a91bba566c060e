// Tests of the version record: number rule, parsing, date-code text and the text blocks.
#include "version_information.h"

#include <string>

#include <gtest/gtest.h>

namespace KELT_HAL {
namespace {

// One text with the four parts it must yield and the number VersionNumberFromParts gives for them.
struct ParseCase {
    const char *text;
    uint8_t major, minor, patchlevel, buildnumber;
    uint32_t number;
};

TEST(ParseVersionString, ReadsFourPartsWithTheirLowByte) {
    const ParseCase cases[] = {
        {"1.7.12.0", 1, 7, 12, 0, 1071200},
        {"1.2", 1, 2, 0, 0, 1020000},
        {"1.1.16.2", 1, 1, 16, 2, 1011602},
        {"300.1.1.1", 44, 1, 1, 1, 44010101},
        {"", 0, 0, 0, 0, 0},
        {"???", 0, 0, 0, 0, 0},
        {"2.x.3.4", 2, 0, 0, 0, 2000000}, // reading stops at the first part that is no number
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        VersionInformation v;
        ParseVersionString(text, v);
        EXPECT_EQ(v.major, c.major);
        EXPECT_EQ(v.minor, c.minor);
        EXPECT_EQ(v.patchlevel, c.patchlevel);
        EXPECT_EQ(v.buildnumber, c.buildnumber);
        EXPECT_EQ(v.versionnumber, 0u) << "parsing does not set the number";
        EXPECT_EQ(VersionNumberFromParts(v), c.number);
        EXPECT_EQ(text.find('.'), std::string::npos) << "the dots are replaced in place";
    }
}

// Only the bytes given are read (the callers pass a field of fixed size, not a string); a NUL
// ends the text earlier; more digits than 32 bits hold give the largest number.
TEST(ParseDecimalVersion, ReadsTheGivenBytesAsAnUnsignedNumber) {
    struct Case {
        std::string bytes;
        size_t count;
        uint32_t value;
    };
    // At most count bytes are read: "12345678" with count 5 gives 12345. Leading tab, newline and
    // spaces are skipped, and the NUL at byte 2 stops at 12. Five spaces leave no digit and give
    // 0, 11 digits saturate at 0xFFFFFFFF, and a sign followed by another sign gives 0.
    const Case cases[] = {
        {"12345678", 5, 12345},
        {"\t\n 7", 4, 7},
        {std::string("12\0"
                     "34",
                     5),
         5, 12},
        {"     9", 5, 0},
        {"", 0, 0},
        {"4294967295", 10, 4294967295u},
        {"99999999999", 11, 0xFFFFFFFFu},
        {"+-3", 3, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ParseDecimalVersion(c.bytes.data(), c.count), c.value)
            << '"' << c.bytes << "\" " << c.count;
}

TEST(VersionNumberFromParts, ComparesAcrossGates) {
    EXPECT_EQ(VersionNumberFromParts(1, 2, 0, 0), 1020000u);
    EXPECT_GT(VersionNumberFromParts(1, 1, 16, 0), 1011599u);
    EXPECT_LE(VersionNumberFromParts(1, 1, 15, 99), 1011599u);
    EXPECT_EQ(VersionNumberFromParts(255, 255, 255, 255), 255u * 1000000 + 2550000 + 25500 + 255);
}

TEST(DateCodeToText, SplitsTheTenDigits) {
    std::string text = "former content";
    // The ten digits are YYMMDDhhmm: 25 06 23 12 15 becomes month, day, 20YY and time. The former
    // text is replaced, not appended to.
    DateCodeToText(2506231215u, text);
    EXPECT_EQ(text, "06 23 2025 - 12:15");
    DateCodeToText(1001010000u, text);
    EXPECT_EQ(text, "01 01 2010 - 00:00");
    // A code of fewer digits keeps every piece in its place.
    DateCodeToText(906231215u, text);
    EXPECT_EQ(text, "06 23 2009 - 12:15");
}

TEST(VersionInformation, StartsEmptyAndAppendsThreeBlocks) {
    VersionInformation v;
    EXPECT_EQ(v.versionnumber + v.major + v.minor + v.patchlevel + v.buildnumber +
                  v.specialfeatureid + v.compiledatecode,
              0u);
    EXPECT_TRUE(v.compiledate.empty());

    v.major = 1;
    v.minor = 7;
    v.patchlevel = 12;
    v.buildnumber = 3;
    v.versionnumber = 1071203;
    v.compiledatecode = 2506231215u;
    v.compiledate = "06 23 2025 - 12:15";
    v.specialfeatureid = 0x1F4;
    std::string text = "head\n";
    v.AppendText(text);
    EXPECT_EQ(text,
              "head\n"
              "Version Number (major.minor.patchlevel.buildnumber):\n    1071203\n    1.7.12.3\n"
              "Compile Date:\n    2506231215\n    06 23 2025 - 12:15\n"
              "Special Feature ID:\n    0x1F4\n");
}

// A 300-character date is cut so that the Compile Date block, from its heading to the next
// heading, spans exactly 159 characters.
TEST(VersionInformation, EachBlockKeepsAtMost159Characters) {
    VersionInformation v;
    v.compiledate = std::string(300, 'd');
    std::string text;
    v.AppendText(text);
    const std::string head = "Compile Date:\n    0\n    ";
    const size_t start = text.find(head);
    ASSERT_NE(start, std::string::npos);
    const size_t end = text.find("Special Feature ID:");
    EXPECT_EQ(end - start, 159u);
}

} // namespace
} // namespace KELT_HAL
