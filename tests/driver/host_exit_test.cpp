// The situations that used to kill the host process, each in a host process of its own
// (driver_host_child) against real slaves on loopback and a pty: its exit status is checked.
// Test thread only; the slaves serve on their own threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "pty_pair.h"
#include "support/config_xml.h"
#include "support/scratch_dir.h"
#include "test_slave.h"
#include "wire_slave.h"

using namespace std::chrono_literals;

namespace {

constexpr int kOk = 0;
constexpr int kScenarioExit = 7;    // what the child passes to exit() or returns from main
constexpr int kNoThreadLimit = 28;  // the child could not limit its threads

struct HostCase {
    const char* scenario;
    bool serial;               // a serial interface on a pty beside the TCP one
    int expectedStatus;        // the child's exit status
    const char* expected;      // a piece its output must hold, or null
    const char* alsoExpected;  // and another, or null
    bool dropsConnections;     // the TCP slave resets the connection every 400 ms meanwhile
    // With `serial`: 0 for a serial slave that answers at once, else the gap between the bytes of
    // its answers to 125-register reads (a reply then takes minutes).
    int trickleMs = 0;
};

void PrintTo(const HostCase& c, std::ostream* out) {
    *out << c.scenario;
}

// Handles: 0 TCP value, 1 TCP link, 2 serial value, 3 serial link (as the child expects them).
std::string config(int port, const std::string& serialDevice, int serialRegisters) {
    mbm_test::ConfigXml xml;
    xml.drv({{"LogLevel", 1}});
    if (!serialDevice.empty()) {
        xml.serial("line", serialDevice,
                   {{"BaudRate", 115200},
                    {"DataBit", 8},
                    {"StopBit", 1},
                    {"ParityBit", "N"},
                    {"SlaveTimeout", 500},
                    {"PollDelay", 0}});
    }
    xml.tcp("net", port, {{"SlaveTimeout", 500}, {"PollDelay", 0}})
        .str("n", "net", {{"No", 2}})
        .str("l", "line", {{"SlaveID", 5}, {"No", serialRegisters}})
        .sys_config()
        .tag("nv", 0, "n", {{"Type", "AO"}})
        .sys_tag("net")
        .tag("lv", 0, "l", {{"Type", "AO"}})
        .sys_tag("line");
    return xml.text();
}

// Runs the child to its end, at most `timeout` (then kills it). Its exit status, or -1 when it
// died from a signal or had to be killed; its standard output and error go to outPath.
int run_child(const std::string& scenario, const std::string& configPath, bool serial,
              const std::string& outPath, std::chrono::seconds timeout) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Under ThreadSanitizer: a host that ends the process without stop() leaves the driver's
        // startup thread ended but never joined, which is that host's choice, not a leak.
        if (const char* tsan = std::getenv("TSAN_OPTIONS")) {
            setenv("TSAN_OPTIONS", (std::string(tsan) + ":report_thread_leaks=0").c_str(), 1);
        }
        std::FILE* out = std::freopen(outPath.c_str(), "w", stdout);
        if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(126);
        execl(MBM_HOST_CHILD_PATH, MBM_HOST_CHILD_PATH, scenario.c_str(), configPath.c_str(),
              serial ? "1" : "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostProcess : public ::testing::TestWithParam<HostCase> {
  protected:
    void SetUp() override {
        tcp_ = mbm_test::TestSlave::tcp(1);
        ASSERT_TRUE(tcp_);
        tcp_->set_register(0, 1234);
    }

    mbm_test::ScratchDir scratch_{"mbm-host"};
    const std::string dir_ = scratch_.path();
    std::unique_ptr<mbm_test::TestSlave> tcp_;
    std::unique_ptr<mbm_test::PtyPair> pty_;
    std::unique_ptr<mbm_test::TestSlave> rtu_;
    std::unique_ptr<mbm_test::WireSlave> trickler_;
};

TEST_P(HostProcess, EndsWithItsOwnExitStatus) {
    const HostCase& c = GetParam();
    std::string device;
    if (c.serial) {
        pty_ = std::make_unique<mbm_test::PtyPair>();
        ASSERT_TRUE(pty_->ok());
        if (c.trickleMs > 0) {
            trickler_ = std::make_unique<mbm_test::WireSlave>(pty_->slave_end(), 115200,
                                                              std::set<int>{5}, false);
            ASSERT_TRUE(trickler_->ok());
            trickler_->set_trickle_every(std::chrono::milliseconds(c.trickleMs));
        } else {
            rtu_ = mbm_test::TestSlave::rtu(pty_->slave_end(), 5);
            ASSERT_TRUE(rtu_);
        }
        device = pty_->master_end();
    }
    const int registers = c.trickleMs > 0 ? 125 : 2;
    const std::string configPath =
        scratch_.write("host.xml", config(tcp_->port(), device, registers));
    const std::string outPath = dir_ + "/out.txt";
    std::atomic<bool> childDone{false};
    std::thread dropper([&] {
        while (c.dropsConnections && !childDone.load()) {
            std::this_thread::sleep_for(400ms);
            tcp_->drop_connections();
        }
    });
    const int status = run_child(c.scenario, configPath, c.serial, outPath, 90s);
    childDone.store(true);
    dropper.join();
    // More connects than the reserve has numbers, each on a number below FD_SETSIZE.
    if (c.dropsConnections) {
        EXPECT_GT(tcp_->accepted_connections(), 12);
    }
    const std::string out = mbm_test::read_file(outPath);
    if (status == kNoThreadLimit) GTEST_SKIP() << "only root can bind itself to a thread limit";
    EXPECT_EQ(status, c.expectedStatus) << out;
    EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
    EXPECT_EQ(out.find("FD_SETSIZE"), std::string::npos) << out;
    for (const char* piece : {c.expected, c.alsoExpected}) {
        if (piece == nullptr) continue;
        EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n" << out;
    }
}

constexpr const char* kTcpRefused = "[net] No descriptor below 1024 is free for this connection";
constexpr const char* kSerialRefused =
    "[line] No descriptor below 1024 is free for this connection";
constexpr const char* kPollThreadRefused =
    "[net] Unable to start the poll thread of this interface; its strings are not polled and "
    "writes to them are refused";
constexpr const char* kWriteRefusedNoThread =
    "are refused: the poll thread of its interface could not be started";
constexpr const char* kLineCut =
    "[line] A transaction was still under way 1022 ms after the run stopped";
constexpr const char* kDirectRefused =
    "modbusMasterInit: a run is already active in this process; this call is ignored";

// Before these mends: an abort on the first poll with 1100 descriptors held, "terminate called
// without an active exception" at exit while running, a second direct run corrupting the tables,
// a supervisor call that never returned.
INSTANTIATE_TEST_SUITE_P(
    Situations, HostProcess,
    ::testing::Values(
        HostCase{"descriptors-after-load", true, kOk, nullptr, nullptr, false},
        HostCase{"descriptors-reconnects", false, kOk, nullptr, nullptr, true},
        HostCase{"descriptors-before-load", true, kOk, kTcpRefused, kSerialRefused, false},
        HostCase{"poll-thread-refused", false, kOk, kPollThreadRefused, kWriteRefusedNoThread,
                 false},
        HostCase{"exit-while-running", true, kScenarioExit, nullptr, nullptr, false},
        HostCase{"exit-while-trickling", true, kScenarioExit, kLineCut, nullptr, false, 200},
        HostCase{"return-while-running", false, kScenarioExit, nullptr, nullptr, false},
        HostCase{"exit-after-run", false, kScenarioExit, nullptr, nullptr, false},
        HostCase{"exit-after-failed-start", false, kScenarioExit, nullptr, nullptr, false},
        HostCase{"direct-twice", false, kScenarioExit, kDirectRefused, nullptr, false},
        HostCase{"direct-while-running", false, kOk, kDirectRefused, nullptr, false},
        HostCase{"direct-after-stop", false, kScenarioExit, nullptr, nullptr, false},
        HostCase{"start-while-direct", false, kScenarioExit,
                 "A direct call of modbusMasterInit is running; this start is ignored", nullptr,
                 false},
        HostCase{"supervisor-without-run", false, kOk, nullptr, nullptr, false}),
    [](const ::testing::TestParamInfo<HostCase>& info) {
        std::string name = info.param.scenario;
        for (char& ch : name) ch = ch == '-' ? '_' : ch;
        return name;
    });

}  // namespace
