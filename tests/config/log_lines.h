// Test helper: the logger's lines taken apart into level and message text, from the in-process
// history or from captured standard output. Single-threaded use by the test body.
#pragma once

#include <string>
#include <vector>

#include "logging/logger.h"

struct LogLine {
    std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
    std::string text;   // the message after the "[TID:n] " bracket, with its own "\n" if any
    bool operator==(const LogLine& other) const {
        return level == other.level && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "[" << line.level << "] \"" << line.text << "\"";
}

// "[date] [ModbusMasterDriver] [LEVEL] [TID:n] text" into level and text; false for other lines.
inline bool parse_log_line(const std::string& line, LogLine& parsed) {
    const std::string module = "] [ModbusMasterDriver] [";
    const std::size_t at = line.find(module);
    if (line.empty() || line[0] != '[' || at == std::string::npos) return false;
    const std::size_t levelStart = at + module.size();
    const std::size_t levelEnd = line.find("] [TID:", levelStart);
    if (levelEnd == std::string::npos) return false;
    const std::size_t textStart = line.find("] ", levelEnd + 7);
    if (textStart == std::string::npos) return false;
    parsed.level = line.substr(levelStart, levelEnd - levelStart);
    parsed.text = line.substr(textStart + 2);
    return true;
}

// The history of one stretch of logging: start the logger at threshold, run body, drain. Messages
// queued earlier with no logging thread are printed first and left out; the threshold goes back
// to INFO, so loads outside such a stretch queue no dump.
template <typename Body>
std::vector<LogLine> logged_while(Logger::Level threshold, Body body) {
    Logger::init();
    Logger::shutdown();
    Logger::clearHistory();
    Logger::init();
    Logger::setLevel(threshold);
    body();
    Logger::shutdown();
    Logger::setLevel(Logger::INFO);
    std::vector<LogLine> lines;
    for (const std::string& entry : Logger::history()) {
        LogLine line;
        if (parse_log_line(entry, line)) lines.push_back(line);
    }
    return lines;
}

// Standard output into logger messages: a message that ends in "\n" is printed as its line and an
// empty line, so lines that do not start a log line continue the message before them.
inline std::vector<LogLine> messages_of_stdout(const std::string& out) {
    std::vector<LogLine> messages;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        LogLine parsed;
        if (parse_log_line(line, parsed)) {
            messages.push_back(parsed);
        } else if (!messages.empty()) {
            messages.back().text += "\n" + line;
        }
        start = end + 1;
    }
    return messages;
}
