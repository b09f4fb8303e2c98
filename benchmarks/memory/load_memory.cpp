// Bench program: the plug-in's resident memory (VmRSS) before and after dlopen, at the limits,
// after 10,000 log lines and after stop. Main thread, plus one draining the driver's output.
#include <dlfcn.h>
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
#include <sstream>
#include <string>
#include <thread>

#include "IDDriver.h"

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
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\"?>\n<Options>\n  <Drv LogLevel=\"1\"/>\n  <tcp>\n";
    for (int i = 0; i < kInterfaces; ++i) {
        xml << "    <interface Name=\"if" << i << "\" IP=\"127.0.0.1\" Port=\"" << port
            << "\" SlaveTimeout=\"500\" PollDelay=\"100\"/>\n";
    }
    xml << "  </tcp>\n  <modbusStr>\n";
    for (int s = 0; s < kInterfaces * kStringsPerInterface; ++s) {
        xml << "    <str Name=\"s" << s << "\" SlaveID=\"1\" FunctionCode=\"3\" StartAddr=\""
            << 100 * s << "\" No=\"" << 2 * kTagsPerString << "\" InterfaceName=\"if"
            << s / kStringsPerInterface << "\" DataType=\"13\" Enable=\"1\"/>\n";
    }
    xml << "  </modbusStr>\n  <Tags>\n";
    for (int t = 0; t < kTags; ++t) {
        const int s = t / kTagsPerString;
        xml << "    <Tag Name=\"t" << t << "\" Type=\"AI\" Address=\""
            << 100 * s + 2 * (t % kTagsPerString) << "\" ModbusStr=\"s" << s << "\"/>\n";
    }
    xml << "  </Tags>\n</Options>\n";
    return xml.str();
}

template <typename F>
F symbol(void* library, const char* name) {
    void* address = dlsym(library, name);
    if (address == nullptr) {
        std::fprintf(stderr, "missing symbol %s\n", name);
        std::exit(1);
    }
    return reinterpret_cast<F>(address);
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
    char folder[] = "/tmp/mbm-memory-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::string configPath = std::string(folder) + "/limits.xml";

    SimulatedSlave slave;
    std::ofstream(configPath) << limits_config(slave.port());
    StdoutSink sink;

    const Rss nothing = rss_now();
    report("a process that loads nothing", nothing, nothing);

    void* library = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = symbol<IDDriver* (*)()>(library, "create");
    auto destroy = symbol<void (*)(IDDriver*)>(library, "destroy");
    auto setParam =
        symbol<void (*)(const char*, const char*)>(library, "ModbusSetParamValueByName");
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
    dlclose(library);
    std::remove(configPath.c_str());
    rmdir(folder);
    return 0;
}
