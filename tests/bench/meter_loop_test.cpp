// The energy-meter bench loop against two RTU meters on a socat pty pair: the logged blocks and
// floats, the failure messages by level, the wire order and pause, and the ways out of the loop.
#include "bench/meter_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "pty_pair.h"
#include "support/plugin.h"
#include "two_meters.h"

namespace {

using namespace std::chrono_literals;
using mbm_test::Fault;
using mbm_test::PtyPair;
using mbm_test::TwoMeters;

// Runs meter_reading_loop against simulated meters and checks what it logs, what it requests on
// the wire and how it ends. The in-process cases go through run_loop, which sets up the logger,
// runs the loop on a second thread and turns the logger's history into Entry values with parse.
// Expected logs are Entry lists, built with header and float_line for good reads and written out
// by hand for failures. The pty pair, the responder and the faults must be in place before
// run_loop starts. The exported routine is tried apart from these, in a forked child.
struct Entry {
    std::string level;
    std::string text;
    bool operator==(const Entry& other) const { return level == other.level && text == other.text; }
};

// Gtest prints a mismatched Entry through this operator; line breaks are spelled out because a
// missing or extra one would otherwise be hard to see.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    std::string shown;
    for (char c : e.text) shown += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
    return out << e.level << " \"" << shown << "\"";
}

// Takes the level from the bracket after the module's and the text from behind the first "] "
// after the TID marker, keeping leading and trailing newlines. The offsets come straight from
// find(), so a line has to carry both markers.
Entry parse(const std::string& line) {
    const std::string module = std::string("[") + Logger::MODULE_NAME + "] [";
    const std::size_t levelAt = line.find(module) + module.size();
    const std::size_t textAt = line.find("] ", line.find("[TID:")) + 2;
    return {line.substr(levelAt, line.find(']', levelAt) - levelAt), line.substr(textAt)};
}

struct LoopRun {
    std::vector<Entry> log;
    int keepGoingCalls = 0;
};

// Runs the loop for `rounds` rounds with the logger at `threshold`; a loop that does not come
// back within a bound ends the test binary rather than hanging the suite.
LoopRun run_loop(const std::string& device, int rounds, Logger::Level threshold) {
    LoopRun run;
    Logger::setLevel(threshold);
    Logger::init();
    // Entries left by earlier cases would otherwise end up in this run's comparison.
    Logger::clearHistory();
    auto done = std::async(std::launch::async, [&] {
        // The counter rises before the comparison: with rounds = 2 the first call gives 1 < 2 and
        // goes on, the second 2 < 2 and stops. A loop that asks once per round therefore makes
        // exactly `rounds` calls.
        meter_reading_loop(device.c_str(), [&] { return ++run.keepGoingCalls < rounds; });
    });
    // The destructor of a std::async future waits for its thread, so leaving this function on a
    // timeout would still block; hence _Exit.
    if (done.wait_for(30s) != std::future_status::ready) {
        std::fprintf(stderr, "meter_reading_loop did not return\n");
        std::_Exit(1);
    }
    Logger::shutdown();
    for (const std::string& line : Logger::history()) run.log.push_back(parse(line));
    return run;
}

// The count includes ".", ".." and the descriptor opendir holds, so only the difference between
// two calls means anything. It is -1 when the directory cannot be opened.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

std::string float_line(int k, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "Float %d: %.2f\n", k, value);
    return text;
}

std::string header(int slave, int string, int first, int last) {
    return " slave - " + std::to_string(slave) + " || string - " + std::to_string(string) +
           " Float values from energy meter [" + std::to_string(first) + " - " +
           std::to_string(last) + "]:\n";
}

// The line and two meters that every connected case needs.
class MeterLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.ok()) << "socat pty pair did not come up";
        meters_ = std::make_unique<TwoMeters>(pair_.slave_end());
        ASSERT_TRUE(meters_->ok());
    }
    PtyPair pair_;
    // Declared after pair_ and so destroyed before it: the responder goes away while its pty still
    // exists.
    std::unique_ptr<TwoMeters> meters_;
};

TEST_F(MeterLoopTest, OnePassLogsEveryBlockOfBothMetersInOrder) {
    const int descriptorsBefore = open_descriptors();
    const LoopRun run = run_loop(pair_.master_end(), 1, Logger::DEBUG);

    struct Expected {
        int string, first, last, values;
    };
    // A float fills two registers: 99 to 148 is 50 registers or 25 floats, 199 to 230 is 32
    // registers or 16 floats.
    const Expected blocks[] = {{1, 99, 148, 25}, {2, 149, 198, 25}, {3, 199, 230, 16}};
    std::vector<Entry> expected = {{"DEBUG", "\n Modbus slave id set = 1 \n"}};
    for (int slave : {1, 2}) {
        if (slave == 2) expected.push_back({"DEBUG", "start Reading Slave id :-2"});
        for (const Expected& b : blocks) {
            expected.push_back({"DEBUG", header(slave, b.string, b.first, b.last)});
            for (int k = 0; k < b.values; ++k) {
                // For k = 24 in the first block the address is 99 + 48 = 147, the pair 147/148
                // that ends the block.
                const float value = mbm_test::meter_value(slave, b.first + 2 * k);
                expected.push_back({"DEBUG", float_line(k, value)});
            }
        }
    }
    EXPECT_EQ(run.log, expected);
    // The EXPECT_EQ before it lets the test go on after a mismatch, so the size is checked before
    // entry 2 is indexed.
    ASSERT_GE(run.log.size(), 3u);
    EXPECT_EQ(run.log[2].text, "Float 0: 10.00\n");  // registers 0x0000, 0x4120
    EXPECT_EQ(run.keepGoingCalls, 1);
    EXPECT_EQ(open_descriptors(), descriptorsBefore) << "the line was left open";
}

TEST_F(MeterLoopTest, EachRoundReadsSlaveOneThenPausesThenSlaveTwo) {
    const LoopRun run = run_loop(pair_.master_end(), 2, Logger::INFO);
    EXPECT_TRUE(run.log.empty());  // every message of a good pass is DEBUG
    EXPECT_EQ(run.keepGoingCalls, 2);

    const auto requests = meters_->requests();
    // Rows hold unit, first address and register count; i % 6 applies them again to the second
    // round.
    const int order[][3] = {{1, 99, 50}, {1, 149, 50}, {1, 199, 32},
                            {2, 99, 50}, {2, 149, 50}, {2, 199, 32}};
    ASSERT_EQ(requests.size(), 12u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const int* want = order[i % 6];
        EXPECT_EQ(requests[i].unitId, want[0]) << "request " << i;
        EXPECT_EQ(requests[i].address, want[1]) << "request " << i;
        EXPECT_EQ(requests[i].count, want[2]) << "request " << i;
    }
    // Requests 2 and 8 are slave 1's last reads in rounds one and two, so the gaps measured are 2
    // to 3 and 8 to 9. With a lower bound alone, a slow machine cannot fail the check.
    for (std::size_t lastOfSlave1 : {2u, 8u}) {
        EXPECT_GE(requests[lastOfSlave1 + 1].received - requests[lastOfSlave1].received, 900ms)
            << "no pause before slave 2 in round " << lastOfSlave1 / 6 + 1;
    }
}

struct FailureCase {
    const char* name;
    int silentUnit;     // 0: none
    int exceptionUnit;  // 0: none; the exception answers the block at 99
    Logger::Level threshold;
    bool wholeLog;  // else only the "Read fail" lines are compared
    std::vector<Entry> expected;
};

// Gtest finds this overload through the argument's namespace and shows the case name instead of
// the object's bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class MeterFailureTest : public MeterLoopTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MeterFailureTest, FailedReadsLogTheirMessagesAndTheLoopGoesOn) {
    const FailureCase& c = GetParam();
    if (c.silentUnit != 0) meters_->set_fault(c.silentUnit, Fault::Silent);
    if (c.exceptionUnit != 0) {
        meters_->set_exception_code(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        meters_->set_fault(c.exceptionUnit, Fault::Exception, 99);
    }
    const LoopRun run = run_loop(pair_.master_end(), 1, c.threshold);

    std::vector<Entry> failures;
    for (const Entry& e : run.log) {
        // At DEBUG the good reads of the other meter are logged too, and the filter drops them.
        // The substring matches both "Read fail-" and "Read fail:".
        if (c.wholeLog || e.text.find("Read fail") != std::string::npos) failures.push_back(e);
    }
    EXPECT_EQ(failures, c.expected);
    EXPECT_EQ(run.keepGoingCalls, 1);
    EXPECT_EQ(meters_->requests().size(), 6u);  // no retries
}

const Entry kFail1{"WARN", "\n Read fail- string-1  \n"};
const Entry kFail2{"WARN", "\n Read fail- string-2  \n"};
const Entry kFail3{"WARN", "\n Read fail- string-3  \n"};

// The two slaves report differently. For slave 1 the block at 149 fails at DEBUG, so INFO hides
// it, and no error text appears. For slave 2 all three failures are WARN, and the error text comes
// once, before the line of the first block.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeterFailureTest,
    ::testing::Values(
        FailureCase{"Slave1SilentAtInfoHidesBlock149", 1, 0, Logger::INFO, true, {kFail1, kFail3}},
        FailureCase{"Slave1SilentAtDebugShowsBlock149AtDebug",
                    1,
                    0,
                    Logger::DEBUG,
                    false,
                    {kFail1, {"DEBUG", "\n Read fail- string-2  \n"}, kFail3}},
        FailureCase{"Slave2SilentGivesErrorTextFirst",
                    2,
                    0,
                    Logger::INFO,
                    true,
                    {{"WARN", "\n Read fail: Connection timed out \n"}, kFail1, kFail2, kFail3}},
        FailureCase{"Slave2ExceptionOnFirstBlock",
                    0,
                    2,
                    Logger::INFO,
                    true,
                    {{"WARN", "\n Read fail: Illegal data address \n"}, kFail1}},
        FailureCase{
            "Slave1ExceptionOnFirstBlockHasNoErrorText", 0, 1, Logger::INFO, true, {kFail1}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

struct ExitCase {
    const char* name;
    std::string device;
    std::vector<Entry> expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class MeterExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(MeterExitTest, ReturnsWithoutLoopingAndLogsOnlyItsLine) {
    const ExitCase& c = GetParam();
    const int descriptorsBefore = open_descriptors();
    // Three rounds would let a running loop carry on, so zero calls of the callback show that it
    // returned before finishing a round.
    const LoopRun run = run_loop(c.device, 3, Logger::DEBUG);
    EXPECT_EQ(run.log, c.expected);
    EXPECT_EQ(run.keepGoingCalls, 0);
    EXPECT_EQ(open_descriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeterExitTest,
    ::testing::Values(
        ExitCase{"MissingDevice",
                 "/tmp/benchloop-missing-" + std::to_string(getpid()),
                 {{"DEBUG", "\n Modbus slave id set = 1 \n"}}},
        ExitCase{"NoContext", "", {{"ERROR", "Unable to create the libmodbus context\n"}}}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// The exported routine, looked up in the built plug-in as a host does, gives up when its fixed
// device is missing instead of looping. Run in a child so that a hang cannot stall the suite.
TEST(MeterExportTest, ExportedRoutineReturnsWhenTheFixedDeviceIsMissing) {
    struct stat st;
    if (stat("/dev/ttymxc2", &st) == 0) GTEST_SKIP() << "/dev/ttymxc2 exists: the loop never ends";
    // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
    // copied from the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::unique_ptr<mbm_test::Plugin> plugin;
        try {
            plugin = std::make_unique<mbm_test::Plugin>();
        } catch (const std::exception&) {
            _exit(2);
        }
        void (*routine)() = nullptr;
        try {
            // Itanium-ABI mangled name of Meter_Reading_testing_loop(): 26 is the length of the
            // name and v the empty parameter list.
            routine = plugin->symbol<void (*)()>("_Z26Meter_Reading_testing_loopv");
        } catch (const std::exception&) {
            _exit(3);
        }
        routine();
        _exit(0);  // the plug-in stays loaded, as in a host that exits
    }
    int status = -1;
    pid_t done = 0;
    // 1000 polls 10 ms apart give the 10 s bound. waitpid returns 0 while the child runs; its pid,
    // or -1 on an error, ends the polling.
    for (int i = 0; i < 1000 && done == 0; ++i) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(10'000);
    }
    if (done == 0) {
        kill(child, SIGKILL);
        // Collects the killed child so that no zombie stays behind.
        waitpid(child, &status, 0);
        FAIL() << "Meter_Reading_testing_loop did not return within 10 s";
    }
    // False when a signal ended the child, so a crash in the routine is not taken for an exit
    // code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: dlopen failed, 3: symbol missing";
}

}  // namespace
