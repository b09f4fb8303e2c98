// A host in a process of its own, for the situations that used to kill the host: it loads the
// plug-in as a host does, does one scenario and ends with an exit status the parent test checks.
// Usage: driver_host_child SCENARIO CONFIG SERIAL(0|1). Main thread, plus one thread in the
// scenarios that call modbusMasterInit directly (and one joined at once before a thread limit).
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin.h"
#include "support/wait.h"

namespace {

using mbm_test::Plugin;
using mbm_test::wait_until;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Handles in the parent's configuration: the TCP value and link tags, then the serial ones.
constexpr int kTcpValue = 0;
constexpr int kTcpLink = 1;
constexpr int kSerialValue = 2;
constexpr int kSerialLink = 3;
constexpr int kHeldDescriptors = 1100;
constexpr uid_t kNobody = 65534;

// Exit statuses; the scenarios that end with exit() or a return from main use kScenarioExit.
enum Status : int {
    kOk = 0,
    kScenarioExit = 7,
    kNoLoad = 20,
    kNoGoodRead = 21,
    kNoDescriptors = 22,
    kLinkWrong = 23,
    kDirectCallNotRefused = 24,
    kRunDisturbed = 25,
    kStartNotRefused = 26,
    kBadUsage = 27,
    kNoThreadLimit = 28,  // this process cannot limit its threads (it is not root)
    kWriteNotRefused = 29,
};

struct Host {
    Plugin plugin;
    IDDriver* driver = nullptr;  // used for its tag requests even when another caller runs
    bool serial = false;
    std::string config;
};

ExternTagData read(Host& host, int handle) {
    ExternTagData data{};
    host.driver->readTag(handle, &data);
    return data;
}

bool good(const ExternTagData& data) {
    return data.quality == 0 && data.timestamp != 0;
}

// Every value tag read good and every link tag up.
bool wait_for_good_reads(Host& host) {
    return wait_until(
        [&] {
            bool ok = good(read(host, kTcpValue)) && read(host, kTcpLink).value == 1.0;
            if (host.serial) {
                ok = ok && good(read(host, kSerialValue)) && read(host, kSerialLink).value == 1.0;
            }
            return ok;
        },
        20s);
}

// Whether the run goes on: the TCP value tag gets a newer good reading.
bool run_goes_on(Host& host) {
    const int64_t seen = read(host, kTcpValue).timestamp;
    return wait_until(
        [&] {
            const ExternTagData now = read(host, kTcpValue);
            return now.quality == 0 && now.timestamp > seen;
        },
        10s);
}

// The host holds the descriptors up to and past FD_SETSIZE, as a busy host process does.
bool hold_descriptors(std::vector<int>& held) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < kHeldDescriptors; ++i) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        held.push_back(fd);
    }
    return true;
}

// With `reconnectsFor`, the run goes on that long while the parent's slave drops the connection
// again and again: every reconnect of a host this busy needs a number below FD_SETSIZE again.
int descriptors_after_load(Host& host, std::chrono::seconds reconnectsFor) {
    std::vector<int> held;
    if (!hold_descriptors(held)) return kNoDescriptors;
    host.driver->start(host.config);
    bool ok = wait_for_good_reads(host);
    if (ok && reconnectsFor.count() > 0) {
        std::this_thread::sleep_for(reconnectsFor);
        ok = run_goes_on(host);
    }
    host.driver->stop();
    for (int fd : held) close(fd);
    return ok ? kOk : kNoGoodRead;
}

// The reserve taken at load found no low number: the connections are refused, the links down.
int descriptors_before_load(Host& host) {
    host.driver->start(host.config);
    const bool failed = wait_until(
        [&] {
            const bool tcpFailed = (read(host, kTcpValue).quality & 0x40) != 0;
            const bool serialFailed = !host.serial || (read(host, kSerialValue).quality & 0x40);
            return tcpFailed && serialFailed;
        },
        20s);
    const bool linksDown =
        read(host, kTcpLink).value == 0.0 && (!host.serial || read(host, kSerialLink).value == 0.0);
    host.driver->stop();
    if (!failed) return kNoGoodRead;
    return linksDown ? kOk : kLinkWrong;
}

// The real user of one task (thread) from its status file, or -1.
long real_uid_of(const std::string& statusPath) {
    std::ifstream status(statusPath);
    std::string key;
    while (status >> key) {
        if (key == "Uid:") {
            long uid = -1;
            status >> uid;
            return uid;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// The tasks (threads) whose real user is `uid`: what the kernel counts against RLIMIT_NPROC. Each
// thread on its own, as the threads of a process need not share a user (an emulator that changes
// the user of the calling thread only).
int tasks_of_user(uid_t uid) {
    int tasks = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* process = readdir(proc)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        const std::string taskFolder = std::string("/proc/") + process->d_name + "/task";
        DIR* threads = opendir(taskFolder.c_str());
        if (threads == nullptr) continue;
        while (dirent* task = readdir(threads)) {
            if (task->d_name[0] == '.') continue;
            const long owner = real_uid_of(taskFolder + "/" + task->d_name + "/status");
            if (owner == static_cast<long>(uid)) ++tasks;
        }
        closedir(threads);
    }
    closedir(proc);
    return tasks;
}

// An ended thread leaves the task list a moment after its join returns: counts until two counts
// 20 ms apart agree (at most a second).
int settled_tasks_of_user(uid_t uid) {
    int tasks = tasks_of_user(uid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        const int again = tasks_of_user(uid);
        if (again == tasks) break;
        tasks = again;
    }
    return tasks;
}

// Becomes the unprivileged user (whom the thread limit binds; root is exempt) with room for
// `extra` more threads. The configuration's folder is opened to that user first.
bool limit_threads(const std::string& config, int extra) {
    if (getuid() != 0) return false;
    const std::string folder = config.substr(0, config.rfind('/'));
    if (chmod(folder.c_str(), 0755) != 0 || chmod(config.c_str(), 0644) != 0) return false;
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return false;
    prctl(PR_SET_DUMPABLE, 1);  // a leak checker at exit still attaches to its own threads
    // A sanitizer starts a thread of its own at the first thread creation: let it come first.
    std::thread([] {}).join();
    const int tasks = settled_tasks_of_user(kNobody);
    rlimit limit{};
    if (tasks < 1 || getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
    limit.rlim_cur = static_cast<rlim_t>(tasks + extra);
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

void lift_thread_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NPROC, &limit);
}

// The host is at its thread limit: the driver gets its startup and logging threads, but not the
// poll thread of the one interface. Its tag reads as failed, its link stays down, and a write to
// it is refused rather than queued for a thread that never comes.
int poll_thread_refused(Host& host) {
    if (!limit_threads(host.config, 2)) return kNoThreadLimit;
    host.driver->start(host.config);
    const bool failed =
        wait_until([&] { return (read(host, kTcpValue).quality & 0x40) != 0; }, 10s);
    const bool linkDown = read(host, kTcpLink).value == 0.0;
    ExternTagData request{5.0, 0, 0};
    const int written = host.driver->writeTag(kTcpValue, &request);
    host.driver->stop();
    lift_thread_limit();
    if (!failed) return kNoGoodRead;
    if (!linkDown) return kLinkWrong;
    return written == -1 ? kOk : kWriteNotRefused;
}

// A direct call that must be refused at once, leaving the run alone.
bool refused_at_once(Host& host) {
    auto init = host.plugin.symbol<int (*)(const std::string&)>("modbusMasterInit");
    const auto begin = Clock::now();
    const int result = init(host.config);
    return result == 1 && Clock::now() - begin < 2s;
}

// A host thread runs a whole run through the exported sequence, as an old host may.
void start_direct_run(Host& host) {
    auto init = host.plugin.symbol<int (*)(const std::string&)>("modbusMasterInit");
    std::thread([init, config = host.config] { init(config); }).detach();
}

Host* theHost = nullptr;

int scenario(Host& host, const std::string& name) {
    if (name == "descriptors-after-load") return descriptors_after_load(host, 0s);
    if (name == "descriptors-reconnects") return descriptors_after_load(host, 9s);
    if (name == "descriptors-before-load") return descriptors_before_load(host);
    if (name == "poll-thread-refused") return poll_thread_refused(host);
    if (name == "exit-while-trickling") {
        // The serial slave sends its long reply a byte at a time: the exit finds it under way.
        host.driver->start(host.config);
        if (!wait_until([&] { return good(read(host, kTcpValue)); }, 20s)) return kNoGoodRead;
        std::this_thread::sleep_for(1s);
        std::exit(kScenarioExit);
    }
    if (name == "supervisor-without-run") {
        auto supervise = host.plugin.symbol<void (*)()>("Modbus_Master_Proccess");
        supervise();  // before any run
        host.driver->start(host.config);
        if (!wait_for_good_reads(host)) return kNoGoodRead;
        host.driver->stop();
        supervise();  // after one
        return kOk;
    }
    if (name == "direct-while-running") {
        host.driver->start(host.config);
        if (!wait_for_good_reads(host)) return kNoGoodRead;
        if (!refused_at_once(host)) return kDirectCallNotRefused;
        if (!run_goes_on(host)) return kRunDisturbed;
        host.driver->stop();
        return kOk;
    }
    if (name == "direct-after-stop") {
        // After a run of the object, a direct call polls again on tables of its own.
        host.driver->start(host.config);
        if (!wait_for_good_reads(host)) return kNoGoodRead;
        host.driver->stop();
        start_direct_run(host);
        if (!run_goes_on(host)) return kRunDisturbed;
        std::exit(kScenarioExit);  // the direct call never returns by itself
    }
    if (name == "direct-twice" || name == "start-while-direct") {
        start_direct_run(host);
        if (!wait_for_good_reads(host)) return kNoGoodRead;
        if (name == "direct-twice" && !refused_at_once(host)) return kDirectCallNotRefused;
        if (name == "start-while-direct") {
            host.driver->start(host.config);
            if (host.driver->status() != "Stopped") return kStartNotRefused;
            host.driver->stop();
        }
        if (!run_goes_on(host)) return kRunDisturbed;
        std::exit(kScenarioExit);  // the direct call never returns by itself
    }
    host.driver->start(host.config);
    if (name == "exit-after-failed-start") {
        std::this_thread::sleep_for(300ms);
        std::exit(kScenarioExit);
    }
    if (!wait_for_good_reads(host)) return kNoGoodRead;
    if (name == "exit-while-running") std::exit(kScenarioExit);
    if (name == "return-while-running") return kScenarioExit;
    if (name == "exit-after-run") {
        host.driver->stop();
        std::exit(kScenarioExit);
    }
    return kBadUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return kBadUsage;
    const std::string name = argv[1];
    std::vector<int> held;
    if (name == "descriptors-before-load" && !hold_descriptors(held)) return kNoDescriptors;
    // Left loaded, with the driver alive, when the scenario ends the process itself; held by a
    // global, so a leak checker at exit sees it reachable.
    theHost = new Host;
    theHost->config = argv[2];
    theHost->serial = std::strcmp(argv[3], "1") == 0;
    theHost->driver = theHost->plugin.create();
    if (theHost->driver == nullptr) return kNoLoad;
    if (name == "exit-after-failed-start") theHost->config += ".missing";
    const int status = scenario(*theHost, name);
    if (status == kScenarioExit) return status;  // a return from main while the run is active
    theHost->plugin.destroy(theHost->driver);
    delete theHost;
    return status;
}
