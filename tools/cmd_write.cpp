// `mbm-host write CONFIG HANDLE VALUE [QUALITY]`: one writeTag, the driver's reason for a refusal,
// the verdict from the read-back. Main thread; the driver's threads carry the write, a LogTap
// relay thread passes standard output on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "IDDriver.h"
#include "cli.h"
#include "commands.h"
#include "datatype_codes.h"
#include "driver/runtime_tables.h"
#include "host_config.h"
#include "live_view.h"
#include "log_tap.h"
#include "plugin_loader.h"
#include "read_limits.h"
#include "stop_signal.h"
#include "table_view.h"

namespace host {
namespace {

constexpr const char* kHelp =
    "Usage: mbm-host write CONFIG HANDLE VALUE [QUALITY] [--timeout SECONDS] [--plugin PATH]\n"
    "\n"
    "Starts the driver on CONFIG, waits for the first read of the tag, writes VALUE (and the\n"
    "quality byte QUALITY, 0 to 255 without bit 0x40, default 0) with writeTag, waits until the\n"
    "driver has sent the write and read the string again, and prints the value the slave now\n"
    "holds.\n"
    "HANDLE is the tag's handle (its position among the Tag elements, from 0) or its name.\n"
    "\n"
    "  --timeout S     longest wait for each pass (default: from the configuration)\n"
    "  --plugin PATH   the plug-in to load (default: $MBM_PLUGIN, else the installed one)\n"
    "\n"
    "Exit status: 0 when the read-back shows the write; 1 when the driver refused it (with its\n"
    "reason: its own WARN line when LogLevel lets WARN through, else worked out from CONFIG),\n"
    "the slave did not answer or still shows its old value, or the driver could not\n"
    "be started; 3 when the write was sent but what the slave holds cannot be read back (the\n"
    "tag's Address lies outside its string's block, or a DataType that writes another layout\n"
    "than it reads shows the old value); 2 bad arguments.\n";

constexpr int kExitUnconfirmed = 3;
constexpr unsigned kFirstFloatCode = 14;
constexpr unsigned kLastFloatCode = 17;
// The driver's WARN line for a refused write: "[iface] Writes to string NAME (slave N) are
// refused: REASON"; it follows the refusal within the logger's queueing delay.
constexpr const char* kRefusalLine = "Writes to string ";
constexpr const char* kRefusalReason = " are refused: ";
constexpr int kRefusalLineWaitMs = 500;
constexpr int kErrorsOnlyLogLevel = 4;
constexpr int kPollMs = 20;
constexpr int kUpdatesAfterWrite = 2;  // the first may be a read that began before the write

int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ExternTagData read_tag(IDDriver& driver, int handle) {
    ExternTagData data{};
    driver.readTag(handle, &data);
    return data;
}

// Waits for a first read (or failed read) of the tag; false on timeout or stop.
bool wait_first_read(IDDriver& driver, int handle, int64_t timeoutMs) {
    const int64_t deadline = steady_ms() + timeoutMs;
    for (;;) {
        const ExternTagData data = read_tag(driver, handle);
        if (data.timestamp != 0 || data.quality != 0) return true;
        if (steady_ms() >= deadline || !sleep_unless_stopped(kPollMs)) return false;
    }
}

// A read of the string that began after the write was queued sets a new timestamp; a pass
// already in flight may give one update without it, so the second one counts. Returns false on
// timeout or stop; failed is set when a read after the write failed.
bool wait_read_back(IDDriver& driver, int handle, int64_t writtenAt, int64_t timeoutMs,
                    bool& failed) {
    const int64_t deadline = steady_ms() + timeoutMs;
    int64_t last = writtenAt;
    int updates = 0;
    failed = false;
    for (;;) {
        const ExternTagData data = read_tag(driver, handle);
        if (data.timestamp != last) {
            last = data.timestamp;
            if (++updates == kUpdatesAfterWrite) return true;
        } else if ((data.quality & READ_FAILURE_BIT) != 0) {
            failed = true;
            return true;
        }
        if (steady_ms() >= deadline || !sleep_unless_stopped(kPollMs)) return false;
    }
}

// A tag the driver updates from the same string, as a witness of its reads; -1 when none is.
int witness_of(const HostConfig& config, const HostTag& tag) {
    for (const HostTag& other : config.tags) {
        if (other.modbusStr == tag.modbusStr && config.is_polled(other)) return other.handle;
    }
    return -1;
}

// Why the driver refuses a write to the string, worked out from the configuration it loaded by
// the driver's rules, in the driver's order.
std::string configured_refusal(IDDriver& driver, const HostConfig& config, const HostString& str,
                               const HostTag& tag) {
    const HostString* s = &str;
    const std::string of = " of string \"" + s->name + "\"";
    if (!datatype_writable(s->dataType)) {
        return "DataType code " + std::to_string(s->dataType) + of + " has no write encoding";
    }
    if (driver.status() != "Running") return "no run is active (see the driver's log)";
    if (s->enable == 0) return "the string \"" + s->name + "\" is disabled (Enable 0)";
    const HostInterface* link = config.find_interface(s->interfaceName);
    if (link == nullptr) return "no interface is named \"" + s->interfaceName + "\"" + of;
    if (!link->tcp && access(link->address.c_str(), F_OK) != 0) {
        return "no connection serves the interface \"" + link->name + "\": its COMPort " +
               link->address + " does not exist";
    }
    if (!slave_id_accepted(link->tcp, s->slaveId)) {
        return "SlaveID " + std::to_string(s->slaveId) + of +
               " is not one the interface can address";
    }
    const int64_t lastRegister = int64_t{tag.address} + datatype_width(s->dataType) - 1;
    if (lastRegister > HIGHEST_MODBUS_ADDRESS) {
        return "Address " + std::to_string(tag.address) + " of tag \"" + tag.name +
               "\" lies beyond the Modbus addresses (its last register would be " +
               std::to_string(lastRegister) + ", above " + std::to_string(HIGHEST_MODBUS_ADDRESS) +
               ")";
    }
    return "the queue" + of +
           " already holds 10 writes, or no connection of this run serves "
           "the interface \"" +
           link->name + "\" (the driver's log names which)";
}

// Why the driver refused the write: its own WARN line when its LogLevel lets that through,
// else worked out from the configuration.
std::string refusal_reason(IDDriver& driver, const HostConfig& config, const HostTag& tag,
                           LogTap& log) {
    const HostString* s = config.string_of(tag);
    if (s == nullptr) return "its ModbusStr \"" + tag.modbusStr + "\" names no string";
    // LogLevel 4 lets only errors through: no WARN line will come.
    const std::string line =
        config.logLevel == kErrorsOnlyLogLevel
            ? std::string()
            : log.wait_for_line(std::string(kRefusalLine) + s->name + " (", kRefusalLineWaitMs);
    const std::size_t reason = line.find(kRefusalReason);
    if (reason != std::string::npos) {
        return line.substr(reason + std::strlen(kRefusalReason)) + " (the driver's reason)";
    }
    return configured_refusal(driver, config, *s, tag);
}

// The verdict once a read followed the write: what the slave holds against what was written.
int report_read_back(const HostString& string, const HostTag& tag, double written,
                     const ExternTagData& before, const ExternTagData& after, int64_t waitedMs) {
    std::printf("wrote %s to tag %d (%s) on string \"%s\", DataType %u (%s)\n",
                value_text(written).c_str(), tag.handle, tag.name.c_str(), string.name.c_str(),
                string.dataType, datatype_read_text(string.dataType).c_str());
    std::printf("the slave now holds %s (read back after %lld ms, quality %s)\n",
                value_text(after.value).c_str(), static_cast<long long>(waitedMs),
                quality_text(after.quality).c_str());
    std::fflush(stdout);
    const std::string difference = datatype_write_difference(string.dataType);
    // Single-float codes carry the value rounded to single precision.
    const bool singleFloat =
        string.dataType >= kFirstFloatCode && string.dataType <= kLastFloatCode;
    // A value beyond the float range has no single-precision form to compare (the cast would be
    // undefined); it can only match exactly.
    const bool inFloatRange = std::fabs(written) <= std::numeric_limits<float>::max();
    const bool same =
        after.value == written || (singleFloat && inFloatRange &&
                                   static_cast<float>(after.value) == static_cast<float>(written));
    if (same) {
        if (before.value == after.value) {
            std::printf("note: it held %s before the write too\n", value_text(written).c_str());
        }
        return kExitOk;
    }
    if (after.value != before.value) {
        if (!difference.empty()) {
            std::printf("note: DataType code %u %s, so the value reads back in the other layout\n",
                        string.dataType, difference.c_str());
        } else {
            std::printf("note: the slave keeps %s of the %s written\n",
                        value_text(after.value).c_str(), value_text(written).c_str());
        }
        return kExitOk;
    }
    if (!difference.empty()) {
        std::fprintf(stderr,
                     "mbm-host write: the slave holds %s as before; DataType code %u %s, so the "
                     "read-back cannot tell whether the write arrived (not confirmed)\n",
                     value_text(after.value).c_str(), string.dataType, difference.c_str());
        return kExitUnconfirmed;
    }
    return failure("write", "the slave still holds " + value_text(after.value) +
                                ": it did not take the write (an exception reply, a read-only "
                                "register, or something else wrote it back)");
}

// The write went out with the string's next read, but the tag's register is not in the block.
int report_unconfirmed(IDDriver& driver, const HostConfig& config, const HostTag& tag,
                       const HostString& string, int64_t timeoutMs) {
    const int witness = witness_of(config, tag);
    const std::string block = "Address " + std::to_string(tag.address) +
                              " lies outside the block of string \"" + string.name + "\"";
    if (witness < 0) {
        // Nothing shows the string's passes: give the write one slowest pass to go out.
        sleep_unless_stopped(static_cast<int>(config.slowest_pass_ms()));
        std::fprintf(stderr,
                     "mbm-host write: queued; %s and no tag of the string is updated, so neither "
                     "the sending nor what the slave holds can be seen (not confirmed)\n",
                     block.c_str());
        return kExitUnconfirmed;
    }
    bool failed = false;
    const int64_t stamp = read_tag(driver, witness).timestamp;
    if (!wait_read_back(driver, witness, stamp, 2 * timeoutMs, failed)) {
        return failure("write", "queued, but no read of the string followed it in time");
    }
    if (failed) {
        return failure("write", "queued, but the next read of string \"" + string.name +
                                    "\" failed: the slave did not answer");
    }
    std::fprintf(stderr,
                 "mbm-host write: sent with the next pass of string \"%s\" (its read after the "
                 "write succeeded), but %s, so what the slave holds cannot be read back (not "
                 "confirmed)\n",
                 string.name.c_str(), block.c_str());
    return kExitUnconfirmed;
}

}  // namespace

int cmd_write(int argc, char** argv) {
    Args args;
    std::string error;
    if (!parse_args(argc, argv, {}, {"--timeout", "--plugin"}, args, error)) {
        return usage_error("write", error);
    }
    if (args.has("--help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positional.size() < 3 || args.positional.size() > 4) {
        return usage_error("write", "expects CONFIG HANDLE VALUE [QUALITY]");
    }
    double value = 0;
    if (!parse_double(args.positional[2], value)) {
        return usage_error("write", "VALUE '" + args.positional[2] + "' is not a number");
    }
    long quality = 0;
    if (args.positional.size() == 4 && !parse_long(args.positional[3], 0, 255, quality)) {
        return usage_error("write", "QUALITY takes a whole number from 0 to 255");
    }
    // The tag shows the written quality until the next read: with the read-failure bit in it,
    // the read-back could not tell the write's own mark from a failed read.
    if ((quality & READ_FAILURE_BIT) != 0) {
        return usage_error("write", "QUALITY may not carry the read-failure bit 0x40");
    }
    ViewOptions pacing;
    if (!read_timeout_option(args, pacing, error)) return usage_error("write", error);

    HostConfig config;
    if (!read_host_config(args.positional[0], config, error)) return failure("write", error);
    const int handle = config.resolve_handle(args.positional[1]);
    if (handle < 0) {
        return failure("write", "no tag with handle or name '" + args.positional[1] + "' (" +
                                    config.path + " has " + std::to_string(config.tags.size()) +
                                    " tags)");
    }
    const HostTag& tag = config.tags[static_cast<std::size_t>(handle)];
    const HostString* string = config.string_of(tag);
    if (config.is_link_tag(tag)) {
        return failure("write", "tag " + std::to_string(handle) + " (" + tag.name +
                                    ") shows a link state; the driver never sends its writes");
    }
    if (string != nullptr && !writes_allowed(string->functionCode)) {
        return failure("write", "tag " + std::to_string(handle) + " (" + tag.name +
                                    ") is on string \"" + string->name + "\" with FunctionCode " +
                                    std::to_string(string->functionCode) +
                                    ", which the driver cannot write (only 1 and 3)");
    }

    auto plugin = Plugin::open(plugin_path(args.option("--plugin")), error);
    if (!plugin) return failure("write", error);
    LogTap log(kRefusalLine);  // outlives the run, so every line the driver logs is passed on
    DriverRun run(*plugin, config.path);
    if (!run.ok()) return failure("write", "the plug-in's create() returned no driver");
    IDDriver& driver = run.driver();
    const int64_t timeoutMs = first_pass_deadline_ms(config, pacing);
    const bool polled = config.is_polled(tag);
    const bool served = string != nullptr && config.is_served(*string);

    if (polled) {
        if (!wait_first_read(driver, handle, timeoutMs)) {
            if (stop_requested()) return failure("write", "interrupted before the write");
            return failure("write", "no read of tag " + std::to_string(handle) + " within " +
                                        std::to_string(timeoutMs) + " ms");
        }
        const ExternTagData first = read_tag(driver, handle);
        if ((first.quality & READ_FAILURE_BIT) != 0) {
            const HostInterface* link = config.find_interface(string->interfaceName);
            return failure("write", "the string \"" + string->name + "\" cannot be read (" +
                                        quality_text(first.quality) + "); is the slave at " +
                                        link->address + " reachable?");
        }
    }

    // The driver refuses writes, without a reason, while it loads: a first read of any polled tag
    // says the load is over.
    const auto anyPolled = std::find_if(config.tags.begin(), config.tags.end(),
                                        [&](const HostTag& t) { return config.is_polled(t); });
    if (!polled && anyPolled != config.tags.end()) {
        wait_first_read(driver, anyPolled->handle, timeoutMs);
    }
    const ExternTagData before = read_tag(driver, handle);
    ExternTagData request{value, static_cast<uint8_t>(quality), plugin->now_ms()};
    if (driver.writeTag(handle, &request) != 0) {
        return failure("write", "the driver refused the write to tag " + std::to_string(handle) +
                                    " (" + tag.name +
                                    "): " + refusal_reason(driver, config, tag, log));
    }
    if (string == nullptr || !served) {
        return failure("write", "the write is queued, but no poll thread serves the string \"" +
                                    tag.modbusStr + "\" (disabled, or no such interface), so it " +
                                    "is never sent");
    }
    if (!polled) return report_unconfirmed(driver, config, tag, *string, timeoutMs);
    const int64_t writtenAt = read_tag(driver, handle).timestamp;
    const int64_t started = steady_ms();
    bool failed = false;
    if (!wait_read_back(driver, handle, writtenAt, 2 * timeoutMs, failed)) {
        if (stop_requested()) return failure("write", "interrupted after queuing the write");
        return failure("write", "no read of the string followed the write in time");
    }
    const ExternTagData after = read_tag(driver, handle);
    if (failed) {
        return failure("write", "the read after the write failed (" + quality_text(after.quality) +
                                    "); the slave did not answer");
    }
    return report_read_back(*string, tag, value, before, after, steady_ms() - started);
}

}  // namespace host
