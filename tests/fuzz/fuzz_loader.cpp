// libFuzzer target: the configuration loader on arbitrary file contents, then the tables it built.
// Single-threaded: the fuzzer's thread plays the startup thread; the logger thread is never
// started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/loader.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"

namespace {

std::string configPath;  // one scratch file per fuzzing process, rewritten for every input

void require(bool holds, const char* what, int index) {
    if (holds) return;
    std::fprintf(stderr, "loader left a broken table: %s (record %d)\n", what, index);
    std::abort();
}

template <std::size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

bool write_config(const uint8_t* data, size_t size) {
    const int fd = open(configPath.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}

// What every later reader of the tables (dumps, connection setup, poll threads, tag requests)
// relies on, whatever the file held.
void check_tables() {
    const int32_t interfaces = g_interfaceCount.load();
    const int32_t strings = g_strCount.load();
    const int32_t tags = g_tagSet.count.load();
    require(interfaces >= 0 && interfaces <= MAX_INTERFACES, "interface count", interfaces);
    require(strings >= 0 && strings <= MAX_MODBUS_STRINGS, "string count", strings);
    require(tags >= 0 && tags <= MAX_TAGS, "tag count", tags);

    for (int32_t i = 0; i < interfaces; ++i) {
        const InterfaceRecord& r = g_interfaces[i];
        require(terminated(r.Name) && terminated(r.COMPort) && terminated(r.IP) &&
                    terminated(r.SubnetMask) && terminated(r.GateWay),
                "interface text not terminated", i);
        require(r.type == INTERFACE_SERIAL || r.type == INTERFACE_TCP, "interface type", i);
    }
    for (int32_t i = 0; i < strings; ++i) {
        ModbusStringRecord& s = g_modbusStrs[i];
        require(terminated(s.Name) && terminated(s.InterfaceName) && terminated(s.InterfaceType),
                "string text not terminated", i);
        require(s.tagCount >= 0 && s.tagCount <= MAX_TAGS_PER_STRING, "string tag count", i);
        require(s.pendingCount == 0 && s.writePending.load() == 0, "string loaded with writes", i);
        for (int32_t k = 0; k < s.tagCount; ++k) {
            const int32_t t = s.tagIndex[k];
            require(t >= 0 && t < tags, "string lists a tag outside the table", i);
            require(g_tagSet.tags[t].strIndex == i, "listed tag not linked back to its string", i);
        }
    }
    for (int32_t i = 0; i < tags; ++i) {
        const TagRecord& t = g_tagSet.tags[i];
        require(terminated(t.Name) && terminated(t.ModbusStr), "tag text not terminated", i);
        require(t.value == 0.0 && t.timestamp == 0 && t.quality == 0, "tag loaded with a value", i);
        require(t.strIndex >= -1 && t.strIndex < strings, "tag linked outside the strings", i);
        if (t.strIndex < 0) continue;
        require(std::strcmp(t.ModbusStr, g_modbusStrs[t.strIndex].Name) == 0,
                "tag linked to a string of another name", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/mbm-fuzz-config-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    close(fd);
    configPath = pattern;
    // The dumps format every field at DEBUG; with no logging thread the queue fills and further
    // messages are dropped after formatting, which keeps their formatting under the sanitizers.
    Logger::setLevel(Logger::DEBUG);
    std::atexit([] { unlink(configPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!write_config(data, size)) return 0;
    // As start() does before each run: the loader always begins from empty tables.
    Re_init_all_globle_variable();
    load_tags_from_cfg(configPath.c_str(), g_tagSet);
    check_tables();
    return 0;
}
