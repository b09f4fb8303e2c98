// Test helpers: the process's standard output (fd 1) replaced by a pipe that a reader drains
// slowly, or by a pipe whose reader has gone. Made and dropped by the test thread; the slow
// reader runs on its own thread, joined by the destructor. Assert only after they have gone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

// Keeps fd 1 and puts it back at destruction.
class SavedStdout {
  public:
    SavedStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
    }
    ~SavedStdout() {
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    SavedStdout(const SavedStdout&) = delete;
    SavedStdout& operator=(const SavedStdout&) = delete;

  private:
    int saved_ = -1;
};

// Standard output into a pipe read chunkBytes at a time with a pause between reads: a console
// that drains slowly, so a writer of many lines is held up by it.
class SlowConsole {
  public:
    SlowConsole(std::size_t chunkBytes, std::chrono::microseconds pause)
        : saved_(std::make_unique<SavedStdout>()), chunk_(chunkBytes), pause_(pause) {
        int ends[2];
        if (pipe(ends) != 0) return;
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        readEnd_ = ends[0];
        reader_ = std::thread([this] { drain(); });
    }
    ~SlowConsole() {
        saved_.reset();  // fd 1 is itself again before the reader stops
        stopping_.store(true);
        if (reader_.joinable()) reader_.join();
        if (readEnd_ >= 0) close(readEnd_);
    }
    SlowConsole(const SlowConsole&) = delete;
    SlowConsole& operator=(const SlowConsole&) = delete;

    long long bytes() const { return bytes_.load(); }

  private:
    void drain() {
        char buffer[65536];
        const std::size_t chunk = chunk_ < sizeof buffer ? chunk_ : sizeof buffer;
        fcntl(readEnd_, F_SETFL, O_NONBLOCK);
        while (!stopping_.load()) {
            const ssize_t n = read(readEnd_, buffer, chunk);
            if (n > 0) bytes_.fetch_add(n);
            std::this_thread::sleep_for(pause_);
        }
    }

    std::unique_ptr<SavedStdout> saved_;
    std::size_t chunk_;
    std::chrono::microseconds pause_;
    int readEnd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<long long> bytes_{0};
    std::thread reader_;
};

// Standard output into a pipe whose read end is already closed: every write to it fails with
// EPIPE, and raises SIGPIPE in the writing thread unless that thread blocks it.
class BrokenConsole {
  public:
    BrokenConsole() {
        int ends[2];
        if (pipe(ends) != 0) return;
        std::fflush(stdout);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        close(ends[0]);
    }

  private:
    SavedStdout saved_;
};
