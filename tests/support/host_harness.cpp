// Host-side helpers of the test kit: quiet output, tag reads, host threads, process figures.
// HostHammer's threads only call the driver and update atomics; the rest runs on the test thread.
#include "host_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace mbm_test {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Plays the host's part against a driver, either with single calls from the test or with several
// threads at once, and measures the process through /proc and the allocator. HostHammer's
// constructor starts its threads, each looping over the read and write handles until stop() raises
// a flag and joins them. They share only atomics that change, so the figures can be read during a
// run. The driver must outlive the threads, which call it through a plain pointer.
constexpr bool kSanitizedHeap = true;  // the sanitizer's allocator: glibc's figures say nothing
#else
constexpr bool kSanitizedHeap = false;
#endif

// Skips names that begin with a dot, and with them the directory's own "." and ".." entries; a
// directory that cannot be opened gives -1, which keeps it apart from an empty one.
int entries_of(const char* directory) {
    int n = 0;
    DIR* dir = opendir(directory);
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

}  // namespace

QuietStdout::QuietStdout(const std::string& path) {
    // Text still in the buffer was printed before the switch and has to reach the old target.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int target = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (target >= 0) {
        dup2(target, STDOUT_FILENO);
        close(target);
    }
}

QuietStdout::~QuietStdout() {
    if (saved_ < 0) return;
    // The buffer now holds text meant for the file; unflushed, it would come out on the restored
    // output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

// The data starts zeroed, so value, quality and timestamp mean something only once result shows
// that the read succeeded.
TagView read_tag(IDDriver* driver, int handle) {
    ExternTagData data{};
    TagView view;
    view.result = driver->readTag(handle, &data);
    view.value = data.value;
    view.quality = data.quality;
    view.timestamp = data.timestamp;
    return view;
}

int write_tag(IDDriver* driver, int handle, double value) {
    ExternTagData data{};
    data.value = value;
    return driver->writeTag(handle, &data);
}

HostHammer::HostHammer(IDDriver* driver, int threads, std::vector<int> reads,
                       std::vector<int> writes, std::chrono::microseconds pacing)
    : driver_(driver), reads_(std::move(reads)), writes_(std::move(writes)), pacing_(pacing) {
    // Seeds start at 1 because minstd_rand turns a seed of 0 into 1, which would give two threads
    // the same sequence of pauses.
    for (int i = 0; i < threads; ++i) threads_.emplace_back(&HostHammer::run, this, i + 1);
}

HostHammer::~HostHammer() {
    stop();
}

void HostHammer::stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) {
        // The joinable test lets stop() run again, as it does when the destructor follows an
        // explicit call.
        if (thread.joinable()) thread.join();
    }
}

void HostHammer::run(int seed) {
    std::minstd_rand random(static_cast<unsigned>(seed));
    auto timed = [this](auto call) {
        const auto begin = std::chrono::steady_clock::now();
        const int result = call();
        const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - begin)
                               .count();
        int64_t slowest = slowestUs_.load();
        // A failed exchange reloads slowest, so the loop ends once this time is stored or another
        // thread has recorded one at least as long.
        while (us > slowest && !slowestUs_.compare_exchange_weak(slowest, us)) {
        }
        ++calls_;
        return result;
    };
    // Keeps the threads' values apart at first: thread 1 writes 1001, 1002 and on, thread 2 starts
    // at 2001.
    double value = seed * 1000.0;
    // The flag is looked at once per round, so stop() waits for the round under way and its sleep.
    while (!stop_.load()) {
        for (int handle : reads_) {
            ExternTagData data{};
            const int result = timed([&] { return driver_->readTag(handle, &data); });
            const bool valid = handle >= 0 && handle < 4000;
            if (result != (valid ? 0 : -1)) ++bad_;
        }
        for (int handle : writes_) {
            ExternTagData data{};
            data.value = ++value;
            const int result = timed([&] { return driver_->writeTag(handle, &data); });
            if (result == 0) ++queued_;
            // A result of -1 is a permitted refusal: counted neither as queued nor as bad.
            if (result != 0 && result != -1) ++bad_;
        }
        // Out of step with each other and with the poll threads.
        std::this_thread::sleep_for(pacing_ + std::chrono::microseconds(random() % 200));
    }
}

int open_descriptors() {
    return entries_of("/proc/self/fd") - 1;
}  // minus opendir's own

int thread_count() {
    return entries_of("/proc/self/task");
}

int64_t heap_in_use_bytes() {
    if (kSanitizedHeap) return 0;
    const struct mallinfo2 info = mallinfo2();
    // Large blocks that glibc maps on their own are counted in hblkhd, not in uordblks, so both
    // are needed.
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

int64_t resident_kilobytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    // statm counts in pages: with 4096-byte pages, 500 resident pages make 2000 kilobytes.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace mbm_test
