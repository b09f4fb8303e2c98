// Dead-slave demotion: which strings a poll thread skips, and for how long.
// All state belongs to the owning poll thread; it only logs.
#include "polling/demotion.h"

#include "logging/logger.h"

// Tracks, for each string, a run of failed reads and a time until which it is left alone.
// read_failed and read_succeeded change that state, and the queries derive skipping and probing
// from demoted_ and until_. Unless both options are present and positive, after_ stays 0, so
// in_range refuses every index and the object does nothing.
StringDemotion::StringDemotion(const InterfaceRecord& interface) {
    const InterfaceOptions& options = interface.options;
    if (!options.has(InterfaceOptions::kDemoteAfter) || !options.has(InterfaceOptions::kDemoteFor))
        return;
    if (options.DemoteAfter <= 0 || options.DemoteFor <= 0) return;
    after_ = options.DemoteAfter;
    for_ = std::chrono::milliseconds(options.DemoteFor);
}

bool StringDemotion::skips(int32_t stringIndex, Clock::time_point now) const {
    return in_range(stringIndex) && demoted_[stringIndex] && now < until_[stringIndex];
}

// The two states meet without a gap: skips ends when now reaches until_, and from that instant the
// string is probing.
bool StringDemotion::probing(int32_t stringIndex) const {
    return in_range(stringIndex) && demoted_[stringIndex] && !skips(stringIndex);
}

bool StringDemotion::demoted(int32_t stringIndex) const {
    return in_range(stringIndex) && demoted_[stringIndex];
}

// Ask this before read_failed, which moves the snapshot up to goodReads_ and so makes the answer
// true. With a snapshot of 40, a failed retry at 43 good reads does not count, but one still at 40
// does.
bool StringDemotion::counts_toward_reconnect(int32_t stringIndex) const {
    if (!demoted(stringIndex)) return true;
    return goodReads_ == goodReadsAtDemotion_[stringIndex];
}

void StringDemotion::read_failed(const char* interfaceName, const ModbusStringRecord& string,
                                 int32_t stringIndex) {
    if (!in_range(stringIndex)) return;
    // Written on every failure, but without effect until demoted_ is set.
    until_[stringIndex] = Clock::now() + for_;
    goodReadsAtDemotion_[stringIndex] = goodReads_;
    if (demoted_[stringIndex]) return;  // a failed retry: skipped again, already reported
    // With DemoteAfter 3, failures one and two return here and the third demotes.
    if (++failures_[stringIndex] < after_) return;
    demoted_[stringIndex] = true;
    Logger::log(Logger::WARN,
                "[%s] String %s (slave %u) failed %d reads in a row; it is skipped for %d ms, "
                "its tags stay marked failed\n",
                interfaceName, string.Name, string.SlaveID, failures_[stringIndex],
                static_cast<int>(for_.count()));
}

void StringDemotion::read_succeeded(const char* interfaceName, const ModbusStringRecord& string,
                                    int32_t stringIndex) {
    if (!in_range(stringIndex)) return;
    // Shared by all strings, so one string's good read shows in another's retry.
    ++goodReads_;
    failures_[stringIndex] = 0;
    if (!demoted_[stringIndex]) return;
    demoted_[stringIndex] = false;
    Logger::log(Logger::INFO, "[%s] String %s (slave %u) answers again; it is read every pass\n",
                interfaceName, string.Name, string.SlaveID);
}
