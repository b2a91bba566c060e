// Control channel of the virtual GigE camera, driven by a raw GVCP host: byte-exact
// acknowledges, error statuses, privilege, heartbeat, retransmissions and faults.
#include "gige/virtual_gige_camera.h"

#include <gtest/gtest.h>

#include <thread>

#include "raw_gige_peer.h"

namespace {

using namespace keltsim::gige;
using namespace std::chrono_literals;
using rawgige::Bytes;

// Keeps the camera behind a pointer so a test can start a fresh one, or several in turn, and drop
// it with reset() between cases; start() must run before client(), which dereferences it.
class VirtualGigeCameraTest : public ::testing::Test {
protected:
    // Configuration is passed by value and defaults to the camera's own defaults, so most tests
    // see stock register values such as model code 22 and a 640 by 480 sensor.
    void start(VirtualGigeCameraConfig config = {}) {
        camera_ = std::make_unique<VirtualGigeCamera>(config);
        camera_->start();
    }
    std::unique_ptr<rawgige::Client> client() {
        return std::make_unique<rawgige::Client>(camera_->control_endpoint());
    }
    std::unique_ptr<VirtualGigeCamera> camera_;
};

TEST_F(VirtualGigeCameraTest, ReadRegAcknowledgesByteExactlyAndIsLogged) {
    start();
    auto host = client();
    const Bytes command = rawgige::readreg(7, {kRegModelCode});
    auto ack = host->transact(command);
    ASSERT_TRUE(ack);
    // Reading the ack: status 0, ack code 0x0081 (the READREG code 0x0080 plus one), length 4, the
    // request id 7 echoed back, then the model code's value 22.
    EXPECT_EQ(*ack, (Bytes{0x00, 0x00, 0x00, 0x81, 0x00, 0x04, 0x00, 0x07, 0, 0, 0, 22}));

    // The log holds exactly one entry because a fresh camera has answered only this command; the
    // entry keeps the raw command, the raw ack and the sender, whose port must match the client's
    // socket.
    auto log = camera_->command_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, command);
    EXPECT_EQ(log[0].ack, *ack);
    EXPECT_EQ(ntohs(log[0].from.sin_port), host->port());

    // Several addresses in one READREG (the concatenation capability).
    ack = host->transact(rawgige::readreg(8, {kRegMaxWidth, kRegMaxHeight}));
    ASSERT_TRUE(ack);
    // Length 8 for two values: 0x0280 is 640 and 0x01E0 is 480, the default maximum width and
    // height.
    EXPECT_EQ(*ack, (Bytes{0, 0, 0x00, 0x81, 0x00, 0x08, 0x00, 0x08, 0, 0, 0x02, 0x80, 0, 0, 0x01,
                           0xE0}));
}

TEST_F(VirtualGigeCameraTest, WriteRegAcknowledgesByteExactlyAndStoresTheValue) {
    start();
    auto host = client();
    // Privilege comes first because a write without it is refused with kStatusAccessDenied, as the
    // privilege test shows; this ack echoes id 0x1234 and ends with the word 1.
    auto ack = host->transact(rawgige::writereg(0x1234, kRegControlChannelPrivilege, 1));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0, 0, 0x00, 0x83, 0x00, 0x04, 0x12, 0x34, 0, 0, 0, 1}));

    ack = host->transact(rawgige::writereg(0x1235, kRegGain, 700));
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{0, 0, 0x00, 0x83, 0x00, 0x04, 0x12, 0x35, 0, 0, 0, 1}));
    EXPECT_EQ(camera_->register_value(kRegGain), 700u);
    EXPECT_EQ(host->read(kRegGain), 700u);

    // Without the acknowledge flag the write is done silently.
    Bytes silent = rawgige::writereg(0x1236, kRegGain, 701);
    // Byte 1 is the flags byte that command() sets to 0x01; clearing it asks for no acknowledge,
    // so the transaction times out after 200 ms while the read that follows proves the value was
    // stored anyway.
    silent[1] = 0x00;
    EXPECT_FALSE(host->transact(silent, 200ms));
    EXPECT_EQ(host->read(kRegGain), 701u);
}

TEST_F(VirtualGigeCameraTest, ReadMemReturnsTheDeviceInformationStrings) {
    VirtualGigeCameraConfig config;
    config.model_name = "EV2S05MC";
    start(config);
    auto host = client();
    auto ack = host->transact(rawgige::readmem(3, kMemManufacturerName, 32));
    ASSERT_TRUE(ack);
    // The ack is an 8 byte header, the 4 byte address echoed back, then the 32 bytes asked for;
    // its length field 36 counts the last two parts, and 0x48 is the echoed address.
    ASSERT_EQ(ack->size(), 8u + 4 + 32);
    EXPECT_EQ(Bytes(ack->begin(), ack->begin() + 12),
              (Bytes{0, 0, 0x00, 0x85, 0x00, 36, 0x00, 0x03, 0, 0, 0, 0x48}));
    const std::string name(ack->begin() + 12, ack->end());
    // The string is padded with NULs to the full 32 bytes; the 32 - 18 assumes the default
    // manufacturer name is 18 characters long.
    EXPECT_EQ(name, std::string(kDefaultManufacturerName) + std::string(32 - 18, '\0'));

    ack = host->transact(rawgige::readmem(4, kMemModelName, 32));
    ASSERT_TRUE(ack);
    // Building a std::string from the raw pointer stops at the first NUL, so the padding after the
    // 8 character model name is not part of the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(ack->data() + 12)), "EV2S05MC");
    ack = host->transact(rawgige::readmem(5, kMemManufacturerInfo, 48));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->size(), 8u + 4 + 48);
}

// One refused request: the command sent, the status expected in ack bytes 0-1, and the ack code
// expected in bytes 2-3.
struct StatusCase {
    const char *name;
    Bytes command;
    uint16_t status;
    uint16_t ack_command;
};

TEST_F(VirtualGigeCameraTest, RefusesBadRequestsWithTheStandardStatuses) {
    start();
    auto host = client();
    // Privilege is taken up front so the refused writes fail because of their register or value
    // and not because access is missing.
    ASSERT_EQ(host->write(kRegControlChannelPrivilege, 1), 0);
    Bytes bad_key = rawgige::readreg(20, {kRegModelCode});
    bad_key[0] = 0x43;
    Bytes bad_length = rawgige::readreg(21, {kRegModelCode});
    // Byte 5 is the low byte of the length field; a single address gives a payload of 4, so 8
    // makes the header disagree with the datagram.
    bad_length[5] = 8;
    const StatusCase cases[] = {
        {"unaligned register", rawgige::readreg(1, {0xA102}), kStatusBadAlignment, 0x81},
        {"unknown register", rawgige::readreg(2, {0xB000}), kStatusInvalidAddress, 0x81},
        {"stream channel 1", rawgige::readreg(3, {0x0D40}), kStatusInvalidAddress, 0x81},
        {"empty READREG", rawgige::command(0x80, 4, {}), kStatusInvalidParameter, 0x81},
        {"payload size is read-only", rawgige::writereg(5, kRegPayloadSize, 1), kStatusWriteProtect,
         0x83},
        {"pixel format is read-only", rawgige::writereg(6, kRegPixelFormat, 0x01080009),
         kStatusWriteProtect, 0x83},
        {"model code is read-only", rawgige::writereg(7, kRegModelCode, 41), kStatusWriteProtect,
         0x83},
        {"gain above 1023", rawgige::writereg(8, kRegGain, 1024), kStatusInvalidParameter, 0x83},
        {"black level above 1023", rawgige::writereg(9, kRegBlackLevel, 1024),
         kStatusInvalidParameter, 0x83},
        {"trigger mode 3", rawgige::writereg(10, kRegTriggerMode, 3), kStatusInvalidParameter,
         0x83},
        {"exposure 0", rawgige::writereg(11, kRegExposureTime, 0), kStatusInvalidParameter, 0x83},
        {"AOI corner beyond the sensor", rawgige::writereg(12, kRegAoiX2, 640),
         kStatusInvalidParameter, 0x83},
        {"READMEM count 0", rawgige::readmem(13, 0x48, 0), kStatusInvalidParameter, 0x85},
        {"READMEM count 6", rawgige::readmem(14, 0x48, 6), kStatusInvalidParameter, 0x85},
        {"READMEM count 540", rawgige::readmem(15, 0x48, 540), kStatusInvalidParameter, 0x85},
        {"READMEM unaligned", rawgige::readmem(16, 0x49, 4), kStatusBadAlignment, 0x85},
        {"READMEM past the strings", rawgige::readmem(17, 0x0100, 4), kStatusInvalidAddress, 0x85},
        {"WRITEMEM", rawgige::command(0x86, 18, {0, 0, 0, 0xE8, 1, 2, 3, 4}), kStatusNotImplemented,
         0x87},
        {"wrong key", bad_key, kStatusInvalidHeader, 0x81},
        {"length field disagrees", bad_length, kStatusInvalidHeader, 0x81},
        {"request id 0", rawgige::readreg(0, {kRegModelCode}), kStatusInvalidHeader, 0x81},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ack = host->transact(c.command);
        ASSERT_TRUE(ack);
        // Checked before the reads below, since rd16 throws on a datagram shorter than the 8 byte
        // header.
        ASSERT_GE(ack->size(), 8u) << describe_gvcp_ack(ack->data(), ack->size());
        EXPECT_EQ(rawgige::rd16(*ack, 0), c.status) << describe_gvcp_ack(ack->data(), ack->size());
        EXPECT_EQ(rawgige::rd16(*ack, 2), c.ack_command);
        // Even a refusal must echo the request id, including the id 0 case, where the header
        // itself was rejected.
        EXPECT_EQ(rawgige::rd16(*ack, 6), rawgige::rd16(c.command, 6));
    }
    // Refused writes changed nothing.
    EXPECT_EQ(camera_->register_value(kRegGain), 0u);
    EXPECT_EQ(camera_->register_value(kRegTriggerMode), kTriggerModeFreeRun);
    EXPECT_EQ(camera_->register_value(kRegAoiX2), 639u);
}

TEST_F(VirtualGigeCameraTest, WriteRegStopsAtTheFirstFailingEntryAndReportsItsIndex) {
    start();
    auto host = client();
    ASSERT_EQ(host->write(kRegControlChannelPrivilege, 1), 0);
    Bytes p;
    // Three address/value pairs in one WRITEREG: gain succeeds, the read-only model code fails,
    // and focus after it must never be applied.
    for (auto [address, value] : {std::pair{kRegGain, 10u}, {kRegModelCode, 1u}, {kRegFocus, 5u}}) {
        rawgige::be32(p, address);
        rawgige::be32(p, value);
    }
    auto ack = host->transact(rawgige::command(0x82, 40, p));
    ASSERT_TRUE(ack);
    // Status 0x8004 is the error, and the last word is 1, the index from 0 of the model-code entry
    // that failed; gain stays at 10 and focus at 0.
    EXPECT_EQ(*ack, (Bytes{0x80, 0x04, 0x00, 0x83, 0x00, 0x04, 0x00, 40, 0, 0, 0, 1}));
    EXPECT_EQ(camera_->register_value(kRegGain), 10u);
    EXPECT_EQ(camera_->register_value(kRegFocus), 0u);
}

TEST_F(VirtualGigeCameraTest, PrivilegeIsRefusedWhileAnotherApplicationHoldsIt) {
    start();
    auto a = client();
    auto b = client();
    // Client a has no privilege yet, so even its first write is refused.
    EXPECT_EQ(a->write(kRegGain, 1), kStatusAccessDenied) << "write without privilege";
    ASSERT_EQ(a->write(kRegControlChannelPrivilege, kPrivilegeExclusive), 0);
    ASSERT_TRUE(camera_->primary_application());
    EXPECT_EQ(ntohs(camera_->primary_application()->sin_port), a->port());

    // While a holds exclusive access, b can neither take privilege nor clear it, and its reads of
    // registers or memory are refused too.
    EXPECT_EQ(b->write(kRegControlChannelPrivilege, kPrivilegeExclusive), kStatusAccessDenied);
    EXPECT_EQ(b->write(kRegControlChannelPrivilege, 0), kStatusAccessDenied);
    auto ack = b->transact(rawgige::readreg(b->next_id(), {kRegModelCode}));
    ASSERT_TRUE(ack);
    EXPECT_EQ(rawgige::rd16(*ack, 0), kStatusAccessDenied) << "exclusive access blocks reads";
    ack = b->transact(rawgige::readmem(b->next_id(), kMemManufacturerName, 32));
    ASSERT_TRUE(ack);
    EXPECT_EQ(rawgige::rd16(*ack, 0), kStatusAccessDenied);

    // Control access lets others read, not write.
    ASSERT_EQ(a->write(kRegControlChannelPrivilege, kPrivilegeControl), 0);
    EXPECT_EQ(b->read(kRegModelCode), 22u);
    EXPECT_EQ(b->write(kRegGain, 1), kStatusAccessDenied);

    // Writing 0 releases the privilege; after that b can take exclusive access, and the roles
    // swap, so a's write is refused.
    ASSERT_EQ(a->write(kRegControlChannelPrivilege, 0), 0);
    EXPECT_FALSE(camera_->primary_application());
    EXPECT_EQ(b->write(kRegControlChannelPrivilege, kPrivilegeExclusive), 0);
    EXPECT_EQ(a->write(kRegGain, 1), kStatusAccessDenied);
}

TEST_F(VirtualGigeCameraTest, HeartbeatTimeoutIsRoundedIntoTheCamerasRange) {
    VirtualGigeCameraConfig config;
    config.max_heartbeat_timeout_ms = 999;
    start(config);
    auto host = client();
    ASSERT_EQ(host->write(kRegControlChannelPrivilege, 1), 0);
    // Out-of-range time-outs are acknowledged with status 0 and clamped rather than refused: 3000
    // becomes the configured maximum 999, and 10 becomes the default minimum.
    EXPECT_EQ(host->write(kRegHeartbeatTimeout, 3000), 0);
    EXPECT_EQ(host->read(kRegHeartbeatTimeout), 999u);
    EXPECT_EQ(host->write(kRegHeartbeatTimeout, 10), 0);
    EXPECT_EQ(host->read(kRegHeartbeatTimeout), kDefaultMinHeartbeatTimeoutMs);
}

TEST_F(VirtualGigeCameraTest, MissingHeartbeatsDropThePrivilegeAndCloseTheStream) {
    VirtualGigeCameraConfig config;
    // Lowering the minimum to 100 ms lets the 300 ms time-out below stand as written instead of
    // being clamped upward.
    config.min_heartbeat_timeout_ms = 100;
    start(config);
    auto a = client();
    ASSERT_EQ(a->write(kRegControlChannelPrivilege, 1), 0);
    ASSERT_EQ(a->write(kRegHeartbeatTimeout, 300), 0);
    ASSERT_EQ(a->write(kRegStreamChannelPort, 5000), 0);
    ASSERT_EQ(a->write(kRegAcquisitionStart, 1), 0);

    // Heartbeats (privilege reads) every 100 ms keep it for well past the time-out.
    for (int i = 0; i < 8; ++i) {
        // Eight reads 100 ms apart cover about 800 ms, well past the 300 ms time-out, so each read
        // of the privilege register must count as a heartbeat.
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(a->read(kRegControlChannelPrivilege), 1u);
    }
    EXPECT_TRUE(camera_->primary_application());
    EXPECT_EQ(camera_->heartbeat_expiries(), 0u);

    // Silent from here on: the camera's check of the time-out may come late on a busy machine.
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         camera_->heartbeat_expiries() == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    // On expiry the camera clears privilege, stream port and acquisition start together, and a new
    // client can then take privilege at once.
    EXPECT_FALSE(camera_->primary_application());
    EXPECT_EQ(camera_->heartbeat_expiries(), 1u);
    EXPECT_EQ(camera_->register_value(kRegControlChannelPrivilege), 0u);
    EXPECT_EQ(camera_->register_value(kRegStreamChannelPort), 0u);
    EXPECT_EQ(camera_->register_value(kRegAcquisitionStart), 0u);
    auto b = client();
    EXPECT_EQ(b->write(kRegControlChannelPrivilege, 1), 0);
}

TEST_F(VirtualGigeCameraTest, RetransmissionIsAnsweredFromTheFirstAcknowledge) {
    start();
    auto host = client();
    ASSERT_EQ(host->write(kRegControlChannelPrivilege, 1), 0);
    GvcpFault lost;
    lost.kind = GvcpFault::Kind::DropAck;
    lost.command = kCmdWriteReg;
    lost.address = kRegFocus;
    // The fault matches only WRITEREG to the focus register, so the privilege write above is
    // answered normally.
    camera_->add_fault(lost);

    const Bytes write = rawgige::writereg(50, kRegFocus, 9);
    EXPECT_FALSE(host->transact(write, 300ms)) << "first acknowledge lost";
    // Done by the time the camera logs it, which a busy machine may delay past the wait above.
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         camera_->command_log().size() < 2 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(1ms);
    // The log reaching two entries (privilege write, then the lost one) shows the write was
    // handled, so focus can be checked without a race.
    EXPECT_EQ(camera_->register_value(kRegFocus), 9u) << "but the write was done";
    auto ack = host->transact(write);
    ASSERT_TRUE(ack);
    // Resending the same bytes with the same id 50 returns the stored first acknowledge and logs
    // the command as repeated rather than writing again.
    EXPECT_EQ(*ack, (Bytes{0, 0, 0x00, 0x83, 0x00, 0x04, 0x00, 50, 0, 0, 0, 1}));
    auto log = camera_->command_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].fault, GvcpFault::Kind::DropAck);
    EXPECT_TRUE(log[1].ack.empty());
    EXPECT_TRUE(log[2].repeated);

    // A lost command, unlike a lost acknowledge, is done only when it is sent again.
    GvcpFault dropped = lost;
    dropped.kind = GvcpFault::Kind::DropCommand;
    camera_->add_fault(dropped);
    const Bytes second = rawgige::writereg(51, kRegFocus, 10);
    EXPECT_FALSE(host->transact(second, 300ms));
    // The test expects the DropAck fault to be used up by now, so only the new DropCommand fault
    // applies; focus keeps 9 until the resend.
    EXPECT_EQ(camera_->register_value(kRegFocus), 9u);
    ASSERT_TRUE(host->transact(second));
    EXPECT_EQ(camera_->register_value(kRegFocus), 10u);
}

// Each case pairs a fault with every datagram it should provoke; an empty list means no answer at
// all.
struct AckFaultCase {
    const char *name;
    GvcpFault fault;
    // Expected datagrams back for READREG 0xA100 with id 100: (ack id, ack command, status,
    // size) each.
    std::vector<std::array<uint16_t, 4>> acks;
};

// Every fault here targets READREG; value's meaning depends on the kind: an id offset (5 turns id
// 100 into 105), a replacement ack code, a status, or a truncated size.
GvcpFault make_fault(GvcpFault::Kind kind, uint16_t value = 0,
                     std::chrono::milliseconds delay = 0ms) {
    GvcpFault f;
    f.kind = kind;
    f.command = kCmdReadReg;
    f.value = value;
    f.delay = delay;
    return f;
}

TEST_F(VirtualGigeCameraTest, InjectedAcknowledgeFaults) {
    using K = GvcpFault::Kind;
    const AckFaultCase cases[] = {
        {"command lost", make_fault(K::DropCommand), {}},
        {"acknowledge lost", make_fault(K::DropAck), {}},
        {"wrong id", make_fault(K::WrongAckId, 5), {{105, 0x81, 0, 12}}},
        {"wrong command", make_fault(K::WrongAckCommand, 0x83), {{100, 0x83, 0, 12}}},
        {"access denied", make_fault(K::Status, 0x8006), {{100, 0x81, 0x8006, 8}}},
        {"unknown status", make_fault(K::Status, 0x8010), {{100, 0x81, 0x8010, 8}}},
        {"generic error", make_fault(K::Status, 0x8FFF), {{100, 0x81, 0x8FFF, 8}}},
        {"short acknowledge", make_fault(K::TruncateAck, 10), {{100, 0x81, 0, 10}}},
        {"stale acknowledge first",
         make_fault(K::StaleAckFirst),
         {{99, 0x81, 0, 12}, {100, 0x81, 0, 12}}},
        {"acknowledge twice",
         make_fault(K::DuplicateAck),
         {{100, 0x81, 0, 12}, {100, 0x81, 0, 12}}},
        {"late acknowledge", make_fault(K::DelayAck, 0, 250ms), {{100, 0x81, 0, 12}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera per case keeps faults and log entries from carrying over; the reset() at
        // the end destroys it before the next start().
        start();
        auto host = client();
        camera_->add_fault(c.fault);
        const auto sent = std::chrono::steady_clock::now();
        host->send(rawgige::readreg(100, {kRegModelCode}));
        std::vector<Bytes> got;
        // Datagrams are collected until 400 ms pass without one, so duplicated or stale acks are
        // all caught.
        while (auto d = host->receive(400ms))
            got.push_back(*d);
        ASSERT_EQ(got.size(), c.acks.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const Bytes &ack = got[i];
            // Expected sizes are 12 for a normal READREG ack, 8 for an error status with no data,
            // and 10 for the truncated ack.
            ASSERT_EQ(ack.size(), c.acks[i][3]) << describe_gvcp_ack(ack.data(), ack.size());
            EXPECT_EQ(rawgige::rd16(ack, 6), c.acks[i][0]);
            EXPECT_EQ(rawgige::rd16(ack, 2), c.acks[i][1]);
            EXPECT_EQ(rawgige::rd16(ack, 0), c.acks[i][2]);
        }
        if (c.fault.kind == K::DelayAck) {
            // Measured from the send, so the whole 250 ms delay must have passed before the ack
            // arrived.
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 250ms);
        }
        const auto log = camera_->command_log();
        // A single command is logged once whatever the fault did to its answers, and the entry
        // records which fault fired.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].fault, c.fault.kind);
        camera_.reset();
    }
}

TEST_F(VirtualGigeCameraTest, FaultFiresAfterSkippingAndOnlyAsOftenAsAsked) {
    start();
    auto host = client();
    GvcpFault f = make_fault(GvcpFault::Kind::DropCommand);
    // The first member is how many matching commands to skip, the second how many to drop after
    // that.
    f.count = {1, 2}; // the 2nd and 3rd READREG are lost
    camera_->add_fault(f);
    std::vector<bool> answered;
    // An answer may take long on a busy machine: only the lost ones get the short wait.
    for (int i = 0; i < 5; ++i)
        answered.push_back(bool(host->transact(rawgige::readreg(host->next_id(), {kRegModelCode}),
                                               i == 1 || i == 2 ? 150ms : 10s)));
    // Only the 2nd and 3rd go unanswered; the 4th and 5th show the fault stops after its count.
    EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true, true}));
}

TEST_F(VirtualGigeCameraTest, SilentCameraNeverAnswers) {
    start();
    GvcpFault silent;
    silent.kind = GvcpFault::Kind::DropCommand;
    // With times at -1, the test expects each of the three attempts to go unanswered.
    silent.count.times = -1;
    camera_->add_fault(silent);
    auto host = client();
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_FALSE(host->transact(rawgige::writereg(1, kRegControlChannelPrivilege, 1), 200ms));
    // The privilege write was never carried out, yet each dropped command was still logged, giving
    // 3 entries.
    EXPECT_FALSE(camera_->primary_application());
    EXPECT_EQ(camera_->command_log().size(), 3u);
}

TEST_F(VirtualGigeCameraTest, RefusesAddressesOutsideTheTestNetworks) {
    VirtualGigeCameraConfig config;
    config.address = "10.1.2.3";
    // The constructor itself throws, before start(), and the message must name the refused
    // address.
    try {
        VirtualGigeCamera camera(config);
        FAIL() << "a camera was created on an address that is not local to a test network";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("10.1.2.3"), std::string::npos) << e.what();
    }
}

} // namespace
