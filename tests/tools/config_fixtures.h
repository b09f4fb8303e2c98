// Test helper: small configuration files for the tool's tests, built from parts so that each
// fixture differs from a sound base in one place only; the elements are the kit's. Pure functions.
#pragma once

#include <string>

#include "support/config_xml.h"

namespace tooltest {

struct ConfigParts {
    std::string drv = R"(<Drv LogLevel="4" FileLogging="0"/>)";
    std::string serial;
    std::string tcp;
    std::string strings;
    std::string tags;
};

inline std::string tcp_interface(const std::string& name, int port, int timeoutMs = 300) {
    return mbm_test::Attributes{{"Name", name},
                                {"IP", "127.0.0.1"},
                                {"Port", port},
                                {"SlaveTimeout", timeoutMs},
                                {"PollDelay", 0}}
               .element("interface") +
           "\n";
}

inline std::string str(const std::string& name, int functionCode, int start, int count,
                       int dataType, const std::string& interfaceName = "a", int enable = 1) {
    return mbm_test::Attributes{
               {"Name", name},           {"SlaveID", 1},         {"FunctionCode", functionCode},
               {"StartAddr", start},     {"No", count},          {"InterfaceName", interfaceName},
               {"InterfaceType", "TCP"}, {"DataType", dataType}, {"Enable", enable}}
               .element("str") +
           "\n";
}

inline std::string tag(const std::string& name, int address, const std::string& modbusStr) {
    return mbm_test::Attributes{
               {"Name", name}, {"Type", "AI"}, {"Address", address},    {"Init", 0},
               {"Quality", 0}, {"Retain", 0},  {"ModbusStr", modbusStr}}
               .element("Tag") +
           "\n";
}

// The SYSConfig string the link and counter tags belong to.
inline std::string sys_config_str(int enable = 1) {
    return mbm_test::Attributes{{"Name", mbm_test::ConfigXml::kSysConfig}, {"Enable", enable}}
               .element("str") +
           "\n";
}

inline std::string config_xml(const ConfigParts& p) {
    std::string xml = "<?xml version=\"1.0\"?>\n<Options>\n" + p.drv + "\n";
    if (!p.serial.empty()) xml += "<serial>\n" + p.serial + "</serial>\n";
    if (!p.tcp.empty()) xml += "<tcp>\n" + p.tcp + "</tcp>\n";
    if (!p.strings.empty()) xml += "<modbusStr>\n" + p.strings + "</modbusStr>\n";
    if (!p.tags.empty()) xml += "<Tags>\n" + p.tags + "</Tags>\n";
    return xml + "</Options>\n";
}

// The sound base: interface "a", string "s" (holding registers 0 to 9), tag "t" at 0.
inline ConfigParts sound_base() {
    ConfigParts p;
    p.tcp = tcp_interface("a", 1502);
    p.strings = str("s", 3, 0, 10, 4);
    p.tags = tag("t", 0, "s");
    return p;
}

}  // namespace tooltest
