// Blocking register reads of the virtual driver: events, time-outs, cancel, signals, restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "keltsim.h"

namespace {

using namespace std::chrono_literals;
using keltsim::Model;

// Request that hands out a free device ID in its one-byte argument; new_id expects it to answer 1.
constexpr unsigned long kNewId = 0x80015B03;
// Request that ends the pending reads of the ID given in its one-byte argument.
constexpr unsigned long kCancel = 0xC0015B05;
constexpr uint32_t kEventRegister = 0x0EE00000; // no board model claims it
// Passed as the time-out word, it lets a read wait until an event, a cancel, a signal or an unplug
// ends it.
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

class BlockingReadTest : public ::testing::Test {
protected:
    // Each test starts from an empty machine with one Kelt2 board whose event register is made
    // blocking, so reads of it wait for posted events instead of answering at once.
    void SetUp() override {
        sim_.reset();
        board_ = sim_.add_board(Model::Kelt2);
        fd_ = ::open(sim_.device_file(board_).c_str(), O_RDWR | O_CLOEXEC);
        // ASSERT in SetUp stops the test before its body can use a bad descriptor.
        ASSERT_GE(fd_, 0);
        sim_.set_blocking(board_, kEventRegister);
    }
    void TearDown() override { ::close(fd_); }

    int new_id() {
        uint8_t id = 0;
        EXPECT_EQ(ioctl(fd_, kNewId, &id), 1);
        return id;
    }
    // Reads the event register; returns 0 and the value, or the errno.
    int read_event(int id, uint32_t timeout, uint32_t *value, bool restart = false) {
        // Seven words (28 bytes) for the Kelt2's four-word packet: ID, command length 16,
        // time-out, address, command word with bit 31 set and the ID from bit 20 up, select, and a
        // zero fourth packet word. The answer is written back into the same words, with the value
        // in word 2.
        std::vector<uint32_t> w = {static_cast<uint32_t>(id),
                                   16,
                                   timeout,
                                   kEventRegister,
                                   (static_cast<uint32_t>(id) << 20) | 0x80000001u,
                                   1,
                                   0};
        // The restart form is one word longer and ends in 1.
        if (restart)
            w.push_back(1);
        ssize_t rc = ::read(fd_, w.data(), w.size() * 4);
        if (rc < 0)
            return errno;
        // A served read answers 12 bytes, whatever the length of the request.
        EXPECT_EQ(rc, 12);
        *value = w[2];
        return 0;
    }
    int cancel(int id) {
        uint8_t byte = static_cast<uint8_t>(id);
        return ioctl(fd_, kCancel, &byte) < 0 ? errno : 0;
    }

    // Machine::local() is one machine shared by the process; the reset in SetUp keeps boards, IDs
    // and log of earlier tests out.
    keltsim::Machine &sim_ = keltsim::Machine::local();
    int board_ = 0;
    int fd_ = -1;
};

TEST_F(BlockingReadTest, EventPostedBeforeTheReadIsLatched) {
    int id = new_id();
    // Two events posted before any read are kept in order: the first read takes 0x11 and the
    // second 0x22; with the queue empty, a third read with time-out 0 fails at once with ETIME.
    sim_.post_event(board_, kEventRegister, 0x11);
    sim_.post_event(board_, kEventRegister, 0x22);
    uint32_t value = 0;
    ASSERT_EQ(read_event(id, 0, &value), 0);
    EXPECT_EQ(value, 0x11u);
    ASSERT_EQ(read_event(id, 0, &value), 0);
    EXPECT_EQ(value, 0x22u);
    EXPECT_EQ(sim_.queued_events(board_, kEventRegister), 0);
    EXPECT_EQ(read_event(id, 0, &value), ETIME) << "time-out 0 does not wait";
}

TEST_F(BlockingReadTest, WaitingReadEndsWithThePostedEvent) {
    int id = new_id();
    uint32_t value = 0;
    int err = -1;
    std::thread reader([&] { err = read_event(id, kNoTimeLimit, &value); });
    // Waiting until the simulator lists the read as pending makes the event reach a blocked read
    // instead of being queued before the read starts.
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, 2s, board_, kEventRegister));
    auto pending = sim_.pending_reads();
    ASSERT_EQ(pending.size(), 1u);
    // Each pending read records the ID and the process that issued it.
    EXPECT_EQ(pending[0].device_id, id);
    EXPECT_EQ(pending[0].pid, getpid());
    sim_.post_event(board_, kEventRegister, 0xABCD);
    reader.join();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(value, 0xABCDu);
    EXPECT_TRUE(sim_.pending_reads().empty());
}

TEST_F(BlockingReadTest, TimeOutFailsWithEtimeAfterItsTime) {
    int id = new_id();
    uint32_t value = 0;
    auto start = std::chrono::steady_clock::now();
    // The 60 ms read must fail with ETIME no sooner than 60 ms and leave nothing pending; the log
    // keeps that one read with its error.
    EXPECT_EQ(read_event(id, 60, &value), ETIME);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    EXPECT_TRUE(sim_.pending_reads().empty());
    auto log = sim_.log_of(keltsim::Op::Read, board_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, ETIME);
}

TEST_F(BlockingReadTest, RestartFormContinuesAfterATimeOut) {
    int id = new_id();
    uint32_t value = 0;
    ASSERT_EQ(read_event(id, 10, &value), ETIME);
    // After the ETIME, an event posted later is taken by the restart form of the same read, and
    // the log marks that read as a restart.
    sim_.post_event(board_, kEventRegister, 7);
    ASSERT_EQ(read_event(id, 100, &value, true), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_TRUE(sim_.log_of(keltsim::Op::Read, board_).back().restart);
}

TEST_F(BlockingReadTest, CancelEndsOnlyTheReadsOfItsId) {
    int a = new_id();
    int b = new_id();
    int err_a = -1, err_b = -1;
    uint32_t va = 0, vb = 0;
    std::thread ra([&] { err_a = read_event(a, kNoTimeLimit, &va); });
    // The second read waits at most 5000 ms, so it ends even if no event reaches it.
    std::thread rb([&] { err_b = read_event(b, 5000, &vb); });
    ASSERT_TRUE(sim_.wait_for_pending_reads(2, 2s));
    // Cancelling a ends only a's read, with ECANCELED; b's read stays pending until the event
    // arrives and then answers 3.
    EXPECT_EQ(cancel(a), 0);
    ra.join();
    EXPECT_EQ(err_a, ECANCELED);
    EXPECT_EQ(sim_.pending_reads().size(), 1u);
    sim_.post_event(board_, kEventRegister, 3);
    rb.join();
    EXPECT_EQ(err_b, 0);
    EXPECT_EQ(vb, 3u);
    EXPECT_EQ(cancel(a), 0) << "cancel with nothing pending is not an error";
}

// Request 5 came with driver 1.1.5.0: an older driver does not know it, and its blocked read
// goes on until it ends by itself.
TEST_F(BlockingReadTest, DriversBeforeCancelRefuseItAndTheReadGoesOn) {
    const struct {
        const char *driver;
        int cancelError;
    } rows[] = {{"1.1.4.99", ENOTTY}, {"1.0.20.0", ENOTTY}, {"1.1.5.0", 0}, {"2.0.0.0", 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.driver);
        // Each row starts a fresh machine with a board reporting that driver version; the old
        // descriptor is closed before one is opened on the new board.
        sim_.reset();
        board_ = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_driver(row.driver));
        ::close(fd_);
        fd_ = ::open(sim_.device_file(board_).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        sim_.set_blocking(board_, kEventRegister);
        const int id = new_id();
        uint32_t value = 0;
        int err = -1;
        std::thread reader([&] { err = read_event(id, kNoTimeLimit, &value); });
        ASSERT_TRUE(sim_.wait_for_pending_reads(1, 2s, board_, kEventRegister));
        EXPECT_EQ(cancel(id), row.cancelError);
        if (row.cancelError != 0) {
            // The pause gives a read that the refused cancel had ended time to end before the
            // check that it still waits; the posted event then lets the reader finish with 0.
            std::this_thread::sleep_for(30ms);
            EXPECT_EQ(sim_.pending_reads().size(), 1u) << "the read still waits";
            sim_.post_event(board_, kEventRegister, 5);
        }
        reader.join();
        EXPECT_EQ(err, row.cancelError != 0 ? 0 : ECANCELED);
        // The last ioctl in the board's log is the cancel, recorded with the row's error.
        EXPECT_EQ(sim_.log_of(keltsim::Op::Ioctl, board_).back().error, row.cancelError);
    }
}

// An installed handler, even an empty one, keeps SIGUSR1 from ending the process, so the signal
// only interrupts the blocked read.
void on_signal(int) {}

TEST_F(BlockingReadTest, SignalInterruptsTheWait) {
    // Without SA_RESTART, the interrupted read returns EINTR to the caller instead of being
    // restarted.
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    int id = new_id();
    int err = -1;
    uint32_t value = 0;
    // The reader stores its thread handle before it starts the read, so once the read is pending
    // the handle is set and pthread_kill reaches that thread.
    std::atomic<pthread_t> self{};
    std::thread reader([&] {
        self = pthread_self();
        err = read_event(id, kNoTimeLimit, &value);
    });
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, 2s));
    pthread_kill(self.load(), SIGUSR1);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(err, EINTR);
    EXPECT_TRUE(sim_.pending_reads().empty());
}

TEST_F(BlockingReadTest, UnplugEndsTheWait) {
    int id = new_id();
    int err = -1;
    uint32_t value = 0;
    std::thread reader([&] { err = read_event(id, kNoTimeLimit, &value); });
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, 2s));
    // Unplugging the board ends the wait with ENODEV.
    sim_.unplug(board_);
    reader.join();
    EXPECT_EQ(err, ENODEV);
}

TEST_F(BlockingReadTest, OtherRegistersDoNotWait) {
    int id = new_id();
    // Register 0x0EC00000 is not blocking, so even with no time limit the read answers its value 5
    // at once.
    sim_.set_register(board_, 0x0EC00000, 1, 5);
    std::vector<uint32_t> w = {static_cast<uint32_t>(id),
                               16,
                               kNoTimeLimit,
                               0x0EC00000,
                               (static_cast<uint32_t>(id) << 20) | 0x80000001u,
                               1,
                               0};
    ASSERT_EQ(::read(fd_, w.data(), w.size() * 4), 12);
    EXPECT_EQ(w[2], 5u);
    // Once the event register is no longer blocking, a read answers its current value, 0 here,
    // instead of waiting; value starts at 1 so that the overwrite shows.
    sim_.set_blocking(board_, kEventRegister, false);
    uint32_t value = 1;
    EXPECT_EQ(read_event(id, kNoTimeLimit, &value), 0);
    EXPECT_EQ(value, 0u);
}

} // namespace
