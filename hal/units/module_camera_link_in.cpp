// ModuleCameraLinkIn: capture block, DMA block, CC lines and image buffers of the grabber.
#include "module_camera_link_in.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "auto_device_lock.h"
#include "hal_device_constructors.h"
#include "model_row.h"
#include "version_information.h"
#include "zol_dma_device.h"

namespace KELT_HAL {

namespace {

using CL = NUV::CameraLinkIn;

// Where each grabber model has its capture block (register i at base + (i << shift)), its DMA
// block and its CC lines (channel c at base + (c << shift)).
struct GrabberLayout {
    // FindGrabberLayout picks a row by its type; the other values give each block's base address
    // and the shift that spaces its registers or channels.
    NUV::eHardwareType type;
    uint32_t captureBase, captureShift;
    uint32_t dmaBase, dmaShift;
    uint32_t ccBase, ccShift;
};
// All three listed models share one layout; a model missing from this table makes the constructor
// throw "Invalid device sub-type".
constexpr GrabberLayout kGrabberLayouts[] = {
    {NUV::HWT_KELT2_CL, 0x04000000, 20, 0x08000000, 20, 0x13000000, 24},
    {NUV::HWT_PCIE_CL, 0x04000000, 20, 0x08000000, 20, 0x13000000, 24},
    {NUV::HWT_KELT5_CL, 0x04000000, 20, 0x08000000, 20, 0x13000000, 24},
};

// Pixel formats, indexed by INMODE_TYPE.
struct PixelFormat {
    CL::MODULE_CONFIGURATION configuration;
    uint8_t bytesPerPixel;  // in memory
    uint8_t pixelsPerClock; // the AOI's horizontal unit
    uint32_t modeWord;      // capture mode word of the port group
    uint8_t bits;           // usable bits per pixel
};
// Row order must follow the INMODE_TYPE values, since ConfigureCLInput indexes the table with the
// type: bytesPerPixel times the stored width gives a line's bytes, and the stored width over
// pixelsPerClock gives the column count written to the capture block.
constexpr PixelFormat kPixelFormats[] = {
    {CL::CL_IN_MODULECONFIG_BASE, 1, 1, 0x0001, 8},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 1, 0x0002, 10},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 1, 0x0002, 12},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 1, 0x0002, 14},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 1, 0x0002, 16},
    {CL::CL_IN_MODULECONFIG_BASE, 1, 2, 0x0002, 8},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 2, 0x0081, 10},
    {CL::CL_IN_MODULECONFIG_BASE, 2, 2, 0x0081, 12},
    {CL::CL_IN_MODULECONFIG_BASE, 1, 3, 0x0003, 8},
    {CL::CL_IN_MODULECONFIG_BASE, 4, 1, 0x0000, 24},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 1, 4, 0x0C00, 8},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 2, 4, 0x2481, 10},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 2, 4, 0x2481, 12},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 1, 6, 0x2403, 8},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 8, 1, 0x2481, 30},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 8, 1, 0x2481, 36},
    {CL::CL_IN_MODULECONFIG_MEDIUM, 4, 2, 0x2400, 24},
    {CL::CL_IN_MODULECONFIG_FULL, 1, 8, 0x3400, 8},
    {CL::CL_IN_MODULECONFIG_DECA, 1, 8, 0x3C00, 8},
    {CL::CL_IN_MODULECONFIG_DECA, 1, 8, 0x7C08, 10},
};
constexpr unsigned kPixelFormatCount = sizeof kPixelFormats / sizeof kPixelFormats[0];
// Keeps table and enumeration the same length, so every type below kPixelFormatCount has a row.
static_assert(kPixelFormatCount == CL::CL_IN_INMODE_TYPE_8TAP_10BIT + 1, "one row per type");

// 8 taps of 10 bits: packed, ten bytes per eight pixels; its horizontal values are bytes.
constexpr CL::INMODE_TYPE kPacked10Bit = CL::CL_IN_INMODE_TYPE_8TAP_10BIT;
// Used only to choose the more specific refusal text when its width or x is not a multiple of its
// pixels per clock.
constexpr CL::INMODE_TYPE kTenTap8Bit = CL::CL_IN_INMODE_TYPE_10TAP_8BIT;
// Packed widths in pixels must be multiples of 32 so that the byte values (pixels * 10 / 8) stay
// whole and fit the 8-pixel clock: 32 pixels make 40 bytes, five columns.
constexpr uint32_t kPacked10BitAlign = 32;
// Reported by GetSize as the buffer bits per pixel of the packed type, in place of bytes per pixel
// times 8.
constexpr uint32_t kPackedBufferBits = 10;

// Capture block registers.
constexpr uint32_t kCaptureStart = 3; // 1 << channel starts capturing into the queued buffers
// Each channel has three consecutive registers: channel 0 uses 4, 5 and 6, channel 1 uses 7, 8 and
// 9.
constexpr uint32_t CaptureColumns(unsigned ch) { return 4 + 3 * ch; }
constexpr uint32_t CaptureLines(unsigned ch) { return 5 + 3 * ch; }
constexpr uint32_t CaptureControl(unsigned ch) { return 6 + 3 * ch; }
// Written alone to park a port group, or ORed with a mode word while the group is programmed;
// ConfigureCLInput then writes the plain mode word.
constexpr uint32_t kPortSetUp = 0x10000;      // a port group's mode word while it is set up
constexpr uint32_t kThirdPortSetUp = 0x20000; // the third group's
// Set in a control word while the channel's DMA registers are written, and by AbortBufferUsage to
// stop the channel.
constexpr uint32_t kControlHeld = 0x8;
constexpr uint32_t kControlImageCounter = 0x40;
constexpr uint32_t kControlCC1Counter = 0x80;
constexpr uint32_t kControlTimestamp = 0x100;
constexpr uint32_t kModeIgnoreFval = 0x4;
constexpr uint32_t kModeIgnoreDval = 0x8;

// DMA block registers of channel ch (16 per channel).
constexpr uint32_t DMAControl(unsigned ch) { return 16 * ch; }
// With 16 registers per channel, channel 1's control, page setting, image words and routing
// registers are 16, 17, 18 and 20.
constexpr uint32_t DMAPageSetting(unsigned ch) { return 16 * ch + 1; }
constexpr uint32_t DMAImageWords(unsigned ch) { return 16 * ch + 2; }
constexpr uint32_t DMARouting(unsigned ch) { return 16 * ch + 4; }
constexpr uint32_t kDMAPageSettingValue = 0x400;
constexpr uint32_t kDMARoutingBits = 0x08000000;
// Image sizes are counted in 32-bit words: more than 0xFFFFFF words needs an FPGA version number
// above kLargeImageFpga.
constexpr uint32_t kMaxImageWordsOldFpga = 0xFFFFFF;
constexpr uint32_t kLargeImageFpga = 1000002; // later FPGAs take images above 16 MiB

// CC lines.
constexpr unsigned kCCLines = 4;
// Any source value up to and including this one is accepted; ConfigureCC writes it unchanged into
// the low bits.
constexpr unsigned kMaxCCSource = CL::CL_IN_CC_SRC_MUX_OUT15;
// CC index 1 to 4 is written to bits 24 and up as 0 to 3, beside the inversion bit and the source.
constexpr uint32_t kCCIndexShift = 24;
constexpr uint32_t kCCInverted = 0x10000;

// Bit 0 of the FPGA's special-feature id: when set, the grabber has two channels, which allows two
// BASE inputs but no FULL or DECA input.
constexpr uint32_t kFeatureTwoChannels = 0x1;
constexpr uint32_t kDecaFpga = 1000010;            // later one-channel FPGAs take DECA cameras
// Compared with the FPGA's compile date code: only a code above it allows the image counter, CC1
// counter or time stamp flags.
constexpr uint32_t kCounterDateCode = 2001059999u; // later FPGAs insert counters
constexpr uint32_t kPageReversedBuffers = 0x10000; // flags bit without a member
constexpr uint32_t k16BitLimit = 0xFFFF;
// How long Unconfigure waits for leases to end before it aborts the channel's waits again.
constexpr std::chrono::milliseconds kReleasePoll{10};

// Returns null for a model without a row.
const GrabberLayout *FindGrabberLayout(NUV::eHardwareType type) {
    return FindModelRow(kGrabberLayouts, type);
}

// format takes the channel as its only %u; a text longer than the buffer is cut by snprintf.
[[noreturn]] void Fail(const char *format, unsigned channel) {
    char text[1024];
    std::snprintf(text, sizeof text, format, channel);
    throw std::runtime_error(text);
}

[[noreturn]] void FailConfigure(const char *reason) {
    throw std::runtime_error(std::string("ModuleCameraLinkIn::ConfigureCLInput(): ") + reason);
}

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_CAMERALINK_INPUT, ConstructHALDevice<ModuleCameraLinkIn>);

} // namespace

// The channel's DMA device for the length of one call. While a lease is held, the device is not
// deleted: a reconfiguration waits for the call to return.
class ModuleCameraLinkIn::Lease {
public:
    // Use increments the channel's user count before building the lease; the lease gives it back
    // in its destructor.
    Lease(ModuleCameraLinkIn &unit, unsigned channel) : unit_(&unit), channel_(channel) {}
    // The moved-from lease gets a null unit, so each count taken by Use is given back exactly
    // once.
    Lease(Lease &&other) noexcept : unit_(other.unit_), channel_(other.channel_) {
        other.unit_ = nullptr;
    }
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    Lease &operator=(Lease &&) = delete;
    // Decrements under channelLock_ and wakes Unconfigure, which waits for the count to reach zero
    // before deleting the device.
    ~Lease() {
        if (unit_ == nullptr)
            return;
        std::lock_guard<std::mutex> lock(unit_->channelLock_);
        --unit_->m_Channels[channel_].users;
        unit_->channelReleased_.notify_all();
    }
    // Not null: the lease exists only for a channel with a DMA device.
    ZolDMADevice *operator->() const { return unit_->m_Channels[channel_].dma.get(); }

private:
    ModuleCameraLinkIn *unit_;
    unsigned channel_;
};

// Only subType 0 is accepted; block addresses come from the model's layout row and the channel
// count from the FPGA's feature bit.
ModuleCameraLinkIn::ModuleCameraLinkIn(unsigned subType, unsigned instanceFlag,
                                       NUV::eHardwareType type, unsigned index)
    : ZolDevice(type, index) {
    InitHALDevice(subType, NUV::DT_CAMERALINK_INPUT, instanceFlag);
    if (subType != 0)
        throw std::runtime_error("ModuleCameraLinkIn:InitInstance(): device index is out of range");
    const GrabberLayout *layout = FindGrabberLayout(type);
    if (layout == nullptr)
        throw std::runtime_error("ModuleCameraLinkIn::InitInstance: Invalid device sub-type");
    m_CaptureBase = layout->captureBase;
    m_CaptureShift = layout->captureShift;
    m_DMABase = layout->dmaBase;
    m_DMAShift = layout->dmaShift;
    m_CCBase = layout->ccBase;
    m_CCShift = layout->ccShift;
    VersionInformation fpga;
    GetFPGAVersionInformation(&fpga);
    // 1 or 2: bit 0 of the special-feature id adds the second channel.
    m_NumberOfChannels = 1 + (fpga.specialfeatureid & kFeatureTwoChannels);
}

// Unconfigure waits for every lease on a channel, so destruction blocks until calls such as
// WaitForImageBuffer have returned.
ModuleCameraLinkIn::~ModuleCameraLinkIn() {
    for (unsigned channel = 0; channel < kChannels; ++channel)
        Unconfigure(channel);
}

// --- Channels -------------------------------------------------------------------------------

void ModuleCameraLinkIn::CheckChannel(unsigned channel, const char *operation) const {
    // Checks only the array bound kChannels, not how many channels the FPGA has.
    if (channel >= kChannels)
        throw std::runtime_error("ModuleCameraLinkIn:" + std::string(operation) +
                                 "(): ChannelIndex is invalid");
}

// The check and the count increment happen under one hold of channelLock_, so Unconfigure cannot
// remove the device between them; a channel already marked unconfigured refuses new leases even
// while its device still exists.
ModuleCameraLinkIn::Lease ModuleCameraLinkIn::Use(unsigned channel, const char *operation) {
    CheckChannel(channel, operation);
    std::lock_guard<std::mutex> lock(channelLock_);
    CameraLinkChannel &record = m_Channels[channel];
    if (!record.configured || !record.dma)
        throw std::runtime_error("ModuleCameraLinkIn:" + std::string(operation) +
                                 "(): ConfigureCLInput() must be called previously");
    ++record.users;
    return Lease(*this, channel);
}

// Teardown: mark the channel unconfigured, abort waits and poll until every lease is returned,
// then delete the DMA device outside the lock.
void ModuleCameraLinkIn::Unconfigure(unsigned channel) {
    std::unique_lock<std::mutex> lock(channelLock_);
    CameraLinkChannel &record = m_Channels[channel];
    record.configured = false;
    if (!record.dma)
        return;
    // No new call gets the device now; end the waits of those that have it and let them go.
    while (record.users > 0) {
        // The lock is dropped for the abort call so lease holders can finish and run their
        // destructors, which take channelLock_.
        lock.unlock();
        try {
            // Repeated each round, so a holder that starts a new wait after an abort is released
            // again.
            record.dma->AbortWaitingForDMA();
        } catch (...) {
            // Asked again below while somebody still uses the device.
        }
        lock.lock();
        // Returns early when a lease ends, otherwise after kReleasePoll; the loop then aborts once
        // more.
        channelReleased_.wait_for(lock, kReleasePoll, [&record] { return record.users == 0; });
    }
    // The pointer leaves the record under the lock, so Use and Lease never reach a device being
    // destroyed.
    std::unique_ptr<ZolDMADevice> old = std::move(record.dma);
    lock.unlock();
    old.reset(); // the channel's transfers and waits end here, before a new device takes it
}

// BASE gives 1 or 2 channels, MEDIUM 1, FULL 1 only on one-channel FPGAs, DECA 1 only on
// one-channel FPGAs newer than kDecaFpga; a result of 0 makes ConfigureCLInput refuse every
// channel.
unsigned ModuleCameraLinkIn::GetNumberOfInputs(CL::MODULE_CONFIGURATION configuration) {
    VersionInformation fpga;
    GetFPGAVersionInformation(&fpga);
    const bool twoChannels = (fpga.specialfeatureid & kFeatureTwoChannels) != 0;
    switch (configuration) {
    case CL::CL_IN_MODULECONFIG_BASE:
        return twoChannels ? 2 : 1;
    case CL::CL_IN_MODULECONFIG_MEDIUM:
        return 1;
    case CL::CL_IN_MODULECONFIG_FULL:
        return twoChannels ? 0 : 1;
    case CL::CL_IN_MODULECONFIG_DECA:
        return !twoChannels && fpga.versionnumber > kDecaFpga ? 1 : 0;
    default:
        throw std::runtime_error(
            "ModuleCameraLinkIn:GetNumberOfInputs(): ModuleConfig is invalid or not supported");
    }
}

// Each pointer may be null to skip that value.
void ModuleCameraLinkIn::GetSize(unsigned channel, unsigned *bitsPerPixel,
                                 unsigned *bufferBitsPerPixel, unsigned *x, unsigned *y,
                                 unsigned *width, unsigned *height, unsigned *bufferSize) {
    CheckChannel(channel, "GetSize");
    std::lock_guard<std::mutex> lock(channelLock_);
    const CameraLinkChannel &record = m_Channels[channel];
    if (!record.configured)
        throw std::runtime_error(
            "ModuleCameraLinkIn:GetSize(): ConfigureCLInput() must be called previously");
    // Packed records hold bytes: a stored width of 80 reports 80 * 8 / 10 = 64 pixels, while
    // bufferSize stays the byte count 80 * height.
    const bool packed = record.type == kPacked10Bit;
    const auto pixels = [packed](uint32_t stored) { return packed ? stored * 8 / 10 : stored; };
    if (bitsPerPixel != nullptr)
        *bitsPerPixel = record.bitsPerPixel;
    if (bufferBitsPerPixel != nullptr)
        *bufferBitsPerPixel = packed ? kPackedBufferBits : record.bytesPerPixel * 8u;
    if (x != nullptr)
        *x = pixels(record.aoiX);
    if (y != nullptr)
        *y = record.aoiY;
    if (width != nullptr)
        *width = pixels(record.aoiWidth);
    if (height != nullptr)
        *height = record.aoiHeight;
    if (bufferSize != nullptr) // fits: ConfigureCLInput refuses larger images
        *bufferSize = record.aoiWidth * record.aoiHeight * record.bytesPerPixel;
}

// --- Configuration --------------------------------------------------------------------------

void ModuleCameraLinkIn::ConfigureModule(CL::MODULE_CONFIGURATION configuration) {
    AutoDeviceLock deviceLock(this, -1);
    // AUTO, or the configuration already active, only records the request; a change is refused
    // while any channel still has buffers, and otherwise unconfigures every channel; the port
    // groups are set up later, by ConfigureCLInput.
    if (configuration != CL::CL_IN_MODULECONFIG_AUTO && configuration != m_ActiveModuleConfig) {
        {
            std::lock_guard<std::mutex> lock(channelLock_);
            for (unsigned channel = 0; channel < kChannels; ++channel)
                if (m_Channels[channel].allocatedBuffers > 0)
                    Fail("ModuleCameraLinkIn:ConfigureModule(): found allocated buffers for "
                         "channel %u",
                         channel);
        }
        for (unsigned channel = 0; channel < kChannels; ++channel)
            Unconfigure(channel);
    }
    // Kept for ConfigureCLInput, which refuses pixel formats of another configuration unless this
    // is AUTO.
    m_RequestedModuleConfig = configuration;
}

// Refusals that depend only on the arguments and the buffer counts come before any unconfiguring;
// a refusal from the later width, size or counter checks leaves the channel unconfigured without a
// device.
void ModuleCameraLinkIn::ConfigureCLInput(unsigned channel, CL::INMODE_TYPE type, unsigned flags,
                                          unsigned fullWidth, unsigned fullHeight, unsigned x,
                                          unsigned y, unsigned width, unsigned height) {
    AutoDeviceLock deviceLock(this, -1);
    // The unsigned cast turns a negative type into a large value, so it too is refused before
    // kPixelFormats is indexed.
    if (static_cast<unsigned>(type) >= kPixelFormatCount)
        FailConfigure("Value for parameter INMODE_TYPE is invalid");
    const PixelFormat &format = kPixelFormats[type];
    if (m_RequestedModuleConfig != CL::CL_IN_MODULECONFIG_AUTO &&
        m_RequestedModuleConfig != format.configuration)
        FailConfigure("Module configuration (BASE/MEDIUM/FULL/DECA) doesn't match pixel format");
    if (channel >= GetNumberOfInputs(format.configuration))
        throw std::runtime_error("ModuleCameraLinkIn:ConfigureCLInput(): ChannelIndex is invalid");

    {
        std::lock_guard<std::mutex> lock(channelLock_);
        if (m_Channels[channel].allocatedBuffers > 0)
            Fail("ModuleCameraLinkIn:ConfigureCLInput(): found allocated buffers for CL channel %u",
                 channel);
        // A configuration switch unconfigures every channel, so it is refused while any channel,
        // not only this one, holds buffers.
        if (format.configuration != m_ActiveModuleConfig)
            for (unsigned other = 0; other < kChannels; ++other)
                if (m_Channels[other].allocatedBuffers > 0)
                    Fail("ModuleCameraLinkIn:ConfigureCLInput(): channel %u with different module "
                         "configuration is active",
                         other);
    }
    // A new configuration unconfigures all channels and parks the three port groups with
    // kPortSetUp before being recorded; the same configuration touches only this channel.
    if (format.configuration != m_ActiveModuleConfig) {
        for (unsigned other = 0; other < kChannels; ++other)
            Unconfigure(other);
        for (uint32_t group = 0; group < 3; ++group)
            WriteRegister(CaptureRegister(group), kPortSetUp);
        m_ActiveModuleConfig = format.configuration;
    } else {
        Unconfigure(channel);
    }

    // Horizontal values are 16-bit quantities of the grabber: larger ones are refused, not cut.
    if (fullWidth > k16BitLimit || x > k16BitLimit || width > k16BitLimit)
        FailConfigure("Width is out of range");
    // Stored values are what the hardware and the record use; for every type but the packed one
    // they equal the pixel values.
    uint32_t storedFullWidth = fullWidth, storedX = x, storedWidth = width;
    if (type == kPacked10Bit) {
        if (width % kPacked10BitAlign != 0 || x % kPacked10BitAlign != 0)
            FailConfigure(
                "AOI width and x-position must be multiple of 32 for 8 tap / 10 bit format");
        // Pixels to bytes: x = 32 and width = 64 become 40 and 80; the values are at most 0xFFFF
        // here, so the products fit.
        storedFullWidth = fullWidth * 10 / 8;
        storedX = x * 10 / 8;
        storedWidth = width * 10 / 8;
    }
    // Sums of 32-bit arguments are formed in 64 bits, so that none wraps past the check.
    if (uint64_t{fullWidth} < uint64_t{x} + width || uint64_t{fullHeight} < uint64_t{y} + height)
        FailConfigure("Width or Height is too small for the AOI");

    VersionInformation fpga;
    GetFPGAVersionInformation(&fpga);

    // Example: a two-pixel-per-clock type with x = 0 and width = 640 gives columnStart 0 and 320
    // columns; x = 3 is refused.
    if (storedWidth % format.pixelsPerClock != 0 || storedX % format.pixelsPerClock != 0)
        FailConfigure(
            type == kTenTap8Bit
                ? "AOI width and x-position must be multiple of 8 for 10 tap / 8 bit format"
                : "AOI width and x-position must be multiple of pixels per CL clock");
    const uint32_t columnStart = storedX / format.pixelsPerClock;
    const uint32_t columns = storedWidth / format.pixelsPerClock;

    // A one-byte type with width 642 makes 642 bytes per line and is refused.
    if ((format.bytesPerPixel * storedWidth) % 4 != 0)
        FailConfigure("AOI width must be a multiple of four bytes");
    // Formed in 64 bits: 2 bytes × 1024 lines × 1280 gives 2,621,440 bytes, a multiple of 8.
    const uint64_t imageSize = uint64_t{format.bytesPerPixel} * height * storedWidth;
    if (imageSize % 8 != 0)
        FailConfigure("AOI size must be a multiple of 8 bytes");

    uint32_t mode = format.modeWord;
    if (flags & CL::CL_IN_INMODE_FLAGS_IGNORE_FVAL)
        mode += kModeIgnoreFval;
    if (flags & CL::CL_IN_INMODE_FLAGS_IGNORE_DVAL)
        mode += kModeIgnoreDval;
    // This channel's group is first put into set-up with the mode; the extra groups of MEDIUM,
    // FULL and DECA are set up and given the mode; the channel's group gets the plain mode last.
    WriteRegister(CaptureRegister(channel), mode | kPortSetUp);
    if (format.configuration != CL::CL_IN_MODULECONFIG_BASE) {
        WriteRegister(CaptureRegister(1), mode | kPortSetUp);
        WriteRegister(CaptureRegister(1), mode);
        if (format.configuration == CL::CL_IN_MODULECONFIG_FULL ||
            format.configuration == CL::CL_IN_MODULECONFIG_DECA) {
            WriteRegister(CaptureRegister(2), mode | kThirdPortSetUp);
            WriteRegister(CaptureRegister(2), mode);
        }
    }
    WriteRegister(CaptureRegister(channel), mode);

    // The control word starts at 2 * channel and each insert flag adds a bit: channel 1 with the
    // image counter gives 0x42, so any value other than 2 * channel means a counter was asked for.
    uint32_t control = 2 * channel;
    if (flags & CL::CL_IN_INMODE_FLAGS_INSERT_IMAGE_COUNTER)
        control += kControlImageCounter;
    if (flags & CL::CL_IN_INMODE_FLAGS_INSERT_CC1_COUNTER)
        control += kControlCC1Counter;
    if (flags & CL::CL_IN_INMODE_FLAGS_INSERT_TIMESTAMP)
        control += kControlTimestamp;
    if (control != 2 * channel && fpga.compiledatecode <= kCounterDateCode)
        FailConfigure("Insertion of counters is not supported by this FPGA version");

    if (uint64_t{columnStart} + columns > k16BitLimit)
        FailConfigure("Width is out of range");
    // Column end goes in the high half and start in the low half: start 0 with 320 columns writes
    // 0x01400000.
    WriteRegister(CaptureRegister(CaptureColumns(channel)),
                  ((columnStart + columns) << 16) | columnStart);
    if (uint64_t{y} + height > k16BitLimit)
        FailConfigure("Height is out of range");
    // Lines likewise: y = 10 and height = 100 write (110 << 16) | 10.
    WriteRegister(CaptureRegister(CaptureLines(channel)), ((y + height) << 16) | y);
    // The capture control stays held while the DMA block is programmed and is released by the
    // plain control word below.
    WriteRegister(CaptureRegister(CaptureControl(channel)), control | kControlHeld);

    // Channel 0 writes 0x10000000 here and 0x08000000 to its routing register; channel 1 writes
    // 0x20000000 and 0x18000000.
    WriteRegister(DMARegister(DMAControl(channel)), (channel + 1) << 28);
    WriteRegister(DMARegister(DMAPageSetting(channel)), kDMAPageSettingValue);
    const uint64_t imageWords = imageSize / 4;
    if (imageWords > kMaxImageWordsOldFpga && fpga.versionnumber <= kLargeImageFpga)
        FailConfigure("firmware v1.0.0.3 is required for image size > 16MB");
    // Buffer sizes are 32-bit throughout (GetSize, the buffer records).
    if (imageSize > UINT32_MAX)
        FailConfigure("AOI size is out of range");
    // The cast keeps the value: imageSize is at most UINT32_MAX here, so the word count is at most
    // a quarter of that.
    WriteRegister(DMARegister(DMAImageWords(channel)), static_cast<uint32_t>(imageWords));
    WriteRegister(DMARegister(DMARouting(channel)), (channel << 28) | kDMARoutingBits);
    WriteRegister(CaptureRegister(CaptureControl(channel)), control);

    // The device is made only after every register write; until the record below is stored, the
    // channel has no device and refuses leases.
    auto dma = std::make_unique<ZolDMADevice>(static_cast<uint8_t>(channel), hwType, hwIndex);
    dma->ResetDMA();

    // The record is filled in one hold of channelLock_, so Use and GetSize see either the
    // unconfigured state or the complete new one.
    std::lock_guard<std::mutex> lock(channelLock_);
    CameraLinkChannel &record = m_Channels[channel];
    record.type = type;
    record.flags = flags;
    record.fullWidth = storedFullWidth;
    record.fullHeight = fullHeight;
    record.aoiX = storedX;
    record.aoiY = y;
    record.aoiWidth = storedWidth;
    record.aoiHeight = height;
    record.bytesPerPixel = format.bytesPerPixel;
    record.bitsPerPixel = format.bits;
    record.dma = std::move(dma);
    // A new device starts without buffers, so later ConfigureCLInput and ConfigureModule calls are
    // not refused for this channel.
    record.allocatedBuffers = 0;
    record.configured = true;
}

// --- Buffers --------------------------------------------------------------------------------

void *ModuleCameraLinkIn::AllocateImageBuffer(unsigned channel) {
    // The device lock comes first, then the lease; GetSize and the flag read each take
    // channelLock_ on their own, since std::mutex is not recursive and must not be held across
    // them.
    AutoDeviceLock deviceLock(this, -1);
    const Lease dma = Use(channel, "AllocateImageBuffer");
    unsigned size = 0;
    GetSize(channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &size);
    uint32_t flags = 0;
    {
        std::lock_guard<std::mutex> lock(channelLock_);
        flags = m_Channels[channel].flags;
    }
    // The count grows only after AllocateBuffer returns, so a throwing allocation leaves it
    // unchanged; a nonzero count blocks reconfiguration.
    void *buffer = dma->AllocateBuffer(size, (flags & kPageReversedBuffers) != 0);
    std::lock_guard<std::mutex> lock(channelLock_);
    ++m_Channels[channel].allocatedBuffers;
    return buffer;
}

void ModuleCameraLinkIn::FreeImageBuffer(unsigned channel, void *buffer) {
    AutoDeviceLock deviceLock(this, -1);
    const Lease dma = Use(channel, "FreeImageBuffer");
    // The count drops only after FreeBuffer returns.
    dma->FreeBuffer(buffer);
    std::lock_guard<std::mutex> lock(channelLock_);
    --m_Channels[channel].allocatedBuffers;
}

// The lease ends at the closing brace, before the start bit (1 << channel, so 2 for channel 1) is
// written; no device lock is taken.
void ModuleCameraLinkIn::AddImageBufferForCapturing(unsigned channel, void *buffer) {
    {
        const Lease dma = Use(channel, "AddImageBufferForCapturing");
        dma->AddBufferForTransfer(buffer);
    }
    WriteRegister(CaptureRegister(kCaptureStart), 1u << channel);
}

// No device lock is taken, so a long wait does not block other callers; the lease keeps the device
// alive, and Unconfigure ends the wait through AbortWaitingForDMA.
void *ModuleCameraLinkIn::WaitForImageBuffer(unsigned channel, unsigned timeoutMs, bool *valid,
                                             unsigned long long *timestamp) {
    // Makes the pointer cast to uint64_t * match in size.
    static_assert(sizeof(unsigned long long) == sizeof(uint64_t), "time stamps are 64-bit");
    const Lease dma = Use(channel, "WaitForImageBuffer");
    return dma->WaitForReadyBuffer(timeoutMs, valid, reinterpret_cast<uint64_t *>(timestamp));
}

void ModuleCameraLinkIn::AbortWaitingForDMA(unsigned channel) {
    const Lease dma = Use(channel, "AbortWaitingForDMA");
    dma->AbortWaitingForDMA();
}

void ModuleCameraLinkIn::AbortBufferUsage(unsigned channel) {
    // The checks come before any register changes. The lease is held to the end: the channel
    // keeps its device until the transfers are stopped, and the active configuration cannot
    // change meanwhile (a module change unconfigures the channel and waits for the lease).
    const Lease dma = Use(channel, "AbortBufferUsage");
    // The control word returns to its held base value and the channel's group to set-up; for
    // channel 0 in MEDIUM, FULL or DECA the extra groups are parked too, then the DMA transfers
    // are aborted.
    WriteRegister(CaptureRegister(CaptureControl(channel)), 2 * channel | kControlHeld);
    WriteRegister(CaptureRegister(channel), kPortSetUp);
    if (channel == 0 && m_ActiveModuleConfig != CL::CL_IN_MODULECONFIG_BASE) {
        WriteRegister(CaptureRegister(1), kPortSetUp);
        if (m_ActiveModuleConfig == CL::CL_IN_MODULECONFIG_FULL ||
            m_ActiveModuleConfig == CL::CL_IN_MODULECONFIG_DECA)
            WriteRegister(CaptureRegister(2), kPortSetUp);
    }
    dma->AbortDMATransfers();
}

// --- CC lines -------------------------------------------------------------------------------

void ModuleCameraLinkIn::ConfigureCC(unsigned channel, unsigned ccIndex, CL::CC_SOURCE source,
                                     bool invert) {
    AutoDeviceLock deviceLock(this, -1);
    // Both bounds apply, so channel 1 is refused on one-channel FPGAs.
    if (channel >= kChannels || channel >= m_NumberOfChannels)
        throw std::runtime_error("ModuleCameraLinkIn:ConfigureCC(): ChannelIndex is invalid");
    if (ccIndex < 1 || ccIndex > kCCLines)
        throw std::runtime_error(
            "ModuleCameraLinkIn:ConfigureCC(): CCIndex must be in range 1...4");
    if (static_cast<unsigned>(source) > kMaxCCSource)
        throw std::runtime_error("ModuleCameraLinkIn:ConfigureCC(): src is invalid");
    // Example: source 3, ccIndex 2 and invert give 3 | (1 << 24) | 0x10000 = 0x01010003.
    WriteRegister(CCRegister(channel), static_cast<uint32_t>(source) |
                                           ((ccIndex - 1) << kCCIndexShift) |
                                           (invert ? kCCInverted : 0));
}

void ModuleCameraLinkIn::Reset() {
    // Sets every CC line of each FPGA channel to off without inversion: four writes per channel,
    // each through ConfigureCC and its device lock.
    for (unsigned channel = 0; channel < m_NumberOfChannels; ++channel)
        for (unsigned cc = 1; cc <= kCCLines; ++cc)
            ConfigureCC(channel, cc, CL::CL_IN_CC_SRC_OFF, false);
}

} // namespace KELT_HAL
