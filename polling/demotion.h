// Dead-slave demotion of one poll thread's strings: a string that failed DemoteAfter reads in a
// row is skipped for DemoteFor ms, then tried once. Owned by its poll thread (no locks).
#pragma once

#include <chrono>
#include <cstdint>

#include "driver/runtime_tables.h"

class StringDemotion {
  public:
    using Clock = std::chrono::steady_clock;

    // Active only when the interface gives DemoteAfter and DemoteFor, both positive; otherwise
    // nothing is ever demoted and every failure counts toward the connection's reconnect.
    explicit StringDemotion(const InterfaceRecord& interface);

    bool active() const { return after_ > 0; }
    // A demoted string whose time is not up: the pass leaves it alone (no selection, no pause, no
    // write, no read).
    bool skips(int32_t stringIndex, Clock::time_point now = Clock::now()) const;
    // A demoted string whose time is up: this pass tries it once.
    bool probing(int32_t stringIndex) const;
    bool demoted(int32_t stringIndex) const;

    // Whether a failed read of the string counts toward the connection's reconnect: always, but
    // for a demoted string's retry while other strings of the connection answer (one dead unit
    // must not make a healthy line reconnect; a line where nobody answers still does).
    bool counts_toward_reconnect(int32_t stringIndex) const;
    // After a failed read on the wire: demotes the string at its DemoteAfter-th failure in a row
    // (one WARN line), or skips it again after a failed retry.
    void read_failed(const char* interfaceName, const ModbusStringRecord& string,
                     int32_t stringIndex);
    // After a good read: ends a demotion (one INFO line) and the count of failures.
    void read_succeeded(const char* interfaceName, const ModbusStringRecord& string,
                        int32_t stringIndex);

  private:
    bool in_range(int32_t stringIndex) const {
        return active() && stringIndex >= 0 && stringIndex < MAX_MODBUS_STRINGS;
    }

    int32_t after_ = 0;
    std::chrono::milliseconds for_{0};
    uint64_t goodReads_ = 0;  // good reads of any string of the connection
    int32_t failures_[MAX_MODBUS_STRINGS] = {};
    bool demoted_[MAX_MODBUS_STRINGS] = {};
    Clock::time_point until_[MAX_MODBUS_STRINGS] = {};
    // goodReads_ when the string was last demoted or retried: a retry that fails with no good
    // read since then finds a line where nobody answers.
    uint64_t goodReadsAtDemotion_[MAX_MODBUS_STRINGS] = {};
};
