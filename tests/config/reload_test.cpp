// The tables across loads: records above the new tag count, and files that do not load (directly
// and through the startup sequence). Single test thread; the logger runs inside logged_while().
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/loader_fixture.h"
#include "config/log_lines.h"

extern "C" int modbusMasterInit(const std::string& configPath);

namespace {

using ::testing::ElementsAre;

const char* const kThreeTags =
    "<serial><interface Name='rtu0'/></serial><tcp><interface Name='tcp0'/></tcp>"
    "<modbusStr><str Name='s'/></modbusStr>"
    "<Tags><Tag Name='t0' ModbusStr='s'/><Tag Name='t1' ModbusStr='s' Init='9'/>"
    "<Tag Name='t2' ModbusStr='s'/></Tags>";

// What a poll cycle leaves in a tag after a failed read.
void poll_failed(TagRecord& t) {
    std::lock_guard<std::mutex> guard(t.lock);
    t.value = t.initValue;
    t.status |= 0x40;
    t.quality = t.status;
    t.timestamp = 1700000000000;
}

void expect_never_loaded(const TagRecord& t) {
    EXPECT_STREQ(t.Name, "");
    EXPECT_STREQ(t.ModbusStr, "");
    EXPECT_EQ(t.value, 0.0);
    EXPECT_EQ(t.quality, 0);
    EXPECT_EQ(t.status, 0);
    EXPECT_EQ(t.timestamp, 0);
    EXPECT_EQ(t.strIndex, -1);
}

TEST_F(ConfigLoaderTest, ALoadClearsTheRecordsAboveItsTagCount) {
    ASSERT_EQ(load(kThreeTags), 0);
    poll_failed(g_tagSet.tags[1]);
    poll_failed(g_tagSet.tags[2]);
    ASSERT_EQ(load("<modbusStr><str Name='s'/></modbusStr><Tags><Tag Name='n0'/></Tags>"), 0);
    EXPECT_EQ(g_tagSet.count.load(), 1);
    EXPECT_STREQ(tag(0).Name, "n0");
    EXPECT_EQ(tag(0).strIndex, -1);
    expect_never_loaded(tag(1));
    expect_never_loaded(tag(2));
    EXPECT_EQ(str(0).tagCount, 0);

    // Without a Tags section too, no tag of the earlier load is left.
    ASSERT_EQ(load(kThreeTags), 0);
    ASSERT_EQ(load(""), 0);
    EXPECT_EQ(g_tagSet.count.load(), 0);
    expect_never_loaded(tag(0));
}

struct BadFile {
    const char* what;
    const char* text;  // null: the file does not exist
    const char* message;
};

const BadFile kBadFiles[] = {
    {"missing file", nullptr, "Failed to load file: %s\n"},
    {"not XML", "this is not XML", "Failed to load file: %s\n"},
    {"not well-formed", "<Options><Tags><Tag Name='t'></Options>", "Failed to load file: %s\n"},
    {"empty", "", "Failed to load file: %s\n"},
    {"other root", "<?xml version='1.0'?><Config><Tags/></Config>", "Missing <Options> root\n"},
    {"Options below the root", "<Root><Options/></Root>", "Missing <Options> root\n"},
    {"lower-case options", "<options/>", "Missing <Options> root\n"},
};

std::string with_path(const char* message, const std::string& path) {
    std::string text = message;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, path);
    return text;
}

// The loader's result -1 and its message; the run has no tags any more, while the interface and
// string tables are not the loader's to empty.
TEST_F(ConfigLoaderTest, AFileThatDoesNotLoadLeavesNoTags) {
    for (const BadFile& bad : kBadFiles) {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(load(kThreeTags), 0);
        poll_failed(g_tagSet.tags[1]);
        const ScratchFile file(bad.text != nullptr ? bad.text : "");
        const std::string path = bad.text != nullptr ? file.path() : "/nonexistent/mbm/config.xml";
        int result = 0;
        const std::vector<LogLine> lines = logged_while(
            Logger::DEBUG, [&] { result = load_tags_from_cfg(path.c_str(), g_tagSet); });
        EXPECT_EQ(result, -1);
        EXPECT_THAT(lines, ElementsAre(LogLine{"ERROR", with_path(bad.message, path)}));
        EXPECT_EQ(g_tagSet.count.load(), 0);
        for (int handle = 0; handle < 3; ++handle) expect_never_loaded(tag(handle));
        EXPECT_EQ(g_interfaceCount.load(), 2);
        EXPECT_EQ(g_strCount.load(), 1);
    }
}

TEST_F(ConfigLoaderTest, TheStartupSequenceEndsOnAFileThatDoesNotLoad) {
    for (const BadFile& bad : kBadFiles) {
        if (bad.text == nullptr) continue;
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(load(kThreeTags), 0);
        poll_failed(g_tagSet.tags[0]);
        const ScratchFile file(bad.text);
        const std::string path = file.path();
        int result = 0;
        const std::vector<LogLine> lines =
            logged_while(Logger::INFO, [&] { result = modbusMasterInit(path); });
        EXPECT_EQ(result, 1);
        EXPECT_THAT(lines, ElementsAre(LogLine{"INFO", "Modbus Master Driver Init  \n"},
                                       LogLine{"INFO", "Config file = " + path},
                                       LogLine{"ERROR", with_path(bad.message, path)}));
        EXPECT_EQ(g_tagSet.count.load(), 0);
        expect_never_loaded(tag(0));
    }
}

// A host thread reads tags under their locks while loads of two configurations alternate: each
// record it sees is never-loaded or whole, never part of one file and part of the other.
TEST_F(ConfigLoaderTest, ReadsDuringLoadsSeeWholeRecords) {
    constexpr int kTags = 200;
    std::string a = "<modbusStr><str Name='s'/></modbusStr><Tags>";
    std::string b = a;
    for (int i = 0; i < kTags; ++i) {
        a += "<Tag Name='a" + std::to_string(i) + "' Address='" + std::to_string(i) +
             "' Quality='1' ModbusStr='s'/>";
        b += "<Tag Name='b" + std::to_string(i) + "' Address='" + std::to_string(1000 + i) +
             "' Quality='2'/>";
    }
    a += "</Tags>";
    b += "</Tags>";
    const ScratchFile fileA(options_file(a));
    const ScratchFile fileB(options_file(b));

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread host([&] {
        while (!done.load()) {
            for (int i = 0; i < kTags; ++i) {
                TagRecord& t = g_tagSet.tags[i];
                std::lock_guard<std::mutex> guard(t.lock);
                const bool whole = (t.Name[0] == '\0' && t.Address == 0 && t.status == 0) ||
                                   (t.Name[0] == 'a' && t.Address == uint32_t(i) && t.status == 1 &&
                                    t.strIndex == 0) ||
                                   (t.Name[0] == 'b' && t.Address == uint32_t(1000 + i) &&
                                    t.status == 2 && t.strIndex == -1);
                if (!whole) torn.fetch_add(1);
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        Re_init_all_globle_variable();
        EXPECT_EQ(load_tags_from_cfg((round % 2 ? fileB : fileA).path(), g_tagSet), 0);
    }
    done.store(true);
    host.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
