// Register and memory model of the virtual GigE camera.
#include "gige_register_map.h"

#include <algorithm>
#include <cstring>

#include "gige_protocol.h"

namespace keltsim::gige {

namespace {

// As a maximum, this makes the range check in write accept every value, since no uint32_t is
// larger.
constexpr uint32_t kAny = 0xFFFFFFFF;
// Gain, black level and the three colour gains accept writes from 0 to 1023 inclusive.
constexpr uint32_t kNormalisedMax = 1023; // gain, black level and colour gains

// One table entry: write refuses values outside the inclusive range min..max, and access decides
// whether a read returns the stored value or 0.
struct RegisterInfo {
    uint32_t address;
    RegisterAccess access;
    uint32_t min;
    uint32_t max;
};

// Every 32-bit register the camera answers, apart from the string areas. Ranges are
// checked on WRITEREG; values outside give INVALID_PARAMETER.
constexpr RegisterInfo kRegisters[] = {
    {kRegVersion, RegisterAccess::ReadOnly, 0, kAny},
    {kRegDeviceMode, RegisterAccess::ReadOnly, 0, kAny},
    {kRegMacHigh, RegisterAccess::ReadOnly, 0, kAny},
    {kRegMacLow, RegisterAccess::ReadOnly, 0, kAny},
    {kRegSupportedIpConfig, RegisterAccess::ReadOnly, 0, kAny},
    {kRegCurrentIpConfig, RegisterAccess::ReadWrite, 0, kAny},
    {kRegCurrentIp, RegisterAccess::ReadOnly, 0, kAny},
    {kRegSubnetMask, RegisterAccess::ReadOnly, 0, kAny},
    {kRegDefaultGateway, RegisterAccess::ReadOnly, 0, kAny},
    {kRegNumberOfInterfaces, RegisterAccess::ReadOnly, 0, kAny},
    {kRegNumberOfMessageChannels, RegisterAccess::ReadOnly, 0, kAny},
    {kRegNumberOfStreamChannels, RegisterAccess::ReadOnly, 0, kAny},
    {kRegGvcpCapability, RegisterAccess::ReadOnly, 0, kAny},
    {kRegHeartbeatTimeout, RegisterAccess::ReadWrite, 0, kAny}, // clamped, not refused
    {kRegTimestampTickHigh, RegisterAccess::ReadOnly, 0, kAny},
    {kRegTimestampTickLow, RegisterAccess::ReadOnly, 0, kAny},
    {kRegTimestampControl, RegisterAccess::WriteOnly, 0, 3},
    {kRegTimestampValueHigh, RegisterAccess::ReadOnly, 0, kAny},
    {kRegTimestampValueLow, RegisterAccess::ReadOnly, 0, kAny},
    {kRegControlChannelPrivilege, RegisterAccess::ReadWrite, 0, 7},
    {kRegStreamChannelPort, RegisterAccess::ReadWrite, 0, 0xFFFF},
    {kRegStreamChannelPacketSize, RegisterAccess::ReadWrite, 0, kAny}, // clamped
    {kRegStreamChannelPacketDelay, RegisterAccess::ReadWrite, 0, kAny},
    {kRegStreamChannelDestination, RegisterAccess::ReadWrite, 0, kAny},
    {kRegStreamChannelSourcePort, RegisterAccess::ReadOnly, 0, kAny},
    {kRegAcquisitionStart, RegisterAccess::ReadWrite, 0, 1},
    {kRegGain, RegisterAccess::ReadWrite, 0, kNormalisedMax},
    {kRegExposureTime, RegisterAccess::ReadWrite, 1, 10000000},
    {kRegFrameRate, RegisterAccess::ReadWrite, 1, 1000},
    {kRegMirror, RegisterAccess::ReadWrite, 0, 3},
    {kRegImageMode, RegisterAccess::ReadWrite, 0, kAny},
    {kRegStrobeMode, RegisterAccess::ReadWrite, 0, kAny},
    {kRegStrobeOutput, RegisterAccess::ReadWrite, 0, kAny},
    {kRegTriggerLine, RegisterAccess::ReadWrite, 0, kAny},
    {kRegDebounceTime, RegisterAccess::ReadWrite, 0, kAny},
    {kRegPayloadSize, RegisterAccess::ReadOnly, 0, kAny},
    {kRegSoftwareTrigger, RegisterAccess::WriteOnly, 0, 1},
    {kRegAoiX1, RegisterAccess::ReadWrite, 0, kAny}, // bounded by the sensor below
    {kRegAoiY1, RegisterAccess::ReadWrite, 0, kAny},
    {kRegAoiX2, RegisterAccess::ReadWrite, 0, kAny},
    {kRegAoiY2, RegisterAccess::ReadWrite, 0, kAny},
    {kRegBlackLevel, RegisterAccess::ReadWrite, 0, kNormalisedMax},
    {kRegFocus, RegisterAccess::ReadWrite, 0, kAny},
    {kRegGainRed, RegisterAccess::ReadWrite, 0, kNormalisedMax},
    {kRegGainGreen, RegisterAccess::ReadWrite, 0, kNormalisedMax},
    {kRegGainBlue, RegisterAccess::ReadWrite, 0, kNormalisedMax},
    {kRegModelCode, RegisterAccess::ReadOnly, 0, kAny},
    {kRegInstallSetup, RegisterAccess::ReadWrite, 0, kAny},
    {kRegTriggerMode, RegisterAccess::ReadWrite, 0, kTriggerModeFreeRun},
    {kRegPixelFormat, RegisterAccess::ReadOnly, 0, kAny},
    {kRegMaxWidth, RegisterAccess::ReadOnly, 0, kAny},
    {kRegMaxHeight, RegisterAccess::ReadOnly, 0, kAny},
};

// A linear search of the table. nullptr means the address is neither a register nor handled here,
// which read and write turn into INVALID_ADDRESS.
const RegisterInfo *find_register(uint32_t address) {
    for (const auto &r : kRegisters)
        if (r.address == address)
            return &r;
    return nullptr;
}

// A device-information string lies in the bytes [address, address + size) of strings_.
struct StringArea {
    uint32_t address;
    uint32_t size;
};
// The last area ends at 0x0400 + 512 = 0x0600, exactly the size of strings_, so every area's bytes
// lie inside that array.
constexpr StringArea kStringAreas[] = {
    {kMemManufacturerName, 32}, {kMemModelName, 32},    {kMemDeviceVersion, 32},
    {kMemManufacturerInfo, 48}, {kMemSerialNumber, 16}, {kMemUserDefinedName, 16},
    {kMemFirstUrl, 512},        {kMemSecondUrl, 512},
};

} // namespace

// Every table register gets an entry first, so the values_.at in read finds each known address,
// even the ones given no default below.
GigeRegisterMap::GigeRegisterMap(const RegisterMapSetup &s)
    : sensor_width_(s.sensor_width), sensor_height_(s.sensor_height),
      min_heartbeat_(s.min_heartbeat_timeout_ms), max_heartbeat_(s.max_heartbeat_timeout_ms),
      min_packet_size_(s.min_packet_size), max_packet_size_(s.max_packet_size),
      time_origin_(std::chrono::steady_clock::now()) {
    for (const auto &r : kRegisters)
        values_[r.address] = 0;
    // Strings are NUL-padded and always leave room for the terminating NUL.
    auto put_string = [this](uint32_t address, uint32_t size, const std::string &text) {
        // At most size - 1 bytes are copied, and strings_ starts zeroed. A 40-character
        // manufacturer name keeps its first 31 bytes, and byte 31 stays 0. The two URL areas are
        // never filled here and read as zeros.
        std::memcpy(strings_.data() + address, text.data(),
                    std::min<size_t>(text.size(), size - 1));
    };
    put_string(kMemManufacturerName, 32, s.manufacturer_name);
    put_string(kMemModelName, 32, s.model_name);
    put_string(kMemDeviceVersion, 32, s.device_version);
    put_string(kMemManufacturerInfo, 48, s.manufacturer_info);
    put_string(kMemSerialNumber, 16, s.serial_number);
    put_string(kMemUserDefinedName, 16, s.user_defined_name);

    values_[kRegVersion] = 0x00010002;    // GigE Vision 1.2
    values_[kRegDeviceMode] = 0x80000000; // big-endian registers, transmitter
    // The high register holds bits 32..47 of the 48-bit MAC in its low 16 bits, and the low
    // register holds bits 0..31.
    values_[kRegMacHigh] = uint32_t(s.mac_address >> 32) & 0xFFFF;
    values_[kRegMacLow] = uint32_t(s.mac_address);
    values_[kRegSupportedIpConfig] = 0x80000007; // LLA, DHCP, persistent IP
    values_[kRegCurrentIpConfig] = 0x00000005;
    values_[kRegCurrentIp] = s.ip_address;
    values_[kRegSubnetMask] = s.subnet_mask;
    values_[kRegNumberOfInterfaces] = 1;
    values_[kRegNumberOfStreamChannels] = 1;
    // Concatenation is always advertised here. Packet resend is advertised only when the setup
    // asks for it, and the write-memory bit is not set.
    values_[kRegGvcpCapability] = kCapConcatenation | (s.packet_resend ? kCapPacketResend : 0);
    values_[kRegTimestampTickLow] = 1000000000;
    values_[kRegHeartbeatTimeout] = s.heartbeat_timeout_ms;
    // The default packet size is 576, or the maximum when that is smaller. Unlike a host's write,
    // this value is not raised to the minimum.
    values_[kRegStreamChannelPacketSize] = std::min<uint32_t>(576, max_packet_size_);
    values_[kRegGain] = 0;
    values_[kRegExposureTime] = 10000;
    values_[kRegFrameRate] = s.frame_rate;
    // The corners are inclusive. On a 1280-wide sensor X2 starts at 1279, so geometry reports 1279
    // - 0 + 1 = 1280 pixels.
    values_[kRegAoiX2] = s.sensor_width - 1;
    values_[kRegAoiY2] = s.sensor_height - 1;
    values_[kRegModelCode] = s.model_code;
    values_[kRegInstallSetup] = 1;
    values_[kRegTriggerMode] = kTriggerModeFreeRun;
    values_[kRegPixelFormat] = s.pixel_format;
    values_[kRegMaxWidth] = s.sensor_width;
    values_[kRegMaxHeight] = s.sensor_height;
    // The colour gains start at 512, near the middle of their 0..1023 range.
    values_[kRegGainRed] = values_[kRegGainGreen] = values_[kRegGainBlue] = 512;
}

// A half-open test against each string area. A gap between areas, such as 0x00F8, is not an area.
bool GigeRegisterMap::in_string_area(uint32_t address) const {
    for (const auto &a : kStringAreas)
        if (address >= a.address && address < a.address + a.size)
            return true;
    return false;
}

// The checks run in order: alignment, then the string areas, then the register table. On failure
// `value` is left untouched.
uint16_t GigeRegisterMap::read(uint32_t address, uint32_t &value) const {
    if (address % 4)
        return kStatusBadAlignment;
    if (in_string_area(address)) {
        // Four consecutive string bytes are packed big-endian. Reading 0x0048 gives the first four
        // characters of the manufacturer name, with the first character in the top byte.
        value = get_be32(strings_.data() + address);
        return kStatusSuccess;
    }
    const RegisterInfo *info = find_register(address);
    if (!info)
        return kStatusInvalidAddress;
    switch (address) {
    // The payload size is derived, from the override or from the area of interest, so it comes
    // from value() and not from its placeholder entry in values_.
    case kRegPayloadSize:
        value = this->value(kRegPayloadSize);
        return kStatusSuccess;
    default:
        break;
    }
    // Write-only registers such as the timestamp control and the software trigger always read as
    // 0.
    value = info->access == RegisterAccess::WriteOnly ? 0 : values_.at(address);
    return kStatusSuccess;
}

// A write is refused in this order: misalignment, any string area (write-protected), an unknown
// address, a read-only register, an out-of-range value. Only then do the per-register rules apply.
uint16_t GigeRegisterMap::write(uint32_t address, uint32_t value) {
    if (address % 4)
        return kStatusBadAlignment;
    if (in_string_area(address))
        return kStatusWriteProtect;
    const RegisterInfo *info = find_register(address);
    if (!info)
        return kStatusInvalidAddress;
    if (info->access == RegisterAccess::ReadOnly)
        return kStatusWriteProtect;
    // The table gives the heartbeat and packet-size registers the full range, so they pass here
    // and are clamped below instead of refused.
    if (value < info->min || value > info->max)
        return kStatusInvalidParameter;
    switch (address) {
    case kRegHeartbeatTimeout:
        // Cameras round the time-out into the range they support; the host reads it back.
        value = std::clamp(value, min_heartbeat_, max_heartbeat_);
        break;
    case kRegStreamChannelPacketSize: {
        // The test-packet bit triggers once and reads back as 0; the size is rounded
        // into the supported range and the other flags are kept.
        uint32_t size = std::clamp(value & kPacketSizeMask, min_packet_size_, max_packet_size_);
        value = (value & ~kPacketSizeMask & ~kPacketSizeFireTestPacket) | size;
        break;
    }
    case kRegAoiX1:
    case kRegAoiX2:
        // Each corner is checked only against the sensor. X1 > X2 is accepted, and geometry then
        // reports width 0.
        if (value >= sensor_width_)
            return kStatusInvalidParameter;
        break;
    case kRegAoiY1:
    case kRegAoiY2:
        if (value >= sensor_height_)
            return kStatusInvalidParameter;
        break;
    // Bit 0 restarts the clock and bit 1 latches the current time. Writing 3 restarts first, so
    // the latched value is close to 0. The return skips the store, and the register keeps no
    // value.
    case kRegTimestampControl:
        if (value & 1)
            time_origin_ = std::chrono::steady_clock::now();
        if (value & 2) {
            uint64_t t = timestamp();
            values_[kRegTimestampValueHigh] = uint32_t(t >> 32);
            values_[kRegTimestampValueLow] = uint32_t(t);
        }
        return kStatusSuccess;
    default:
        break;
    }
    // What is stored is the value after clamping, which is what a host reads back.
    values_[address] = value;
    return kStatusSuccess;
}

// Each word goes through read, so the same alignment and address rules apply. One failing word
// empties `out` and returns its status. A count of 0 gives an empty vector and success.
uint16_t GigeRegisterMap::read_memory(uint32_t address, uint32_t count,
                                      std::vector<uint8_t> &out) const {
    if (address % 4)
        return kStatusBadAlignment;
    if (count % 4)
        return kStatusInvalidParameter;
    out.clear();
    for (uint32_t offset = 0; offset < count; offset += 4) {
        uint32_t v = 0;
        uint16_t status = read(address + offset, v);
        if (status != kStatusSuccess) {
            out.clear();
            return status;
        }
        append_be32(out, v);
    }
    return kStatusSuccess;
}

// Unknown addresses give 0 without being inserted. The payload size prefers a value forced through
// set over the size computed from the area of interest.
uint32_t GigeRegisterMap::value(uint32_t address) const {
    if (address == kRegPayloadSize)
        return payload_size_override_.value_or(uint32_t(geometry().payload_size()));
    auto it = values_.find(address);
    return it == values_.end() ? 0 : it->second;
}

// No access or range rules apply here. Setting the payload size installs an override that stays
// for the life of the map.
void GigeRegisterMap::set(uint32_t address, uint32_t value) {
    if (address == kRegPayloadSize)
        payload_size_override_ = value;
    else
        values_[address] = value;
}

// The offsets come from X1/Y1, and the size counts both corners. Width and height keep
// ImageGeometry's defaults when the corners are reversed or bytes_per_pixel gives 0 for the
// format.
ImageGeometry GigeRegisterMap::geometry() const {
    ImageGeometry g;
    const uint32_t x1 = value(kRegAoiX1), y1 = value(kRegAoiY1);
    const uint32_t x2 = value(kRegAoiX2), y2 = value(kRegAoiY2);
    g.pixel_format = value(kRegPixelFormat);
    g.bytes_per_pixel = bytes_per_pixel(g.pixel_format);
    g.offset_x = x1;
    g.offset_y = y1;
    if (x1 <= x2 && y1 <= y2 && g.bytes_per_pixel) {
        g.width = x2 - x1 + 1;
        g.height = y2 - y1 + 1;
    }
    return g;
}

// Nanoseconds since the constructor or the last restart through bit 0 of the timestamp control,
// matching the 10^9 tick rate put in the tick register.
uint64_t GigeRegisterMap::timestamp() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - time_origin_)
                        .count());
}

} // namespace keltsim::gige
