// Virtual machines: sharing between processes, private machines, registry names, config, tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "keltsim.h"
#include "machine_ops.h"

namespace {

using namespace std::chrono_literals;
using keltsim::Model;
using keltsim::Op;

// Both helper programs are found in the directory that KELT_HELPER_DIR names at build time.
const std::string kClient = std::string(KELT_HELPER_DIR) + "/keltsim_client";
const std::string kTool = std::string(KELT_HELPER_DIR) + "/keltsim";

// A child process whose standard output the test reads.
class Child {
public:
    // env: "NAME=value" to set, "NAME" alone to remove.
    Child(const std::string &program, const std::vector<std::string> &args,
          const std::vector<std::string> &env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // If pipe2 or fork fails, pid_ stays at or below zero, so the destructor neither kills nor
        // waits.
        pid_ = fork();
        if (pid_ == 0) {
            // dup2 clears close-on-exec on the new descriptor, so standard output survives execv
            // while both pipe ends opened with O_CLOEXEC are closed in the new program.
            dup2(fds[1], STDOUT_FILENO);
            // The environment changes happen only in the forked child, so the test process keeps
            // its own KELTSIM_DIR.
            for (const std::string &e : env) {
                size_t eq = e.find('=');
                if (eq == std::string::npos)
                    unsetenv(e.c_str());
                else
                    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            // execv wants a null-terminated char* array whose first entry is the program itself.
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &s : args)
                argv.push_back(const_cast<char *>(s.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // _exit is used because a failed execv leaves a copy of the test process, and _exit
            // skips its exit handlers; the status 127 makes wait() report a failure.
            _exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        // The child is killed only when it has not been reaped yet (status_ < 0), and is then
        // reaped so that no zombie is left.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (out_ >= 0)
            ::close(out_);
    }
    // Copying would close the pipe and kill the child twice, so it is forbidden.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // Next line of output ("" at end of output, or when none comes within 10 s).
    std::string line() {
        std::string s;
        char c;
        // One deadline covers the whole line, not each byte.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Reading stops at a newline, at end of output or at the deadline, and the newline is not
        // kept.
        while (keltsim::read_within(out_, &c, 1, deadline) == 1 && c != '\n')
            s += c;
        return s;
    }
    // Its wait status. A child still running after 10 s is killed, and the test fails with what
    // it was doing.
    int wait() {
        std::string doing;
        // status_ is kept once the child is reaped, so later calls return it without waiting
        // again.
        if (status_ < 0 &&
            keltsim::wait_child(pid_, 10s, &status_, &doing) == keltsim::ChildEnd::Killed)
            ADD_FAILURE() << "the child did not end within 10 s and was killed; " << doing;
        return status_;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
};

// Lines are gathered until line() returns "", so output ends at end of stream, at a timeout or at
// the first blank line.
std::string run(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
    Child c(program, args, env);
    std::string all, l;
    while (!(l = c.line()).empty())
        all += l + "\n";
    // A nonzero exit fails the test and shows everything the program printed.
    EXPECT_EQ(c.wait(), 0) << program << " said: " << all;
    return all;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class MachineTest : public ::testing::Test {
protected:
    // Each test starts from an empty local machine with no boards, IDs or log entries.
    void SetUp() override { sim_.reset(); }
    keltsim::Machine &sim_ = keltsim::Machine::local();
};

// The local machine's directory is exported as KELTSIM_DIR, so child processes attach to the same
// machine, and its registry name differs from the literal one.
TEST_F(MachineTest, PrivateMachineIsExportedToTheEnvironment) {
    const char *env = getenv("KELTSIM_DIR");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(sim_.dir(), env);
    EXPECT_TRUE(exists(sim_.dir() + "/state"));
    EXPECT_NE(sim_.registry_shm_name(), "/KELT_HAL_SHARED_MEM");
}

TEST_F(MachineTest, RegistryNamesAreRewrittenAndTheRequestsLogged) {
    int fd = shm_open("/KELT_HAL_SHARED_MEM", O_RDWR | O_CREAT, 0640);
    ASSERT_GE(fd, 0) << strerror(errno);
    int direct = shm_open(sim_.registry_shm_name().c_str(), O_RDWR, 0);
    ASSERT_GE(direct, 0) << "the private object is the one opened";
    struct stat a {
    }, b{};
    fstat(fd, &a);
    fstat(direct, &b);
    // Equal inode numbers show that opening the literal name reached the machine's private object.
    EXPECT_EQ(a.st_ino, b.st_ino);
    close(fd);
    close(direct);

    // The semaphore name without a leading slash is rewritten as well.
    sem_t *sem = sem_open("KELT_HAL_MUTEX", O_CREAT, 0666, 1);
    ASSERT_NE(sem, SEM_FAILED);
    sem_t *same = sem_open(sim_.registry_sem_name().c_str(), 0);
    ASSERT_NE(same, SEM_FAILED);
    sem_close(same);
    sem_close(sem);

    auto shm = sim_.log_of(Op::ShmOpen);
    // Only the request made with the literal name is logged; opening the private name directly
    // leaves no entry.
    ASSERT_EQ(shm.size(), 1u) << "private names are not logged";
    EXPECT_EQ(shm[0].name, "/KELT_HAL_SHARED_MEM");
    EXPECT_EQ(shm[0].private_name, sim_.registry_shm_name());
    EXPECT_EQ(shm[0].flags, O_RDWR | O_CREAT);
    EXPECT_EQ(shm[0].mode, 0640u);
    EXPECT_GE(shm[0].result, 0);
    EXPECT_EQ(shm[0].error, 0);
    auto sems = sim_.log_of(Op::SemOpen);
    ASSERT_EQ(sems.size(), 1u);
    EXPECT_EQ(sems[0].name, "KELT_HAL_MUTEX");
    EXPECT_EQ(sems[0].private_name, sim_.registry_sem_name());
    EXPECT_EQ(sems[0].flags, O_CREAT);
    EXPECT_EQ(sems[0].mode, 0666u);

    // A name unrelated to the registry passes through unchanged and unlogged; the pid suffix keeps
    // parallel runs from clashing.
    std::string other = "/keltsim_test_other_" + std::to_string(getpid());
    int o = shm_open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(o, 0);
    close(o);
    EXPECT_EQ(shm_unlink(other.c_str()), 0);
    EXPECT_EQ(sim_.log_of(Op::ShmOpen).size(), 1u);
    EXPECT_TRUE(sim_.log_of(Op::ShmUnlink).empty());

    // Unlinking the literal name, even without its slash, removes the private object, so opening
    // it afterwards fails.
    EXPECT_EQ(shm_unlink("KELT_HAL_SHARED_MEM"), 0);
    EXPECT_LT(shm_open(sim_.registry_shm_name().c_str(), O_RDWR, 0), 0);
    auto unlinks = sim_.log_of(Op::ShmUnlink);
    ASSERT_EQ(unlinks.size(), 1u);
    EXPECT_EQ(unlinks[0].name, "KELT_HAL_SHARED_MEM");
    EXPECT_EQ(unlinks[0].private_name, sim_.registry_shm_name());
}

TEST_F(MachineTest, TemporaryMachineTakesItsRegistryObjectsAlong) {
    auto m = keltsim::Machine::create_temporary();
    // The helper's machine is m; the literal names never reach the system.
    std::string out = run(kClient, {"info"}, {m.env()});
    EXPECT_NE(out.find(m.registry_shm_name()), std::string::npos);
    int fd = shm_open(m.registry_shm_name().c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The directory and name are saved first, because reassigning m replaces them.
    std::string dir = m.dir();
    std::string name = m.registry_shm_name();
    // Assigning a new temporary machine ends the old one, which removes its directory and its
    // registry objects.
    m = keltsim::Machine::create_temporary();
    EXPECT_FALSE(exists(dir)) << "a temporary machine removes its directory";
    EXPECT_LT(shm_open(name.c_str(), O_RDWR, 0), 0) << "and its registry objects";
}

// With KELTSIM_DIR naming a directory that does not exist, the helper's registry open fails with
// EIO.
TEST_F(MachineTest, WithoutAMachineRegistryRequestsFail) {
    // A machine directory that cannot be attached: the real registry must stay untouched.
    EXPECT_EQ(run(kClient, {"open-registry"}, {"KELTSIM_DIR=/nonexistent/keltsim"}),
              "errno " + std::to_string(EIO) + "\n");
}

TEST_F(MachineTest, TwoProcessesShareBoardsRegistersAndTheIdPool) {
    int b = sim_.add_board(Model::Kelt);
    std::string dev = sim_.device_file(b);
    EXPECT_EQ(run(kClient, {"new-id", dev}), "0\n");
    // The ID pool lives in the shared machine, so the ID issued to the helper is still listed
    // after it exits.
    EXPECT_EQ(sim_.issued_ids(), std::vector<int>{0}) << "an ID outlives its process";
    EXPECT_EQ(run(kClient, {"write", dev, "3", "0x0E130000", "1", "0x55"}), "12\n");
    EXPECT_EQ(sim_.get_register(b, 0x0E130000, 1), 0x55u);
    auto writes = sim_.log_of(Op::Write, b);
    ASSERT_EQ(writes.size(), 1u);
    // The pid in the log entry is the helper's, so each entry shows which process made the
    // request.
    EXPECT_NE(writes[0].pid, getpid());
}

TEST_F(MachineTest, OtherProcessWaitsForAnEventPostedHere) {
    int b = sim_.add_board(Model::Kelt2);
    // After set_blocking, reads of this address wait for an event.
    sim_.set_blocking(b, 0x0EE00000);
    Child c(kClient, {"wait-event", sim_.device_file(b), "4", "0x0EE00000"});
    EXPECT_EQ(c.line(), "ready");
    // Waiting until the helper's read is pending means the event is posted while that read is
    // known to be blocked.
    ASSERT_TRUE(sim_.wait_for_pending_reads(1, 5s, b, 0x0EE00000));
    EXPECT_EQ(sim_.pending_reads().at(0).pid, c.pid());
    sim_.post_event(b, 0x0EE00000, 0x99);
    EXPECT_EQ(c.line(), "0x99");
    EXPECT_EQ(c.wait(), 0);
}

TEST_F(MachineTest, KilledProcessesDoNotWedgeTheMachine) {
    int b = sim_.add_board(Model::Kelt2);
    sim_.set_blocking(b, 0x0EE00000);
    {
        Child c(kClient, {"wait-event", sim_.device_file(b), "4", "0x0EE00000"});
        ASSERT_TRUE(sim_.wait_for_pending_reads(1, 5s));
        kill(c.pid(), SIGKILL);
        c.wait();
    }
    // When the blocked reader is killed, its pending read is removed, but the ID it was issued is
    // kept.
    EXPECT_TRUE(sim_.pending_reads().empty()) << "a dead reader's request is dropped";
    EXPECT_EQ(sim_.issued_ids().size(), 1u) << "its ID stays issued";

    // This helper exits while holding the machine's lock; add_board still finishing within 1 s
    // shows the lock is recovered, and it returns 1 because board 0 exists.
    Child holder(kClient, {"die-holding-lock"});
    EXPECT_EQ(holder.wait(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_.add_board(Model::Kelt), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(MachineTest, ParallelPrivateMachinesAreApart) {
    sim_.add_board(Model::Kelt2);
    // With KELTSIM_DIR removed, each helper makes its own private machine, which has no boards.
    Child a(kClient, {"info"}, {"KELTSIM_DIR"});
    Child b(kClient, {"info"}, {"KELTSIM_DIR"});
    // Each helper prints one line of the form "dir shm boards", which is split with >> below.
    std::istringstream la(a.line()), lb(b.line());
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    std::string dir_a, dir_b, shm_a, shm_b;
    int boards_a = -1, boards_b = -1;
    la >> dir_a >> shm_a >> boards_a;
    lb >> dir_b >> shm_b >> boards_b;
    EXPECT_NE(dir_a, dir_b);
    EXPECT_NE(shm_a, shm_b);
    EXPECT_NE(dir_a, sim_.dir());
    EXPECT_NE(shm_a, sim_.registry_shm_name());
    EXPECT_EQ(boards_a, 0);
    EXPECT_EQ(boards_b, 0);
    EXPECT_FALSE(dir_a.empty());
    // Both private directories are gone once their processes have ended.
    EXPECT_FALSE(exists(dir_a)) << "a private machine goes with its process";
    EXPECT_FALSE(exists(dir_b));
}

TEST_F(MachineTest, ControllersReportTheirModulesAndAttachedBoards) {
    int k2 = sim_.add_board(Model::Kelt2);
    int drc = sim_.add_board(Model::Drc0);
    for (uint32_t slot_register : {0x41200000u, 0x51200000u, 0x61200000u}) {
        // An empty slot register reads 0xF; after set_module, slot 1 of the KELT2 reads 0 for
        // DigitalIo, and slot 4 of the Drc0 reads 7 for TriggerStrobe.
        EXPECT_EQ(sim_.get_register(k2, slot_register, 1), 0xFu) << "empty slots";
    }
    EXPECT_EQ(sim_.get_register(drc, 0x81200000, 1), 0xFu);
    EXPECT_EQ(sim_.get_register(k2, 0x18000000, 1), 0u);
    EXPECT_EQ(sim_.get_register(drc, 0x18000000, 1), 0xFFFFu);

    sim_.set_module(k2, 1, keltsim::IoModule::DigitalIo);
    sim_.set_module(drc, 4, keltsim::IoModule::TriggerStrobe);
    EXPECT_EQ(sim_.get_register(k2, 0x51200000, 1), 0u);
    EXPECT_EQ(sim_.get_register(drc, 0x81200000, 1), 7u);

    sim_.attach_poe(k2);
    // Register 0x18000000 shows attached boards: on the KELT2 it goes from 0 to 8, and the KELT2
    // refuses port 1; on the Drc0 each port has a byte, 0xFF when empty and 8 when attached, so
    // 0xFFFF becomes 0xFF08, then 0x0808, then 0x08FF.
    EXPECT_EQ(sim_.get_register(k2, 0x18000000, 1), 8u);
    EXPECT_THROW(sim_.attach_poe(k2, 1), std::runtime_error);
    sim_.attach_poe(drc, 0);
    EXPECT_EQ(sim_.get_register(drc, 0x18000000, 1), 0xFF08u);
    sim_.attach_poe(drc, 1);
    EXPECT_EQ(sim_.get_register(drc, 0x18000000, 1), 0x0808u);
    sim_.detach_poe(drc, 0);
    EXPECT_EQ(sim_.get_register(drc, 0x18000000, 1), 0x08FFu);

    // attach_kelt4 sets features 0xC, which is seen both through the FPGA ID register and in the
    // board record; three IO schedulers read back as 0x300.
    sim_.attach_kelt4(drc);
    EXPECT_EQ(sim_.get_register(drc, keltsim::kFpgaIdAddress, keltsim::kFpgaFeatureSelect), 0xCu);
    EXPECT_EQ(sim_.board(drc).fpga_features, 0xCu);
    sim_.set_io_schedulers(drc, 3);
    EXPECT_EQ(sim_.get_register(drc, 0xB4000000, 1), 0x300u);
}

TEST(MachineConfigTest, ParsesBoardsAndNamesTheFaultyLine) {
    // Whole-line and trailing "#" comments are ignored, quoted values may contain spaces, and hex
    // numbers are accepted: 0xF4240 is 1000000. The round trip checks that format_config quotes
    // the date again.
    auto boards = keltsim::parse_config(
        "# two boards\n"
        "board kelt2\n"
        "board drn2 entry=usb0 code=15 words=4 driver=1.1.15.99 driver_date=\"Jan 1 2020\" "
        "fpga=0xF4240 fpga_date=7 features=0x10  # old one\n");
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].model, Model::Kelt2);
    EXPECT_EQ(boards[0].hardware_code, 2);
    EXPECT_EQ(boards[1].model, Model::Drn2);
    EXPECT_EQ(boards[1].entry, "usb0");
    EXPECT_EQ(boards[1].hardware_code, 15);
    EXPECT_EQ(boards[1].packet_words, 4u);
    EXPECT_EQ(boards[1].driver_version, "1.1.15.99");
    EXPECT_EQ(boards[1].driver_date, "Jan 1 2020");
    EXPECT_EQ(boards[1].fpga_version, 1000000u);
    EXPECT_EQ(boards[1].fpga_date_code, 7u);
    EXPECT_EQ(boards[1].fpga_features, 0x10u);
    EXPECT_EQ(keltsim::parse_config(keltsim::format_config(boards)).at(1).driver_date,
              "Jan 1 2020");

    // Each of these throws: a missing model, an unknown model, an unknown key, a malformed number,
    // an unclosed quote and a line that does not start with "board".
    const char *bad[] = {"board",
                         "board kelt9",
                         "board kelt2 colour=red",
                         "board kelt2 fpga=12x",
                         "board kelt2 driver=\"1.0",
                         "chip kelt2"};
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        EXPECT_THROW(keltsim::parse_config(line), std::runtime_error);
    }
}

TEST(MachineConfigTest, DirectoryWithOnlyAConfigFileBecomesAMachine) {
    char tmpl[] = "/tmp/keltsim_conf.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/machine.conf") << "board kelt5\nboard kelt5_cl entry=cl0\n";
    {
        // A directory holding only machine.conf is opened as a machine: entry=cl0 gives the device
        // /dev/cl0 and a sysfs entry inside the directory. The scope closes m before destroy.
        keltsim::Machine m = keltsim::Machine::open(dir);
        EXPECT_EQ(m.board_count(), 2);
        EXPECT_EQ(m.device_file(1), "/dev/cl0");
        EXPECT_EQ(m.get_register(0, keltsim::kFpgaIdAddress, 1), 1000045u);
        EXPECT_TRUE(exists(dir + "/sys/class/keltdrv/cl0"));
    }
    keltsim::Machine::destroy(dir);
    EXPECT_FALSE(exists(dir));
}

TEST(KeltsimToolTest, CreatesShowsAndDestroysAMachine) {
    char tmpl[] = "/tmp/keltsim_tool.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The tool is given a subdirectory that does not exist yet, and the temporary parent is
    // removed at the end.
    std::string dir = std::string(tmpl) + "/m";
    run(kTool, {"create", dir, "--board", "kelt2", "--board", "drn2"});
    std::string shown = run(kTool, {"show", dir});
    EXPECT_NE(shown.find("board 0: kelt2 /dev/keltdrv0 code 2, 4-word"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("board 1: drn2 /dev/keltdrv1 code 12, 3-word"), std::string::npos)
        << shown;
    run(kTool, {"set", dir, "1", "0x51200000", "1", "7"});
    // The tool prints register values as eight hex digits.
    EXPECT_EQ(run(kTool, {"get", dir, "1", "0x51200000", "1"}), "0x00000007\n");
    {
        Child bad(kTool, {"create", dir, "--board", "nosuch"});
        // An unknown board model makes the tool exit with a nonzero status.
        EXPECT_NE(bad.wait(), 0);
    }
    run(kTool, {"destroy", dir});
    EXPECT_FALSE(exists(dir));
    rmdir(tmpl);
}

} // namespace
