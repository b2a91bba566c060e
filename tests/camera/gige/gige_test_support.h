// Test support for the GigE camera: a virtual camera per test, installation, the command log
// decoded.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEM_CameraInterface.h"
#include "gige/gige_protocol.h"
#include "gige/private_network.h"
#include "gige/virtual_gige_camera.h"

namespace gigetest {

using namespace keltsim::gige;
using namespace std::chrono_literals;

// Reads the library's last error text through a 1024-byte buffer that starts as an empty string.
inline std::string LastError() {
    char text[1024] = "";
    ZEM_get_last_error(text, sizeof text);
    return text;
}

// Assembles the four bytes at offset as a big-endian word, so 12 34 56 78 gives 0x12345678; at()
// throws std::out_of_range when fewer than four bytes remain.
inline uint32_t Be32(const std::vector<uint8_t> &bytes, std::size_t offset) {
    return uint32_t(bytes.at(offset)) << 24 | uint32_t(bytes.at(offset + 1)) << 16 |
           uint32_t(bytes.at(offset + 2)) << 8 | uint32_t(bytes.at(offset + 3));
}

// Big-endian half word from two bytes; the high byte is shifted as an int before narrowing, so
// none of its bits are lost.
inline uint16_t Be16(const std::vector<uint8_t> &bytes, std::size_t offset) {
    return uint16_t(bytes.at(offset) << 8 | bytes.at(offset + 1));
}

// One GVCP command the camera received, decoded independently of the library.
struct SeenCommand {
    // Command code from bytes 2-3 of the header.
    uint16_t command = 0;
    // Request id from bytes 6-7 of the header.
    uint16_t id = 0;
    uint32_t address = 0; // first address of the payload
    uint32_t value = 0;   // WRITEREG value; READMEM byte count
    // The fault, if any, that the virtual camera's log records for this command.
    std::optional<GvcpFault::Kind> fault;
    bool repeated = false;
};

// Decodes each logged datagram by fixed offsets: command at 2, id at 6, first payload word at 8, a
// WRITEREG value at 12, and a READMEM byte count in the half word at 14, after a reserved half
// word.
inline std::vector<SeenCommand> Commands(const VirtualGigeCamera &camera) {
    std::vector<SeenCommand> out;
    for (const GvcpLogEntry &entry : camera.command_log()) {
        const auto &bytes = entry.command;
        // An 8-byte header plus the first address word is the least that can be decoded; shorter
        // datagrams are left out of the result, not reported.
        if (bytes.size() < 12)
            continue;
        SeenCommand seen;
        seen.command = Be16(bytes, 2);
        seen.id = Be16(bytes, 6);
        seen.address = Be32(bytes, 8);
        // The value stays 0 for other commands and for datagrams too short to hold it.
        if (seen.command == kCmdWriteReg && bytes.size() >= 16)
            seen.value = Be32(bytes, 12);
        if (seen.command == kCmdReadMem && bytes.size() >= 16)
            seen.value = Be16(bytes, 14);
        seen.fault = entry.fault;
        seen.repeated = entry.repeated;
        out.push_back(seen);
    }
    return out;
}

// Filters the decoded log by command code and first address, keeping log order, for example every
// WRITEREG sent to one register.
inline std::vector<SeenCommand> CommandsTo(const VirtualGigeCamera &camera, uint16_t command,
                                           uint32_t address) {
    std::vector<SeenCommand> out;
    for (const SeenCommand &seen : Commands(camera))
        if (seen.command == command && seen.address == address)
            out.push_back(seen);
    return out;
}

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    // Each byte prints as two hex digits and a space: three characters plus the terminator fill
    // the four.
    char text[4];
    for (uint8_t byte : bytes) {
        std::snprintf(text, sizeof text, "%02x ", byte);
        out += text;
    }
    return out;
}

// The camera's address as ZEM_install_camera takes it: network byte order.
inline UINT32 InstallAddress(const VirtualGigeCamera &camera) { return camera.address().s_addr; }

// A started virtual camera with the library's maker text.
inline std::unique_ptr<VirtualGigeCamera> StartCamera(VirtualGigeCameraConfig config = {}) {
    // The camera is started before it is returned, so callers can install it at once.
    auto camera = std::make_unique<VirtualGigeCamera>(config);
    camera->start();
    return camera;
}

// Installs the camera for the calling thread; uninstalls on destruction.
class Installed {
public:
    explicit Installed(const VirtualGigeCamera &camera,
                       eZEM_CAMERA_TYPE type = ZEM_CAMERA_TYPE_GIGE_AUTO) {
        // A result of 0 is success; any other result is kept, and the error text is read at once,
        // before later calls can replace it.
        result_ = ZEM_install_camera(type, InstallAddress(camera));
        if (result_ != 0)
            error_ = LastError();
    }
    // Uninstalls only after a successful install, so a failed install leaves the library
    // untouched.
    ~Installed() {
        if (result_ == 0)
            ZEM_uninstall_camera();
    }
    // Copying is refused so that one install is matched by exactly one uninstall.
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;

    UINT32 result() const { return result_; }
    const std::string &error() const { return error_; }

private:
    UINT32 result_ = 0;
    std::string error_;
};

} // namespace gigetest
