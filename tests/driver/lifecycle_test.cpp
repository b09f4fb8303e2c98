// The driver's life cycle as a host sees it: the built plug-in loaded with dlopen, started and
// stopped on small configurations, with standard output captured. Single test thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "common/stdout_capture.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

namespace {

using mbm_test::read_file;

// Has no line end because the driver prints the configuration path right after it. A test can
// count this prefix alone, or append the path and "\n" to match the whole line.
const char* const kStartLine = "[Modbus Master Driver] ModbusMaster  Driver started";
const char* const kStopLine =
    "[Modbus Master Driver] TcpServerDriver stopped Final. Now you will start again\n";

// Counts matches that do not overlap, since each search resumes behind the last hit: "aa" occurs
// twice in "aaaa". The piece must not be empty, or the search position would never advance.
int count_of(const std::string& text, const std::string& piece) {
    int n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos;
         at = text.find(piece, at + piece.size()))
        ++n;
    return n;
}

// Linux keeps one entry per thread of the process in /proc/self/task. A directory that cannot be
// opened gives 0.
int thread_count() {
    int n = 0;
    // Thread entries are named by number, so the test on the first character leaves out only "."
    // and "..".
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

// The thread count once threads that are ending have gone (an emulator may let a joined thread
// linger for a moment): two readings 50 ms apart agree. Bounded to about two seconds.
int settled_thread_count() {
    int last = thread_count();
    for (int i = 0; i < 40; ++i) {
        usleep(50 * 1000);
        const int now = thread_count();
        if (now == last) return now;
        last = now;
    }
    // Reached only when 40 readings in a row each differed from the one before. The caller then
    // gets the latest count, not an error.
    return last;
}

// Waits, at most five seconds, until every piece is on the captured standard output: a loaded
// machine may take its time to start the run.
bool wait_for_output(const StdoutCapture& out, const std::vector<const char*>& pieces) {
    // An empty list is satisfied at the first look. Callers here ignore the result, because their
    // own expectations afterwards name the piece that is missing.
    return mbm_test::wait_until(
        [&] {
            // Takes the whole output anew at each try, so the pieces may arrive in any order.
            const std::string text = out.so_far();
            for (const char* piece : pieces) {
                if (text.find(piece) == std::string::npos) return false;
            }
            return true;
        },
        std::chrono::milliseconds(5000));
}

// Each test runs in a scratch working directory, where the driver puts modbus_master.log.
class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With a null buffer getcwd allocates the string itself, which is why TearDown frees it.
        oldCwd_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(oldCwd_), 0);
        free(oldCwd_);
    }
    // A file of the Options element around `drv`, the Drv spelling a test looks at.
    std::string config(const std::string& drv) {
        // An empty `drv` gives <Options></Options>: a valid root without a Drv element, which is a
        // different case from <Drv/> with no attributes.
        return scratch_.write("config.xml",
                              "<?xml version=\"1.0\"?>\n<Options>" + drv + "</Options>\n");
    }

    mbm_test::ScratchDir scratch_{"mbm-life"};  // removed after TearDown has left it
    // Initialised from scratch_, so it has to be declared after it.
    const std::string dir_ = scratch_.path();
    char* oldCwd_ = nullptr;
    // Declared last and so destroyed first, before the scratch directory goes.
    mbm_test::Plugin plugin_;
};

// The second start reports success but must not begin another run, and neither the second stop nor
// the destroy may print the stop line again. Hence each line is counted, not just looked for.
TEST_F(LifecycleTest, StartTwiceAndStopTwiceRunOneSequence) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    const std::string path = config("<Drv LogLevel=\"1\"/>");
    EXPECT_TRUE(driver->start(path));
    EXPECT_TRUE(driver->start(path));
    EXPECT_EQ(driver->status(), "Running");
    driver->stop();
    EXPECT_EQ(driver->status(), "Stopped");
    driver->stop();
    plugin_.destroy(driver);
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, std::string(kStartLine) + path + "\n"), 1);
    EXPECT_EQ(count_of(text, kStopLine), 1);
    EXPECT_EQ(count_of(text, "modbus master proccess task start \r\n"), 1);
}

// Despite its name, restart only brings the driver to "Stopped"; a new run needs another start.
// The two stop lines come from restart and from destroying the running driver.
TEST_F(LifecycleTest, RestartLeavesStoppedAndStartRunsAgain) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    const std::string path = config("");
    driver->start(path);
    EXPECT_TRUE(driver->restart());
    EXPECT_EQ(driver->status(), "Stopped");
    driver->start(path);
    EXPECT_EQ(driver->status(), "Running");
    plugin_.destroy(driver);
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, kStartLine), 2);
    EXPECT_EQ(count_of(text, kStopLine), 2);
}

// A file that cannot be opened does not make start fail: the driver reports "Running" until it is
// stopped, and the same object can then run a good file. The one task line counted at the end
// belongs to that second run.
TEST_F(LifecycleTest, MissingConfigurationLogsAndKeepsRunningUntilStop) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    const std::string missing = dir_ + "/absent.xml";
    EXPECT_TRUE(driver->start(missing));
    EXPECT_EQ(driver->status(), "Running");
    driver->stop();
    driver->start(config(""));
    driver->stop();
    plugin_.destroy(driver);
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, "[ERROR] "), 2);
    EXPECT_NE(text.find("] Failed to load file: " + missing + "\n"), std::string::npos);
    EXPECT_NE(text.find("] Configuration file not loaded: cannot open it (No such file or "
                        "directory)\n"),
              std::string::npos);
    EXPECT_EQ(count_of(text, "modbus master proccess task start"), 1);
}

TEST_F(LifecycleTest, MissingOptionsRootEndsTheRun) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    const std::string path = dir_ + "/config.xml";
    // Written directly because config() always supplies an Options root. The temporary stream
    // closes at the end of this statement, so the file is complete before the driver reads it.
    std::ofstream(path) << "<Other/>";
    driver->start(path);
    plugin_.destroy(driver);
    const std::string text = out.text();
    EXPECT_NE(text.find("[ERROR] [TID:"), std::string::npos);
    EXPECT_NE(text.find("] Missing <Options> root\n"), std::string::npos);
    EXPECT_EQ(text.find("proccess task start"), std::string::npos);
}

TEST_F(LifecycleTest, DestroyOfARunningDriverThenUnloadLeavesNoThread) {
    {
        // One run first, so threads that a runtime starts lazily (a sanitizer's, say) exist
        // before the count is taken.
        StdoutCapture out;
        IDDriver* warmUp = plugin_.create();
        warmUp->start(config(""));
        plugin_.destroy(warmUp);
    }
    // Taken with the library still loaded but no driver object alive, and with the warm-up's
    // capture already gone. The block below ends its own capture too, so both counts are taken
    // under like conditions.
    const int before = settled_thread_count();
    {
        StdoutCapture out;
        IDDriver* driver = plugin_.create();
        driver->start(config("<Drv LogLevel=\"2\"/>"));
        plugin_.destroy(driver);
        EXPECT_EQ(count_of(out.text(), kStopLine), 1);
    }
    plugin_.close();
    EXPECT_EQ(settled_thread_count(), before);
}

TEST_F(LifecycleTest, StopWakesTheSupervisorInsteadOfWaitingOutItsPause) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    driver->start(config(""));
    usleep(300 * 1000);  // the supervisor is now inside its 2-second pause
    const auto before = std::chrono::steady_clock::now();
    driver->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    // About 1.7 s of the pause remain when stop is called, so a stop that waited it out would
    // exceed this limit, while one that wakes the supervisor has ample room.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    plugin_.destroy(driver);
}

// Resetting a running driver must stop it first and print the reload lines afterwards, in that
// order. Both entry points must also accept a null driver.
TEST_F(LifecycleTest, ResetDriverStopsThenPrintsHotReloadLines) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    driver->start(config(""));
    plugin_.resetDriver(driver);
    EXPECT_EQ(driver->status(), "Stopped");
    plugin_.resetDriver(nullptr);
    plugin_.destroy(nullptr);
    plugin_.destroy(driver);
    const std::string text = out.text();
    const std::size_t stop = text.find(kStopLine);
    const std::size_t reload = text.find("[Modbus Master Driver] TcpServerDriver hot reload\n");
    const std::size_t reset = text.find("[Modbus Master Driver] TcpServerDriver globals reset\n");
    // npos is the largest size_t, so a missing text compares as greater than any position. A
    // missing reload line fails the second comparison, but a missing reset line would pass it,
    // hence the separate check at the end.
    ASSERT_NE(stop, std::string::npos);
    EXPECT_LT(stop, reload);
    EXPECT_LT(reload, reset);
    EXPECT_NE(reset, std::string::npos);
}

TEST_F(LifecycleTest, OnlyOneDriverObjectRunsAtATime) {
    StdoutCapture out;
    IDDriver* first = plugin_.create();
    IDDriver* second = plugin_.create();
    first->start(config(""));
    // The refused start still returns true; the refusal shows only in the status and in the error
    // line checked at the end.
    EXPECT_TRUE(second->start(config("")));
    EXPECT_EQ(second->status(), "Stopped");
    second->stop();  // must not end the other object's run
    EXPECT_EQ(first->status(), "Running");
    plugin_.destroy(second);
    plugin_.destroy(first);
    const std::string text = out.text();
    EXPECT_EQ(count_of(text, kStartLine), 1);
    EXPECT_EQ(count_of(text, kStopLine), 1);
    EXPECT_NE(text.find("[ERROR] "), std::string::npos);
}

// The logging options of the Drv element: what each combination shows on standard output.
struct DrvCase {
    // Also the label of the case in failure messages.
    const char* drv;
    std::vector<const char*> shown;
    // Checked against the complete output, after the driver is destroyed.
    std::vector<const char*> hidden;
    bool fileExpected;
};

// Level 0 and level 7 both fall back to INFO with a warning, and DEBUG lines appear at 2. At 3 the
// task line disappears though the LogLevel line stays. At 4 with FileLogging="1" the log file is
// created even though the listed lines are hidden.
TEST_F(LifecycleTest, DrvOptionsSetThresholdAndFileLogging) {
    const std::vector<DrvCase> cases = {
        {"<Drv/>",
         {"] LogLevel   = 0\n", "[WARN] ", "] Invalid LogLevel value (0), defaulting to INFO\n",
          "]  File Logging   = 0 \r\n"},
         {"[DEBUG] "},
         false},
        {"<Drv LogLevel=\"2\" FileLogging=\"1\"/>",
         {"] LogLevel   = 2\n", "]  File Logging   = 1 \r\n", "[DEBUG] ",
          "=== Read Tags (0) === \r\n"},
         {"Invalid LogLevel"},
         true},
        {"<Drv LogLevel=\"3\"/>",
         {"] LogLevel   = 3\n"},
         {"File Logging", "proccess task start"},
         false},
        {"<Drv LogLevel=\"4\" FileLogging=\"1\"/>", {}, {"File Logging", "proccess task"}, true},
        {"<Drv LogLevel=\"7\"/>",
         {"] Invalid LogLevel value (7), defaulting to INFO\n"},
         {},
         false},
        {"", {"proccess task start"}, {"LogLevel", "File Logging"}, false},
    };
    for (const DrvCase& c : cases) {
        SCOPED_TRACE(c.drv);
        // All cases share one working directory, so the file left by the second case would make
        // the third, which expects none, fail.
        std::remove("modbus_master.log");
        StdoutCapture out;
        IDDriver* driver = plugin_.create();
        driver->start(config(c.drv));
        // For a case with nothing to wait for, such as level 4, this is the only time in which
        // hidden text could appear.
        usleep(200 * 1000);  // lets the supervisor log once while the run is still on
        wait_for_output(out, c.shown);
        plugin_.destroy(driver);
        const std::string text = out.text();
        for (const char* piece : c.shown) EXPECT_NE(text.find(piece), std::string::npos) << piece;
        for (const char* piece : c.hidden) EXPECT_EQ(text.find(piece), std::string::npos) << piece;
        EXPECT_EQ(access("modbus_master.log", F_OK) == 0, c.fileExpected);
    }
}

TEST_F(LifecycleTest, LogFileGetsTheRunsLinesWithoutColour) {
    StdoutCapture out;
    IDDriver* driver = plugin_.create();
    driver->start(config("<Drv LogLevel=\"2\" FileLogging=\"1\"/>"));
    wait_for_output(out, {"proccess task start"});
    plugin_.destroy(driver);
    const std::string console = out.text();
    // Read after destroy, so that the run has ended before file and console are compared.
    const std::string file = read_file("modbus_master.log");
    EXPECT_NE(file.find("] modbus master proccess task start \r\n"), std::string::npos);
    // ESC followed by "[" opens the terminal's colour sequences.
    EXPECT_EQ(file.find("\033["), std::string::npos);
    // Every file line is also a console line, and the stdout-only lines never reach the file.
    std::istringstream lines(file);
    const std::regex shape(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[ModbusMasterDriver\] \[(DEBUG|INFO|WARN|ERROR)\] \[TID:\d+\] .*)");
    for (std::string line; std::getline(lines, line);) {
        // Lines are split at "\n", so a message ending in "\r\n" leaves a "\r" behind. The "." of
        // the pattern does not match it, and the whole-line match would fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        // A substring search, so colour codes around the line on the console do no harm.
        EXPECT_NE(console.find(line), std::string::npos) << line;
    }
    // The start and stop lines carry this spaced prefix, while logged lines carry
    // [ModbusMasterDriver], so the search tells the two kinds apart.
    EXPECT_EQ(file.find("[Modbus Master Driver]"), std::string::npos);
}

// The null parameter call only has to return. The value 7 given to the plug-in is not read back
// here.
TEST_F(LifecycleTest, SmallEntryPointsBehave) {
    StdoutCapture out;
    plugin_.setParam(nullptr, nullptr);
    plugin_.setParam("physicallayer", "7");
    EXPECT_EQ(plugin_.addTag(1, 2, 3.0, 4, 5), 0);
    EXPECT_EQ(plugin_.add(), 0);
    // Uses the system clock because getTime is compared as milliseconds since the Unix epoch.
    // Reading it first makes `before` a lower bound.
    const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const int64_t now = plugin_.getTime();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 5000);
}

}  // namespace
