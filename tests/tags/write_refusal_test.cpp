// Writes that could never reach a slave are refused (-1) with their reason logged once per string
// and run, through the plug-in as a host loads it; a Name shared by a dead and a live interface
// is served by the live one. A real TCP slave on loopback. Test thread only.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fault_slave.h"
#include "host_harness.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"
#include "support/wait.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// Handles in file order: a served string, then one string per way of never being sent.
enum Handle : int {
    kServed,
    kNoContextBaud,
    kNoContextParity,
    kUnitId248,
    kDisabled,
    kShared,
    kBeyondAddresses
};

std::string config(int port) {
    const Attributes serial{{"BaudRate", 0},    {"DataBit", 8},        {"StopBit", 1},
                            {"ParityBit", "N"}, {"SlaveTimeout", 200}, {"PollDelay", 0}};
    ConfigXml x;
    x.drv({{"LogLevel", 1}})
        .serial("nobaud", "/dev/null", serial)
        .serial("badparity", "/dev/null",
                Attributes(serial).set("BaudRate", "9600").set("ParityBit", "o"))
        .serial("dup", "/dev/null", serial);
    for (const char* name : {"line", "dup"}) {
        x.tcp(name, port, {{"SlaveTimeout", 300}, {"PollDelay", 0}});
    }
    struct Str {
        const char* name;
        int slave;
        const char* interface;
        int enable;
    };
    const Str strings[] = {{"served", 1, "line", 1},         {"nobaud", 1, "nobaud", 1},
                           {"badparity", 1, "badparity", 1}, {"unit248", 248, "line", 1},
                           {"disabled", 1, "line", 0},       {"shared", 1, "dup", 1}};
    for (const Str& s : strings) {
        x.str(s.name, s.interface, {{"SlaveID", s.slave}, {"No", 2}, {"Enable", s.enable}});
    }
    for (const Str& s : strings) x.tag(s.name, 1, s.name, {{"Type", "AO"}});
    // 65537 cut to 16 bits would be register 1, the served tag's own.
    x.tag("beyond", 65537, "served", {{"Type", "AO"}});
    return x.text();
}

int lines_with(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

struct RefusalCase {
    Handle handle;
    const char* line;  // the WARN line's text after "[interface] "
};

TEST(WriteRefusal, NeverSentWritesAreRefusedOnceLoggedAndServedOnesArrive) {
    const RefusalCase refused[] = {
        {kNoContextBaud,
         "[nobaud] Writes to string nobaud (slave 1) are refused: no connection of this run "
         "serves its interface"},
        {kNoContextParity,
         "[badparity] Writes to string badparity (slave 1) are refused: no connection of this "
         "run serves its interface"},
        {kUnitId248,
         "[line] Writes to string unit248 (slave 248) are refused: its slave id is not one the "
         "interface can address"},
        {kDisabled,
         "[line] Writes to string disabled (slave 1) are refused: the string is disabled "
         "(Enable 0)"},
        {kBeyondAddresses,
         "[line] Writes to string served (slave 1) are refused: a tag's address lies beyond the "
         "Modbus addresses (0 to 65535)"},
    };
    FaultSlave slave;
    ScratchDir dir;
    const std::string path = dir.write("refusals.xml", config(slave.port()));
    const std::string output = dir.path() + "/stdout.txt";
    Plugin plugin;
    IDDriver* driver = plugin.create();
    int servedResult = -2, sharedResult = -2, afterStop = -2;
    bool sharedGood = false;
    TagView afterStopTag;
    std::vector<int> results;
    {
        QuietStdout toFile(output);
        driver->start(path);
        // The served tag reads good once the run is up; writes before that may meet the load.
        sharedGood = wait_until(
            [&] {
                const TagView t = read_tag(driver, kShared);
                return t.result == 0 && t.quality == 0 && t.timestamp != 0;
            },
            10s);
        for (const RefusalCase& c : refused) {
            results.push_back(write_tag(driver, c.handle, 7));
            results.push_back(write_tag(driver, c.handle, 8));  // same reason: no second line
        }
        servedResult = write_tag(driver, kServed, 41);
        sharedResult = write_tag(driver, kShared, 42);
        wait_until([&] { return slave.writes().size() >= 2; }, 10s);
        driver->stop();
        afterStop = write_tag(driver, kServed, 43);
        write_tag(driver, kServed, 44);
        afterStopTag = read_tag(driver, kServed);
        // Between runs the logger is stopped: the line comes out when the next run logs.
        driver->start(path);
        driver->stop();
    }
    plugin.destroy(driver);

    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], -1) << i;
    for (const RefusalCase& c : refused) EXPECT_EQ(lines_with(output, c.line), 1) << c.line;
    EXPECT_EQ(servedResult, 0);
    EXPECT_TRUE(sharedGood) << "the live interface of a shared Name does not serve its strings";
    EXPECT_EQ(sharedResult, 0);
    EXPECT_EQ(slave.writes().size(), 2u);
    // After stop() nothing would send the write: refused, the tag shows what the host wrote.
    EXPECT_EQ(afterStop, -1);
    EXPECT_EQ(afterStopTag.value, 44);
    EXPECT_EQ(lines_with(output,
                         "[line] Writes to string served (slave 1) are refused: no run is "
                         "active"),
              1);
}

}  // namespace
