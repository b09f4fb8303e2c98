// The poll cycle against the in-process test slave on loopback: good reads, failed reads and
// reconnects, link supervision, queued writes, skipped strings, invalid slave ids.
#include <algorithm>

#include "poll_fixture.h"

using namespace mbm_test;
using namespace std::chrono_literals;

namespace {

// Runs real poll threads against a slave inside the test process and judges them by the slave's
// request record, the tags, the string queues and the log. A test fills the tables, calls
// start_run, waits for a condition and then calls stop_run, usually before it looks at the
// results. stop_run joins the poll threads, so the queues can then be read without their locks,
// and drain_log has to come before log lines are counted. slave_ is destroyed only after the base
// TearDown has joined the threads, so no poll thread outlives its peer.
class PollCycle : public PollFixture {
  protected:
    // The base SetUp empties the tables and raises the run flag, so it must run before a test adds
    // rows. A failed assertion here keeps the test body from running.
    void SetUp() override {
        PollFixture::SetUp();
        slave_ = TestSlave::tcp();
        ASSERT_TRUE(slave_);
    }
    std::unique_ptr<TestSlave> slave_;
};

// Index of the first request matching fn and address at or after `from`, or -1.
int find_request(const std::vector<Request>& requests, int fn, int address, int from = 0) {
    // The start index must not be negative. Passing the index of an earlier match finds a request
    // that was sent after it.
    for (int i = from; i < static_cast<int>(requests.size()); ++i) {
        if (requests[i].function == fn && requests[i].address == address) return i;
    }
    return -1;
}

TEST_F(PollCycle, GoodReadsGiveValuesGoodQualityAndFreshTimestamps) {
    slave_->set_registers(100, {11, 12, 13});
    // The top bit is set on purpose: the tag must show 65534, not the -2 of a signed reading.
    slave_->set_input_registers(200, {0xFFFE});
    slave_->set_coil(5, true);
    slave_->set_discrete_input(7, true);
    add_tcp_interface("tcp1", slave_->port(), 300, -50);  // negative PollDelay acts as 0
    const int holding = add_string("holding", "tcp1", 1, 3, 100, 3);
    const int input = add_string("input", "tcp1", 1, 4, 200, 1);
    // The block covers coils 4 and 5 and only 5 is on, so a bit taken from the wrong offset would
    // swap the results of c4 and c5.
    const int coils = add_string("coils", "tcp1", 1, 1, 4, 2);
    const int inputs = add_string("inputs", "tcp1", 1, 2, 7, 1);
    // A configured Quality stays invisible until a failure; a good read clears it.
    const int h0 = add_tag("h0", holding, 100, 0, 0, 5);
    // Address 102 is offset 2 in the block that starts at 100, so this tag takes the third value,
    // 13.
    const int h2 = add_tag("h2", holding, 102);
    const int in = add_tag("in", input, 200);
    const int c5 = add_tag("c5", coils, 5);
    const int c4 = add_tag("c4", coils, 4);
    const int di = add_tag("di", inputs, 7);

    const int64_t before = zelgetTime();
    start_run();
    // The inputs string was added last, so a timestamp on its tag is taken as the sign that the
    // strings before it have been read too.
    ASSERT_TRUE(wait_tag(di, [](const TagView& t) { return t.timestamp != 0; }));
    const int64_t after = zelgetTime();
    stop_run();

    const struct {
        int handle;
        double value;
    } expected[] = {{h0, 11}, {h2, 13}, {in, 0xFFFE}, {c5, 1}, {c4, 0}, {di, 1}};
    for (const auto& e : expected) {
        const TagView t = tag(e.handle);
        EXPECT_EQ(t.value, e.value) << "tag " << e.handle;
        EXPECT_EQ(t.quality, 0) << "tag " << e.handle;
        EXPECT_EQ(t.status, 0) << "tag " << e.handle;
        EXPECT_GE(t.timestamp, before) << "tag " << e.handle;
        EXPECT_LE(t.timestamp, after) << "tag " << e.handle;
    }
    const auto requests = slave_->requests();
    EXPECT_GE(find_request(requests, 3, 100), 0);
    EXPECT_GE(find_request(requests, 4, 200), 0);
    EXPECT_GE(find_request(requests, 1, 4), 0);
    EXPECT_GE(find_request(requests, 2, 7), 0);
    drain_log();
    // The range in the message is inclusive: three registers from 100 end at 102.
    EXPECT_GE(log_count("[tcp1] Slave 1 - Read data from [100 - 102]"), 1);
    EXPECT_GE(log_count("Thread started for interface: tcp1"), 1);
}

// Five strings on one silent slave fail five reads in one pass: the fifth reconnects.
TEST_F(PollCycle, SilentSlaveMarksTagsReconnectsAtFifthFailureAndRecovers) {
    slave_->set_registers(0, {7, 8});
    add_tcp_interface("tcp1", slave_->port(), 100);
    const int plain = add_string("s0", "tcp1", 1, 3, 0, 2);
    // With s0 this makes five strings, so one silent pass yields five failures in a row without a
    // good read between them.
    for (int i = 1; i < 5; ++i) add_string(("s" + std::to_string(i)).c_str(), "tcp1", 1, 3, 0, 1);
    // With Retain 0 a failed read puts Init back, so this tag goes from 7 to 12.5. With Retain 1
    // the next tag keeps its 8, and its Init of 99 must not return.
    const int replaced = add_tag("replaced", plain, 0, 12.5, 0);
    const int retained = add_tag("retained", plain, 1, 99.0, 1);

    start_run();
    ASSERT_TRUE(wait_tag(retained, [](const TagView& t) { return t.value == 8; }));
    const int64_t goodStamp = tag(retained).timestamp;
    slave_->set_fault(Fault::Silent);
    // The connection made at setup is the first accept, so a second one shows the reconnect. The
    // slave still accepts connections while it is silent.
    ASSERT_TRUE(wait_until([&] { return slave_->accepted_connections() >= 2; }, 8000ms));
    const TagView r = tag(replaced);
    const TagView k = tag(retained);
    EXPECT_EQ(r.value, 12.5);
    EXPECT_EQ(r.quality, 0x40);
    EXPECT_EQ(k.value, 8);  // retained: the value of the last good read stays
    EXPECT_EQ(k.quality, 0x40);
    EXPECT_EQ(k.timestamp, goodStamp);

    slave_->set_fault(Fault::None);
    // The predicate sees one snapshot taken under the tag's lock, so the good quality and the
    // fresh value have to be there together.
    ASSERT_TRUE(
        wait_tag(replaced, [](const TagView& t) { return t.quality == 0 && t.value == 7; }));
    EXPECT_GT(tag(replaced).timestamp, goodStamp);
    stop_run();
    drain_log();
    EXPECT_GE(log_count("[tcp1] 5 consecutive read failures \u2014 attempting reconnect."), 1);
    EXPECT_GE(log_count("[tcp1] Reconnected successfully."), 1);
    // The failure message carries the read's own error, not the flush's.
    EXPECT_GE(log_count("[tcp1] Read failed for slave 1: Connection timed out | connection fail "
                        "count : 5 "),
              1);
    // The count must start again at the reconnect instead of running on to six.
    EXPECT_EQ(log_count("connection fail count : 6"), 0);
}

// Here the slave does answer, but with a refusal. The tag must be marked as for a timeout, while
// the log names the exception instead.
TEST_F(PollCycle, ExceptionReplyIsAFailedReadWithItsOwnErrorText) {
    // The fault is set before the run starts, so no good read ever happens and the 3.0 checked
    // below can only be Init.
    slave_->set_fault(Fault::Exception);
    slave_->set_exception_code(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    add_tcp_interface("tcp1", slave_->port(), 200);
    const int s = add_string("s", "tcp1", 1, 3, 0, 1);
    const int t = add_tag("t", s, 0, 3.0);
    start_run();
    ASSERT_TRUE(wait_tag(t, [](const TagView& v) { return v.quality == 0x40; }));
    EXPECT_EQ(tag(t).value, 3.0);
    stop_run();
    drain_log();
    // At least one line, not exactly one: the count can come back to 1 after a reconnect while the
    // slave keeps refusing.
    EXPECT_GE(log_count("[tcp1] Read failed for slave 1: Illegal data address | connection fail "
                        "count : 1 "),
              1);
}

TEST_F(PollCycle, ClosedConnectionIsFoundDeadAndReconnected) {
    slave_->set_registers(0, {42});
    add_tcp_interface("tcp1", slave_->port(), 200);
    // A tag in this string that bears an interface's name shows the state of that link: 1 for up,
    // 0 for down.
    const int sys = add_string(SYSCONFIG_STRING_NAME, "", 0, 0, 0, 0);
    const int link = add_tag("tcp1", sys, 0);
    const int s = add_string("s", "tcp1", 1, 3, 0, 1);
    const int value = add_tag("v", s, 0);

    start_run();
    ASSERT_TRUE(wait_tag(value, [](const TagView& t) { return t.value == 42; }));
    // The link has to be seen up first. The tag starts at 0, so otherwise the wait for 0 below
    // could pass without any drop.
    ASSERT_TRUE(wait_tag(link, [](const TagView& t) { return t.value == 1.0; }));
    slave_->drop_connections();
    ASSERT_TRUE(wait_tag(link, [](const TagView& t) { return t.value == 0.0; }));
    ASSERT_TRUE(wait_tag(link, [](const TagView& t) { return t.value == 1.0; }));
    // A new value proves that the read went over the new connection, since 42 may still stand from
    // the old one.
    slave_->set_register(0, 43);
    ASSERT_TRUE(wait_tag(value, [](const TagView& t) { return t.value == 43; }));
    // One accept from setup and one from the reconnect: a single drop must not cause repeated
    // attempts.
    EXPECT_EQ(slave_->accepted_connections(), 2);
    stop_run();
    drain_log();
    EXPECT_GE(log_count("[tcp1] TCP disconnected -> reconnecting..."), 1);
    EXPECT_GE(log_count("[tcp1] TCP connected"), 1);
}

TEST_F(PollCycle, QueuedWritesGoOutInOrderBeforeTheReadOfTheSamePass) {
    add_tcp_interface("tcp1", slave_->port(), 300);
    const int regs = add_string("regs", "tcp1", 1, 3, 10, 4);
    const int coils = add_string("coils", "tcp1", 1, 1, 20, 4);
    // The string's read function and the count choose the write function. On a string read with 3,
    // count 1 goes out as function 6 and count 2 as 16; on one read with 1, they go out as 5 and
    // 15.
    queue_write(regs, 10, {0x0102}, 1);
    queue_write(regs, 11, {0xAAAA, 0xBBBB}, 2);
    queue_write(regs, 13, {0x0007}, 0);  // a count of 0 is a single write
    queue_write(coils, 20, {0xFF00}, 1);
    queue_write(coils, 21, {0x0100}, 2);  // first coil off (low byte), second on (high byte)

    start_run();
    // The coil read is the last request of the first pass, so once it is recorded the whole
    // sequence checked below is there.
    ASSERT_TRUE(wait_until([&] { return find_request(slave_->requests(), 1, 20) >= 0; }, 10000ms));
    stop_run();

    const auto requests = slave_->requests();
    const int w1 = find_request(requests, 6, 10);
    const int w2 = find_request(requests, 16, 11);
    const int w3 = find_request(requests, 6, 13);
    const int readRegs = find_request(requests, 3, 10);
    const int w4 = find_request(requests, 5, 20);
    const int w5 = find_request(requests, 15, 21);
    const int readCoils = find_request(requests, 1, 20);
    // A missing request has index -1, which would pass as the smaller side of the order checks
    // below, so the writes must be found first.
    ASSERT_TRUE(w1 >= 0 && w2 >= 0 && w3 >= 0 && w4 >= 0 && w5 >= 0);
    EXPECT_LT(w1, w2);
    EXPECT_LT(w2, w3);
    // Each string's queue is drained just before its own read, not all queues at the start of the
    // pass: the register read falls between the register writes and the coil writes.
    EXPECT_LT(w3, readRegs);
    EXPECT_LT(readRegs, w4);
    EXPECT_LT(w4, w5);
    EXPECT_LT(w5, readCoils);
    EXPECT_EQ(requests[w1].values, std::vector<uint16_t>({0x0102}));
    EXPECT_EQ(requests[w2].values, std::vector<uint16_t>({0xAAAA, 0xBBBB}));
    EXPECT_EQ(requests[w3].values, std::vector<uint16_t>({0x0007}));
    EXPECT_EQ(requests[w4].values, std::vector<uint16_t>({0xFF00}));
    // The slave records one entry per coil, so the packed word 0x0100 shows up as 0 for coil 21
    // and 1 for coil 22.
    EXPECT_EQ(requests[w5].values, std::vector<uint16_t>({0, 1}));
    EXPECT_EQ(slave_->writes().size(), 5u);  // each slot exactly once
    // The count and the flag are separate fields that queue_write sets together, so the drain has
    // to clear both.
    for (int s : {regs, coils}) {
        EXPECT_EQ(g_modbusStrs[s].pendingCount, 0);
        EXPECT_EQ(g_modbusStrs[s].writePending.load(), 0);
    }
}

// The drain re-reads the count after each slot: a write queued while one is on the wire goes out
// in the same drain, before the read.
TEST_F(PollCycle, WriteQueuedDuringTheDrainGoesOutInTheSameDrain) {
    // The delayed answer holds the poll thread inside the first write for about 300 ms, which
    // leaves time to queue the second.
    slave_->set_fault(Fault::Late);
    slave_->set_late_by(300ms);
    add_tcp_interface("tcp1", slave_->port(), 2000);
    const int regs = add_string("regs", "tcp1", 1, 3, 0, 2);
    queue_write(regs, 0, {1}, 1);
    start_run();
    ASSERT_TRUE(slave_->wait_for_requests(1, 10000ms));
    queue_write(regs, 1, {2}, 1);  // while the first write waits for its late answer
    // Two writes and one read. Had the drain taken the count only once at its start, the read
    // would come second and the new write would wait for the next pass.
    ASSERT_TRUE(slave_->wait_for_requests(3, 10000ms));
    stop_run();
    const auto requests = slave_->requests();
    EXPECT_EQ(requests[0].function, 6);
    EXPECT_EQ(requests[1].function, 6);
    EXPECT_EQ(requests[1].address, 1);
    EXPECT_EQ(requests[2].function, 3);
}

TEST_F(PollCycle, FiveFailedWritesReconnectAndNoSlotIsSentTwice) {
    slave_->set_fault(Fault::Silent);
    add_tcp_interface("tcp1", slave_->port(), 100);
    const int regs = add_string("regs", "tcp1", 1, 3, 0, 1);
    // Address and value are both the slot number, so the record shows which slot was sent and in
    // what order.
    for (uint16_t a = 0; a < 5; ++a) queue_write(regs, a, {a}, 1);
    start_run();
    ASSERT_TRUE(wait_until([&] { return slave_->accepted_connections() >= 2; }, 5000ms));
    // The read follows the drain, so waiting for it gives a wrongly repeated write the chance to
    // appear before the writes are counted.
    ASSERT_TRUE(wait_until([&] { return find_request(slave_->requests(), 3, 0) >= 0; }, 10000ms));
    stop_run();
    const auto writes = slave_->writes();
    ASSERT_EQ(writes.size(), 5u);
    for (int a = 0; a < 5; ++a) EXPECT_EQ(writes[a].address, a);
    // A failed write gives up its slot and is not tried again, even after the reconnect.
    EXPECT_EQ(g_modbusStrs[regs].pendingCount, 0);
    drain_log();
    EXPECT_EQ(log_count("[tcp1] Write failed for slave 1 at addr 4: Connection timed out | "
                        "connection fail count: 5"),
              1);
    EXPECT_EQ(log_count("[tcp1] 5 consecutive write failures \u2014 attempting reconnect."), 1);
}

// Reads and writes share the failure count: a good write in between resets it.
TEST_F(PollCycle, GoodWriteResetsTheCountThatFailedReadsRaised) {
    add_tcp_interface("tcp1", slave_->port(), 200);
    for (int i = 0; i < 5; ++i) {
        // Registers 5000 and up are outside the slave's tables: every read is refused by it.
        add_string(("s" + std::to_string(i)).c_str(), "tcp1", 1, 3, 5000 + i, 1);
    }
    // Index 4 is s4, the fifth string in the emptied tables. Its write goes out after the reads of
    // s0 to s3 and just before its own read.
    queue_write(4, 10, {1}, 1);
    start_run();
    // Pass 1: four failed reads, a good write, a failed read: count 1, no reconnect.
    ASSERT_TRUE(
        wait_until([&] { return find_request(slave_->requests(), 3, 5004) >= 0; }, 10000ms));
    // Searching from the read of 5004 skips the first pass's read of 5000, so a match means the
    // second pass has begun.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto r = slave_->requests();
            return find_request(r, 3, 5000, find_request(r, 3, 5004)) >= 0;
        },
        3000ms));
    // Without the reset, the read of 5004 would have been the fifth failure and a second
    // connection would be there by now.
    EXPECT_EQ(slave_->accepted_connections(), 1);
    // Pass 2: the fourth failed read in a row is the fifth failure: reconnect.
    EXPECT_TRUE(wait_until([&] { return slave_->accepted_connections() == 2; }, 10000ms));
    stop_run();
}

TEST_F(PollCycle, DisabledStringIsNeverReadNorDrained) {
    add_tcp_interface("tcp1", slave_->port(), 200);
    // The final 0 switches the string off; the strings added without that argument are polled.
    const int off = add_string("off", "tcp1", 1, 3, 50, 1, 4, 0);
    const int on = add_string("on", "tcp1", 1, 3, 60, 1);
    const int offTag = add_tag("offTag", off, 50, 5.0, 0, 3);
    const int onTag = add_tag("onTag", on, 60);
    queue_write(off, 50, {9}, 1);
    start_run();
    // Only the enabled string sends anything, one read per pass, so three requests give the
    // disabled one several chances to be polled by mistake.
    ASSERT_TRUE(wait_until([&] { return slave_->request_count() >= 3; }, 5000ms));
    stop_run();
    (void)onTag;
    for (const Request& r : slave_->requests()) EXPECT_EQ(r.address, 60);
    const TagView t = tag(offTag);
    // Init 5.0 and status 3 stay hidden as well: a string that is not polled has neither a good
    // read nor a failed one to act on its tags.
    EXPECT_EQ(t.value, 0.0);
    EXPECT_EQ(t.quality, 0);
    EXPECT_EQ(t.timestamp, 0);
    // The write is still queued after the stop, unlike the one for the invalid slave id in the
    // next test.
    EXPECT_EQ(g_modbusStrs[off].pendingCount, 1);
}

TEST_F(PollCycle, InvalidSlaveIdSendsNothingMarksTagsAndNeverReconnects) {
    add_tcp_interface("tcp1", slave_->port(), 200);
    const int bad = add_string("bad", "tcp1", 300, 3, 0, 1);  // TCP unit ids stop at 255
    const int good = add_string("good", "tcp1", 1, 3, 5, 1);
    const int badTag = add_tag("badTag", bad, 0, 4.0);
    add_tag("goodTag", good, 5);
    queue_write(bad, 0, {1}, 1);
    start_run();
    ASSERT_TRUE(wait_tag(badTag, [](const TagView& t) { return t.quality == 0x40; }));
    // The bad string comes before the good one in each pass, so three good reads mean it was tried
    // at least three times, which is what the log count below relies on.
    ASSERT_TRUE(wait_until([&] { return slave_->request_count() >= 3; }, 5000ms));
    stop_run();
    EXPECT_EQ(tag(badTag).value, 4.0);
    // The bad string's read and its queued write both use address 0, so this one check rules out
    // both.
    for (const Request& r : slave_->requests()) EXPECT_EQ(r.address, 5);
    EXPECT_EQ(slave_->accepted_connections(), 1);
    // The write stays queued while the run lasts and is reported, not sent, when it stops.
    EXPECT_EQ(g_modbusStrs[bad].pendingCount, 0);
    drain_log();
    EXPECT_GE(log_count("[tcp1] Invalid slave ID: 300"), 3);
    EXPECT_EQ(log_count("[tcp1] String bad (slave 300): 1 accepted writes were not sent before the "
                        "run stopped"),
              1);
}

}  // namespace
