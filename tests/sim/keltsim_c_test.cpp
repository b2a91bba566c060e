// The C interface of the test API (the one ctypes uses).
#include "keltsim_c.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "keltsim.h"

namespace {

TEST(KeltsimCTest, BuildsBoardsAndReportsErrors) {
    // Resetting empties the machine, so the boards added below get indexes 0 and 1 in order.
    ASSERT_EQ(keltsim_reset(), 0);
    EXPECT_EQ(std::string(keltsim_dir()), keltsim::Machine::local().dir());
    EXPECT_EQ(keltsim_add_board("kelt2"), 0);
    // The text gives a model followed by key=value options; the return value is the new board's
    // index, and the driver option shows up on that board's record.
    EXPECT_EQ(keltsim_add_board("kelt entry=old driver=1.1.15.99"), 1);
    EXPECT_EQ(keltsim::Machine::local().board(1).driver_version, "1.1.15.99");
    // An unknown model gives -1 and leaves the reason in keltsim_last_error.
    EXPECT_EQ(keltsim_add_board("kelt9"), -1);
    EXPECT_NE(std::string(keltsim_last_error()).find("unknown model"), std::string::npos);
    EXPECT_EQ(keltsim_set_register(5, 0x100, 1, 2), -1) << "no board 5";

    uint32_t value = 0;
    ASSERT_EQ(keltsim_set_register(0, 0x100, 1, 0x42), 0);
    ASSERT_EQ(keltsim_get_register(0, 0x100, 1, &value), 0);
    EXPECT_EQ(value, 0x42u);

    char name[128];
    // The name copiers return the full length of the name, as snprintf does, and terminate what
    // they copy: a 4-byte buffer takes "/ke" plus the terminator, while the return value is still
    // the full length.
    size_t len = keltsim_registry_shm_name(name, sizeof name);
    EXPECT_EQ(std::string(name), keltsim::Machine::local().registry_shm_name());
    EXPECT_EQ(len, std::string(name).size());
    char tiny[4];
    EXPECT_EQ(keltsim_registry_sem_name(tiny, sizeof tiny),
              keltsim::Machine::local().registry_sem_name().size());
    EXPECT_EQ(std::string(tiny), "/ke");
}

TEST(KeltsimCTest, InjectsFaultsAndShowsTheLog) {
    ASSERT_EQ(keltsim_reset(), 0);
    ASSERT_EQ(keltsim_add_board("kelt2"), 0);
    // keltsim_log_text returns only the entries after this mark, so anything logged earlier is
    // left out.
    uint64_t mark = keltsim_log_mark();
    ASSERT_EQ(keltsim_inject("ioctl", 1, EIO, -1, 4, 1), 0);
    // Faults on "stat" are refused with -1.
    EXPECT_EQ(keltsim_inject("stat", 1, EIO, -1, -1, 1), -1);
    int fd = ::open("/dev/keltdrv0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint8_t code = 0;
    // The first ioctl with nr 4 gets the injected EIO, and the next one passes through with result
    // 1, so this fault fires only once.
    EXPECT_EQ(ioctl(fd, 0x80015B04, &code), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ioctl(fd, 0x80015B04, &code), 1);
    ::close(fd);
    char text[2048];
    // The return value is the length the whole text needs; a value below the buffer size means
    // nothing was cut off.
    size_t need = keltsim_log_text(mark, text, sizeof text);
    ASSERT_LT(need, sizeof text);
    std::string log(text);
    EXPECT_NE(log.find("ioctl board 0 nr 4 request 0x80015b04 -> -1 (Input/output error)"),
              std::string::npos)
        << log;
    // A call that succeeds is logged without an error text.
    EXPECT_NE(log.find("nr 4 request 0x80015b04 -> 1\n"), std::string::npos) << log;
}

} // namespace
