// Test helper: the message texts the converters log during one stretch of a test body.
// Single-threaded use by the test body; starts and drains the process-wide logger.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/logger.h"

// The converters log at DEBUG on every call of some codes; outside a captured stretch the
// threshold is INFO, so the table tests queue nothing. gtest owns the environment.
class QuietLogger : public ::testing::Environment {
  public:
    void SetUp() override { Logger::setLevel(Logger::INFO); }
};
inline ::testing::Environment* const kQuietLogger =
    ::testing::AddGlobalTestEnvironment(new QuietLogger);

// The text after "[TID:n] " of every line logged at DEBUG while body ran. Earlier queued messages
// are drained first and left out; the threshold goes back to INFO afterwards.
template <typename Body>
std::vector<std::string> debug_texts_while(Body body) {
    Logger::init();
    Logger::shutdown();
    Logger::clearHistory();
    Logger::init();
    Logger::setLevel(Logger::DEBUG);
    body();
    Logger::shutdown();
    Logger::setLevel(Logger::INFO);
    std::vector<std::string> texts;
    for (const std::string& line : Logger::history()) {
        if (line.find("] [DEBUG] [TID:") == std::string::npos) continue;
        const std::size_t tid = line.find("[TID:");
        const std::size_t text = line.find("] ", tid);
        texts.push_back(line.substr(text + 2));
    }
    return texts;
}
