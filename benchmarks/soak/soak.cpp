// Soak run (not in CI): the plug-in, loaded as a host loads it, polls 10 slaves (100 strings, 4000
// tags) while host threads queue writes for N minutes; proves every queued write reached a slave
// exactly once and prints resident memory, descriptors and CPU per minute. The slaves run in a
// child process (forked before any thread exists), so the figures are the host's and driver's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "IDDriver.h"
#include "config_xml.h"
#include "fault_slave.h"
#include "host_harness.h"
#include "plugin.h"
#include "scratch_dir.h"
#include "wait.h"

using mbm_test::FaultSlave;
using mbm_test::Request;

namespace {

constexpr int kInterfaces = 10;
constexpr int kStringsPerInterface = 10;
constexpr int kTagsPerString = 40;
constexpr int kStrings = kInterfaces * kStringsPerInterface;
constexpr int kTags = kStrings * kTagsPerString;
constexpr int kRegistersPerTag = 2;  // DataType 9: signed 32-bit, ABCD
constexpr int kWriterThreads = 4;

struct Options {
    int minutes = 10;
    int writesPerSecond = 400;
};

Options parse(int argc, char** argv) {
    Options options;
    if (argc > 1) options.minutes = std::max(1, std::atoi(argv[1]));
    if (argc > 2) options.writesPerSecond = std::max(1, std::atoi(argv[2]));
    return options;
}

bool read_exact(int fd, void* into, std::size_t size) {
    auto* bytes = static_cast<uint8_t*>(into);
    while (size > 0) {
        const ssize_t n = read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_exact(int fd, const void* from, std::size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(from);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The child: ten slaves; their ports go up `out`; once `in` closes, every write they carried out
// goes up `out` as (slave, address, first word, second word), and the child ends.
[[noreturn]] void run_slaves(int in, int out) {
    std::vector<std::unique_ptr<FaultSlave>> slaves;
    for (int i = 0; i < kInterfaces; ++i) {
        slaves.push_back(std::make_unique<FaultSlave>());
        const int32_t port = slaves.back()->port();
        write_exact(out, &port, sizeof port);
    }
    char byte;
    while (read(in, &byte, 1) > 0) {
    }
    for (int i = 0; i < kInterfaces; ++i) {
        for (const Request& w : slaves[i]->take_writes()) {
            const int32_t record[4] = {i, w.function == 16 ? w.address : -1 - w.address,
                                       w.values.empty() ? 0 : w.values[0],
                                       w.values.size() > 1 ? w.values[1] : -1};
            write_exact(out, record, sizeof record);
        }
    }
    close(out);
    std::_Exit(0);
}

int tag_address(int tag) {
    return (tag / kTagsPerString % kStringsPerInterface) * kTagsPerString * kRegistersPerTag +
           tag % kTagsPerString * kRegistersPerTag;
}

int tag_interface(int tag) {
    return tag / kTagsPerString / kStringsPerInterface;
}

std::string config(const std::vector<int32_t>& ports) {
    mbm_test::ConfigXml x;
    x.drv({{"LogLevel", 3}});
    for (int i = 0; i < kInterfaces; ++i) {
        x.tcp("if" + std::to_string(i), ports[i], {{"SlaveTimeout", 1000}, {"PollDelay", 0}});
    }
    for (int s = 0; s < kStrings; ++s) {
        x.str("s" + std::to_string(s), "if" + std::to_string(s / kStringsPerInterface),
              {{"StartAddr", (s % kStringsPerInterface) * kTagsPerString * kRegistersPerTag},
               {"No", kTagsPerString * kRegistersPerTag},
               {"DataType", 9}});
    }
    for (int t = 0; t < kTags; ++t) {
        x.tag("t" + std::to_string(t), tag_address(t), "s" + std::to_string(t / kTagsPerString),
              {{"Type", "AO"}});
    }
    return x.text();
}

struct QueuedWrite {
    int32_t tag;
    uint32_t value;
};

// Host threads that queue writes of unique values at a steady overall rate, each keeping the
// writes the driver accepted.
class Writers {
  public:
    Writers(IDDriver* driver, int writesPerSecond, int minutes) : driver_(driver) {
        // The record of accepted writes is committed up front, so that the resident memory
        // printed each minute is the driver's, not this record's growth.
        const std::size_t room = static_cast<std::size_t>(writesPerSecond) * 60 * (minutes + 1) /
                                     kWriterThreads * 5 / 4 +
                                 1024;
        for (auto& mine : accepted_) {
            mine.resize(room);
            mine.clear();
        }
        const auto interval =
            std::chrono::microseconds(1'000'000LL * kWriterThreads / writesPerSecond);
        for (int i = 0; i < kWriterThreads; ++i) {
            threads_.emplace_back([this, i, interval] { run(i, interval); });
        }
    }
    ~Writers() { stop(); }
    void stop() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    int64_t queued() const { return queued_.load(); }
    int64_t refused() const { return refused_.load(); }
    // After stop(): every accepted write.
    std::vector<QueuedWrite> accepted() const {
        std::vector<QueuedWrite> all;
        for (const auto& mine : accepted_) all.insert(all.end(), mine.begin(), mine.end());
        return all;
    }

  private:
    void run(int index, std::chrono::microseconds interval) {
        std::minstd_rand random(static_cast<unsigned>(index + 1));
        auto next = std::chrono::steady_clock::now();
        std::vector<QueuedWrite>& mine = accepted_[index];
        while (!stop_.load()) {
            const int tag = static_cast<int>(random() % kTags);
            const uint32_t value = nextValue_.fetch_add(1);
            ExternTagData data{};
            data.value = value;
            if (driver_->writeTag(tag, &data) == 0) {
                mine.push_back({tag, value});
                ++queued_;
            } else {
                ++refused_;
            }
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    IDDriver* driver_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> nextValue_{1};
    std::atomic<int64_t> queued_{0};
    std::atomic<int64_t> refused_{0};
    std::vector<QueuedWrite> accepted_[kWriterThreads];  // one per thread, read after stop()
    std::vector<std::thread> threads_;                   // joined by stop()
};

// A host thread that reads every tag four times a second: how many are not good (failed, or
// never read from a slave yet), and how long the slowest read took.
class Reader {
  public:
    explicit Reader(IDDriver* driver) : driver_(driver), thread_([this] { run(); }) {}
    ~Reader() {
        stop_.store(true);
        thread_.join();
    }
    int bad_tags() const { return bad_.load(); }
    int64_t slowest_us() const { return slowestUs_.load(); }

  private:
    void run() {
        while (!stop_.load()) {
            int bad = 0;
            for (int t = 0; t < kTags; ++t) {
                ExternTagData data{};
                const auto begin = std::chrono::steady_clock::now();
                const int result = driver_->readTag(t, &data);
                const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - begin)
                                       .count();
                if (us > slowestUs_.load()) slowestUs_.store(us);
                bad += result != 0 || data.quality != 0 || data.timestamp == 0;
            }
            bad_.store(bad);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    IDDriver* driver_;
    std::atomic<bool> stop_{false};
    std::atomic<int> bad_{kTags};
    std::atomic<int64_t> slowestUs_{0};
    std::thread thread_;  // started by the constructor, joined by the destructor
};

int64_t cpu_microseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

struct Verdict {
    int64_t delivered = 0;   // queued writes seen exactly once at the right slave and address
    int64_t lost = 0;        // queued, never seen
    int64_t duplicated = 0;  // extra copies of a queued write
    int64_t misplaced = 0;   // seen at another slave or address than its tag's
    int64_t unexpected = 0;  // seen, never queued (or not a 32-bit register write)
};

Verdict verify(const std::vector<QueuedWrite>& queued, int fromChild) {
    std::unordered_map<uint32_t, int32_t> tagOf;
    std::unordered_map<uint32_t, int> seen;
    tagOf.reserve(queued.size());
    for (const QueuedWrite& w : queued) tagOf[w.value] = w.tag;
    Verdict verdict;
    int32_t record[4];
    while (read_exact(fromChild, record, sizeof record)) {
        if (record[1] < 0 || record[3] < 0) {
            ++verdict.unexpected;
            continue;
        }
        const uint32_t value =
            static_cast<uint32_t>(record[2]) << 16 | static_cast<uint32_t>(record[3]);
        const auto it = tagOf.find(value);
        if (it == tagOf.end()) {
            ++verdict.unexpected;
            continue;
        }
        if (tag_interface(it->second) != record[0] || tag_address(it->second) != record[1]) {
            ++verdict.misplaced;
        }
        ++seen[value];
    }
    for (const QueuedWrite& w : queued) {
        const auto it = seen.find(w.value);
        if (it == seen.end()) {
            ++verdict.lost;
            continue;
        }
        ++verdict.delivered;
        verdict.duplicated += it->second - 1;
    }
    return verdict;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const char* pluginPath = argc > 3 ? argv[3] : MBM_PLUGIN_PATH;
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 2;
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        run_slaves(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    std::vector<int32_t> ports(kInterfaces);
    for (int32_t& port : ports) {
        if (!read_exact(fromChild[0], &port, sizeof port)) return 2;
    }

    // Figures go to the real standard output; the driver's own lines to /dev/null.
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (report == nullptr) return 2;
    setvbuf(report, nullptr, _IOLBF, 0);
    mbm_test::QuietStdout quiet;
    mbm_test::ScratchDir dir;
    const std::string path = dir.write("soak.xml", config(ports));

    std::unique_ptr<mbm_test::Plugin> plugin;
    try {
        plugin = std::make_unique<mbm_test::Plugin>(pluginPath);
    } catch (const std::exception& e) {
        std::fprintf(report, "cannot load %s: %s\n", pluginPath, e.what());
        return 2;
    }
    IDDriver* driver = plugin->create();
    std::fprintf(report, "soak: %d interfaces, %d strings, %d tags, %d writes/s for %d min\n",
                 kInterfaces, kStrings, kTags, options.writesPerSecond, options.minutes);
    const auto started = std::chrono::steady_clock::now();
    driver->start(path);
    int64_t lastCpu = cpu_microseconds();
    auto lastTime = std::chrono::steady_clock::now();
    {
        Reader reader(driver);
        const bool allGood =
            mbm_test::wait_until([&] { return reader.bad_tags() == 0; }, std::chrono::seconds(60));
        std::fprintf(
            report, "all tags good: %s after %.1f s\n", allGood ? "yes" : "NO",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        Writers writers(driver, options.writesPerSecond, options.minutes);
        int64_t lastQueued = 0;
        for (int minute = 0; minute <= options.minutes; ++minute) {
            if (minute > 0) std::this_thread::sleep_until(lastTime + std::chrono::minutes(1));
            const auto now = std::chrono::steady_clock::now();
            const int64_t cpu = cpu_microseconds();
            const double wallUs = std::chrono::duration<double, std::micro>(now - lastTime).count();
            std::fprintf(report,
                         "minute %2d: rss %6lld kB, fds %3d, threads %3d, cpu %5.1f %%, queued "
                         "%8lld (+%6lld), refused %6lld, tags not good %4d, slowest read %lld "
                         "us\n",
                         minute, static_cast<long long>(mbm_test::resident_kilobytes()),
                         mbm_test::open_descriptors(), mbm_test::thread_count(),
                         minute == 0 || wallUs <= 0 ? 0.0 : 100.0 * (cpu - lastCpu) / wallUs,
                         static_cast<long long>(writers.queued()),
                         static_cast<long long>(writers.queued() - lastQueued),
                         static_cast<long long>(writers.refused()), reader.bad_tags(),
                         static_cast<long long>(reader.slowest_us()));
            lastQueued = writers.queued();
            lastCpu = cpu;
            lastTime = now;
        }
        writers.stop();
        // Two passes of every poll thread: each queue is drained before the run ends.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        driver->stop();
        std::fprintf(report, "after stop: rss %lld kB, fds %d, threads %d\n",
                     static_cast<long long>(mbm_test::resident_kilobytes()),
                     mbm_test::open_descriptors(), mbm_test::thread_count());
        const std::vector<QueuedWrite> queued = writers.accepted();
        close(toChild[1]);  // the slaves now send what they recorded
        const Verdict v = verify(queued, fromChild[0]);
        waitpid(child, nullptr, 0);
        std::fprintf(report,
                     "writes: queued %zu, delivered exactly once %lld, lost %lld, duplicated "
                     "%lld, misplaced %lld, unexpected %lld\n",
                     queued.size(), static_cast<long long>(v.delivered),
                     static_cast<long long>(v.lost), static_cast<long long>(v.duplicated),
                     static_cast<long long>(v.misplaced), static_cast<long long>(v.unexpected));
        plugin->destroy(driver);
        const bool sound = allGood && v.lost == 0 && v.duplicated == 0 && v.misplaced == 0 &&
                           v.unexpected == 0 && v.delivered == static_cast<int64_t>(queued.size());
        std::fprintf(report, "soak: %s\n", sound ? "PASS" : "FAIL");
        return sound ? 0 : 1;
    }
}
