// The host's tag reads and writes on tables filled by hand: refusals, the queued slot, the four
// standard-output lines, the read after a write, queue limits, lock nesting, concurrent writers.
#include <atomic>
#include <thread>

#include "tag_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr double kHostValue = 77;
constexpr uint8_t kHostQuality = 9;
constexpr int64_t kHostTimestamp = 42;

// Polls predicate (at most about 3 s) until it holds.
template <typename Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 300; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

// ---- Read requests ----

TEST_F(TagTables, ReadRefusesBadHandlesAndNullRecordLeavingRecordAndLogAlone) {
    const int s = add_string("good");
    const int h = add_tag("t0", s, 10);
    set_tag(h, 3.25, 0x40, 1234);
    const struct {
        int handle;
        bool nullRecord;
    } cases[] = {{-1, false}, {4000, false}, {MAX_TAGS + 100, false}, {h, true}};
    for (const auto& c : cases) {
        ExternTagData data{-9.0, 0xEE, -9};
        EXPECT_EQ(read_tag_fun(c.handle, c.nullRecord ? nullptr : &data), -1) << c.handle;
        EXPECT_EQ(data.value, -9.0);
        EXPECT_EQ(data.quality, 0xEE);
        EXPECT_EQ(data.timestamp, -9);
    }
    EXPECT_EQ(log_count("Tag["), 0);
}

TEST_F(TagTables, ReadOfFreshTagGivesZerosAndTheExactDebugLine) {
    const int s = add_string("good");
    const int fresh = add_tag("fresh", s, 10);
    {
        TagRecord& t = g_tagSet.tags[fresh];
        std::lock_guard<std::mutex> guard(t.lock);
        t.initValue = 12.5;  // neither Init nor a configured Quality shows before a poll
        t.status = 5;
    }
    ExternTagData data{-1.0, 0xEE, -1};
    ASSERT_EQ(read_tag_fun(fresh, &data), 0);
    EXPECT_EQ(data.value, 0.0);
    EXPECT_EQ(data.quality, 0);
    EXPECT_EQ(data.timestamp, 0);

    const int polled = add_tag("polled", s, 11);
    set_tag(polled, 12.5, 192, 1700000000123);
    ASSERT_EQ(read_tag_fun(polled, &data), 0);
    EXPECT_EQ(data.value, 12.5);
    EXPECT_EQ(data.quality, 192);
    EXPECT_EQ(data.timestamp, 1700000000123);
    EXPECT_EQ(log_count("] Tag[1] Name: polled, Tag Value: 12.500 || Tag Quality : 192 || "
                        "Tag TimeStamp : 1700000000123  \r\n"),
              1);
}

// ---- Write refusals ----

enum class Effect { Silent, TagUnchanged, TagUpdated };

struct Refusal {
    const char* name;
    int (*setup)();  // fills the tables; returns the handle to write
    bool nullRecord;
    Effect effect;
};

// Every setup starts from string 0 "good" (FC 3, DataType 4, tcp1) and tag 0 linked to it.
const Refusal kRefusals[] = {
    {"NullRecord", [] { return 0; }, true, Effect::Silent},
    {"HandleMinusOne", [] { return -1; }, false, Effect::Silent},
    {"Handle4000", [] { return 4000; }, false, Effect::Silent},
    {"HandleAtTagCount",
     [] {
         // A fully linked record of an earlier run that the count no longer covers.
         const int h = TagTables::add_tag("stale", 0, 20);
         g_tagSet.count.store(h);
         return h;
     },
     false, Effect::TagUnchanged},
    {"HandleFarAboveTagCount",
     [] {
         TagRecord& t = g_tagSet.tags[3999];
         std::lock_guard<std::mutex> guard(t.lock);
         std::strcpy(t.ModbusStr, "good");
         t.strIndex = 0;
         return 3999;
     },
     false, Effect::TagUnchanged},
    {"EmptyModbusStr",
     [] {
         // A str without Name and a Tag without ModbusStr: equal empty texts, yet no tag.
         const int s = TagTables::add_string("");
         return TagTables::add_tag("noname", s, 30);
     },
     false, Effect::TagUnchanged},
    {"NoSuchString",
     [] {
         TagTables::TagStart ghost;
         ghost.modbusStr = "ghost";
         return TagTables::add_tag("orphan", -1, 40, ghost);
     },
     false, Effect::TagUnchanged},
    {"LinkBeyondStringCount",
     [] {
         const int h = TagTables::add_tag("late", 0, 50);
         g_tagSet.tags[h].strIndex = 7;
         return h;
     },
     false, Effect::TagUnchanged},
    {"LinkToAnotherString",
     [] {
         // As while a restart reloads the strings: the old index now holds another string.
         const int h = TagTables::add_tag("moved", 0, 50);
         std::strcpy(g_modbusStrs[0].Name, "goodbye");
         return h;
     },
     false, Effect::TagUnchanged},
    {"DataType0", [] { return TagTables::add_tag("dt0", TagTables::add_string("dt0", 3, 0), 60); },
     false, Effect::TagUpdated},
    {"DataType20",
     [] { return TagTables::add_tag("dt20", TagTables::add_string("dt20", 3, 20), 60); }, false,
     Effect::TagUpdated},
    {"DataType255",
     [] { return TagTables::add_tag("dt255", TagTables::add_string("dt255", 3, 255), 60); }, false,
     Effect::TagUpdated},
    {"StringDisabled",
     [] { return TagTables::add_tag("off", TagTables::add_string("off", 3, 9, 0), 60); }, false,
     Effect::TagUpdated},
    {"SysConfigString",
     [] { return TagTables::add_tag("tcp1", TagTables::add_string("SYSConfig", 3, 9), 0); }, false,
     Effect::TagUpdated},
    {"DiscreteInputString",
     [] { return TagTables::add_tag("di", TagTables::add_string("di", 2, 1), 60); }, false,
     Effect::TagUpdated},
    {"InputRegisterString",
     [] { return TagTables::add_tag("ir", TagTables::add_string("ir", 4, 9), 60); }, false,
     Effect::TagUpdated},
    {"FunctionCode0",
     [] { return TagTables::add_tag("fc0", TagTables::add_string("fc0", 0, 9), 60); }, false,
     Effect::TagUpdated},
    {"FunctionCode6",
     [] { return TagTables::add_tag("fc6", TagTables::add_string("fc6", 6, 9), 60); }, false,
     Effect::TagUpdated},
    {"AddressAbove16Bits", [] { return TagTables::add_tag("wide", 0, 70000); }, false,
     Effect::TagUpdated},
    {"TwoRegistersPastTheLastAddress",
     [] { return TagTables::add_tag("edge", TagTables::add_string("u32", 3, 9), 65535); }, false,
     Effect::TagUpdated},
    {"UnknownInterface",
     [] { return TagTables::add_tag("far", TagTables::add_string("far", 3, 9, 1, "tcp9"), 60); },
     false, Effect::TagUpdated},
    {"QueueFull",
     [] {
         ModbusStringRecord& s = g_modbusStrs[0];
         std::lock_guard<std::mutex> guard(s.lock);
         for (int k = 0; k < MAX_PENDING_WRITES; ++k) {
             s.pendingAddress[k] = static_cast<uint16_t>(100 + k);
             s.pendingRegCount[k] = 1;
             s.pendingData[k][0] = static_cast<uint16_t>(k);
         }
         s.pendingCount = MAX_PENDING_WRITES;
         s.writePending.store(1);
         return 0;
     },
     false, Effect::TagUpdated},
};

class WriteRefusal : public TagTables, public ::testing::WithParamInterface<Refusal> {};

struct QueueSnapshot {
    uint8_t count;
    int32_t pending;
    uint16_t address[MAX_PENDING_WRITES];
    uint8_t regCount[MAX_PENDING_WRITES];
    uint16_t words[MAX_PENDING_WRITES][2];
};

QueueSnapshot snapshot(const ModbusStringRecord& s) {
    QueueSnapshot q;
    std::memset(&q, 0, sizeof q);  // padding too: snapshots are compared bytewise
    q.count = s.pendingCount;
    q.pending = s.writePending.load();
    for (int k = 0; k < MAX_PENDING_WRITES; ++k) {
        q.address[k] = s.pendingAddress[k];
        q.regCount[k] = s.pendingRegCount[k];
        q.words[k][0] = s.pendingData[k][0];
        q.words[k][1] = s.pendingData[k][1];
    }
    return q;
}

TEST_P(WriteRefusal, IsRefusedAndQueuesNothing) {
    const Refusal& c = GetParam();
    const int good = add_string("good");
    add_tag("t0", good, 10);
    const int handle = c.setup();
    if (handle >= 0 && handle < MAX_TAGS) set_tag(handle, 3.25, 0x40, 1234);
    std::vector<QueueSnapshot> before;
    for (int i = 0; i < g_strCount.load(); ++i) before.push_back(snapshot(g_modbusStrs[i]));

    ExternTagData data{kHostValue, kHostQuality, kHostTimestamp};
    const int64_t start = zelgetTime();
    int result = 0;
    std::string out;
    {
        CapturedStdout capture;
        result = write_tag_fun(handle, c.nullRecord ? nullptr : &data);
        out = without_log_lines(capture.text());
    }
    const int64_t end = zelgetTime();

    EXPECT_EQ(result, -1);
    for (int i = 0; i < g_strCount.load(); ++i) {
        const QueueSnapshot after = snapshot(g_modbusStrs[i]);
        EXPECT_EQ(std::memcmp(&after, &before[i], sizeof after), 0) << "queue of string " << i;
    }
    if (c.effect == Effect::Silent) {
        EXPECT_EQ(out, "");
        return;
    }
    EXPECT_EQ(out, four_lines(handle, "77", kHostQuality, kHostTimestamp));
    const TagState t = tag(handle);
    if (c.effect == Effect::TagUnchanged) {
        EXPECT_EQ(t.value, 3.25);
        EXPECT_EQ(t.quality, 0x40);
        EXPECT_EQ(t.timestamp, 1234);
        EXPECT_EQ(log_count("Received value:"), 0);
        return;
    }
    EXPECT_EQ(t.value, kHostValue);
    EXPECT_EQ(t.quality, kHostQuality);
    EXPECT_GE(t.timestamp, start);
    EXPECT_LE(t.timestamp, end);
    // Refused at the encoder's step: its DEBUG line was written first.
    EXPECT_EQ(log_count("Received value: 77.000000  and dataType: "), 1);
}

INSTANTIATE_TEST_SUITE_P(TagRequests, WriteRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

// ---- Queued writes ----

struct Queued {
    const char* name;
    uint32_t functionCode;
    uint8_t dataType;
    uint32_t address;
    double value;
    uint8_t quality;
    uint16_t slotAddress;
    uint16_t first, second;
    uint8_t count;
};

const Queued kQueued[] = {
    {"Register32", 3, 9, 40001, 305419896, 0, 40001, 0x1234, 0x5678, 2},
    {"Float32", 3, 15, 7, 1.0, 0, 7, 0x3F80, 0x0000, 2},
    {"Register16", 3, 4, 12, 7, 192, 12, 0x0700, 0, 1},
    {"HighestAddress", 3, 3, 65535, 4660, 0, 65535, 0x1234, 0, 1},
    {"CoilOn", 1, 1, 3, 5.5, 0, 3, 0xFF00, 0, 1},
    {"CoilOff", 1, 1, 4, 0, 128, 4, 0x0000, 0, 1},
};

class QueuedWrite : public TagTables, public ::testing::WithParamInterface<Queued> {};

TEST_P(QueuedWrite, FillsSlotZeroAndTheNextReadShowsTheRequest) {
    const Queued& c = GetParam();
    const int s = add_string("target", c.functionCode, c.dataType);
    const int h = add_tag("t", s, c.address);
    const int64_t start = zelgetTime();
    const Written w = write(h, c.value, c.quality, kHostTimestamp);
    const int64_t end = zelgetTime();
    ASSERT_EQ(w.result, 0);

    const ModbusStringRecord& str = g_modbusStrs[s];
    EXPECT_EQ(str.pendingCount, 1);
    EXPECT_EQ(str.writePending.load(), 1);
    EXPECT_EQ(str.pendingAddress[0], c.slotAddress);
    EXPECT_EQ(str.pendingRegCount[0], c.count);
    EXPECT_EQ(str.pendingData[0][0], c.first);
    EXPECT_EQ(str.pendingData[0][1], c.second);  // 0, not the slot's old content, for one word
    EXPECT_EQ(str.pendingData[0][2], kPoison);

    ExternTagData read{};
    ASSERT_EQ(read_tag_fun(h, &read), 0);
    EXPECT_EQ(read.value, c.value);
    EXPECT_EQ(read.quality, c.quality);
    EXPECT_GE(read.timestamp, start);  // the request's time, not the host's timestamp
    EXPECT_LE(read.timestamp, end);
    EXPECT_EQ(tag(h).status, 0);  // the working status byte is the poll cycle's
}

INSTANTIATE_TEST_SUITE_P(TagRequests, QueuedWrite, ::testing::ValuesIn(kQueued),
                         [](const ::testing::TestParamInfo<Queued>& info) {
                             return std::string(info.param.name);
                         });

// The default floating-point format of an output stream, and the full text of the four lines.
TEST_F(TagTables, WritePrintsFourLinesInStreamFormat) {
    Logger::setLevel(Logger::INFO);  // keeps the logging thread off standard output
    const struct {
        double value;
        const char* text;
    } values[] = {{12.5, "12.5"},  {123456, "123456"},        {1e6, "1e+06"},
                  {1e-5, "1e-05"}, {0.0001, "0.0001"},        {1234567, "1.23457e+06"},
                  {-0.5, "-0.5"},  {305419896, "3.0542e+08"}, {0, "0"}};
    const int s = add_string("good");
    const int h = add_tag("t0", s, 10);
    for (const auto& v : values) {
        drain(s);
        EXPECT_EQ(write(h, v.value, 255, 1700000000123).out,
                  four_lines(h, v.text, 255, 1700000000123));
    }
    // Printed for a refusal too, with a negative host timestamp as it came.
    EXPECT_EQ(write(h + 1, 1.5, 0, -7).out, four_lines(h + 1, "1.5", 0, -7));
}

TEST_F(TagTables, QueueTakesTenWritesInOrderRefusesTheEleventhAndRefillsFromSlotZero) {
    const int s = add_string("good", 3, 3);
    std::vector<int> handles;
    for (int i = 0; i < MAX_PENDING_WRITES + 1; ++i) {
        handles.push_back(add_tag(("t" + std::to_string(i)).c_str(), s, 200 + i));
    }
    for (int i = 0; i < MAX_PENDING_WRITES; ++i) EXPECT_EQ(write(handles[i], i, 0, 0).result, 0);
    EXPECT_EQ(write(handles[10], 10, 0, 0).result, -1);
    const ModbusStringRecord& str = g_modbusStrs[s];
    ASSERT_EQ(str.pendingCount, MAX_PENDING_WRITES);
    for (int k = 0; k < MAX_PENDING_WRITES; ++k) {
        EXPECT_EQ(str.pendingAddress[k], 200 + k);
        EXPECT_EQ(str.pendingData[k][0], k);
    }
    EXPECT_EQ(tag(handles[10]).value, 10);  // the refused write still shows until the next poll

    drain(s);
    EXPECT_EQ(write(handles[10], 10, 0, 0).result, 0);
    EXPECT_EQ(str.pendingCount, 1);
    EXPECT_EQ(str.pendingAddress[0], 210);
    EXPECT_EQ(str.writePending.load(), 1);
}

// While a start loads the configuration, the strings are being rewritten: a write is refused at
// once, without waiting and without touching the tag, and goes through again after the load.
TEST_F(TagTables, WriteDuringALoadIsRefusedAtOnceAndTheTagKeepsItsState) {
    const int s = add_string("good", 3, 3);
    const int h = add_tag("t", s, 7);
    set_tag(h, 4.0, 0, 1234);
    {
        std::unique_lock<std::shared_mutex> loading(g_loadGate);
        EXPECT_EQ(write(h, 9, 0, 0).result, -1);
    }
    EXPECT_EQ(tag(h).value, 4.0);
    EXPECT_EQ(tag(h).timestamp, 1234);
    EXPECT_EQ(g_modbusStrs[s].pendingCount, 0);
    EXPECT_EQ(write(h, 9, 0, 0).result, 0);
}

// A string name longer than the tag's ModbusStr field: the write goes to the string the tag was
// linked to, not to another one whose name equals the cut text.
TEST_F(TagTables, WriteGoesToTheLinkedStringNotToOneNamedLikeTheCutText) {
    const std::string full(80, 'x');
    const std::string cut = full.substr(0, sizeof(TagRecord{}.ModbusStr) - 1);
    const int decoy = add_string(cut.c_str(), 3, 3);
    const int linked = add_string(full.c_str(), 3, 3);
    const int h = add_tag("long", linked, 5);
    ASSERT_EQ(std::string(g_tagSet.tags[h].ModbusStr), cut);
    EXPECT_EQ(write(h, 1, 0, 0).result, 0);
    EXPECT_EQ(g_modbusStrs[linked].pendingCount, 1);
    EXPECT_EQ(g_modbusStrs[decoy].pendingCount, 0);
}

// The four lines come before any lock; the tag lock is held while the write waits for the string
// lock, so a read of the tag waits for the whole write.
TEST_F(TagTables, LinesPrecedeTheLocksAndTheTagLockSpansTheWrite) {
    Logger::setLevel(Logger::INFO);
    const int s = add_string("good", 3, 3);
    const int h = add_tag("t0", s, 10);
    TagRecord& t = g_tagSet.tags[h];
    ModbusStringRecord& str = g_modbusStrs[s];
    CapturedStdout capture;

    std::atomic<int> result{99};
    std::unique_lock<std::mutex> tagHeld(t.lock);
    std::thread writer([&] {
        ExternTagData data{5, 0, 0};
        result = write_tag_fun(h, &data);
    });
    EXPECT_TRUE(
        eventually([&] { return capture.so_far().find("Timestamp: 0\n") != std::string::npos; }));
    EXPECT_EQ(result.load(), 99);

    std::unique_lock<std::mutex> strHeld(str.lock);
    tagHeld.unlock();
    // The writer now takes the tag lock and waits for the string lock without letting go.
    EXPECT_TRUE(eventually([&] {
        if (!t.lock.try_lock()) return true;
        t.lock.unlock();
        return false;
    }));
    EXPECT_EQ(result.load(), 99);
    EXPECT_EQ(str.pendingCount, 0);
    strHeld.unlock();
    writer.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(str.pendingCount, 1);
}

// Writers on many threads race for one queue: exactly ten win, each win fills its own slot.
TEST_F(TagTables, ConcurrentWritersFillEachSlotOnce) {
    Logger::setLevel(Logger::INFO);
    const int s = add_string("good", 3, 3);
    constexpr int kThreads = 8, kEach = 5;
    for (int i = 0; i < kThreads * kEach; ++i) add_tag("t", s, 1000 + i);
    std::atomic<int> accepted{0};
    {
        CapturedStdout capture;
        std::vector<std::thread> threads;
        for (int th = 0; th < kThreads; ++th) {
            threads.emplace_back([&, th] {
                for (int j = 0; j < kEach; ++j) {
                    const int h = th * kEach + j;
                    ExternTagData data{static_cast<double>(h), 0, 0};
                    if (write_tag_fun(h, &data) == 0) ++accepted;
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    EXPECT_EQ(accepted.load(), MAX_PENDING_WRITES);
    const ModbusStringRecord& str = g_modbusStrs[s];
    ASSERT_EQ(str.pendingCount, MAX_PENDING_WRITES);
    std::vector<bool> seen(kThreads * kEach, false);
    for (int k = 0; k < MAX_PENDING_WRITES; ++k) {
        const int h = str.pendingAddress[k] - 1000;
        ASSERT_GE(h, 0);
        ASSERT_LT(h, kThreads * kEach);
        EXPECT_FALSE(seen[h]) << "slot " << k;
        seen[h] = true;
        EXPECT_EQ(str.pendingData[k][0], h);  // data and address of one request
    }
}

}  // namespace
