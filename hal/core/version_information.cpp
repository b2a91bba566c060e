// The version record of a component and its text forms.
#include "version_information.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

namespace KELT_HAL {

void VersionInformation::AppendText(std::string &target) const {
    char block[160];
    std::snprintf(block, sizeof(block),
                  "Version Number (major.minor.patchlevel.buildnumber):\n    %u\n    %u.%u.%u.%u\n",
                  versionnumber, major, minor, patchlevel, buildnumber);
    target += block;
    std::snprintf(block, sizeof(block), "Compile Date:\n    %u\n    %s\n", compiledatecode,
                  compiledate.c_str());
    target += block;
    std::snprintf(block, sizeof(block), "Special Feature ID:\n    0x%X\n", specialfeatureid);
    target += block;
}

uint32_t VersionNumberFromParts(uint8_t major, uint8_t minor, uint8_t patchlevel,
                                uint8_t buildnumber) {
    return major * 1000000u + minor * 10000u + patchlevel * 100u + buildnumber;
}

void DateCodeToText(uint32_t code, std::string &target) {
    // The FPGAs deliver ten digits, YYMMDDhhmm. A shorter code (a year before 2010) is padded
    // with leading zeros so that every piece keeps its place.
    char digits[80];
    // Example: code 912311045 becomes "0912311045" and then "12 31 2009 - 10:45".
    std::snprintf(digits, sizeof(digits), "%010u", code);
    const std::string d(digits);
    const std::string year = d.substr(0, 2), month = d.substr(2, 2), day = d.substr(4, 2),
                      hour = d.substr(6, 2), minute = d.substr(8, 2);
    target = month + " " + day + " 20" + year + " - " + hour + ":" + minute;
}

void ParseVersionString(std::string &text, VersionInformation &target) {
    // Dots become blanks so that the single "%u %u %u %u" pattern reads each part. sscanf stops at
    // the first unreadable part and leaves the rest at 0, so "2.5" gives 2, 5, 0, 0.
    for (char &c : text)
        if (c == '.')
            c = ' ';
    unsigned parts[4] = {0, 0, 0, 0};
    std::sscanf(text.c_str(), "%u %u %u %u", &parts[0], &parts[1], &parts[2], &parts[3]);
    target.major = static_cast<uint8_t>(parts[0]);
    target.minor = static_cast<uint8_t>(parts[1]);
    target.patchlevel = static_cast<uint8_t>(parts[2]);
    target.buildnumber = static_cast<uint8_t>(parts[3]);
}

uint32_t ParseDecimalVersion(const char *text, size_t count) {
    const char *const end = text + count;
    // Positions at or past count yield NUL, so the scan ends at count even when text holds no
    // terminator.
    const auto at = [&](const char *p) { return p < end ? *p : '\0'; };
    while (std::isspace(static_cast<unsigned char>(at(text))))
        ++text;
    // A minus sign is neither skipped nor a digit, so "-5" yields 0.
    if (at(text) == '+')
        ++text;
    uint32_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(at(text))); ++text) {
        const uint32_t digit = static_cast<uint32_t>(at(text) - '0');
        // The value saturates instead of wrapping. From 429496729, digit 5 gives 4294967295. Digit
        // 6 exceeds (4294967295 - 6) / 10 = 429496728 and gives 0xFFFFFFFF.
        value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
    }
    return value;
}

} // namespace KELT_HAL
