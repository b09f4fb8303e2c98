// Passes everything written to standard output (the driver's log included) on unchanged, and
// keeps the lines that contain a given text for the tool to read. The main thread creates and
// ends it around a driver run; one relay thread, owned and joined here, copies the bytes.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace host {

class LogTap {
  public:
    // Keeps the lines containing needle (the last few). When the pipe cannot be set up, nothing
    // moves and no line is ever kept.
    explicit LogTap(std::string needle);
    // Puts standard output back, then joins the relay once it has passed on every byte.
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    // The first kept line that contains text, waiting up to timeoutMs for it; empty when none
    // came. The logger writes from its own thread, a moment after the call that logged.
    std::string wait_for_line(const std::string& text, int timeoutMs);

  private:
    void relay();

    std::string needle_;
    int original_ = -1;  // the real standard output, where the relay writes
    int readEnd_ = -1;   // read by the relay thread only
    std::thread relay_;  // joined in the destructor
    std::mutex mutex_;   // guards lines_
    std::condition_variable added_;
    std::deque<std::string> lines_;
};

}  // namespace host
