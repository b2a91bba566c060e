// IICHelperDevice: register traffic of both I2C masters on the virtual controller.
#include "iic_helper_device.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i2c_fixture.h"

namespace {

using KELT_HAL::IICHelperDevice;
using kelt_test::ErrorOf;
using keltsim::I2cBus;
using keltsim::I2cPhase;
using keltsim::Model;

// The two bus types the constructor accepts; any other value, such as 2 in the construction cases,
// is refused.
constexpr uint32_t kSimple = IICHelperDevice::SimpleFPGA;
constexpr uint32_t kFull = IICHelperDevice::FullFPGA;

class IICHelperDeviceTest : public kelt_test::I2cTest {};

// --- Simple master ---------------------------------------------------------------------------

struct SimpleBus {
    const char *name;
    Model model;
    NUV::eHardwareType type;
    // The channel on the simple master. Its module's "IOModule" mutex has index busIndex >> 1, so
    // channels 0 and 1 share index 0 and drc0_9 uses index 4.
    uint8_t busIndex;
    // Register read once per transfer; its select carries the address byte and data, and its
    // answer carries read bytes.
    uint32_t dataRegister;
    // Register written once per transfer with the delay and byte count.
    uint32_t controlRegister;
};

// One row per channel under test. Addresses differ by model as well as channel: kelt2_2 and drn2_0
// use the same pair on different models.
constexpr SimpleBus kSimpleBuses[] = {
    {"kelt_0", Model::Kelt, NUV::HWT_KELT, 0, 0x40000000, 0x41000000},
    {"kelt_1", Model::Kelt, NUV::HWT_KELT, 1, 0x50000000, 0x51000000},
    {"kelt2_0", Model::Kelt2, NUV::HWT_KELT2, 0, 0x44000000, 0x44100000},
    {"kelt2_1", Model::Kelt2, NUV::HWT_KELT2, 1, 0x45000000, 0x45100000},
    {"kelt2_2", Model::Kelt2, NUV::HWT_KELT2, 2, 0x54000000, 0x54100000},
    {"kelt5_5", Model::Kelt5, NUV::HWT_KELT5, 5, 0x65000000, 0x65100000},
    {"drc0_9", Model::Drc0, NUV::HWT_DRC0, 9, 0x85000000, 0x85100000},
    {"drn2_0", Model::Drn2, NUV::HWT_DRN2, 0, 0x54000000, 0x54100000},
    {"drn2_1", Model::Drn2, NUV::HWT_DRN2, 1, 0x55000000, 0x55100000},
};

class SimpleBusTest : public kelt_test::I2cTest, public ::testing::WithParamInterface<SimpleBus> {};

// Each channel's transfer goes to its own register pair, under the "IOModule" mutex of its
// module, and reaches the slave on that channel.
TEST_P(SimpleBusTest, WritesThroughTheChannelsRegisterPair) {
    const SimpleBus &bus = GetParam();
    const int board = AddBoard(bus.model, bus.type);
    // A register slave at 0x60 on this channel; it takes the first written byte as its register
    // position.
    i2c_.add_register_slave(board, I2cBus::simple(bus.busIndex), 0x60);
    {
        IICHelperDevice device(kSimple, bus.busIndex, bus.type, 0);
        // The mutex is taken when the device is built and counts one user while it lives; the
        // check at the end shows it drops back to 0.
        EXPECT_EQ(MutexUseCount("IOModule", bus.busIndex >> 1, bus.type, 0), 1u);
        const uint64_t mark = sim_.log_mark();
        const uint8_t bytes[] = {0x12, 0x34};
        device.WriteNByte(0x60, 2, bytes, 0x1234);

        const auto writes = sim_.log_of(keltsim::Op::Write, board, mark);
        // Exactly one control write per transfer. 0x1234 << 16 is 0x12340000, and 2 << 8 is 0x200,
        // giving 0x12340200.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].address, bus.controlRegister);
        EXPECT_EQ(writes[0].select, 1u);
        EXPECT_EQ(writes[0].value, 0x12340200u); // delay << 16 | count << 8
        const auto reads = Reads(board, bus.dataRegister, mark);
        ASSERT_EQ(reads.size(), 1u);
        // The top byte is the slave address shifted left with the read bit clear: 0x60 << 1 =
        // 0xC0. The two bytes fill bits 16-23 and 8-15, first byte highest.
        EXPECT_EQ(reads[0].select, 0xC0123400u);
        EXPECT_EQ(reads[0].timeout, 500u);
    }
    // Checked after the device has gone out of scope. Byte 0x12 set the slave's position, so
    // register 0x12 holds the second byte, 0x34.
    EXPECT_EQ(i2c_.slave_bytes(board, I2cBus::simple(bus.busIndex), 0x60, 0x12, 1),
              std::vector<uint8_t>{0x34});
    EXPECT_EQ(i2c_.bus_state(board, I2cBus::simple(bus.busIndex)).last_delay, 0x1234u);
    EXPECT_EQ(MutexUseCount("IOModule", bus.busIndex >> 1, bus.type, 0), 0u);
    // The simple master issues no ids from the simulator.
    EXPECT_TRUE(sim_.issued_ids().empty());
}

INSTANTIATE_TEST_SUITE_P(Models, SimpleBusTest, ::testing::ValuesIn(kSimpleBuses),
                         [](const auto &info) { return std::string(info.param.name); });

// Read answers carry the last byte in bits 16-23: 0x00AABBCC is {0xCC, 0xBB, 0xAA}.
TEST_F(IICHelperDeviceTest, SimpleReadUnpacksTheAnswerLastByteFirst) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    i2c_.add_register_slave(board, I2cBus::simple(0), 0x4D);
    // Slave bytes from position 0. With no position written first, the read starts there.
    i2c_.set_slave_bytes(board, I2cBus::simple(0), 0x4D, 0, {0xCC, 0xBB, 0xAA, 0xAA});
    IICHelperDevice device(kSimple, 0, NUV::HWT_KELT2, 0);

    uint64_t mark = sim_.log_mark();
    uint8_t three[3] = {};
    device.ReadNByte(0x4D, 3, three, 7);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), (std::vector<uint8_t>{0xCC, 0xBB, 0xAA}));
    // Delay 7 and count 3: 7 << 16 | 3 << 8 = 0x00070300.
    EXPECT_EQ(sim_.log_of(keltsim::Op::Write, board, mark).at(0).value, 0x00070300u);
    // 0x4D << 1 | 1 = 0x9B in the top byte. In the answer 0x00AABBCC, the first byte 0xCC sits
    // lowest and the last byte 0xAA in bits 16-23.
    EXPECT_EQ(Reads(board, 0x44000000, mark),
              (std::vector<Request>{{0x9B000000, 0x00AABBCC, 500}}));

    mark = sim_.log_mark();
    uint8_t one = 0;
    // A one-byte read still gets its byte in bits 16-23 (answer 0x00AA0000). The slave continues
    // past the three bytes already read.
    device.ReadNByte(0x4D, 1, &one, 0);
    EXPECT_EQ(one, 0xAA);
    EXPECT_EQ(Reads(board, 0x44000000, mark),
              (std::vector<Request>{{0x9B000000, 0x00AA0000, 500}}));
}

TEST_F(IICHelperDeviceTest, SimpleThreeByteWritePacksFirstByteHighest) {
    const int board = AddBoard(Model::Kelt, NUV::HWT_KELT);
    i2c_.add_register_slave(board, I2cBus::simple(1), 0x60);
    IICHelperDevice device(kSimple, 1, NUV::HWT_KELT, 0);
    const uint64_t mark = sim_.log_mark();
    const uint8_t bytes[] = {0x05, 0xA1, 0xB2};
    device.WriteNByte(0x60, 3, bytes, 0);
    // 0xC0 is the address byte, then 0x05, 0xA1 and 0xB2 from bits 16-23 down to bits 0-7.
    EXPECT_EQ(Selects(board, 0x50000000, mark), std::vector<uint32_t>{0xC005A1B2});
    // The first byte 0x05 is the register position, so the other two land at registers 5 and 6.
    EXPECT_EQ(i2c_.slave_bytes(board, I2cBus::simple(1), 0x60, 5, 2),
              (std::vector<uint8_t>{0xA1, 0xB2}));
}

// Refused transfers fail before any register request.
TEST_F(IICHelperDeviceTest, SimpleRefusesCountsAndNullBuffersBeforeAnyRequest) {
    AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    IICHelperDevice device(kSimple, 0, NUV::HWT_KELT2, 0);
    // Counts above 3 are refused in both directions. The null-buffer cases use count 1 so that
    // only the pointer check can fail.
    uint8_t buffer[4] = {};
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {"write 0", [&] { device.WriteNByte(0x60, 0, buffer, 0); },
         "IICHelperDevice::IIC_RWNByte(): Can't Read/Write 0 byte!"},
        {"read 0", [&] { device.ReadNByte(0x60, 0, buffer, 0); },
         "IICHelperDevice::IIC_RWNByte(): Can't Read/Write 0 byte!"},
        {"write 4", [&] { device.WriteNByte(0x60, 4, buffer, 0); },
         "IICHelperDevice::IIC_RWNByte(): Can't Write >3 bytes!"},
        {"read 4", [&] { device.ReadNByte(0x60, 4, buffer, 0); },
         "IICHelperDevice::IIC_RWNByte(): Can't Read >3 bytes!"},
        {"write null", [&] { device.WriteNByte(0x60, 1, nullptr, 0); },
         "IICHelperDevice::WriteNByte(): Invalid pointer!"},
        {"read null", [&] { device.ReadNByte(0x60, 1, nullptr, 0); },
         "IICHelperDevice::ReadNByte(): Invalid pointer!"},
    };
    // Each case must throw its own text and leave no register write or read in the log since its
    // mark.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(c.call), c.text);
        EXPECT_EQ(RegisterTraffic(mark), 0u);
    }
}

TEST_F(IICHelperDeviceTest, SimpleReportsAMissingAcknowledge) {
    const int board = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    i2c_.add_register_slave(board, I2cBus::simple(3), 0x60);
    IICHelperDevice device(kSimple, 3, NUV::HWT_KELT2, 0);
    uint8_t bytes[2] = {1, 2};

    // A missing address acknowledge on a read is reported under IIC_RWNByte. On a write the text
    // names IIC_RWNByte_SimpleFPGA instead.
    i2c_.nack_address(board, I2cBus::simple(3), 0x60);
    EXPECT_EQ(ErrorOf([&] { device.ReadNByte(0x60, 2, bytes, 0); }),
              "IICHelperDevice::IIC_RWNByte():Read: no ACK from device!");
    // Makes data byte 1 go unacknowledged for this slave.
    i2c_.nack_data(board, I2cBus::simple(3), 0x60, 1);
    EXPECT_EQ(ErrorOf([&] { device.WriteNByte(0x60, 2, bytes, 0); }),
              "IICHelperDevice::IIC_RWNByte_SimpleFPGA():Write: no ACK from device!");
    // No slave at all answers the same way; the faults are used up and the slave answers again.
    EXPECT_EQ(ErrorOf([&] { device.WriteNByte(0x61, 1, bytes, 0); }),
              "IICHelperDevice::IIC_RWNByte_SimpleFPGA():Write: no ACK from device!");
    // After the failures above, the same write to 0x60 succeeds again.
    EXPECT_NO_THROW(device.WriteNByte(0x60, 2, bytes, 0));
}

// A register time-out passes through as the handle reports it.
TEST_F(IICHelperDeviceTest, SimplePassesARegisterTimeoutThrough) {
    AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    IICHelperDevice device(kSimple, 0, NUV::HWT_KELT2, 0);
    // The next register read fails with ETIME, which the expected code 62 matches.
    sim_.inject(keltsim::Fault::error(keltsim::Op::Read, ETIME));
    uint8_t byte = 0;
    try {
        device.ReadNByte(0x60, 1, &byte, 0);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), 62);
        // Neither the code nor the text from the register layer is changed by IICHelperDevice.
        EXPECT_STREQ(e.what(), "ZolDevice:ReadRegister(): read timeout expired");
    }
}

// --- Construction ----------------------------------------------------------------------------

TEST_F(IICHelperDeviceTest, ConstructorRefusesBadArgumentsAndLeavesNothingOpen) {
    AddBoard(Model::Kelt2, NUV::HWT_KELT2);
    // A board of each type exists, so these refusals come from the type check, not a missing
    // board.
    AddBoard(Model::Kelt2Cl, NUV::HWT_KELT2_CL);
    struct Case {
        uint32_t busType;
        uint8_t busIndex;
        NUV::eHardwareType type;
        const char *text;
    } cases[] = {
        {kSimple, 0, NUV::HWT_KELT2_CL,
         "IICHelperDevice::IICHelperDevice(): invalid hardware type"},
        {kSimple, 0, NUV::HWT_KELT4, "IICHelperDevice::IICHelperDevice(): invalid hardware type"},
        {kFull, 1, NUV::HWT_KELT2_POETOE, "IICHelperDevice::IICHelperDevice(): Invalid bus index"},
        {kFull, 0, NUV::HWT_KELT2, "IICHelperDevice::IICHelperDevice(): Invalid hardware type"},
        {2, 0, NUV::HWT_KELT2, "IICHelperDevice::IICHelperDevice> Invalid BusType!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf([&] { IICHelperDevice device(c.busType, c.busIndex, c.type, 0); }),
                  c.text);
    }
    EXPECT_TRUE(sim_.issued_ids().empty());
    // Every refusal happens before any device file is opened or any id is issued.
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Open).empty());
}

// --- Full master -----------------------------------------------------------------------------

// The KELT4 behind a DRC0: the full master of the DRC0, no sync byte.
class FullMasterTest : public kelt_test::I2cTest {
protected:
    void SetUp() override {
        I2cTest::SetUp();
        board_ = AddBoard(Model::Drc0, NUV::HWT_DRC0);
        // The KELT4 is recorded as sub-hardware at position 0 behind DRC0 index 0; the transfers
        // go out on that board's full master.
        AddSubHardware(NUV::HWT_KELT4, 0, NUV::HWT_DRC0, 0, 0, board_);
        i2c_.add_register_slave(board_, I2cBus::full(), 0x50);
    }
    int board_ = 0;
};

TEST_F(FullMasterTest, WriteSendsAddressThenDataWithStopOnTheLast) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT4, 0);
    // The mutex is named after the parent DRC0, not the KELT4.
    EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_DRC0, 0), 1u);
    const uint64_t mark = sim_.log_mark();
    const uint8_t bytes[] = {0x10, 0x0A, 0x0B};
    device.WriteNByte(0x50, 3, bytes, 0);
    // In these selects the low byte is the address or data byte. 0x100 goes with the address step,
    // 0x200 with data steps and 0x800 with the step that stops: 0x1A0 is 0x50 << 1, then 0x10,
    // 0x0A and 0xA0B.
    EXPECT_EQ(Selects(board_, kFullMaster, mark),
              (std::vector<uint32_t>{0x1A0, 0x210, 0x20A, 0xA0B}));
    for (const Request &r : Reads(board_, kFullMaster, mark))
        EXPECT_EQ(r.timeout, 500u);
    // 0x10 was the register position, so 0x0A and 0x0B sit at 0x10 and 0x11.
    EXPECT_EQ(i2c_.slave_bytes(board_, I2cBus::full(), 0x50, 0x10, 2),
              (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Idle);
}

TEST_F(FullMasterTest, ReadWithoutSyncByteReceivesInTheAddressStep) {
    i2c_.set_slave_bytes(board_, I2cBus::full(), 0x50, 0, {0x11, 0x22, 0x33, 0x44});
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT4, 0);

    uint64_t mark = sim_.log_mark();
    uint8_t three[3] = {};
    device.ReadNByte(0x50, 3, three, 0);
    // Request equality compares only select and answer, so the zero timeouts listed here are not
    // checked. Reads add 0x400: 0x5A1 addresses 0x50 for reading and already returns the first
    // byte 0x11, and 0xEA1 takes the last byte with the stop.
    EXPECT_EQ(Reads(board_, kFullMaster, mark),
              (std::vector<Request>{{0x5A1, 0x11, 0}, {0x6A1, 0x22, 0}, {0xEA1, 0x33, 0}}));
    EXPECT_EQ(std::vector<uint8_t>(three, three + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));

    mark = sim_.log_mark();
    uint8_t one = 0;
    device.ReadNByte(0x50, 1, &one, 0);
    // A single-byte read is one step that addresses, receives and stops: 0x100 | 0x400 | 0x800 |
    // 0xA1.
    EXPECT_EQ(Selects(board_, kFullMaster, mark), std::vector<uint32_t>{0xDA1});
    EXPECT_EQ(one, 0x44);
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Idle);
}

// A failed step ends the transfer without a stop of its own; the next transfer starts anew.
TEST_F(FullMasterTest, StepErrorsFailWithoutAStop) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT4, 0);
    const uint8_t bytes[] = {0x00, 0x01, 0x02};
    uint8_t received[2] = {};

    i2c_.nack_address(board_, I2cBus::full(), 0x50);
    uint64_t mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { device.WriteNByte(0x50, 3, bytes, 0); }),
              "IICHelperDevice::WNByte_FullFPGA('Write Adr') IIC Error!");
    // The failed address step is answered with 0x400. The bus stays Started because no stop is
    // sent.
    EXPECT_EQ(Reads(board_, kFullMaster, mark), (std::vector<Request>{{0x1A0, 0x400, 0}}));
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Started);

    i2c_.nack_data(board_, I2cBus::full(), 0x50, 1);
    mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { device.WriteNByte(0x50, 3, bytes, 0); }),
              "IICHelperDevice::WNByte_FullFPGA('Write Data') IIC Error!");
    // Data byte 0x00 goes through, and the step for 0x01 fails, leaving the bus Addressed.
    EXPECT_EQ(Selects(board_, kFullMaster, mark), (std::vector<uint32_t>{0x1A0, 0x200, 0x201}));
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Addressed);

    i2c_.nack_address(board_, I2cBus::full(), 0x50);
    mark = sim_.log_mark();
    EXPECT_EQ(ErrorOf([&] { device.ReadNByte(0x50, 2, received, 0); }),
              "IICHelperDevice::RNByte_FullFPGA() Error Bit is set!");
    // On a read, the error shows in the first (address) step and nothing follows.
    EXPECT_EQ(Selects(board_, kFullMaster, mark), std::vector<uint32_t>{0x5A1});

    // A whole transfer after the broken ones runs from the start and ends with the bus Idle.
    EXPECT_NO_THROW(device.WriteNByte(0x50, 3, bytes, 0));
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Idle);
}

TEST_F(FullMasterTest, RefusesDelaysEmptyTransfersAndNullBuffersBeforeAnyRequest) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT4, 0);
    uint8_t buffer[2] = {};
    struct Case {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { device.WriteNByte(0x50, 1, buffer, 1); },
         "IICHelperDevice::WNByte_FullFPGA(): DelayClks must be zero!"},
        {[&] { device.ReadNByte(0x50, 1, buffer, 1); },
         "IICHelperDevice::RNByte_FullFPGA(): DelayClks must be zero!"},
        {[&] { device.WriteNByte(0x50, 0, buffer, 0); },
         "IICHelperDevice::WNByte_FullFPGA(): Can't Write 0 byte!"},
        {[&] { device.ReadNByte(0x50, 0, buffer, 0); },
         "IICHelperDevice::RNByte_FullFPGA(): Can't Read 0 byte!"},
        {[&] { device.WriteNByte(0x50, 1, nullptr, 0); },
         "IICHelperDevice::WriteNByte(): Invalid pointer!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const uint64_t mark = sim_.log_mark();
        EXPECT_EQ(ErrorOf(c.call), c.text);
        // None of these cases reaches a register.
        EXPECT_EQ(RegisterTraffic(mark), 0u);
    }
}

// A stalled bus fails the step after the bounded wait instead of holding "CtrlTarget" for ever;
// the mutex is free again for the next user.
TEST_F(FullMasterTest, StalledBusTimesOutAndReleasesTheMutex) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT4, 0);
    // Holds the full master busy so that its step never completes.
    i2c_.stall(board_, I2cBus::full());
    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    try {
        device.ReadNByte(0x50, 1, &byte, 0);
        FAIL() << "no exception";
    } catch (const std::system_error &e) {
        // The bounded wait ends in the same code 62 as the injected time-out above.
        EXPECT_EQ(e.code().value(), 62);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    i2c_.stall(board_, I2cBus::full(), false);

    // The first device still exists. A transfer from another thread completes only if the stalled
    // one gave "CtrlTarget" up.
    std::thread other([&] {
        IICHelperDevice second(kFull, 0, NUV::HWT_KELT4, 0);
        const uint8_t bytes[] = {0x00, 0x5A};
        EXPECT_NO_THROW(second.WriteNByte(0x50, 2, bytes, 0));
    });
    other.join();
    EXPECT_EQ(i2c_.slave_bytes(board_, I2cBus::full(), 0x50, 0, 1), std::vector<uint8_t>{0x5A});
}

// --- Full master with the sync byte (Power-over-Ethernet boards) -----------------------------

class SyncByteTest : public kelt_test::I2cTest {
protected:
    void SetUp() override {
        I2cTest::SetUp();
        board_ = AddBoard(Model::Kelt2, NUV::HWT_KELT2);
        AddSubHardware(NUV::HWT_KELT2_POETOE, 0, NUV::HWT_KELT2, 0, 0, board_);
        i2c_.add_mcu(board_, 0);
        i2c_.set_mcu_memory(board_, 0, 0x40, {0xA0, 0xA1, 0xA2});
    }
    // Points the microcontroller's reply at address (a read frame of one byte).
    void PointReplyAt(IICHelperDevice &device, uint16_t address) {
        // The reply address goes little-endian in bytes 2 and 3; 0x40 gives 0x40, 0x00.
        const uint8_t frame[] = {1, 3, static_cast<uint8_t>(address),
                                 static_cast<uint8_t>(address >> 8), 3};
        device.WriteNByte(0x66, sizeof frame, frame, 0);
    }
    int board_ = 0;
};

TEST_F(SyncByteTest, ReadSkipsTheSyncByte) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT2_POETOE, 0);
    // Here too the mutex is named after the parent, KELT2.
    EXPECT_EQ(MutexUseCount("CtrlTarget", 0, NUV::HWT_KELT2, 0), 1u);
    PointReplyAt(device, 0x40);
    const uint64_t mark = sim_.log_mark();
    uint8_t bytes[3] = {};
    device.ReadNByte(0x66, 3, bytes, 0);
    // 0xCD is 0x66 << 1 | 1. The address step returns the sync byte 0x96, which is dropped, so
    // three data bytes take four steps.
    EXPECT_EQ(Reads(board_, kFullMaster, mark),
              (std::vector<Request>{
                  {0x5CD, 0x96, 0}, {0x6CD, 0xA0, 0}, {0x6CD, 0xA1, 0}, {0xECD, 0xA2, 0}}));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2}));
}

TEST_F(SyncByteTest, WrongSyncByteStopsAndBreaksTheTransfer) {
    IICHelperDevice device(kFull, 0, NUV::HWT_KELT2_POETOE, 0);
    PointReplyAt(device, 0x40);
    // The microcontroller answers with 0x95 in place of the expected sync byte.
    i2c_.inject_wrong_sync(board_, 0, 0x95);
    const uint64_t mark = sim_.log_mark();
    uint8_t bytes[3] = {};
    EXPECT_EQ(ErrorOf([&] { device.ReadNByte(0x66, 3, bytes, 0); }),
              "IICHelperDevice::RNByte_FullFPGA() Transfer is broken!");
    // After the wrong sync byte only one stop step follows, and the bus ends Idle. The other step
    // errors above send no stop.
    EXPECT_EQ(Selects(board_, kFullMaster, mark), (std::vector<uint32_t>{0x5CD, 0xECD}));
    EXPECT_EQ(i2c_.bus_state(board_, I2cBus::full()).phase, I2cPhase::Idle);
}

} // namespace
