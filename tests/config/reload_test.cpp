// The tables across loads: records above the new tag count, and files that do not load (missing,
// malformed, not a regular file, too large), directly and through the startup sequence. Single
// test thread, with a watchdog thread for opens that could wait; the logger runs in logged_while().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "config/loader_fixture.h"
#include "config/log_lines.h"
#include "support/scratch_dir.h"

extern "C" int modbusMasterInit(const std::string& configPath);

namespace {

const char* const kThreeTags =
    "<serial><interface Name='rtu0'/></serial><tcp><interface Name='tcp0'/></tcp>"
    "<modbusStr><str Name='s'/></modbusStr>"
    "<Tags><Tag Name='t0' ModbusStr='s'/><Tag Name='t1' ModbusStr='s' Init='9'/>"
    "<Tag Name='t2' ModbusStr='s' Quality='3'/></Tags>";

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

enum class Kind { Missing, Text, Fifo, Directory, Device, SizedAt };

struct BadFile {
    const char* what;
    Kind kind;
    const char* text;    // Text: the content; SizedAt: what precedes the NUL padding
    long long size;      // SizedAt: the file's length
    const char* reason;  // after "Configuration file not loaded: "; null: the root is missing
};

constexpr long long kLimit = static_cast<long long>(MAX_CONFIG_FILE_BYTES);

const BadFile kBadFiles[] = {
    {"missing file", Kind::Missing, nullptr, 0, "cannot open it (No such file or directory)"},
    {"not XML", Kind::Text, "this is not XML", 0, "XML_ERROR_PARSING_TEXT at line 1"},
    {"not well-formed", Kind::Text, "<Options><Tags><Tag Name='t'></Options>", 0,
     "XML_ERROR_MISMATCHED_ELEMENT at line 1"},
    {"broken on line 3", Kind::Text, "<Options>\n<Tags/>\n<Tag Name='x' Name='y'/></Options>", 0,
     "XML_ERROR_PARSING_ATTRIBUTE at line 3"},
    {"empty", Kind::Text, "", 0, "XML_ERROR_EMPTY_DOCUMENT"},
    {"FIFO without a writer", Kind::Fifo, nullptr, 0, "it is a FIFO, not a regular file"},
    {"directory", Kind::Directory, nullptr, 0, "it is a directory, not a regular file"},
    {"character device", Kind::Device, nullptr, 0, "it is a character device, not a regular file"},
    {"one byte over the size limit", Kind::SizedAt, "<Options/>", kLimit + 1,
     "it is 16777217 bytes, more than the limit of 16777216"},
    {"other root", Kind::Text, "<?xml version='1.0'?><Config><Tags/></Config>", 0, nullptr},
    {"Options below the root", Kind::Text, "<Root><Options/></Root>", 0, nullptr},
    {"lower-case options", Kind::Text, "<options/>", 0, nullptr},
};

// The path a case names, made in a scratch folder that goes with it.
class BadPath {
  public:
    explicit BadPath(const BadFile& bad) : path_(dir_.file("config.xml")) {
        switch (bad.kind) {
            case Kind::Missing:
                break;
            case Kind::Text:
                std::ofstream(path_, std::ios::binary) << bad.text;
                break;
            case Kind::Fifo:
                mkfifo(path_.c_str(), 0600);
                break;
            case Kind::Directory:
                mkdir(path_.c_str(), 0700);
                break;
            case Kind::Device:
                path_ = "/dev/zero";
                break;
            case Kind::SizedAt:
                std::ofstream(path_, std::ios::binary) << bad.text;
                truncate(path_.c_str(), bad.size);  // sparse: no disk is used for the padding
                break;
        }
    }
    BadPath(const BadPath&) = delete;
    BadPath& operator=(const BadPath&) = delete;
    const std::string& path() const { return path_; }

  private:
    mbm_test::ScratchDir dir_{"mbm-badconfig"};  // takes the file, FIFO or folder with it
    std::string path_;
};

// Runs body, bounded: an open that waits for a FIFO writer is released after five seconds by
// opening the FIFO for writing, and then reported.
template <typename Body>
void without_blocking(const std::string& path, Body body) {
    std::atomic<bool> done{false};
    std::atomic<bool> released{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done.load(); ++i) usleep(10 * 1000);
        if (done.load()) return;
        released.store(true);
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    });
    body();
    done.store(true);
    watchdog.join();
    EXPECT_FALSE(released.load()) << "the load waited on " << path;
}

std::vector<LogLine> failure_lines(const BadFile& bad, const std::string& path) {
    if (bad.reason == nullptr) return {LogLine{"ERROR", "Missing <Options> root\n"}};
    return {LogLine{"ERROR", "Failed to load file: " + path + "\n"},
            LogLine{"ERROR", std::string("Configuration file not loaded: ") + bad.reason + "\n"}};
}

// What a file that does not load leaves of the three tags of kThreeTags, after a failed read of
// tag 1 and none yet of tags 0 and 2: values and timestamps as they were, every quality bad, the
// working status byte (3 for tag 2) beside the read-failure bit.
void expect_kept_as_failed() {
    EXPECT_EQ(g_tagSet.count.load(), 0);
    const struct {
        const char* name;
        double value;
        int64_t timestamp;
        int quality;
    } kept[] = {{"t0", 0.0, 0, 0x40}, {"t1", 9.0, 1700000000000, 0x40}, {"t2", 0.0, 0, 0x43}};
    for (int handle = 0; handle < 3; ++handle) {
        SCOPED_TRACE(handle);
        EXPECT_STREQ(g_tagSet.tags[handle].Name, kept[handle].name);
        EXPECT_EQ(g_tagSet.tags[handle].value, kept[handle].value);
        EXPECT_EQ(g_tagSet.tags[handle].timestamp, kept[handle].timestamp);
        EXPECT_EQ(g_tagSet.tags[handle].quality, kept[handle].quality);
        EXPECT_EQ(g_tagSet.tags[handle].status, kept[handle].quality);
    }
}

// The loader's result -1, the message and its reason; the tags are kept but marked failed, while
// the interface and string tables are not the loader's to empty.
TEST_F(ConfigLoaderTest, AFileThatDoesNotLoadKeepsTheTagsMarkedFailed) {
    for (const BadFile& bad : kBadFiles) {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(load(kThreeTags), 0);
        poll_failed(g_tagSet.tags[1]);
        const BadPath file(bad);
        int result = 0;
        std::vector<LogLine> lines;
        without_blocking(file.path(), [&] {
            lines = logged_while(
                Logger::DEBUG, [&] { result = load_tags_from_cfg(file.path().c_str(), g_tagSet); });
        });
        EXPECT_EQ(result, -1);
        EXPECT_EQ(lines, failure_lines(bad, file.path()));
        expect_kept_as_failed();
        EXPECT_EQ(g_interfaceCount.load(), 2);
        EXPECT_EQ(g_strCount.load(), 1);
    }
}

TEST_F(ConfigLoaderTest, TheStartupSequenceEndsOnAFileThatDoesNotLoad) {
    for (const BadFile& bad : kBadFiles) {
        SCOPED_TRACE(bad.what);
        ASSERT_EQ(load(kThreeTags), 0);
        poll_failed(g_tagSet.tags[1]);
        const BadPath file(bad);
        const std::string path = file.path();
        int result = 0;
        std::vector<LogLine> lines;
        without_blocking(path, [&] {
            lines = logged_while(Logger::INFO, [&] { result = modbusMasterInit(path); });
        });
        EXPECT_EQ(result, 1);
        std::vector<LogLine> expected = {LogLine{"INFO", "Modbus Master Driver Init  \n"},
                                         LogLine{"INFO", "Config file = " + path}};
        for (const LogLine& line : failure_lines(bad, path)) expected.push_back(line);
        EXPECT_EQ(lines, expected);
        expect_kept_as_failed();
    }
}

// A file may be as large as the limit: a document padded with NULs up to it loads.
TEST_F(ConfigLoaderTest, AFileAtTheSizeLimitLoads) {
    const BadFile atLimit{"at the limit", Kind::SizedAt,
                          "<Options><Tags><Tag Name='t'/></Tags></Options>", kLimit, nullptr};
    const BadPath file(atLimit);
    EXPECT_EQ(load_tags_from_cfg(file.path().c_str(), g_tagSet), 0);
    EXPECT_EQ(g_tagSet.count.load(), 1);
    EXPECT_STREQ(tag(0).Name, "t");
    EXPECT_EQ(tag(0).quality, 0);
    EXPECT_EQ(tag(0).timestamp, 0);
}

// After a failed load, a good one shows its tags as never read: value 0, quality 0, timestamp 0.
TEST_F(ConfigLoaderTest, AGoodLoadAfterAFailedOneStartsTheTagsUnread) {
    ASSERT_EQ(load(kThreeTags), 0);
    poll_failed(g_tagSet.tags[1]);
    const BadPath missing(kBadFiles[0]);
    logged_while(Logger::ERROR, [&] { load_tags_from_cfg(missing.path().c_str(), g_tagSet); });
    ASSERT_EQ(load(kThreeTags), 0);
    for (int handle = 0; handle < 3; ++handle) {
        EXPECT_EQ(tag(handle).value, 0.0) << handle;
        EXPECT_EQ(tag(handle).quality, 0) << handle;
        EXPECT_EQ(tag(handle).status, handle == 2 ? 3 : 0) << handle;
        EXPECT_EQ(tag(handle).timestamp, 0) << handle;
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
