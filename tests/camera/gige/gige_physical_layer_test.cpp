// Tests of the GigE control channel: GVCP packets, acknowledges, privilege, heartbeat, type
// detection, options.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>

#include "blocked_task.h"

#include "gige_test_support.h"

using namespace gigetest;

namespace {

using Clock = std::chrono::steady_clock;

// Every failure while installing and connecting is reported with this text in front of the
// underlying cause.
const char kConnectPrefix[] = "GigEPhysicalLayer: Unable to connect to camera: ";

// The threads of this process, as /proc/self/task lists them.
std::set<pid_t> Tasks() {
    // The "." and ".." entries are skipped, and each other entry's name is a thread id. If the
    // directory cannot be opened, the set comes back empty.
    std::set<pid_t> tasks;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                tasks.insert(pid_t(std::atoi(entry->d_name)));
        closedir(dir);
    }
    return tasks;
}

// These are the threads that exist now but were absent from the earlier snapshot, such as the
// heartbeat thread that installation starts.
std::vector<pid_t> TasksNotIn(const std::set<pid_t> &before) {
    std::vector<pid_t> added;
    for (pid_t task : Tasks())
        if (!before.count(task))
            added.push_back(task);
    return added;
}

TEST(GigEControlChannel, OpensWithByteExactCommandsAndIncreasingIds) {
    auto camera = StartCamera();
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();

    // Retransmissions (an acknowledge late on a loaded machine) aside.
    std::vector<GvcpLogEntry> log;
    // A retransmission repeats the bytes and id of the attempt before it, so dropping repeated
    // entries leaves one entry per transaction.
    for (const auto &entry : camera->command_log())
        if (!entry.repeated)
            log.push_back(entry);
    ASSERT_GE(log.size(), 6u);
    // Exclusive access, heartbeat time-out written and read back, then the
    // device information, each with the next request id.
    const std::vector<std::vector<uint8_t>> expected = {
        {0x42, 0x01, 0x00, 0x82, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,
         0x01},
        {0x42, 0x01, 0x00, 0x82, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x09, 0x38, 0x00, 0x00, 0x0B,
         0xB8},
        {0x42, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00, 0x09, 0x38},
        {0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00,
         0x20},
        {0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00,
         0x20},
        {0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0x00, 0x06, 0x00, 0x00, 0x00, 0xA8, 0x00, 0x00, 0x00,
         0x30},
    };
    // On a mismatch the actual bytes are printed in hex next to the index, so the differing field
    // can be read off directly.
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log[i].command, expected[i]) << "command " << i << ": " << Hex(log[i].command);

    // The camera sees one primary application: the library's control socket.
    ASSERT_TRUE(camera->primary_application().has_value());
    // The camera takes its primary application from the source of the privilege write. Every later
    // command must come from that same port.
    EXPECT_EQ(camera->primary_application()->sin_port, log[0].from.sin_port);
    for (const auto &entry : log)
        EXPECT_EQ(entry.from.sin_port, log[0].from.sin_port) << "every command from one socket";

    std::vector<SeenCommand> commands;
    for (const SeenCommand &seen : Commands(*camera))
        if (!seen.repeated)
            commands.push_back(seen);
    // Once repeats are removed, the n-th transaction carries id n, starting at 1.
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].id, i + 1) << "request ids follow each other";
}

TEST(GigEControlChannel, RequestIdsWrapFromFFFFToOne) {
    auto camera = StartCamera();
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    // The commands sent during installation have already used ids 1 up to sent, so the loop counts
    // on from there.
    const std::size_t sent = Commands(*camera).size(); // ids 1 .. sent so far
    // 65,536 round trips: on a busy machine an acknowledge now and then arrives after
    // all three attempts have timed out. The id of an unanswered command is not used
    // up, so the next call sends it again (the camera answers a repeat with its
    // previous acknowledge); the ids the camera saw below judge the run, not how
    // many calls timed out. Only a camera that stays silent call after call (seconds
    // without one answer) ends the run, so that it fails instead of hanging.
    constexpr int kSilentCallsInARow = 10;
    int silentInARow = 0;
    UINT32 gain = 0;
    // i counts answered commands. Stopping at 0xFFFF + 2 means ids run through 0xFFFF and then
    // carry on at 1 and 2, so the wrap has happened at least once.
    for (std::size_t i = sent; i < 0xFFFF + 2;) {
        if (ZEM_get_gain(&gain) == 0) {
            ++i;
            silentInARow = 0;
            continue;
        }
        const std::string error = LastError(); // the camera refuses id 0
        ASSERT_NE(error.find("ACK timeout"), std::string::npos) << error;
        // The count of silent calls is reset by every answered call, so only unbroken silence ends
        // the run.
        ASSERT_LT(++silentInARow, kSilentCallsInARow) << "the camera no longer answers: " << error;
    }
    // Each new id follows the one before (a retransmission repeats it).
    bool wrapped = false;
    uint16_t previous = 0;
    // A change of id must be the next id, or 1 right after 0xFFFF. Id 0 never appears. An
    // unchanged id is a retransmission and is skipped, and the first entry is skipped because
    // previous is still 0.
    for (const SeenCommand &seen : Commands(*camera)) {
        ASSERT_NE(seen.id, 0u);
        if (previous != 0 && seen.id != previous) {
            ASSERT_EQ(seen.id, previous == 0xFFFF ? 1 : previous + 1);
            wrapped |= previous == 0xFFFF;
        }
        previous = seen.id;
    }
    EXPECT_TRUE(wrapped);
    EXPECT_GE(previous, 1u);
}

TEST(GigEControlChannel, UninstallGivesThePrivilegeBackWithoutWaitingForTheHeartbeat) {
    // The camera rounds the heartbeat time-out the library writes up to 60 s, so the
    // heartbeat thread sleeps 59.2 s between heartbeats: closing that waited for it
    // would take most of a minute, closing that wakes it takes a round trip or three
    // attempts at most.
    VirtualGigeCameraConfig config;
    config.min_heartbeat_timeout_ms = 60000;
    auto camera = StartCamera(config);
    // The thread snapshot is taken before installing, so every thread found later belongs to
    // installation.
    const std::set<pid_t> before = Tasks();
    ASSERT_EQ(ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, InstallAddress(*camera)), 0u)
        << LastError();
    // The camera raised the requested time-out to its 60000 ms minimum, which sets up the 59.2 s
    // heartbeat sleep.
    ASSERT_EQ(camera->register_value(kRegHeartbeatTimeout), 60000u);
    // The threads installing started (the heartbeat) are in their wait before closing.
    for (pid_t task : TasksNotIn(before)) {
        const std::atomic<pid_t> id{task};
        ASSERT_TRUE(test_support::BlocksInAFutex(id, 10s)) << "thread " << task;
    }
    const auto start = Clock::now();
    ASSERT_EQ(ZEM_uninstall_camera(), 0u) << LastError();
    EXPECT_LT(Clock::now() - start, 20s)
        << "closing must not wait out the heartbeat period (59.2 s)";

    // Closing ends with a write of 0 to the privilege register, after which the camera has no
    // primary application left.
    const auto commands = Commands(*camera);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().command, kCmdWriteReg);
    EXPECT_EQ(commands.back().address, kRegControlChannelPrivilege);
    EXPECT_EQ(commands.back().value, 0u);
    EXPECT_FALSE(camera->primary_application().has_value());
}

TEST(GigEControlChannel, DetectsTheTypeFromTheModelCode) {
    struct Case {
        uint32_t modelCode;
        eZEM_CAMERA_TYPE type;
    };
    const Case cases[] = {
        {kModelCodeEv2s02mb, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB},
        {kModelCodeEv2s02mc, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MC},
        {kModelCodeEv2s05mb, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MB},
        {kModelCodeEv2s05mc, ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S05MC},
        {kModelCodeTavrik, ZEM_CAMERA_TYPE_GIGE_ORVEL_TAVRIK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.modelCode);
        VirtualGigeCameraConfig config;
        config.model_code = c.modelCode;
        auto camera = StartCamera(config);
        // Each model code must be detected both when the type is left to detection and when it is
        // requested outright. Installed is rebuilt for each request on the same running camera.
        for (eZEM_CAMERA_TYPE requested : {ZEM_CAMERA_TYPE_GIGE_AUTO, c.type}) {
            Installed installed(*camera, requested);
            ASSERT_EQ(installed.result(), 0u) << installed.error();
            // FILE_BMP is no GigE type, so a getter that did not write the output fails the
            // comparison.
            eZEM_CAMERA_TYPE type = ZEM_CAMERA_TYPE_FILE_BMP;
            ASSERT_EQ(ZEM_get_camera_type(&type), 0u);
            EXPECT_EQ(type, c.type);
        }
    }
}

TEST(GigEControlChannel, RefusesCamerasOfAnotherTypeOrMaker) {
    struct Case {
        const char *name;
        uint32_t modelCode;
        std::string manufacturer;
        eZEM_CAMERA_TYPE requested;
        std::string error;
    };
    const Case cases[] = {
        {"other type requested", kModelCodeEv2s05mb, kDefaultManufacturerName,
         ZEM_CAMERA_TYPE_GIGE_ORVEL_WKx_EV2S02MB,
         std::string(kConnectPrefix) +
             "GigEPhysicalLayer: different camera type 34 detected, requested: 32"},
        {"another maker", kModelCodeEv2s02mb, "Other Vision Corp", ZEM_CAMERA_TYPE_GIGE_AUTO,
         std::string(kConnectPrefix) + "GigEPhysicalLayer: The camera type is not supported"},
        {"maker name cut short", kModelCodeEv2s02mb, "Orvel Imaging", ZEM_CAMERA_TYPE_GIGE_AUTO,
         std::string(kConnectPrefix) + "GigEPhysicalLayer: The camera type is not supported"},
        {"model code of no GigE type", 26, kDefaultManufacturerName, ZEM_CAMERA_TYPE_GIGE_AUTO,
         "ZEM_install_camera(): Unknown camera type"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualGigeCameraConfig config;
        config.model_code = c.modelCode;
        config.manufacturer_name = c.manufacturer;
        auto camera = StartCamera(config);
        Installed installed(*camera, c.requested);
        EXPECT_EQ(installed.result(), 100u);
        EXPECT_EQ(installed.error(), c.error);
        // The refused camera was released again.
        EXPECT_FALSE(camera->primary_application().has_value());
        // With nothing installed, the type getter fails with 4 even when given a null pointer.
        // Installation state is checked before the output.
        EXPECT_EQ(ZEM_get_camera_type(nullptr), 4u) << "nothing installed";
    }
}

TEST(GigEControlChannel, MakerNameComparesWithoutCase) {
    VirtualGigeCameraConfig config;
    // Case is ignored and trailing text after the expected name is accepted, so the name only has
    // to begin with the maker's name.
    config.manufacturer_name = "ORVEL IMAGING GMBH and more";
    auto camera = StartCamera(config);
    Installed installed(*camera);
    EXPECT_EQ(installed.result(), 0u) << installed.error();
}

TEST(GigEControlChannel, RefusesAddressesThatAreNoSingleCamera) {
    // The unspecified address, the broadcast address and two multicast addresses all address no
    // single camera. Each is refused before anything is sent.
    for (const char *address : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "239.255.255.250"}) {
        SCOPED_TRACE(address);
        in_addr parsed{};
        ASSERT_EQ(inet_pton(AF_INET, address, &parsed), 1);
        // s_addr is in network byte order, and it is passed to the library exactly as inet_pton
        // produced it.
        EXPECT_EQ(ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, UINT32(parsed.s_addr)), 100u);
        EXPECT_EQ(LastError(), "GigEPhysicalLayer: Invalid IP address");
    }
}

TEST(GigEControlChannel, SilentCameraTimesOutAfterThreeAttemptsWithOneId) {
    auto camera = StartCamera();
    // This fault drops every command, so no acknowledge ever comes back.
    camera->add_fault(GvcpFault{GvcpFault::Kind::DropCommand, 0, {}, {0, -1}});
    const auto start = Clock::now();
    Installed installed(*camera);
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(installed.result(), 100u);
    EXPECT_EQ(installed.error(),
              std::string(kConnectPrefix) + "Failed to write register at 0x00000a00: ACK timeout");
    // No attempt is given up early: three times 200 ms at least.
    EXPECT_GE(elapsed, 590ms);

    // Three attempts at the privilege, no more, all with request id 1; closing then
    // tries to give the privilege back with the same, still unanswered, id. The
    // camera's log counts the attempts, whatever the machine's speed.
    const auto privilege = CommandsTo(*camera, kCmdWriteReg, kRegControlChannelPrivilege);
    // There are three attempts at taking the privilege, plus at least one attempt at giving it
    // back while closing.
    ASSERT_GT(privilege.size(), 3u);
    for (std::size_t i = 0; i < privilege.size(); ++i) {
        EXPECT_EQ(privilege[i].id, 1u) << "attempt " << i;
        // The first three attempts write 1 to take the privilege. Every later one writes 0 to
        // release it, still with id 1.
        EXPECT_EQ(privilege[i].value, i < 3 ? 1u : 0u) << "attempt " << i;
    }
}

TEST(GigEControlChannel, ErrorStatusesBecomeTheirNames) {
    struct Case {
        uint16_t status;
        std::string cause;
    };
    // Known error statuses are given their names. Any other status is printed as four lower-case
    // hex digits, as 0x800F shows, and a non-error value such as 0x0001 is still treated as a
    // failure.
    const Case cases[] = {
        {0x8001, "GigE command error: GEV_STATUS_NOT_IMPLEMENTED"},
        {0x8006, "GigE command error: GEV_STATUS_ACCESS_DENIED"},
        {0x800C, "GigE command error: GEV_STATUS_PACKET_UNAVAILABLE"},
        {0x800E, "GigE command error: GEV_STATUS_INVALID_HEADER"},
        {0x8FFF, "GigE command error: GEV_STATUS_ERROR"},
        {0x8010, "GigE command error: status = 0x8010"},
        {0x800F, "GigE command error: status = 0x800f"},
        {0x0001, "GigE command error: status = 0x0001"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        auto camera = StartCamera();
        // The fault answers only the first privilege write with the chosen status.
        camera->add_fault(GvcpFault{
            GvcpFault::Kind::Status, kCmdWriteReg, kRegControlChannelPrivilege, {0, 1}, c.status});
        Installed installed(*camera);
        EXPECT_EQ(installed.result(), 100u);
        EXPECT_EQ(installed.error(), std::string(kConnectPrefix) +
                                         "Failed to write register at 0x00000a00: " + c.cause);
        // An error status is an answer: no second attempt.
        EXPECT_EQ(CommandsTo(*camera, kCmdWriteReg, kRegControlChannelPrivilege).size(), 2u)
            << "the refused write, then giving the privilege back";
    }
}

TEST(GigEControlChannel, WrongAcknowledgeCommandIsCheckedBeforeTheStatus) {
    auto camera = StartCamera();
    // The acknowledge carries the wrong command code and status 0. The error names the bad
    // command, so the command code is checked before the status is judged.
    camera->add_fault(GvcpFault{
        GvcpFault::Kind::WrongAckCommand, kCmdReadReg, kRegHeartbeatTimeout, {0, 1}, 0x0083});
    Installed installed(*camera);
    EXPECT_EQ(installed.result(), 100u);
    EXPECT_EQ(installed.error(),
              std::string(kConnectPrefix) +
                  "GigEPhysicalLayer::ReadRegister(): failed to read register at 0x00000938: "
                  "Invalid ACK received: 0x0083");
}

TEST(GigEControlChannel, StaleAndDuplicateAcknowledgesAreSkipped) {
    auto camera = StartCamera();
    // Stale acknowledges ahead of the right one, and a second copy of a right one, must be
    // discarded silently. A transaction stops at the acknowledge whose id matches, and nothing is
    // sent again.
    camera->add_fault(
        GvcpFault{GvcpFault::Kind::StaleAckFirst, kCmdReadReg, kRegHeartbeatTimeout, {0, 1}});
    camera->add_fault(
        GvcpFault{GvcpFault::Kind::DuplicateAck, kCmdReadMem, kMemManufacturerName, {0, 1}});
    camera->add_fault(
        GvcpFault{GvcpFault::Kind::StaleAckFirst, kCmdReadMem, kMemModelName, {0, 1}});
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    // Every command was answered at the first attempt, so ids never repeat.
    std::vector<SeenCommand> commands;
    for (const SeenCommand &seen : Commands(*camera))
        if (!seen.repeated)
            commands.push_back(seen);
    // There are no retransmissions, so each transaction has the next id.
    for (std::size_t i = 0; i < commands.size(); ++i)
        EXPECT_EQ(commands[i].id, i + 1);
}

TEST(GigEControlChannel, LateAcknowledgeOfAnEarlierAttemptIsIgnored) {
    auto camera = StartCamera();
    // The first privilege write is answered after its attempt ended; the
    // retransmission (same id) completes the transaction.
    camera->add_fault(GvcpFault{
        GvcpFault::Kind::DelayAck, kCmdWriteReg, kRegControlChannelPrivilege, {0, 1}, 0, 300ms});
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    const auto commands = Commands(*camera);
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0].id, 1u);
    EXPECT_EQ(commands[1].id, 1u) << "retransmitted with the same id";
    // Id 2 follows right after, so the late copy for id 1 was not taken as the answer to the next
    // command.
    EXPECT_EQ(commands[2].id, 2u);
}

TEST(GigEControlChannel, AcknowledgesFromAnyoneButTheCameraDoNotCount) {
    auto camera = StartCamera();
    // The camera answers the heartbeat-timeout read late; meanwhile another
    // machine sends a well-formed acknowledge with the right id and a value.
    camera->add_fault(
        GvcpFault{GvcpFault::Kind::DelayAck, kCmdReadReg, kRegHeartbeatTimeout, {0, 1}, 0, 150ms});
    std::thread forger([&] {
        // The forger waits until the heartbeat time-out read, the third command, has arrived. It
        // gives up after 2 s.
        if (!camera->wait_for_commands(3, 2s))
            return;
        const auto log = camera->command_log();
        // The library's control socket is the source of the first logged command, so the forgery
        // is sent to exactly that port.
        sockaddr_in library = log[0].from;
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(kGvcpPort);
        inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
        // The forgery uses the GVCP port but a different local address from the camera's. Only the
        // sender's address tells it apart from a real acknowledge.
        if (from.sin_addr.s_addr == camera->address().s_addr)
            inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
        // READREG acknowledge, id 3, heartbeat time-out 500 ms: too short.
        const uint8_t ack[] = {0x00, 0x00, 0x00, 0x81, 0x00, 0x04,
                               0x00, 0x03, 0x00, 0x00, 0x01, 0xF4};
        // It is sent five times so that at least one copy arrives while the library is still
        // waiting for the delayed real answer.
        for (int i = 0; i < 5; ++i)
            ::sendto(fd, ack, sizeof ack, 0, reinterpret_cast<sockaddr *>(&library),
                     sizeof library);
        ::close(fd);
    });
    Installed installed(*camera);
    forger.join();
    // Installation succeeds, so the forged 500 ms was ignored. Accepted, it would have failed the
    // one-second minimum the heartbeat test below checks.
    EXPECT_EQ(installed.result(), 0u) << installed.error();
}

TEST(GigEControlChannel, ShortAcknowledgesAreRefused) {
    struct Case {
        const char *name;
        uint16_t command;
        uint32_t address;
        uint16_t length;
        std::string error;
    };
    const Case cases[] = {
        {"write ack of 10 bytes", kCmdWriteReg, kRegHeartbeatTimeout, 10,
         std::string(kConnectPrefix) +
             "Failed to write register at 0x00000938: incorrect number of bytes received"},
        {"read ack without value", kCmdReadReg, kRegHeartbeatTimeout, 8,
         std::string(kConnectPrefix) + "GigEPhysicalLayer::ReadRegister(): failed to read register "
                                       "at 0x00000938: incorrect number of bytes "
                                       "received"},
        // Without data a memory read would never advance.
        {"memory ack without data", kCmdReadMem, kMemManufacturerName, 12,
         std::string(kConnectPrefix) + "GigEPhysicalLayer::ReadMemory(): failed to read memory at "
                                       "0x00000048: incorrect number of bytes "
                                       "received"},
        {"memory ack of 11 bytes", kCmdReadMem, kMemModelName, 11,
         std::string(kConnectPrefix) + "GigEPhysicalLayer::ReadMemory(): failed to read memory at "
                                       "0x00000068: incorrect number of bytes "
                                       "received"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = StartCamera();
        // Each acknowledge is cut to the given total length, shorter than its command needs. A
        // truncated answer must fail rather than be read past its end.
        camera->add_fault(
            GvcpFault{GvcpFault::Kind::TruncateAck, c.command, c.address, {0, 1}, c.length});
        Installed installed(*camera);
        EXPECT_EQ(installed.result(), 100u);
        EXPECT_EQ(installed.error(), c.error);
    }
}

TEST(GigEControlChannel, ShortMemoryAcknowledgeContinuesWhereItEnded) {
    auto camera = StartCamera();
    // 16 bytes of the manufacturer name: the rest is read from 0x0058 on.
    camera->add_fault(GvcpFault{
        GvcpFault::Kind::TruncateAck, kCmdReadMem, kMemManufacturerName, {0, 1}, 12 + 16});
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    // A second read starts right after the 16 bytes received and asks only for the remaining 16.
    const auto reads = CommandsTo(*camera, kCmdReadMem, kMemManufacturerName + 16);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].value, 16u);
}

TEST(GigEControlChannel, PrivilegeHeldByAnotherClientIsRefused) {
    auto camera = StartCamera();
    Installed first(*camera);
    ASSERT_EQ(first.result(), 0u) << first.error();
    std::string error;
    UINT32 result = 0;
    std::thread other([&] {
        // A second install is made from another thread, and its error text is read in that same
        // thread. The camera refuses the privilege, so installation fails with ACCESS_DENIED.
        result = ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, InstallAddress(*camera));
        error = LastError();
    });
    other.join();
    EXPECT_EQ(result, 100u);
    EXPECT_EQ(
        error,
        std::string(kConnectPrefix) +
            "Failed to write register at 0x00000a00: GigE command error: GEV_STATUS_ACCESS_DENIED");
    // The first client keeps the camera.
    UINT32 gain = 0;
    // The refused attempt must not disturb the first client's session, so its commands still work.
    EXPECT_EQ(ZEM_get_gain(&gain), 0u) << LastError();
}

TEST(GigEControlChannel, HeartbeatKeepsTheCamera) {
    VirtualGigeCameraConfig config;
    config.max_heartbeat_timeout_ms = 1000; // read back 1000: a beat every 200 ms
    auto camera = StartCamera(config);
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    camera->clear_command_log();
    std::this_thread::sleep_for(1500ms);
    // Beats keep the privilege alive, so the camera's time-out never expires during 1.5 s.
    EXPECT_EQ(camera->heartbeat_expiries(), 0u);
    EXPECT_TRUE(camera->primary_application().has_value());
    const auto beats = CommandsTo(*camera, kCmdReadReg, kRegControlChannelPrivilege);
    // At one beat per 200 ms, 1.5 s gives about seven beats. The range 5 to 8 allows for timing on
    // a loaded machine.
    EXPECT_GE(beats.size(), 5u);
    EXPECT_LE(beats.size(), 8u);
}

TEST(GigEControlChannel, HeartbeatGoesOnAfterAFailedBeat) {
    VirtualGigeCameraConfig config;
    config.max_heartbeat_timeout_ms = 1000;
    auto camera = StartCamera(config);
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();
    // One whole beat transaction is lost (all three attempts).
    camera->add_fault(
        GvcpFault{GvcpFault::Kind::DropCommand, kCmdReadReg, kRegControlChannelPrivilege, {0, 3}});
    camera->clear_command_log();
    std::this_thread::sleep_for(2000ms);
    const auto beats = CommandsTo(*camera, kCmdReadReg, kRegControlChannelPrivilege);
    ASSERT_GE(beats.size(), 5u);
    int answered = 0;
    for (const auto &beat : beats)
        answered += !beat.fault.has_value();
    EXPECT_GE(answered, 2) << "beats after the failed one";
}

TEST(GigEControlChannel, HeartbeatTimeoutMustBeAtLeastOneSecond) {
    for (uint32_t maximum : {999u, 1000u}) {
        SCOPED_TRACE(maximum);
        VirtualGigeCameraConfig config;
        config.max_heartbeat_timeout_ms = maximum;
        auto camera = StartCamera(config);
        Installed installed(*camera);
        // A maximum of 999 ms is refused with its number in the text, and the privilege is given
        // back. 1000 ms passes, so the bound is inclusive.
        if (maximum < 1000) {
            EXPECT_EQ(installed.result(), 100u);
            EXPECT_EQ(installed.error(), std::string(kConnectPrefix) +
                                             "GigEPhysicalLayer::OpenControlChannel(): "
                                             "Heartbeat timeout is too short (999 ms)");
            EXPECT_FALSE(camera->primary_application().has_value());
        } else {
            EXPECT_EQ(installed.result(), 0u) << installed.error();
        }
    }
}

TEST(GigEControlChannel, RegisterAndPacketDelayOptions) {
    auto camera = StartCamera();
    Installed installed(*camera);
    ASSERT_EQ(installed.result(), 0u) << installed.error();

    // A "Register" read takes the address in value and returns the register's content in it. The
    // heartbeat time-out register reads back 3000.
    INT64 value = kRegHeartbeatTimeout;
    ASSERT_EQ(ZEM_get_special_option("Register", &value), 0u) << LastError();
    EXPECT_EQ(value, 3000);

    // The write packs the value 1234 into the upper half and the address into the lower half.
    ASSERT_EQ(ZEM_set_special_option("Register", INT64(uint64_t(1234) << 32 | kRegDebounceTime)),
              0u)
        << LastError();
    EXPECT_EQ(camera->register_value(kRegDebounceTime), 1234u);

    // SCPDx is the stream channel packet delay register, written and read as a plain number.
    ASSERT_EQ(ZEM_set_special_option("SCPDx", 5000), 0u) << LastError();
    EXPECT_EQ(camera->register_value(kRegStreamChannelPacketDelay), 5000u);
    value = 0;
    ASSERT_EQ(ZEM_get_special_option("SCPDx", &value), 0u) << LastError();
    EXPECT_EQ(value, 5000);

    // An address must fit in 32 bits and cannot be negative. Both kinds of address are refused
    // before any read.
    value = INT64(0x100000000);
    EXPECT_EQ(ZEM_get_special_option("Register", &value), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_special_option(\"Register\"): invalid argument");
    value = -1;
    EXPECT_EQ(ZEM_get_special_option("Register", &value), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_special_option(\"Register\"): invalid argument");

    // The camera refuses a write to a write-protected register, and that status reaches the caller
    // as the layer's text.
    EXPECT_EQ(ZEM_set_special_option("Register", INT64(uint64_t(1) << 32 | kRegPayloadSize)), 100u);
    EXPECT_EQ(
        LastError(),
        "Failed to write register at 0x0000a034: GigE command error: GEV_STATUS_WRITE_PROTECT");

    EXPECT_EQ(ZEM_set_special_option("Exposure", 7), 100u);
    EXPECT_EQ(LastError(), "ZEM_set_special_option(): unsupported option 'Exposure' (7)");
    value = 99;
    EXPECT_EQ(ZEM_get_special_option("scpdx", &value), 100u);
    EXPECT_EQ(LastError(), "ZEM_get_special_option(): unsupported option 'scpdx' (1)");
    // The refused lower-case read still leaves 1 in value, the same number the message shows.
    EXPECT_EQ(value, 1);
}

} // namespace
