// Starts on configurations that do not load, as a host meets them through the built plug-in:
// start() and stop() stay prompt whatever the path names, the log says why, and the tags of the
// run before keep their last values marked failed. Test thread only; one slave on loopback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stdout_capture.h"
#include "logging/host_run.h"
#include "test_slave.h"

namespace {

using namespace hostrun;
using mbm_test::TestSlave;

class PluginStart : public HostRun {};

struct PathCase {
    const char* what;
    int (*make)(const char* path);
    const char* why;
};

int oversize(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    const int rc = ftruncate(fd, 16 * 1024 * 1024 + 100);  // sparse: no disk is used
    close(fd);
    return rc;
}

// A FIFO no writer will ever open, a directory, a file over the size limit: none holds start()
// or stop(), each gives the load failure and its reason.
TEST_F(PluginStart, ConfigurationsThatAreNoFileToReadNeverHoldTheHost) {
    const PathCase cases[] = {
        {"FIFO", [](const char* p) { return mkfifo(p, 0600); }, "it is a FIFO, not a regular file"},
        {"directory", [](const char* p) { return mkdir(p, 0700); },
         "it is a directory, not a regular file"},
        {"oversize", oversize, "it is 16777316 bytes, more than the limit of 16777216"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_ + "/" + c.what + ".xml";
        ASSERT_EQ(c.make(path.c_str()), 0);
        StdoutCapture out;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(driver_->start(path));
        const bool said = wait_until(
            [&] { return out.so_far().find("Configuration file not loaded") != std::string::npos; },
            5000ms);
        // A startup thread stuck in open() would keep stop() waiting: release it then.
        if (!said) close(open(path.c_str(), O_WRONLY | O_NONBLOCK));
        driver_->stop();
        const auto took = std::chrono::steady_clock::now() - start;
        const std::string text = out.text();
        EXPECT_TRUE(said);
        EXPECT_LT(took, 5s);
        EXPECT_NE(text.find("] Failed to load file: " + path + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("] Configuration file not loaded: " + std::string(c.why) + "\n"),
                  std::string::npos)
            << text;
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

// After a good run, a start on a file that does not load leaves each tag's last value and
// timestamp in place, marked with the read-failure bit, instead of a good-looking 0.
TEST_F(PluginStart, AFailedStartKeepsTheLastValuesMarkedFailed) {
    auto slave = TestSlave::tcp();
    ASSERT_TRUE(slave);
    slave->set_register(0, 777);
    RunOptions options;
    options.port = slave->port();
    const std::string good = write_config(options);
    const std::string broken = dir_ + "/broken.xml";
    std::ofstream(broken) << "<Options><Tags>";
    for (const std::string& bad : {dir_ + "/absent.xml", broken}) {
        SCOPED_TRACE(bad);
        driver_->start(good);
        ASSERT_TRUE(wait_until([&] { return read().value == 777 && read().quality == 0; }, 5000ms));
        driver_->stop();
        const ExternTagData last = read();
        driver_->start(bad);
        ASSERT_TRUE(wait_until([&] { return read().quality != 0; }, 5000ms));
        const ExternTagData kept = read();
        driver_->stop();
        EXPECT_EQ(kept.value, 777.0);
        EXPECT_EQ(kept.timestamp, last.timestamp);
        EXPECT_EQ(kept.quality, 0x40);  // the working status byte is 0 after a good read
    }
}

}  // namespace
