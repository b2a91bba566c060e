// The version record of a component (library, driver, FPGA, microcontroller) and its text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KELT_HAL {

// The version of one component. Thresholds are compared on versionnumber, the decimal number
// major*1000000 + minor*10000 + patchlevel*100 + buildnumber. A plain value: reentrant.
class VersionInformation {
public:
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patchlevel = 0;
    uint8_t buildnumber = 0;
    uint32_t versionnumber = 0;
    uint32_t specialfeatureid = 0; // an FPGA's capability bits; 0 for the library and the driver
    uint32_t compiledatecode = 0;  // FPGA only
    std::string compiledate;

    // Appends the three text blocks "Version Number (...)", "Compile Date:" and
    // "Special Feature ID:" to target.
    void AppendText(std::string &target) const;
};

// major*1000000 + minor*10000 + patchlevel*100 + buildnumber.
uint32_t VersionNumberFromParts(uint8_t major, uint8_t minor, uint8_t patchlevel,
                                uint8_t buildnumber);
inline uint32_t VersionNumberFromParts(const VersionInformation &v) {
    return VersionNumberFromParts(v.major, v.minor, v.patchlevel, v.buildnumber);
}

// Replaces target by the text of an FPGA compile-date code YYMMDDhhmm: 2506231215 gives
// "06 23 2025 - 12:15".
void DateCodeToText(uint32_t code, std::string &target);

// Parses a dotted version text such as "1.1.16.2" into the four parts of target: missing or
// unreadable parts stay 0, each part keeps its low byte (300 gives 44), versionnumber is not
// set. The dots of text are replaced by blanks in place. Callers that gate on the result check
// the parts' range themselves (the driver version does).
void ParseVersionString(std::string &text, VersionInformation &target);

// The microcontroller firmware's version as it writes it in decimal text: the unsigned number
// that the first count bytes of text (fewer when a NUL ends it) begin with, read as "%u" would:
// blanks are skipped and a '+' may lead. 0 when they hold no number, and for a minus sign, which
// "%u" would turn into a wrapped number above every version threshold. A number beyond 32 bits
// gives 0xFFFFFFFF. Reentrant.
uint32_t ParseDecimalVersion(const char *text, size_t count);

} // namespace KELT_HAL
