// Bench program: the plug-in's resident memory (VmRSS) before and after dlopen, at the limits,
// after 10,000 log lines and after stop. Main thread, plus one draining the driver's output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "IDDriver.h"
#include "support/config_xml.h"
#include "support/plugin.h"
#include "support/scratch_dir.h"

namespace {

constexpr int kInterfaces = 10;
constexpr int kStringsPerInterface = 10;
constexpr int kTagsPerString = 40;
constexpr int kTags = kInterfaces * kStringsPerInterface * kTagsPerString;  // 4000
constexpr int kLogLines = 10000;
constexpr int kLogBatch = 500;  // well below the queue's 8191 free slots
constexpr auto kReadDeadline = std::chrono::seconds(30);
constexpr auto kQuietFor = std::chrono::milliseconds(150);
constexpr auto kQuietDeadline = std::chrono::seconds(10);

struct Rss {
    long totalKb = 0;
    long anonKb = 0;
};

long status_field(const std::string& text, const char* name) {
    const std::size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::strlen(name));
}

Rss rss_now() {
    std::ifstream file("/proc/self/status");
    std::stringstream text;
    text << file.rdbuf();
    return {status_field(text.str(), "VmRSS:"), status_field(text.str(), "RssAnon:")};
}

void report(const char* step, const Rss& now, const Rss& before) {
    std::fprintf(stderr, "%-34s VmRSS %7ld kB (anon %7ld kB)   %+8ld kB over the previous step\n",
                 step, now.totalKb, now.anonKb, now.totalKb - before.totalKb);
}

// The driver prints its log on standard output: it goes into a pipe whose bytes one thread counts,
// so the bench can tell when the logging thread has gone quiet.
class StdoutSink {
  public:
    StdoutSink() {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        std::fflush(stdout);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                for (ssize_t i = 0; i < n; ++i) lines_ += buffer[i] == '\n';
                bytes_ += n;
            }
            close(fd);
        });
    }
    ~StdoutSink() {
        std::fflush(stdout);
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);  // the last writer end: the reader sees end of file
        close(devNull);
        reader_.join();
    }
    long lines() const { return lines_.load(); }

    // Waits until no byte has arrived for kQuietFor (at most kQuietDeadline).
    void wait_quiet() const {
        const auto deadline = std::chrono::steady_clock::now() + kQuietDeadline;
        long seen = bytes_.load();
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const long now = bytes_.load();
            if (now != seen) {
                seen = now;
                since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since >= kQuietFor) {
                return;
            }
        }
    }

  private:
    std::thread reader_;
    std::atomic<long> lines_{0};  // written by reader_, read by the main thread
    std::atomic<long> bytes_{0};
};

// `mbm-host simulate` on a free loopback port, in a child process so its memory is not ours.
class SimulatedSlave {
  public:
    SimulatedSlave() {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(MBM_HOST_PATH, MBM_HOST_PATH, "simulate", "--port", "0", "--bind", "127.0.0.1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c;
        while (line.size() < 200 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
            std::fprintf(stderr, "the simulator did not start: '%s'\n", line.c_str());
            std::exit(1);
        }
        port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~SimulatedSlave() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// 10 TCP interfaces on the one simulator, 10 strings each of 80 holding registers, 40 tags of
// two registers per string: every table at its limit.
std::string limits_config(int port) {
    mbm_test::ConfigXml xml;
    xml.drv({{"LogLevel", 1}});
    for (int i = 0; i < kInterfaces; ++i) {
        xml.tcp("if" + std::to_string(i), port, {{"SlaveTimeout", 500}, {"PollDelay", 100}});
    }
    for (int s = 0; s < kInterfaces * kStringsPerInterface; ++s) {
        xml.str("s" + std::to_string(s), "if" + std::to_string(s / kStringsPerInterface),
                {{"StartAddr", 100 * s}, {"No", 2 * kTagsPerString}, {"DataType", 13}});
    }
    for (int t = 0; t < kTags; ++t) {
        const int s = t / kTagsPerString;
        xml.tag("t" + std::to_string(t), 100 * s + 2 * (t % kTagsPerString),
                "s" + std::to_string(s));
    }
    return xml.text();
}

bool every_tag_read(IDDriver* driver) {
    for (int handle = 0; handle < kTags; ++handle) {
        ExternTagData data{};
        if (driver->readTag(handle, &data) != 0 || data.timestamp == 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pluginPath = argc > 1 ? argv[1] : MBM_PLUGIN_PATH;
    const mbm_test::ScratchDir folder("mbm-memory");
    SimulatedSlave slave;
    const std::string configPath = folder.write("limits.xml", limits_config(slave.port()));
    StdoutSink sink;

    const Rss nothing = rss_now();
    report("a process that loads nothing", nothing, nothing);

    mbm_test::Plugin plugin(pluginPath);
    auto create = plugin.create;
    auto destroy = plugin.destroy;
    auto setParam = plugin.setParam;
    IDDriver* driver = create();
    const Rss loaded = rss_now();
    report("after dlopen and create()", loaded, nothing);

    driver->start(configPath);
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    bool allRead = false;
    while (!(allRead = every_tag_read(driver)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!allRead) std::fprintf(stderr, "warning: not every tag was read within the deadline\n");
    sink.wait_quiet();
    const Rss started = rss_now();
    report("after start at the limits", started, loaded);

    // Each call logs one INFO line from this (host) thread; batches stay below the queue's room.
    const long linesBefore = sink.lines();
    for (int sent = 0; sent < kLogLines; sent += kLogBatch) {
        for (int i = 0; i < kLogBatch; ++i) setParam("Bench", "1");
        sink.wait_quiet();
    }
    const Rss logged = rss_now();
    report("after 10,000 log lines", logged, started);

    driver->stop();
    sink.wait_quiet();
    const Rss stopped = rss_now();
    report("after stop()", stopped, logged);
    std::fprintf(stderr, "driver output while logging: %ld lines\n", sink.lines() - linesBefore);
    std::fprintf(stderr, "loading: %+ld kB, run at the limits: %+ld kB\n",
                 loaded.totalKb - nothing.totalKb, started.totalKb - loaded.totalKb);

    destroy(driver);
    return 0;
}
