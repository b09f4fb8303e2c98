// The reserve of low descriptor numbers: a high descriptor is moved onto a reserved slot, the slot
// comes back holding /dev/null, and an empty reserve refuses. Test thread only.
#include "polling/low_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "driver/runtime_tables.h"

namespace {

constexpr int kHigh = 1500;  // well above FD_SETSIZE

class LowDescriptors : public ::testing::Test {
  protected:
    void SetUp() override {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur <= kHigh + 64) {
            limit.rlim_cur = limit.rlim_max > 4096 ? 4096 : limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        if (limit.rlim_cur <= kHigh + 64) GTEST_SKIP() << "descriptor limit too low";
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
        ASSERT_EQ(free_low_descriptors(), MAX_CONNECTIONS);
    }
    void TearDown() override {
        for (int fd : pair_) close(fd);
    }
    // A descriptor of the pair's first end at or above kHigh.
    int high_end() const { return fcntl(pair_[0], F_DUPFD_CLOEXEC, kHigh); }

    int pair_[2] = {-1, -1};
};

bool is_dev_null(int fd) {
    struct stat seen {};
    struct stat devNull {};
    return fstat(fd, &seen) == 0 && stat("/dev/null", &devNull) == 0 && S_ISCHR(seen.st_mode) &&
           seen.st_rdev == devNull.st_rdev;
}

TEST_F(LowDescriptors, LowDescriptorStaysAsItIs) {
    EXPECT_EQ(low_descriptor_for(pair_[0]), pair_[0]);
    EXPECT_EQ(release_low_descriptor(pair_[0]), pair_[0]);
    EXPECT_EQ(free_low_descriptors(), MAX_CONNECTIONS);
    EXPECT_EQ(low_descriptor_for(-1), -1);
}

TEST_F(LowDescriptors, HighDescriptorMovesOntoASlotThatComesBackAsDevNull) {
    const int high = high_end();
    ASSERT_GE(high, kHigh);
    const int slot = low_descriptor_for(high);
    ASSERT_GE(slot, 0);
    EXPECT_LT(slot, FD_SETSIZE);
    EXPECT_EQ(free_low_descriptors(), MAX_CONNECTIONS - 1);
    EXPECT_NE(fcntl(slot, F_GETFD) & FD_CLOEXEC, 0);
    close(high);
    // The slot is the same socket: what goes in one end comes out of the other.
    ASSERT_EQ(write(slot, "x", 1), 1);
    char got = 0;
    ASSERT_EQ(read(pair_[1], &got, 1), 1);
    EXPECT_EQ(got, 'x');

    const int copy = release_low_descriptor(slot);
    EXPECT_NE(copy, slot);
    EXPECT_EQ(free_low_descriptors(), MAX_CONNECTIONS);
    EXPECT_TRUE(is_dev_null(slot));
    ASSERT_EQ(write(copy, "y", 1), 1);  // the caller's copy still reaches the peer
    ASSERT_EQ(read(pair_[1], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    close(copy);
}

TEST_F(LowDescriptors, EmptyReserveRefusesWithEmfileAndRefillsOnRelease) {
    std::vector<int> slots;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        const int high = high_end();
        slots.push_back(low_descriptor_for(high));
        close(high);
        ASSERT_GE(slots.back(), 0) << i;
    }
    EXPECT_EQ(free_low_descriptors(), 0);
    const int high = high_end();
    errno = 0;
    EXPECT_EQ(low_descriptor_for(high), -1);
    EXPECT_EQ(errno, EMFILE);
    for (int slot : slots) close_low_descriptor(slot);
    EXPECT_EQ(free_low_descriptors(), MAX_CONNECTIONS);
    const int again = low_descriptor_for(high);
    EXPECT_LT(again, FD_SETSIZE);
    close_low_descriptor(again);
    close(high);
}

}  // namespace
