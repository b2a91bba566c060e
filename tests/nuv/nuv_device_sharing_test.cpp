// Tests of device ownership on a real hardware model: open marks within and across processes.
#include "NUV_Interface.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_led.h"
#include "hal_device_constructors.h"
#include "keltsim.h"

namespace {

using NUV::NUVSystem;

// The LED unit of this binary, constructed by the library's device factory.
const bool kLedRowRegistered = KELT_HAL::RegisterHALDeviceConstructor(
    NUV::DT_LED, &KELT_HAL::ConstructHALDevice<nuvtest::FakeLed>);

// Copies the process-wide last failure text into a 2048-byte buffer, passing its first byte by
// reference along with the size. It returns the text up to the first zero byte.
std::string LastError() {
    char text[2048];
    NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// A helper process holding a device: started with "nuv_probe hold <type> <index>", it keeps the
// device until its stdin closes.
class Holder {
public:
    // Forks and execs the helper on two pipes, then waits up to 10 s for its first line. Once
    // construction returns, the helper has either opened the device or said why not. If a pipe
    // cannot be made, pid_ stays -1, answer_ stays empty and Release does nothing.
    Holder(NUV::eDeviceType type, unsigned index) {
        int toChild[2], fromChild[2];
        // O_CLOEXEC closes the spare pipe ends in the helper at exec. dup2 onto 0 and 1 makes
        // descriptors without that flag, so the helper keeps its stdin and stdout.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            const std::string helper = std::string(KELT_HELPER_DIR) + "/nuv_probe";
            const std::string typeText = std::to_string(type), indexText = std::to_string(index);
            execl(helper.c_str(), helper.c_str(), "hold", typeText.c_str(), indexText.c_str(),
                  static_cast<char *>(nullptr));
            // Reached only when exec fails. The parent then reads end of file with an empty
            // answer, and Release returns 127.
            _exit(127);
        }
        close(toChild[0]);
        // The parent must drop its copy of the helper's write end. Otherwise a helper that dies
        // without answering never produces end of file, and the read waits for the deadline.
        close(fromChild[1]);
        stdin_ = toChild[1];
        stdout_ = fromChild[0];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char c = 0;
        // Reads byte by byte until a newline, e.g. "open\n". A negative result appends the
        // helper's state so a failing ASSERT_EQ on the answer shows it. End of file also ends the
        // loop, keeping any partial answer.
        while (answer_.empty() || answer_.back() != '\n') {
            const ssize_t n = keltsim::read_within(stdout_, &c, 1, deadline);
            if (n < 0)
                answer_ += "<no answer within 10 s: " + keltsim::describe_process(pid_) + ">";
            if (n != 1)
                break;
            answer_ += c;
        }
    }
    ~Holder() { Release(); }

    // "open\n" or "failed: <text>\n".
    const std::string &answer() const { return answer_; }

    // Lets the helper close the device and end; returns its exit status. A helper still running
    // after 10 s is killed, and the test fails with what it was doing.
    int Release() {
        // pid_ is -1 when no helper started and 0 after a release, so the destructor after an
        // explicit Release closes nothing twice.
        if (pid_ <= 0)
            return -1;
        // Closing the helper's stdin is its signal to close the device and exit.
        close(stdin_);
        close(stdout_);
        int status = 0;
        std::string doing;
        if (keltsim::wait_child(pid_, std::chrono::seconds(10), &status, &doing) ==
            keltsim::ChildEnd::Killed)
            ADD_FAILURE() << "nuv_probe did not end within 10 s and was killed; " << doing;
        pid_ = 0;
        // A helper ended by a signal, including the kill after the timeout, yields -1 rather than
        // an exit code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string answer_;
};

class NuvDeviceSharingTest : public ::testing::Test {
protected:
    // Resets the shared local machine and adds one Kelt2 board, so index 0 in each test names the
    // LED unit of that board.
    void SetUp() override {
        // The registration runs during static initialisation; asserting it here fails each test
        // rather than running without the fake LED.
        ASSERT_TRUE(kLedRowRegistered);
        sim_.reset();
        sim_.add_board(keltsim::BoardSpec::of(keltsim::Model::Kelt2));
    }

    keltsim::Machine &sim_ = keltsim::Machine::local();
};

// Another process holds LED 0. This process sees it open, and both the direct Open and the factory
// refuse it. Once the helper has ended, the device opens and works.
TEST_F(NuvDeviceSharingTest, ADeviceHeldByAnotherProcessIsRefusedUntilItLetsGo) {
    Holder holder(NUV::DT_LED, 0);
    ASSERT_EQ(holder.answer(), "open\n");

    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    bool open = false;
    EXPECT_TRUE(system->IsOpen(NUV::DT_LED, 0, open)) << LastError();
    EXPECT_TRUE(open);

    NUV::Led led;
    EXPECT_FALSE(led.Open(0));
    EXPECT_EQ(LastError(), "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                           "opened by another process.");
    NUV::Led *factory = nullptr;
    EXPECT_FALSE(system->OpenDevice(factory));
    EXPECT_EQ(factory, nullptr);

    // Release waits for the helper to exit before IsOpen is asked, so the check does not race the
    // helper's close.
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_TRUE(system->IsOpen(NUV::DT_LED, 0, open)) << LastError();
    EXPECT_FALSE(open);
    EXPECT_TRUE(led.Open(0)) << LastError();
    EXPECT_TRUE(led.SetLED(2, true)) << LastError();
    NUVSystem::DeleteInstance(system);
}

// Within one process a second object cannot open a held device, and a copy shares the hold. The
// mark goes only when the last object holding it lets go.
TEST_F(NuvDeviceSharingTest, OneProcessHoldsADeviceOnceAndCopiesShareIt) {
    NUV::Led first;
    ASSERT_TRUE(first.Open(0)) << LastError();
    NUV::Led second;
    EXPECT_FALSE(second.Open(0));
    EXPECT_EQ(LastError(), "TryToMarkDeviceAsOpenAtomic(): The requested device is already "
                           "opened by this process.");

    {
        NUV::Led copy(first);
        EXPECT_TRUE(first.Close());
        EXPECT_FALSE(second.Open(0)); // the copy still holds it
    }
    // The copy was destroyed at the closing brace, which released the mark.
    EXPECT_TRUE(second.Open(0)) << LastError();
}

// A factory-made LED stays usable after its system object is deleted and still marks the device
// open. It is closed through a second system object made by hardware type.
TEST_F(NuvDeviceSharingTest, FactoryDevicesOutliveTheirSystemAndReleaseTheirMark) {
    NUVSystem *system = nullptr;
    ASSERT_TRUE(NUVSystem::CreateInstance(&system)) << LastError();
    NUV::Led *led = nullptr;
    ASSERT_TRUE(system->OpenDevice(led)) << LastError();
    EXPECT_TRUE(NUVSystem::DeleteInstance(system));

    unsigned count = 0;
    EXPECT_TRUE(led->GetNumberOfLeds(count)) << LastError();
    EXPECT_EQ(count, 6u);

    NUVSystem *other = nullptr;
    // HWT_KELT2 index 0 finds the board added in SetUp.
    ASSERT_TRUE(NUVSystem::CreateInstance(&other, NUV::HWT_KELT2, 0)) << LastError();
    bool open = false;
    EXPECT_TRUE(other->IsOpen(NUV::DT_LED, 0, open));
    EXPECT_TRUE(open);
    EXPECT_TRUE(other->CloseDevice(led)) << LastError();
    EXPECT_TRUE(other->IsOpen(NUV::DT_LED, 0, open));
    EXPECT_FALSE(open);
    NUVSystem::DeleteInstance(other);
}

} // namespace
