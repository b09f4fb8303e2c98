// Test kit: fills the driver's tables in process, as the loader and connection setup would, for
// the tests and benches that go through no file. Test thread only, before any poll thread runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/runtime_tables.h"

namespace mbm_test {

// What a tag starts with besides its place; modbusStr, when given, is the text the tag names
// instead of its string's name (as when the loader found no string of that name). Outside the
// builder, so that its defaults are complete where add_tag takes it as a default argument.
struct TagStart {
    double init = 0.0;
    uint8_t retain = 0;
    uint8_t status = 0;
    const char* modbusStr = nullptr;
};

// A fixture derives from it (or a bench calls it) to reach the builders by their short names.
class Tables {
  public:
    using TagStart = mbm_test::TagStart;

    // Every table empty and every tag record cleared, as a fresh load finds them.
    static void clear_tables() {
        Re_init_all_globle_variable();
        clear_tags_from(g_tagSet, 0);
        g_tagSet.count.store(0);
    }

    // A cleared interface record of `type` with only its name set; its index.
    static int add_interface(InterfaceType type, const char* name) {
        const int index = g_interfaceCount.load();
        InterfaceRecord& r = g_interfaces[index];
        r.clear();
        r.type = type;
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        g_interfaceCount.store(index + 1);
        return index;
    }

    static int add_tcp_interface(const char* name, int port, int timeoutMs = 200,
                                 int pollDelayMs = 0, const char* ip = "127.0.0.1") {
        const int index = add_interface(INTERFACE_TCP, name);
        InterfaceRecord& r = g_interfaces[index];
        std::strncpy(r.IP, ip, sizeof r.IP - 1);
        r.Port = port;
        r.SlaveTimeout = timeoutMs;
        r.PollDelay = pollDelayMs;
        return index;
    }

    // 8 data bits, one stop bit, no parity.
    static int add_serial_interface(const char* name, const std::string& device,
                                    int timeoutMs = 200, int baud = 115200) {
        const int index = add_interface(INTERFACE_SERIAL, name);
        InterfaceRecord& r = g_interfaces[index];
        std::strncpy(r.COMPort, device.c_str(), sizeof r.COMPort - 1);
        r.BaudRate = baud;
        r.DataBit = 8;
        r.StopBit = 1;
        r.ParityBit = 'N';
        r.SlaveTimeout = timeoutMs;
        return index;
    }

    // A connection record as setup makes one for the interface, without a context: its strings
    // count as served (its poll thread as running) though none can run on it. Its index.
    static int add_connection(int interfaceIndex) {
        const int c = g_connectionCount.load();
        g_connections[c].context = nullptr;
        g_connections[c].interfaceCopy = g_interfaces[interfaceIndex];
        g_connections[c].isTcp = g_interfaces[interfaceIndex].type == INTERFACE_TCP ? 1 : 0;
        g_connections[c].failureCount = 0;
        g_connections[c].pollThreadActive.store(true);
        g_connectionCount.store(c + 1);
        return c;
    }

    static int add_string(const char* name, const char* interfaceName, uint32_t slave = 1,
                          uint32_t fc = 3, uint32_t start = 0, uint32_t no = 1,
                          uint8_t dataType = 4, uint8_t enable = 1) {
        const int index = g_strCount.load();
        ModbusStringRecord& s = g_modbusStrs[index];
        clear_string_record(s);
        std::strncpy(s.Name, name, sizeof s.Name - 1);
        std::strncpy(s.InterfaceName, interfaceName, sizeof s.InterfaceName - 1);
        s.SlaveID = slave;
        s.FunctionCode = fc;
        s.StartAddr = start;
        s.No = no;
        s.DataType = dataType;
        s.Enable = enable;
        g_strCount.store(index + 1);
        return index;
    }

    // A tag linked to stringIndex as the loader links it: listed by the string when that is in
    // the table, ModbusStr cut at 63 characters. -1 links it to none. Its handle.
    static int add_tag(const char* name, int stringIndex, uint32_t address,
                       const TagStart& start = TagStart()) {
        const int handle = g_tagSet.count.load();
        TagRecord& t = g_tagSet.tags[handle];
        clear_tag_record(t);
        std::strncpy(t.Name, name, sizeof t.Name - 1);
        t.Address = address;
        t.initValue = start.init;
        t.Retain = start.retain;
        t.status = start.status;
        t.strIndex = stringIndex;
        const char* text =
            start.modbusStr != nullptr ? start.modbusStr : g_modbusStrs[stringIndex].Name;
        std::memcpy(t.ModbusStr, text, strnlen(text, sizeof t.ModbusStr - 1));
        if (stringIndex >= 0 && stringIndex < g_strCount.load()) {
            ModbusStringRecord& s = g_modbusStrs[stringIndex];
            s.tagIndex[s.tagCount++] = handle;
        }
        g_tagSet.count.store(handle + 1);
        return handle;
    }
};

}  // namespace mbm_test
