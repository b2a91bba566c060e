// Register and memory model of the virtual GigE camera: bootstrap registers, device
// information strings and the maker's camera registers from 0xA000.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gige_codec.h"

namespace keltsim::gige {

// What the register map is built from; the camera fills it from its own configuration.
struct RegisterMapSetup {
    std::string manufacturer_name;
    std::string model_name;
    std::string device_version;
    std::string manufacturer_info;
    std::string serial_number;
    std::string user_defined_name;
    uint64_t mac_address = 0;
    uint32_t ip_address = 0;  // host order
    uint32_t subnet_mask = 0; // host order
    uint32_t sensor_width = 0;
    uint32_t sensor_height = 0;
    uint32_t pixel_format = 0;
    uint32_t model_code = 0;
    uint32_t frame_rate = 0;
    uint32_t heartbeat_timeout_ms = 0;
    uint32_t min_heartbeat_timeout_ms = 0;
    uint32_t max_heartbeat_timeout_ms = 0;
    uint32_t min_packet_size = 0;
    uint32_t max_packet_size = 0;
    bool packet_resend = true;
};

enum class RegisterAccess { ReadOnly, ReadWrite, WriteOnly };

// Register values and their rules (alignment, existence, access, ranges). Access by
// application (privilege) and side effects on streaming are the camera's business.
// Not thread-safe: the camera serialises every use under its state lock.
class GigeRegisterMap {
public:
    explicit GigeRegisterMap(const RegisterMapSetup &setup);

    // Reads one 32-bit register; returns a GVCP status and leaves `value` unchanged on failure.
    uint16_t read(uint32_t address, uint32_t &value) const;
    // Checks and stores one 32-bit register as a host's WRITEREG would; returns a GVCP status.
    uint16_t write(uint32_t address, uint32_t value);
    // Reads `count` bytes from `address` as READMEM would (both multiples of 4).
    uint16_t read_memory(uint32_t address, uint32_t count, std::vector<uint8_t> &out) const;

    // Direct access for the camera itself (no access rules; unknown addresses are added).
    // Setting the payload size makes the camera report that value from then on instead
    // of the size of its area of interest (a camera that misreports it).
    uint32_t value(uint32_t address) const;
    void set(uint32_t address, uint32_t value);

    // The current area of interest and format; width or height 0 when the corners are
    // inconsistent or the format is unknown.
    ImageGeometry geometry() const;
    // Nanoseconds since the camera's time origin (tick frequency 1 GHz).
    uint64_t timestamp() const;

private:
    bool in_string_area(uint32_t address) const;

    std::map<uint32_t, uint32_t> values_;
    std::optional<uint32_t> payload_size_override_;
    std::array<uint8_t, 0x600> strings_{}; // bootstrap bytes 0x0000..0x05FF (string areas)
    uint32_t sensor_width_;
    uint32_t sensor_height_;
    uint32_t min_heartbeat_;
    uint32_t max_heartbeat_;
    uint32_t min_packet_size_;
    uint32_t max_packet_size_;
    std::chrono::steady_clock::time_point time_origin_;
};

} // namespace keltsim::gige
