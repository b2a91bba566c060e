// The virtual driver's protocol, driven byte by byte through raw system calls.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltsim.h"

namespace {

using keltsim::Fault;
using keltsim::Model;
using keltsim::Op;

// Requests of the virtual driver. Other tests show that the log numbers kVersionText as ioctl 0
// and kReleaseId as ioctl 2, the low byte of each value.
constexpr unsigned long kVersionText = 0x80805B00;
constexpr unsigned long kDateText = 0x80805B01;
constexpr unsigned long kReleaseId = 0xC0015B02;
constexpr unsigned long kNewId = 0x80015B03;
constexpr unsigned long kHardwareCode = 0x80015B04;
constexpr unsigned long kCancel = 0xC0015B05;

// A raw descriptor on a device file, speaking the protocol by hand.
class Device {
public:
    // errno is captured right after open, so the cause of a failed open survives later calls; it
    // means something only when fd_ is negative.
    explicit Device(const std::string &path, int flags = O_RDWR | O_CLOEXEC)
        : fd_(::open(path.c_str(), flags)), err_(errno) {}
    ~Device() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is deleted because two copies would close the one descriptor twice.
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    int fd() const { return fd_; }
    int open_errno() const { return err_; }

    // ioctl with a one-byte record; returns the result (or -errno).
    long byte_ioctl(unsigned long request, uint8_t *byte) {
        // Returns -errno on failure, so one return value carries both outcomes.
        int rc = ::ioctl(fd_, request, byte);
        return rc < 0 ? -errno : rc;
    }
    int new_id() {
        // Starting from 0xEE makes an answer that leaves the byte alone stand out; any result
        // other than 1 gives -1.
        uint8_t id = 0xEE;
        long rc = byte_ioctl(kNewId, &id);
        EXPECT_EQ(rc, 1);
        return rc == 1 ? id : -1;
    }
    // Lengths are in bytes, four for each word.
    long write_words(const std::vector<uint32_t> &words) {
        ssize_t rc = ::write(fd_, words.data(), words.size() * 4);
        return rc < 0 ? -errno : rc;
    }
    // Sends the words as a read request; the answer lands in words.
    long read_words(std::vector<uint32_t> &words) {
        ssize_t rc = ::read(fd_, words.data(), words.size() * 4);
        return rc < 0 ? -errno : rc;
    }

private:
    int fd_;
    int err_;
};

// Builds a read request: ID, command length 4*packet_words, time-out, address, command word with
// bit 31 set and the ID from bit 20 up, and select. A four-word packet adds a 0 and the restart
// form a final 1, so 3 words give 24 bytes, 4 give 28, and the restart form adds 4.
std::vector<uint32_t> read_request(unsigned packet_words, uint32_t id, uint32_t timeout,
                                   uint32_t address, uint32_t select, bool restart = false) {
    std::vector<uint32_t> w = {id,      4 * packet_words,         timeout,
                               address, (id << 20) | 0x80000001u, select};
    if (packet_words == 4)
        w.push_back(0);
    if (restart)
        w.push_back(1);
    return w;
}

// Names in a directory without "." and ".."; a directory that cannot be opened gives an empty set,
// which the tests compare against.
std::set<std::string> list_dir(const std::string &path) {
    std::set<std::string> names;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.insert(n);
    }
    closedir(d);
    return names;
}

class DriverTest : public ::testing::Test {
protected:
    // Every test starts from an empty machine; sim_ is the one machine shared by the process.
    void SetUp() override { sim_.reset(); }
    keltsim::Machine &sim_ = keltsim::Machine::local();
};

TEST_F(DriverTest, SysfsListsEveryBoardAsDirectoryReachedThroughLinks) {
    sim_.add_board(Model::Kelt2);
    sim_.add_board(Model::Kelt);
    // The first two boards are listed as keltdrv0 and keltdrv1 and the third under its given entry
    // name, which also names its device file.
    sim_.add_board(keltsim::BoardSpec::of(Model::PcieCl).with_entry("grabber"));

    EXPECT_EQ(list_dir("/sys/class/").count("keltdrv"), 1u);
    EXPECT_EQ(list_dir("/sys/class/keltdrv/"),
              (std::set<std::string>{"keltdrv0", "keltdrv1", "grabber"}));
    struct stat st {};
    // The doubled slash still reaches the class directory.
    ASSERT_EQ(stat("/sys/class//keltdrv", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(stat("/sys/class/keltdrv/grabber", &st), 0) << strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Each board entry is a symbolic link: stat follows it to a directory, while lstat sees the
    // link.
    ASSERT_EQ(lstat("/sys/class/keltdrv/grabber", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(sim_.device_file(2), "/dev/grabber");
}

TEST_F(DriverTest, UnloadedDriverHasNoClassDirectory) {
    sim_.add_board(Model::Kelt2);
    // With the driver unloaded, the class directory can be neither listed nor opened; loading the
    // driver again brings the board back.
    sim_.set_driver_unloaded(true);
    EXPECT_EQ(list_dir("/sys/class").count("keltdrv"), 0u);
    EXPECT_EQ(opendir("/sys/class/keltdrv"), nullptr);
    sim_.set_driver_unloaded(false);
    EXPECT_EQ(list_dir("/sys/class/keltdrv"), std::set<std::string>{"keltdrv0"});
}

TEST_F(DriverTest, ListingFaultsFailTheNextListingsOfTheDriversDirectories) {
    sim_.add_board(Model::Kelt2);
    const auto openErrno = [](const char *path) {
        errno = 0;
        DIR *dir = opendir(path);
        const int error = dir == nullptr ? errno : 0;
        if (dir != nullptr)
            closedir(dir);
        return error;
    };
    // A listing fault tied to a directory hits the next listing of that directory, whatever
    // slashes the path uses, and only once; /sys/class is a different directory and is not hit.
    sim_.inject(Fault::error(Op::List, EMFILE).on_directory("/sys/class/keltdrv/"));
    EXPECT_EQ(openErrno("/sys/class"), 0);
    EXPECT_EQ(openErrno("/sys/class//keltdrv"), EMFILE);
    EXPECT_EQ(openErrno("/sys/class/keltdrv"), 0) << "hit once";

    // Without a directory, the fault hits the next two listings of any driver directory: scandir
    // of the class directory and then /sys/class/. /tmp is passed over and uses up no hit.
    sim_.inject(Fault::error(Op::List, EINTR, 2));
    dirent **entries = nullptr;
    EXPECT_EQ(scandir("/sys/class/keltdrv", &entries, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(openErrno("/tmp"), 0) << "other directories are not the driver's";
    EXPECT_EQ(openErrno("/sys/class/"), EINTR);
    EXPECT_EQ(list_dir("/sys/class/keltdrv"), std::set<std::string>{"keltdrv0"});

    // inject refuses each of these with runtime_error: a result fault on listing, a listing fault
    // tied to a board, a directory that is not the driver's, and a directory on an Open fault.
    // None is kept, so the next listing succeeds.
    const Fault refused[] = {Fault::result(Op::List, 0), Fault::error(Op::List, EIO).on_board(0),
                             Fault::error(Op::List, EIO).on_directory("/sys/class/keltdrv/x"),
                             Fault::error(Op::Open, EIO).on_directory("/sys/class")};
    for (const Fault &fault : refused)
        EXPECT_THROW(sim_.inject(fault), std::runtime_error);
    EXPECT_EQ(openErrno("/sys/class/keltdrv"), 0);
}

TEST_F(DriverTest, DeviceFileIsCharacterDeviceAndHonoursCloexec) {
    int b = sim_.add_board(Model::Kelt2);
    Device with(sim_.device_file(b));
    Device without(sim_.device_file(b), O_RDWR);
    ASSERT_GE(with.fd(), 0);
    ASSERT_GE(without.fd(), 0);
    struct stat st {};
    ASSERT_EQ(fstat(with.fd(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The device file keeps O_CLOEXEC when it is asked for and leaves it off otherwise.
    EXPECT_TRUE(fcntl(with.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(without.fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(stat("/dev/keltdrv0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // For each open, in order, the log records the path, the flags and the returned descriptor.
    auto opens = sim_.log_of(Op::Open, b);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].name, "/dev/keltdrv0");
    EXPECT_EQ(opens[0].flags, O_RDWR | O_CLOEXEC);
    EXPECT_EQ(opens[0].result, with.fd());

    // A board number with no board gives ENOENT.
    Device missing("/dev/keltdrv7");
    EXPECT_EQ(missing.fd(), -1);
    EXPECT_EQ(missing.open_errno(), ENOENT);
}

TEST_F(DriverTest, DescriptorReplacedThroughDup2LeavesTheDriver) {
    int b = sim_.add_board(Model::Kelt2);
    Device dev(sim_.device_file(b));
    // A 3-byte write is refused because it is not a whole packet.
    EXPECT_EQ(::write(dev.fd(), "abc", 3), -1) << "the driver wants whole packets";
    int other = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // dup2 closes the driver's descriptor, so the log shows one close and later reads go to
    // /dev/zero.
    ASSERT_EQ(dup2(other, dev.fd()), dev.fd());
    ::close(other);
    char c = 1;
    EXPECT_EQ(::read(dev.fd(), &c, 1), 1) << "reads now reach /dev/zero";
    EXPECT_EQ(c, 0);
    EXPECT_EQ(sim_.log_of(Op::Close, b).size(), 1u);
}

TEST_F(DriverTest, UnpluggedBoardVanishesAndItsDescriptorsFail) {
    int b = sim_.add_board(Model::Kelt2);
    Device dev(sim_.device_file(b));
    // Unplugging removes the board from the class directory and makes new opens fail with ENOENT.
    // A descriptor opened before gets ENODEV until plug, after which it works again and reports
    // code 2.
    sim_.unplug(b);
    EXPECT_TRUE(list_dir("/sys/class/keltdrv").empty());
    Device again(sim_.device_file(b));
    EXPECT_EQ(again.open_errno(), ENOENT);
    uint8_t code = 0;
    EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &code), -ENODEV);
    sim_.plug(b);
    EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &code), 1);
    EXPECT_EQ(code, 2);
}

// --- Write packets -------------------------------------------------------------------------------

struct PacketCase {
    // The board model under test.
    Model model;
    // The packet length in words that the model takes, 3 or 4.
    unsigned words;
};

// Lets gtest print a case by its model name and word count.
void PrintTo(const PacketCase &c, std::ostream *os) {
    *os << keltsim::model_name(c.model) << ", " << c.words << " words";
}

// The suffix of each test name is the model's name.
std::string case_name(const ::testing::TestParamInfo<PacketCase> &info) {
    return keltsim::model_name(info.param.model);
}

class WritePacketTest : public DriverTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(WritePacketTest, StoresWholePacketsAndRefusesOtherLengths) {
    const PacketCase &c = GetParam();
    int b = sim_.add_board(c.model);
    Device dev(sim_.device_file(b));
    // Write packet: address, select, value, plus a zero fourth word on four-word boards. The value
    // lands in the register at that address and select, and select 1 stays 0.
    std::vector<uint32_t> packet = {0x0EA00000, 3, 0xDEADBEEF};
    if (c.words == 4)
        packet.push_back(0);
    EXPECT_EQ(dev.write_words(packet), static_cast<long>(4 * c.words));
    EXPECT_EQ(sim_.get_register(b, 0x0EA00000, 3), 0xDEADBEEFu);
    EXPECT_EQ(sim_.get_register(b, 0x0EA00000, 1), 0u);

    auto writes = sim_.log_of(Op::Write, b);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].length, 4u * c.words);
    EXPECT_EQ(writes[0].address, 0x0EA00000u);
    EXPECT_EQ(writes[0].select, 3u);
    EXPECT_EQ(writes[0].value, 0xDEADBEEFu);
    EXPECT_EQ(writes[0].bytes.size(), 4u * c.words);

    // Every other length from 2 to 5 words is refused with EINVAL; since all their words are 7,
    // register 7 at select 7 staying 0 shows that no refused packet was stored.
    for (size_t words : {2u, 3u, 4u, 5u}) {
        if (words == c.words)
            continue;
        SCOPED_TRACE(words);
        std::vector<uint32_t> other(words, 7);
        EXPECT_EQ(dev.write_words(other), -EINVAL);
    }
    EXPECT_EQ(sim_.get_register(b, 7, 7), 0u);
}

// Two three-word and two four-word models.
INSTANTIATE_TEST_SUITE_P(Boards, WritePacketTest,
                         ::testing::Values(PacketCase{Model::Kelt, 3}, PacketCase{Model::Drn2, 3},
                                           PacketCase{Model::Kelt2, 4},
                                           PacketCase{Model::Kelt5Cl, 4}),
                         case_name);

TEST_F(DriverTest, FourthWordOfAPacketIsLogged) {
    int b = sim_.add_board(Model::Kelt5);
    Device dev(sim_.device_file(b));
    // A Kelt5 takes four-word packets; the fourth word, 0x55 here, is kept in the log as
    // extra_word.
    EXPECT_EQ(dev.write_words({0x15000000, 1, 0x3F, 0x55}), 16);
    EXPECT_EQ(sim_.log_of(Op::Write, b).at(0).extra_word, 0x55u);
}

// --- Read requests -------------------------------------------------------------------------------

class ReadRequestTest : public DriverTest, public ::testing::WithParamInterface<PacketCase> {};

TEST_P(ReadRequestTest, AnswersTwelveWithTheValueInWordTwo) {
    const PacketCase &c = GetParam();
    int b = sim_.add_board(c.model);
    Device dev(sim_.device_file(b));
    int id = dev.new_id();
    sim_.set_register(b, 0x0E120000, 1, 0x17);

    // Read of a register set to 0x17: the request is 24 bytes on three-word boards and 28 on
    // four-word ones, answered with 12 and the value in word 2.
    auto req = read_request(c.words, id, 100, 0x0E120000, 1);
    EXPECT_EQ(req.size() * 4, c.words == 3 ? 24u : 28u);
    EXPECT_EQ(dev.read_words(req), 12);
    EXPECT_EQ(req[2], 0x17u);

    // The restart form is one word longer (28 or 32 bytes) and answers the same value; only the
    // second log entry has restart set.
    auto restart = read_request(c.words, id, 100, 0x0E120000, 1, true);
    EXPECT_EQ(dev.read_words(restart), 12);
    EXPECT_EQ(restart[2], 0x17u);

    auto reads = sim_.log_of(Op::Read, b);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].device_id, id);
    EXPECT_EQ(reads[0].command_length, 4 * c.words);
    EXPECT_EQ(reads[0].timeout_ms, 100u);
    EXPECT_EQ(reads[0].address, 0x0E120000u);
    EXPECT_EQ(reads[0].command_word, (static_cast<uint32_t>(id) << 20) | 0x80000001u);
    EXPECT_EQ(reads[0].select, 1u);
    EXPECT_FALSE(reads[0].restart);
    EXPECT_EQ(reads[0].value, 0x17u);
    EXPECT_TRUE(reads[1].restart);
    EXPECT_EQ(reads[1].length, c.words == 3 ? 28u : 32u);
}

TEST_P(ReadRequestTest, RefusesMalformedRequests) {
    const PacketCase &c = GetParam();
    int b = sim_.add_board(c.model);
    Device dev(sim_.device_file(b));
    int id = dev.new_id();
    struct Case {
        const char *what;
        std::function<void(std::vector<uint32_t> &)> spoil;
    };
    // XOR with 0x1C turns the length 12 into 16 and 16 into 12, so each board gets the other
    // packet size's length. The other cases clear bit 31, flip the ID bit, use an ID not issued or
    // beyond 127, or change the word count.
    const Case cases[] = {
        {"command length", [](auto &w) { w[1] ^= 0x1C; }},
        {"command word without bit 31", [](auto &w) { w[4] &= 0x7FFFFFFFu; }},
        {"command word of another ID", [](auto &w) { w[4] ^= 1u << 20; }},
        {"unissued ID",
         [id](auto &w) {
             w[0] = id + 1;
             w[4] = ((id + 1u) << 20) | 0x80000001u;
         }},
        {"ID beyond 127",
         [](auto &w) {
             w[0] = 200;
             w[4] = (200u << 20) | 0x80000001u;
         }},
        {"short", [](auto &w) { w.pop_back(); }},
        {"too long",
         [](auto &w) {
             // One extra word would be the valid restart form, so too long adds two.
             w.push_back(1);
             w.push_back(1);
         }},
        {"restart word 0", [](auto &w) { w.push_back(0); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from a valid request at address 0x100 and spoils one thing; every case
        // must answer EINVAL.
        auto req = read_request(c.words, id, 100, 0x100, 1);
        k.spoil(req);
        EXPECT_EQ(dev.read_words(req), -EINVAL);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ReadRequestTest,
                         ::testing::Values(PacketCase{Model::Kelt, 3}, PacketCase{Model::Kelt2, 4}),
                         case_name);

TEST_F(DriverTest, IdentificationRegistersComeFromTheBoardDescription) {
    // Going by the expected values, select 1 answers with_fpga's first value, select 2 its third
    // and select 8 its second.
    int b =
        sim_.add_board(keltsim::BoardSpec::of(Model::Drc0).with_fpga(1000042, 0x18, 2506231215u));
    Device dev(sim_.device_file(b));
    int id = dev.new_id();
    const std::pair<uint32_t, uint32_t> expected[] = {{1, 1000042}, {2, 2506231215u}, {8, 0x18}};
    for (auto [select, value] : expected) {
        auto req = read_request(4, id, 100, keltsim::kFpgaIdAddress, select);
        ASSERT_EQ(dev.read_words(req), 12);
        EXPECT_EQ(req[2], value) << "select " << select;
    }
}

// --- ioctl requests ------------------------------------------------------------------------------

TEST_F(DriverTest, VersionTextsFillThePresetBuffer) {
    int b =
        sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_driver("1.1.16.2", "May 2 2024"));
    Device dev(sim_.device_file(b));
    char buf[128] = "???";
    // Both texts answer their length including the terminating NUL: 8 characters + 1 = 9 and 10 +
    // 1 = 11.
    ASSERT_EQ(ioctl(dev.fd(), kVersionText, buf), 9);
    EXPECT_STREQ(buf, "1.1.16.2");
    ASSERT_EQ(ioctl(dev.fd(), kDateText, buf), 11);
    EXPECT_STREQ(buf, "May 2 2024");
    EXPECT_EQ(buf[12], 0); // the rest of the buffer is left as it was

    auto ioctls = sim_.log_of(Op::Ioctl, b);
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0].ioctl_nr, 0);
    EXPECT_EQ(ioctls[0].request, kVersionText);
    ASSERT_EQ(ioctls[0].bytes.size(), 128u);
    EXPECT_EQ(std::string(ioctls[0].bytes.begin(), ioctls[0].bytes.begin() + 3), "???");
}

TEST_F(DriverTest, HardwareCodeOfEveryModelAndOfOddBoards) {
    // The codes 1 to 14 follow this model list; Kelt and Drn2 use three-word packets and all the
    // others four.
    const std::pair<Model, int> models[] = {
        {Model::Kelt, 1},    {Model::Kelt2, 2},   {Model::Drc0, 3},   {Model::Kelt2Cl, 4},
        {Model::Tqxm, 5},    {Model::Torian, 6},  {Model::PcieCl, 7}, {Model::Kelt5, 8},
        {Model::Kelt5Cl, 9}, {Model::Veldan, 10}, {Model::Wkrt3, 11}, {Model::Drn2, 12},
        {Model::Oz, 13},     {Model::Tqxm2, 14}};
    for (auto [model, code] : models) {
        SCOPED_TRACE(keltsim::model_name(model));
        sim_.reset();
        int b = sim_.add_board(model);
        Device dev(sim_.device_file(b));
        uint8_t byte = 0;
        EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &byte), 1);
        EXPECT_EQ(byte, code);
        EXPECT_EQ(sim_.board(b).packet_words,
                  model == Model::Kelt || model == Model::Drn2 ? 3u : 4u);
    }
    // A board description can give any code, including 0 and 255; byte starts at 0xAA so that a
    // missing write would show.
    for (uint8_t odd : {0, 15, 255}) {
        sim_.reset();
        int b = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_code(odd));
        Device dev(sim_.device_file(b));
        uint8_t byte = 0xAA;
        EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &byte), 1);
        EXPECT_EQ(byte, odd);
    }
}

TEST_F(DriverTest, DeviceIdsComeFromOnePoolForAllDeviceFiles) {
    Device a(sim_.device_file(sim_.add_board(Model::Kelt2)));
    Device b(sim_.device_file(sim_.add_board(Model::Kelt2Cl)));
    // IDs come from one pool shared by all device files, lowest free first: after ID 1 is
    // released, the next new_id gives 1 again.
    EXPECT_EQ(a.new_id(), 0);
    EXPECT_EQ(b.new_id(), 1);
    EXPECT_EQ(a.new_id(), 2);
    uint8_t id = 1;
    EXPECT_EQ(a.byte_ioctl(kReleaseId, &id), 0);
    EXPECT_EQ(sim_.issued_ids(), (std::vector<int>{0, 2}));
    EXPECT_EQ(b.new_id(), 1);
    EXPECT_EQ(a.byte_ioctl(kReleaseId, &id), 0);
    EXPECT_EQ(a.byte_ioctl(kReleaseId, &id), -EINVAL) << "released twice";
    // 128 is beyond the pool and is refused by release and cancel alike.
    id = 128;
    EXPECT_EQ(a.byte_ioctl(kReleaseId, &id), -EINVAL);
    EXPECT_EQ(a.byte_ioctl(kCancel, &id), -EINVAL);

    // Log entries 0 to 2 are the three new_id calls; entry 3 is the release, ioctl 2 for ID 1.
    auto log = sim_.log_of(Op::Ioctl);
    EXPECT_EQ(log.at(3).ioctl_nr, 2);
    EXPECT_EQ(log.at(3).device_id, 1);
}

TEST_F(DriverTest, PoolOfOneHundredTwentyEightIdsRunsOut) {
    Device dev(sim_.device_file(sim_.add_board(Model::Kelt2)));
    // IDs come out in order from 0 up to kDeviceIdCount - 1; the next request fails with ENOSPC.
    for (int i = 0; i < keltsim::kDeviceIdCount; ++i)
        ASSERT_EQ(dev.new_id(), i);
    uint8_t id = 0;
    EXPECT_EQ(dev.byte_ioctl(kNewId, &id), -ENOSPC);
}

TEST_F(DriverTest, UnknownRequestsAreRefused) {
    Device dev(sim_.device_file(sim_.add_board(Model::Kelt2)));
    uint8_t buf[128] = {};
    // 0x40805B06 has the value of the DMA setup request, and the other three each differ from
    // kHardwareCode in one hex digit; this board answers all of them with ENOTTY.
    for (unsigned long request : {0x40805B06ul, 0x80015A04ul, 0x80025B04ul, 0x80015B0Ful}) {
        SCOPED_TRACE(request);
        errno = 0;
        EXPECT_EQ(ioctl(dev.fd(), request, buf), -1);
        EXPECT_EQ(errno, ENOTTY);
    }
}

// --- Faults --------------------------------------------------------------------------------------

// Write, read and ioctl share their start: each is logged with its raw bytes and answer, refused
// with ENODEV on an unplugged board before anything else, and an errno fault ends it before its
// own checks.
TEST_F(DriverTest, WriteReadAndIoctlStartAlike) {
    int b = sim_.add_board(Model::Kelt2);
    Device dev(sim_.device_file(b));
    const int id = dev.new_id();
    const uint8_t id_byte = static_cast<uint8_t>(id);
    struct Case {
        Op op;
        std::function<long()> request;
        size_t length;
    };
    // Each case gives the request and the byte length the log must record: a 16-byte write packet,
    // a 28-byte read request and a 1-byte cancel.
    const std::vector<Case> cases = {
        {Op::Write,
         [&] {
             return dev.write_words({0x100, 1, 5, 0});
         },
         16},
        {Op::Read,
         [&] {
             auto req = read_request(4, id, 100, 0x100, 1);
             return dev.read_words(req);
         },
         28},
        {Op::Ioctl,
         [&] {
             uint8_t byte = id_byte;
             return dev.byte_ioctl(kCancel, &byte);
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(keltsim::op_name(c.op));
        // On an unplugged board the request is refused with ENODEV yet logged with all its raw
        // bytes; log_mark limits the check to entries made since the mark.
        sim_.unplug(b);
        uint64_t mark = sim_.log_mark();
        EXPECT_EQ(c.request(), -ENODEV);
        auto seen = sim_.log_of(c.op, b, mark);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].length, c.length);
        EXPECT_EQ(seen[0].bytes.size(), c.length);
        EXPECT_EQ(seen[0].error, ENODEV);
        sim_.plug(b);

        // An errno fault ends the request with EIO before its own checks, and the log records
        // result -1.
        sim_.inject(Fault::error(c.op, EIO));
        mark = sim_.log_mark();
        EXPECT_EQ(c.request(), -EIO);
        seen = sim_.log_of(c.op, b, mark);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].error, EIO);
        EXPECT_EQ(seen[0].result, -1);
    }
    EXPECT_EQ(sim_.get_register(b, 0x100, 1), 0u) << "no refused write reached the FPGA";
}

TEST_F(DriverTest, UnknownRequestLeavesTheInjectedIoctlFaultForTheNext) {
    Device dev(sim_.device_file(sim_.add_board(Model::Kelt2)));
    // The ENOTTY request does not use up the injected fault: the next known request gets EIO, and
    // the one after it succeeds.
    sim_.inject(Fault::error(Op::Ioctl, EIO));
    uint8_t buf[128] = {};
    EXPECT_EQ(ioctl(dev.fd(), 0x40805B06ul, buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    uint8_t code = 0;
    EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &code), -EIO);
    EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &code), 1);
}

TEST_F(DriverTest, InjectedFaultsHitTheNextMatchingRequests) {
    int b0 = sim_.add_board(Model::Kelt2);
    int b1 = sim_.add_board(Model::Kelt);
    Device d0(sim_.device_file(b0));
    Device d1(sim_.device_file(b1));
    int id = d0.new_id();

    // A result fault changes only the returned count: the write still stores 5, and the next write
    // answers 16 again.
    sim_.inject(Fault::result(Op::Write, 8));
    EXPECT_EQ(d0.write_words({0x100, 1, 5, 0}), 8);
    EXPECT_EQ(sim_.get_register(b0, 0x100, 1), 5u) << "a wrong count still reaches the FPGA";
    EXPECT_EQ(d0.write_words({0x100, 1, 6, 0}), 16);

    // A count of 2 fails the next two reads; the third, in restart form, reads 6, the value of the
    // last write.
    sim_.inject(Fault::error(Op::Read, EAGAIN, 2));
    for (int i = 0; i < 2; ++i) {
        auto req = read_request(4, id, 100, 0x100, 1);
        EXPECT_EQ(d0.read_words(req), -EAGAIN);
    }
    auto req = read_request(4, id, 100, 0x100, 1, true);
    EXPECT_EQ(d0.read_words(req), 12);
    EXPECT_EQ(req[2], 6u);

    // Result and error faults on reads make the next read answer 8 and then ETIME.
    sim_.inject(Fault::result(Op::Read, 8));
    req = read_request(4, id, 100, 0x100, 1);
    EXPECT_EQ(d0.read_words(req), 8);
    sim_.inject(Fault::error(Op::Read, ETIME));
    req = read_request(4, id, 100, 0x100, 1);
    EXPECT_EQ(d0.read_words(req), -ETIME);

    // on_ioctl(0) passes over kHardwareCode and hits kVersionText, whose answer becomes 0.
    sim_.inject(Fault::result(Op::Ioctl, 0).on_ioctl(0));
    char text[128] = "???";
    EXPECT_EQ(ioctl(d0.fd(), kHardwareCode, text), 1) << "other requests are not hit";
    EXPECT_EQ(ioctl(d0.fd(), kVersionText, text), 0);

    // Tied to ioctl 2 and board b1, the fault passes over the cancel on d0 and hits the release on
    // d1.
    sim_.inject(Fault::error(Op::Ioctl, EIO).on_ioctl(2).on_board(b1));
    uint8_t byte = static_cast<uint8_t>(id);
    EXPECT_EQ(d0.byte_ioctl(kCancel, &byte), 0);
    EXPECT_EQ(d1.byte_ioctl(kReleaseId, &byte), -EIO);
    EXPECT_EQ(sim_.issued_ids(), std::vector<int>{id}) << "a failed release changes nothing";

    // kForever keeps the fault for every open of b1 until clear_faults; opens of b0 are not hit.
    sim_.inject(Fault::error(Op::Open, EACCES, Fault::kForever).on_board(b1));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Device(sim_.device_file(b1)).open_errno(), EACCES);
    EXPECT_GE(Device(sim_.device_file(b0)).fd(), 0);
    sim_.clear_faults();
    EXPECT_GE(Device(sim_.device_file(b1)).fd(), 0);

    // The first read logged on b0 is the one the EAGAIN fault failed, with result -1.
    auto failed = sim_.log_of(Op::Read, b0);
    ASSERT_GE(failed.size(), 1u);
    EXPECT_EQ(failed[0].error, EAGAIN);
    EXPECT_EQ(failed[0].result, -1);
}

TEST_F(DriverTest, ResetForgetsBoardsIdsAndLog) {
    Device dev(sim_.device_file(sim_.add_board(Model::Kelt2)));
    dev.new_id();
    // reset forgets boards, IDs and log, and the descriptor opened before it now gets ENODEV.
    sim_.reset();
    EXPECT_EQ(sim_.board_count(), 0);
    EXPECT_TRUE(sim_.issued_ids().empty());
    EXPECT_TRUE(sim_.log().empty());
    EXPECT_TRUE(list_dir("/sys/class/keltdrv").empty());
    uint8_t code = 0;
    EXPECT_EQ(dev.byte_ioctl(kHardwareCode, &code), -ENODEV);
}

} // namespace
