// Wire constants of the virtual GigE Vision camera: GVCP commands and statuses,
// bootstrap and camera register addresses, GVSP packet formats, pixel formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keltsim::gige {

// ---- GVCP (control channel) -------------------------------------------------

inline constexpr uint16_t kGvcpPort = 3956;
inline constexpr uint8_t kGvcpKey = 0x42;
inline constexpr uint8_t kGvcpFlagAckRequired = 0x01;
inline constexpr size_t kGvcpHeaderSize = 8;
// Largest command payload a GVCP peer may send (the standard's 548-byte datagram).
inline constexpr size_t kGvcpMaxPayload = 540;

inline constexpr uint16_t kCmdPacketResend = 0x0040;
inline constexpr uint16_t kCmdReadReg = 0x0080;
inline constexpr uint16_t kAckReadReg = 0x0081;
inline constexpr uint16_t kCmdWriteReg = 0x0082;
inline constexpr uint16_t kAckWriteReg = 0x0083;
inline constexpr uint16_t kCmdReadMem = 0x0084;
inline constexpr uint16_t kAckReadMem = 0x0085;

// Statuses of an acknowledge (and of a GVSP packet header).
inline constexpr uint16_t kStatusSuccess = 0x0000;
inline constexpr uint16_t kStatusNotImplemented = 0x8001;
inline constexpr uint16_t kStatusInvalidParameter = 0x8002;
inline constexpr uint16_t kStatusInvalidAddress = 0x8003;
inline constexpr uint16_t kStatusWriteProtect = 0x8004;
inline constexpr uint16_t kStatusBadAlignment = 0x8005;
inline constexpr uint16_t kStatusAccessDenied = 0x8006;
inline constexpr uint16_t kStatusBusy = 0x8007;
inline constexpr uint16_t kStatusPacketUnavailable = 0x800C;
inline constexpr uint16_t kStatusInvalidHeader = 0x800E;
inline constexpr uint16_t kStatusError = 0x8FFF;

// ---- Bootstrap registers ------------------------------------------------------

inline constexpr uint32_t kRegVersion = 0x0000;
inline constexpr uint32_t kRegDeviceMode = 0x0004;
inline constexpr uint32_t kRegMacHigh = 0x0008;
inline constexpr uint32_t kRegMacLow = 0x000C;
inline constexpr uint32_t kRegSupportedIpConfig = 0x0010;
inline constexpr uint32_t kRegCurrentIpConfig = 0x0014;
inline constexpr uint32_t kRegCurrentIp = 0x0024;
inline constexpr uint32_t kRegSubnetMask = 0x0034;
inline constexpr uint32_t kRegDefaultGateway = 0x0044;
inline constexpr uint32_t kMemManufacturerName = 0x0048; // 32 bytes
inline constexpr uint32_t kMemModelName = 0x0068;        // 32 bytes
inline constexpr uint32_t kMemDeviceVersion = 0x0088;    // 32 bytes
inline constexpr uint32_t kMemManufacturerInfo = 0x00A8; // 48 bytes
inline constexpr uint32_t kMemSerialNumber = 0x00D8;     // 16 bytes
inline constexpr uint32_t kMemUserDefinedName = 0x00E8;  // 16 bytes
inline constexpr uint32_t kMemFirstUrl = 0x0200;         // 512 bytes
inline constexpr uint32_t kMemSecondUrl = 0x0400;        // 512 bytes
inline constexpr uint32_t kRegNumberOfInterfaces = 0x0600;
inline constexpr uint32_t kRegNumberOfMessageChannels = 0x0900;
inline constexpr uint32_t kRegNumberOfStreamChannels = 0x0904;
inline constexpr uint32_t kRegGvcpCapability = 0x0934;
inline constexpr uint32_t kRegHeartbeatTimeout = 0x0938;
inline constexpr uint32_t kRegTimestampTickHigh = 0x093C;
inline constexpr uint32_t kRegTimestampTickLow = 0x0940;
inline constexpr uint32_t kRegTimestampControl = 0x0944;
inline constexpr uint32_t kRegTimestampValueHigh = 0x0948;
inline constexpr uint32_t kRegTimestampValueLow = 0x094C;
inline constexpr uint32_t kRegControlChannelPrivilege = 0x0A00;
// Stream channel 0; channel k would lie kStreamChannelStride * k higher.
inline constexpr uint32_t kRegStreamChannelPort = 0x0D00;
inline constexpr uint32_t kRegStreamChannelPacketSize = 0x0D04;
inline constexpr uint32_t kRegStreamChannelPacketDelay = 0x0D08;
inline constexpr uint32_t kRegStreamChannelDestination = 0x0D18;
inline constexpr uint32_t kRegStreamChannelSourcePort = 0x0D1C;
inline constexpr uint32_t kStreamChannelStride = 0x40;

// GVCP capability bits (bit 31 in the standard's numbering is the least significant).
inline constexpr uint32_t kCapConcatenation = 1u << 0;
inline constexpr uint32_t kCapWriteMem = 1u << 1;
inline constexpr uint32_t kCapPacketResend = 1u << 2;

// Control channel privilege bits.
inline constexpr uint32_t kPrivilegeExclusive = 1u << 0;
inline constexpr uint32_t kPrivilegeControl = 1u << 1;
inline constexpr uint32_t kPrivilegeSwitchover = 1u << 2;

// Stream channel packet size register: flags in the top bits, size in the low 16.
inline constexpr uint32_t kPacketSizeFireTestPacket = 1u << 31;
inline constexpr uint32_t kPacketSizeMask = 0xFFFF;

// ---- Camera registers of the maker ---------------------------------------------

inline constexpr uint32_t kRegAcquisitionStart = 0xA004;
inline constexpr uint32_t kRegGain = 0xA010;
inline constexpr uint32_t kRegExposureTime = 0xA014;
inline constexpr uint32_t kRegFrameRate = 0xA018;
inline constexpr uint32_t kRegMirror = 0xA01C;
inline constexpr uint32_t kRegImageMode = 0xA020;
inline constexpr uint32_t kRegStrobeMode = 0xA024;
inline constexpr uint32_t kRegStrobeOutput = 0xA028;
inline constexpr uint32_t kRegTriggerLine = 0xA02C;
inline constexpr uint32_t kRegDebounceTime = 0xA030;
inline constexpr uint32_t kRegPayloadSize = 0xA034;
inline constexpr uint32_t kRegSoftwareTrigger = 0xA040;
inline constexpr uint32_t kRegAoiX1 = 0xA04C;
inline constexpr uint32_t kRegAoiY1 = 0xA050;
inline constexpr uint32_t kRegAoiX2 = 0xA054;
inline constexpr uint32_t kRegAoiY2 = 0xA058;
inline constexpr uint32_t kRegBlackLevel = 0xA060;
inline constexpr uint32_t kRegFocus = 0xA07C;
inline constexpr uint32_t kRegGainRed = 0xA080;
inline constexpr uint32_t kRegGainGreen = 0xA084;
inline constexpr uint32_t kRegGainBlue = 0xA088;
inline constexpr uint32_t kRegModelCode = 0xA100;
// Written 0 by the host when it installs any model but the 41 family; the camera keeps it.
inline constexpr uint32_t kRegInstallSetup = 0xA110;
inline constexpr uint32_t kRegTriggerMode = 0xA120;
inline constexpr uint32_t kRegPixelFormat = 0xA128;
inline constexpr uint32_t kRegMaxWidth = 0xA14C;
inline constexpr uint32_t kRegMaxHeight = 0xA150;

inline constexpr uint32_t kTriggerModeSoftware = 0;
inline constexpr uint32_t kTriggerModeHardware = 1;
inline constexpr uint32_t kTriggerModeFreeRun = 2;

// Model codes in 0xA100.
inline constexpr uint32_t kModelCodeEv2s02mb = 22;
inline constexpr uint32_t kModelCodeEv2s02mc = 23;
inline constexpr uint32_t kModelCodeEv2s05mb = 24;
inline constexpr uint32_t kModelCodeEv2s05mc = 25;
inline constexpr uint32_t kModelCodeTavrik = 41;

// Pixel formats (GenICam PFNC codes).
inline constexpr uint32_t kPixelFormatMono8 = 0x01080001;
inline constexpr uint32_t kPixelFormatBayerGR8 = 0x01080008;
inline constexpr uint32_t kPixelFormatBayerRG8 = 0x01080009;
inline constexpr uint32_t kPixelFormatBayerGB8 = 0x0108000A;
inline constexpr uint32_t kPixelFormatBayerBG8 = 0x0108000B;
inline constexpr uint32_t kPixelFormatRGB8 = 0x02180014;

// Bytes per pixel of a PFNC code (bits 16..23 give the bits per pixel); 0 when unknown.
inline constexpr uint32_t bytes_per_pixel(uint32_t pixel_format) {
    switch (pixel_format) {
    case kPixelFormatMono8:
    case kPixelFormatBayerGR8:
    case kPixelFormatBayerRG8:
    case kPixelFormatBayerGB8:
    case kPixelFormatBayerBG8:
        return 1;
    case kPixelFormatRGB8:
        return 3;
    default:
        return 0;
    }
}

// ---- GVSP (stream channel) ----------------------------------------------------------

inline constexpr uint8_t kGvspFormatLeader = 1;
inline constexpr uint8_t kGvspFormatTrailer = 2;
inline constexpr uint8_t kGvspFormatPayload = 3;
inline constexpr uint16_t kGvspPayloadTypeImage = 0x0001;
inline constexpr size_t kGvspHeaderSize = 8;
inline constexpr size_t kGvspLeaderDataSize = 36;
inline constexpr size_t kGvspTrailerDataSize = 8;
// The stream channel packet size counts the IP and UDP headers too.
inline constexpr size_t kIpUdpHeaderSize = 28;
// PACKETRESEND's last packet id meaning "to the end of the block".
inline constexpr uint32_t kResendToEndOfBlock = 0x00FFFFFF;
inline constexpr uint32_t kGvspPacketIdMask = 0x00FFFFFF;

} // namespace keltsim::gige
