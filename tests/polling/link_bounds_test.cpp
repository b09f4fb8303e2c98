// The link operations against peers that misbehave on the wire: a reply trickled byte by byte,
// a handshake that never completes, an orderly close, a flood, serial ports that cannot be opened
// or appear late. Test thread, plus the peers' own threads and one /proc observer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fault_slave.h"
#include "poll_fixture.h"
#include "polling/tcp_socket.h"
#include "pty_pair.h"
#include "support/scratch_dir.h"

using namespace mbm_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using LinkBounds = PollFixture;

// The kernel's view of connects to a loopback port: every socket it lists in SYN-SENT, with the
// time it was first seen. Connects that never complete leave no other trace, not even at the
// listener. Sampled by its own thread every few milliseconds while it lives.
class SynSentWatch {
  public:
    explicit SynSentWatch(int port) : port_(port), thread_([this] { run(); }) {}
    ~SynSentWatch() {
        stop_.store(true);
        thread_.join();
    }
    SynSentWatch(const SynSentWatch&) = delete;
    SynSentWatch& operator=(const SynSentWatch&) = delete;

    std::map<unsigned long, Clock::time_point> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // The sockets in SYN-SENT right now.
    std::set<unsigned long> pending() const { return sample(); }

  private:
    std::set<unsigned long> sample() const {
        std::set<unsigned long> inodes;
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line);  // the header
        char remote[16];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", port_);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (peer == remote && state == "02" && inode != 0) inodes.insert(inode);
        }
        return inodes;
    }
    void run() {
        while (!stop_.load()) {
            const auto now = Clock::now();
            const std::set<unsigned long> inodes = sample();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (unsigned long inode : inodes) seen_.emplace(inode, now);
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    const int port_;
    mutable std::mutex mutex_;  // guards seen_
    std::map<unsigned long, Clock::time_point> seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // started by the constructor, joined by the destructor
};

struct HandshakeCase {
    const char* name;
    int slaveTimeoutMs;
    std::chrono::milliseconds runFor;  // how long the run goes on before the stop
    int maxConnects;                   // connects the driver may have begun in all
};

// A slave whose handshake never completes: the stop ends the connect in flight, and no connect
// begins once the flag fell (before, a failed first connect was followed by a second one at once,
// each as long as the response timeout, and a reconnect connected after its pause).
TEST_F(LinkBounds, NoConnectOutlivesOrFollowsTheStop) {
    const HandshakeCase cases[] = {
        {"stop during the first connect", 20000, 500ms, 1},
        {"stop while connects keep failing", 200, 3000ms, 100},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        set_run_flag(true);
        Re_init_all_globle_variable();
        g_tagSet.count.store(0);
        FaultSlave slave;
        slave.set_fault(Fault::NoHandshake);
        std::this_thread::sleep_for(300ms);  // the slave's own stalled connects are in place
        SynSentWatch watch(slave.port());
        std::this_thread::sleep_for(50ms);
        const std::map<unsigned long, Clock::time_point> before = watch.seen();
        add_tcp_interface("stall", slave.port(), c.slaveTimeoutMs);
        add_tag("t", add_string("s", "stall", 1, 3, 0, 1), 0);
        start_run();
        std::this_thread::sleep_for(c.runFor);
        const auto stopBegan = Clock::now();
        stop_run();
        const auto stopTook = Clock::now() - stopBegan;
        std::this_thread::sleep_for(100ms);
        int driverConnects = 0;
        int connectsAfterStop = 0;
        for (const auto& [inode, when] : watch.seen()) {
            if (before.count(inode) != 0) continue;
            ++driverConnects;
            if (when > stopBegan + 20ms) ++connectsAfterStop;  // 20 ms: the observer's lag
        }
        for (unsigned long inode : watch.pending()) {
            EXPECT_NE(before.count(inode), 0u) << "a connect of the driver outlived the stop";
        }
        EXPECT_GE(driverConnects, 1);
        EXPECT_EQ(connectsAfterStop, 0);
        EXPECT_LT(stopTook, std::chrono::milliseconds(c.slaveTimeoutMs) + 1000ms + 2000ms);
        EXPECT_LE(driverConnects, c.maxConnects);
        EXPECT_EQ(g_interfaces[0].linkUp.load(), 0);
    }
}

// A slave that sends its reply one byte every 0.45 s: the read fails once the response timeout
// has passed, not after the whole reply (about two minutes for 125 registers).
TEST_F(LinkBounds, TrickledReplyFailsWithinTheResponseTimeout) {
    FaultSlave slave;
    slave.set_fault(Fault::Trickle);
    add_tcp_interface("slow", slave.port(), 1000);
    const int t = add_tag("t", add_string("s", "slow", 1, 3, 0, 125), 0);
    start_run();
    const bool failed = wait_tag(
        t, [](const TagView& v) { return v.quality == 0x40; }, 10000ms);
    const auto failedAt = Clock::now();
    stop_run();
    ASSERT_TRUE(failed);
    const auto requests = slave.request_times();
    ASSERT_FALSE(requests.empty());
    EXPECT_LT(failedAt - requests.front(), 1000ms + 1000ms);
    drain_log();
    EXPECT_GE(log_count("[slow] Read failed for slave 1: Connection timed out"), 1);
}

// A loopback TCP connection of our own, for probing the driver's side of it: `local` is the
// driver's end, `remote` the peer's.
struct SocketPairTcp {
    int local = -1;
    int remote = -1;
    SocketPairTcp() {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            local = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(local, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                remote = accept(listener, nullptr, nullptr);
            }
        }
        close(listener);
    }
    ~SocketPairTcp() {
        if (local >= 0) close(local);
        if (remote >= 0) close(remote);
    }
    SocketPairTcp(const SocketPairTcp&) = delete;
    SocketPairTcp& operator=(const SocketPairTcp&) = delete;
};

enum class PeerDoes { Nothing, SendsBytes, ClosesInOrder, SendsThenCloses, Resets };

struct ProbeCase {
    const char* name;
    PeerDoes peer;
    int expected;  // check_tcp_alive on the driver's end
};

TEST(CheckTcpAlive, ReadsAnOrderlyCloseAsDeadAndPendingBytesAsAlive) {
    const ProbeCase cases[] = {
        {"idle peer", PeerDoes::Nothing, 1},
        {"reply waiting", PeerDoes::SendsBytes, 1},
        {"orderly close (FIN)", PeerDoes::ClosesInOrder, 0},
        {"reply waiting before the close", PeerDoes::SendsThenCloses, 1},
        {"reset", PeerDoes::Resets, 0},
    };
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPairTcp link;
        ASSERT_GE(link.remote, 0);
        if (c.peer == PeerDoes::SendsBytes || c.peer == PeerDoes::SendsThenCloses) {
            ASSERT_EQ(send(link.remote, "ab", 2, MSG_NOSIGNAL), 2);
        }
        if (c.peer == PeerDoes::ClosesInOrder || c.peer == PeerDoes::SendsThenCloses) {
            shutdown(link.remote, SHUT_WR);
        }
        if (c.peer == PeerDoes::Resets) {
            const linger abort{1, 0};
            setsockopt(link.remote, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(link.remote);
            link.remote = -1;
        }
        // The peer's segment takes a moment to arrive; a wrong answer shows as a timeout here.
        const bool settled =
            wait_until([&] { return check_tcp_alive(link.local) == c.expected; }, 2000ms);
        EXPECT_TRUE(settled);
        EXPECT_EQ(check_tcp_alive(link.local), c.expected);
    }
}

// A slave that answers one read per connection and then closes it in order (FIN): the probe before
// the next string sees the close, so the next request goes out on a new connection and no read
// fails (before, it went into the closed socket and failed on the reset that came back).
TEST_F(LinkBounds, OrderlyCloseIsSeenBeforeTheNextRequest) {
    FaultSlave slave;
    slave.set_register(0, 7);
    slave.set_fault(Fault::CloseAfterAnswer);
    add_tcp_interface("fin", slave.port(), 500);
    const int t = add_tag("t", add_string("s", "fin", 1, 3, 0, 1), 0);
    start_run();
    const bool threeAnswers = wait_until([&] { return slave.request_count() >= 3; }, 10000ms);
    std::this_thread::sleep_for(100ms);
    stop_run();
    ASSERT_TRUE(threeAnswers);
    EXPECT_EQ(tag(t).value, 7.0);
    EXPECT_EQ(tag(t).quality, 0);
    EXPECT_GE(slave.accepted_connections(), 3);
    drain_log();
    EXPECT_EQ(log_count("[fin] Read failed"), 0);
    EXPECT_GE(log_count("[fin] TCP disconnected -> reconnecting..."), 2);
}

// What one flush takes from a socket: what is there now, never more than its bound, and it comes
// back while a peer floods the socket without pause.
TEST(TcpFlush, DiscardsWhatIsThereAndNoMoreThanItsBound) {
    struct FlushCase {
        const char* name;
        int burst;   // bytes the peer sends before the flush (-1: floods during it)
        int atMost;  // bytes the flush may take
        int atLeast;
    };
    const FlushCase cases[] = {
        {"nothing waiting", 0, 0, 0},
        {"a late reply", 11, 11, 11},
        {"flooding peer", -1, kMaxDiscardBytes, 1},
    };
    for (const FlushCase& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPairTcp link;
        ASSERT_GE(link.remote, 0);
        std::atomic<bool> flooding{c.burst < 0};
        std::thread flood([&] {
            const std::vector<char> junk(8192, 'x');
            // Never blocks, so the flood ends as soon as it is told to.
            while (flooding.load()) {
                send(link.remote, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        });
        if (c.burst > 0) {
            const std::vector<char> bytes(static_cast<std::size_t>(c.burst), 'r');
            ASSERT_EQ(send(link.remote, bytes.data(), bytes.size(), MSG_NOSIGNAL), c.burst);
            ASSERT_TRUE(wait_until(
                [&] {
                    char peek[64];
                    return recv(link.local, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == c.burst;
                },
                2000ms));
        }
        if (c.burst < 0) std::this_thread::sleep_for(50ms);  // the flood is under way
        const auto begin = Clock::now();
        const int dropped = discard_pending_bytes(link.local);
        const auto took = Clock::now() - begin;
        flooding.store(false);
        flood.join();
        EXPECT_LE(dropped, c.atMost);
        EXPECT_GE(dropped, c.atLeast);
        EXPECT_LT(took, 1000ms);
    }
}

struct OpenFailure {
    const char* name;
    const char* device;  // relative to the scratch folder, or absolute
    const char* logged;  // the error part of "Initial connection failed"
};

// A serial port that cannot be opened or configured is down, whatever the error: before, only a
// missing device took the link tag down, and a non-tty or a directory showed a working line.
TEST_F(LinkBounds, SerialPortThatCannotBeOpenedIsDown) {
    const mbm_test::ScratchDir scratch("mbm-serial");
    const std::string& dir = scratch.path();
    std::ofstream(dir + "/plain-file") << "not a tty\n";
    ASSERT_EQ(mkdir((dir + "/a-directory").c_str(), 0755), 0);
    const OpenFailure cases[] = {
        {"regular file", "plain-file", "Inappropriate ioctl for device --> 25 "},
        {"directory", "a-directory", "Is a directory --> 21 "},
        {"missing device", "no-such-device", "No such file or directory --> 2 "},
    };
    for (const OpenFailure& c : cases) {
        SCOPED_TRACE(c.name);
        set_run_flag(true);
        Re_init_all_globle_variable();
        g_tagSet.count.store(0);
        Logger::clearHistory();
        add_serial_interface("rtu", dir + "/" + c.device, 100);
        const int t = add_tag("t", add_string("s", "rtu", 1, 3, 0, 1), 0);
        start_run();
        EXPECT_TRUE(wait_tag(t, [](const TagView& v) { return v.quality == 0x40; }));
        EXPECT_EQ(g_interfaces[0].linkUp.load(), 0);
        stop_run();
        drain_log();
        EXPECT_EQ(log_count(std::string("[rtu] Initial connection failed: ") + c.logged), 1);
    }
}

// A serial adapter plugged in after the start: the link is down while the device is missing, and
// the reconnect after five failures brings it up (before, it stayed down for the whole run).
TEST_F(LinkBounds, SerialDeviceThatAppearsLaterComesUp) {
    const mbm_test::ScratchDir scratch("mbm-late");
    const std::string device = scratch.file("ttyLATE");
    add_serial_interface("late", device, 200);
    const int t = add_tag("t", add_string("s", "late", 4, 3, 0, 1), 0);
    start_run();
    EXPECT_TRUE(wait_tag(t, [](const TagView& v) { return v.quality == 0x40; }));
    EXPECT_EQ(g_interfaces[0].linkUp.load(), 0);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto slave = TestSlave::rtu(pty.slave_end(), 4);
    ASSERT_TRUE(slave);
    slave->set_register(0, 321);
    ASSERT_EQ(symlink(pty.master_end().c_str(), device.c_str()), 0);
    const bool cameUp = wait_until([] { return g_interfaces[0].linkUp.load() == 1; }, 15000ms);
    const bool readsGood = wait_tag(
        t, [](const TagView& v) { return v.quality == 0 && v.value == 321; }, 5000ms);
    stop_run();
    EXPECT_TRUE(cameUp);
    EXPECT_TRUE(readsGood);
    drain_log();
    EXPECT_EQ(log_count("[late] Initial connection failed: No such file or directory"), 1);
}

}  // namespace
