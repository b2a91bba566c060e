// KeltService watchdog on the virtual board: cold reset when not fed, feeding (also from another
// process), disarming, and the multiplexer reaction with its fired flag.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/helper_process.h"
#include "../core/storage_fixture.h"
#include "kelt_service.h"
#include "units/keltsim_io.h"
#include "units/keltsim_watchdog.h"
#include "zol_device.h"

namespace {

using KELT_HAL::KeltService;
using keltsim::Model;
using S = NUV::Service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMuxConnect = 0x13000000; // (line << 24) | source; source 1 is "on"
constexpr uint32_t kLedRegister = 0x1A000000;
constexpr uint32_t kLedWord = 0x81818181;

class ServiceWatchdogTest : public kelt_test::StorageTest {
protected:
    // A KELT2 with the given FPGA version (from 1.0.0.37 the multiplexer reaction exists) whose
    // multiplexer lines 3 and 5 are switched on and one LED word written, through the library,
    // and whose flash holds a few bytes; a camera-trigger/strobe module sits in slot 1.
    int AddKelt2(uint32_t fpga) {
        const int board = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_fpga(fpga, 0));
        Record(NUV::HWT_KELT2, 0, sim_.device_file(board));
        storage_.set_flash(board, 0x24, {'K', 'E', 'L', 'T'});
        sim_.set_module(board, 1, keltsim::IoModule::TriggerStrobe);
        KELT_HAL::ZolDevice device(NUV::HWT_KELT2, 0);
        device.WriteRegister(kMuxConnect, (3u << 24) | 1);
        device.WriteRegister(kMuxConnect, (5u << 24) | 1);
        device.WriteRegister(kLedRegister, kLedWord);
        EXPECT_EQ(io_.lines(board), (1u << 3) | (1u << 5));
        return board;
    }

    // A request to the board: the watchdog is checked before the board answers it.
    static void Touch() {
        KELT_HAL::ZolDevice(NUV::HWT_KELT2, 0).ReadRegister(0x12000000, 1, 100, false);
    }

    std::vector<std::string> Events(int board, uint64_t mark) const {
        std::vector<std::string> names;
        for (const keltsim::LogEntry &e : sim_.log_of(keltsim::Op::Event, board, mark))
            names.push_back(e.name);
        return names;
    }

    // The board's volatile state is gone; its identity, modules and memories stay.
    void ExpectColdReset(int board) {
        EXPECT_EQ(io_.lines(board), 0u);
        EXPECT_EQ(io_.connection(board, 3), 0u);
        EXPECT_EQ(sim_.get_register(board, kLedRegister, 1), 0u);
        EXPECT_EQ(sim_.get_register(board, 0x12000000, 1), sim_.board(board).fpga_version);
        EXPECT_EQ(sim_.get_register(board, 0x51200000, 1),
                  static_cast<uint32_t>(keltsim::IoModule::TriggerStrobe));
        EXPECT_FALSE(watchdog_.poll(board).armed);
        EXPECT_EQ(storage_.flash(board, 0x24, 4), (std::vector<uint8_t>{'K', 'E', 'L', 'T'}));
    }

    keltsim::IoSim io_{sim_};
    keltsim::WatchdogSim watchdog_{sim_};
};

TEST_F(ServiceWatchdogTest, UnfedWatchdogResetsTheBoardColdOnItsNextRequest) {
    const int board = AddKelt2(1000026);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    const auto armed = Clock::now();
    service.WatchdogSetup(true, 300, S::SERVICE_WDT_RESET_TYPE_REBOOT);
    EXPECT_TRUE(watchdog_.poll(board).armed);
    EXPECT_EQ(watchdog_.poll(board).timeout_ms, 300u);

    std::this_thread::sleep_until(armed + 400ms);
    EXPECT_TRUE(Events(board, mark).empty()) << "nothing reached the board yet";
    Touch();
    EXPECT_EQ(Events(board, mark), std::vector<std::string>{"watchdog reset"});
    ExpectColdReset(board);
    // REBOOT only on this FPGA: the fired flag is not offered.
    EXPECT_FALSE(service.WatchdogHasFired());
    // A reset disarms it: no second reset.
    std::this_thread::sleep_for(400ms);
    Touch();
    EXPECT_EQ(Events(board, mark).size(), 1u);
}

TEST_F(ServiceWatchdogTest, FedWatchdogKeepsTheBoardAndResetsOnceFeedingStops) {
    const int board = AddKelt2(1000026);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    service.WatchdogSetup(true, 1000, S::SERVICE_WDT_RESET_TYPE_REBOOT);
    // Three timeouts long, fed ten times per timeout.
    for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        service.WatchdogService();
    }
    EXPECT_TRUE(Events(board, mark).empty());
    EXPECT_EQ(io_.lines(board), (1u << 3) | (1u << 5));
    EXPECT_TRUE(watchdog_.poll(board).armed);

    const auto lastFed = Clock::now();
    service.WatchdogService();
    std::this_thread::sleep_until(lastFed + 1300ms);
    EXPECT_TRUE(watchdog_.poll(board).expired);
    EXPECT_EQ(Events(board, mark), std::vector<std::string>{"watchdog reset"});
    ExpectColdReset(board);
}

TEST_F(ServiceWatchdogTest, DisarmedWatchdogNeverExpires) {
    const int board = AddKelt2(1000026);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    service.WatchdogSetup(true, 200, S::SERVICE_WDT_RESET_TYPE_REBOOT);
    service.Reset(); // disarms: 0x60000009
    EXPECT_FALSE(watchdog_.poll(board).armed);
    // A retrigger does not arm it again.
    service.WatchdogService();
    std::this_thread::sleep_for(600ms);
    Touch();
    EXPECT_FALSE(watchdog_.poll(board).expired);
    EXPECT_TRUE(Events(board, mark).empty());
    EXPECT_EQ(io_.lines(board), (1u << 3) | (1u << 5));
}

TEST_F(ServiceWatchdogTest, MultiplexerReactionDropsTheLinesAndSetsTheFiredFlag) {
    const int board = AddKelt2(1000037);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    const auto armed = Clock::now();
    service.WatchdogSetup(true, 200, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER);
    EXPECT_TRUE(watchdog_.poll(board).multiplexer);
    std::this_thread::sleep_until(armed + 300ms);

    // The flag's read is the request that lets the watchdog expire: it already answers fired.
    EXPECT_TRUE(service.WatchdogHasFired());
    EXPECT_EQ(Events(board, mark),
              std::vector<std::string>{"watchdog fired: multiplexer outputs to default"});
    EXPECT_EQ(io_.lines(board), 0u);
    EXPECT_EQ(io_.connection(board, 5), 0u);
    // No cold reset: other registers keep their values; the watchdog stops.
    EXPECT_EQ(sim_.get_register(board, kLedRegister, 1), kLedWord);
    EXPECT_FALSE(watchdog_.poll(board).armed);
    EXPECT_TRUE(service.WatchdogHasFired());

    // Arming again clears the flag.
    service.WatchdogSetup(true, 5000, S::SERVICE_WDT_RESET_TYPE_MULTIPLEXER);
    EXPECT_FALSE(service.WatchdogHasFired());
    service.Reset();
    EXPECT_FALSE(watchdog_.poll(board).armed);
}

TEST_F(ServiceWatchdogTest, AnotherProcessFeedingKeepsTheWatchdogAlive) {
    const int board = AddKelt2(1000026);
    KeltService service(0, 0, NUV::HWT_KELT2, 0);
    const uint64_t mark = sim_.log_mark();
    kelt_test::HelperProcess feeder("service_helper",
                                    {std::to_string(NUV::HWT_KELT2), "0", "feed", "100"});
    ASSERT_EQ(feeder.ReadLine(), "feeding");
    service.WatchdogSetup(true, 1000, S::SERVICE_WDT_RESET_TYPE_REBOOT);
    for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(watchdog_.poll(board).expired);
    }
    EXPECT_TRUE(Events(board, mark).empty());

    feeder.Kill();
    const auto stopped = Clock::now();
    std::this_thread::sleep_until(stopped + 1300ms);
    Touch();
    EXPECT_EQ(Events(board, mark), std::vector<std::string>{"watchdog reset"});
    ExpectColdReset(board);
}

} // namespace
