// Test helper: configuration files written to scratch paths, and the configuration at the table
// limits (10 interfaces, 100 strings, 4000 tags). Single-threaded use by a test or benchmark.
#pragma once

#include <string>
#include <vector>

#include "support/config_xml.h"
#include "support/scratch_dir.h"

// A file holding the given text for the lifetime of the object, alone in a scratch folder.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& text) : path_(dir_.write("config.xml", text)) {}
    const char* path() const { return path_.c_str(); }

  private:
    mbm_test::ScratchDir dir_{"mbm-config"};
    std::string path_;
};

// A whole file: the declaration, then Options around body.
inline std::string options_file(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Options>\n" + body + "</Options>\n";
}

constexpr int kLimitSerial = 5;
constexpr int kLimitTcp = 5;
constexpr int kLimitStrings = 100;
constexpr int kLimitTags = 4000;

// Five serial interfaces on device paths that do not exist and five TCP interfaces on the given
// loopback ports; 100 strings, 40 tags each, every attribute present.
inline std::string limits_config(int logLevel, const std::vector<int>& tcpPorts) {
    mbm_test::ConfigXml x;
    x.drv({{"LogLevel", logLevel}, {"FileLogging", 0}});
    for (int i = 0; i < kLimitSerial; ++i) {
        x.serial("rtu" + std::to_string(i), "/dev/mbm-absent-" + std::to_string(i),
                 {{"BaudRate", 9600},
                  {"DataBit", 8},
                  {"StopBit", 1},
                  {"StartBit", 1},
                  {"SlaveTimeout", 100},
                  {"PollDelay", 10},
                  {"ParityBit", "E"}});
    }
    for (int i = 0; i < kLimitTcp; ++i) {
        const int port = i < static_cast<int>(tcpPorts.size()) ? tcpPorts[i] : 1;
        x.tcp("tcp" + std::to_string(i), port,
              {{"SubnetMask", "255.0.0.0"},
               {"GateWay", "127.0.0.1"},
               {"SlaveTimeout", 100},
               {"PollDelay", 10}});
    }
    const int interfaces = kLimitSerial + kLimitTcp;
    for (int s = 0; s < kLimitStrings; ++s) {
        const int owner = s % interfaces;
        const bool tcp = owner >= kLimitSerial;
        const std::string ifName =
            tcp ? "tcp" + std::to_string(owner - kLimitSerial) : "rtu" + std::to_string(owner);
        x.str("str" + std::to_string(s), ifName,
              {{"SlaveID", 1 + s % 247},
               {"StartAddr", 100 * s},
               {"No", 40},
               {"InterfaceType", tcp ? "TCP" : "RTU"},
               {"DataType", s % 20}});
    }
    const int perString = kLimitTags / kLimitStrings;
    for (int t = 0; t < kLimitTags; ++t) {
        const int s = t / perString;
        x.tag("tag" + std::to_string(t), 100 * s + t % perString, "str" + std::to_string(s),
              {{"Period", 1000},
               {"Init", "1.5"},
               {"Class", 1},
               {"Log", 0},
               {"Quality", 0},
               {"Retain", 0}});
    }
    return x.text();
}
