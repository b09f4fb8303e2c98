// Test helper: configuration files written to scratch paths, and the configuration at the table
// limits (10 interfaces, 100 strings, 4000 tags). Single-threaded use by a test or benchmark.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// A file holding the given text for the lifetime of the object.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& text) {
        char pattern[] = "/tmp/mbm-config-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~ScratchFile() { std::remove(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* path() const { return path_.c_str(); }

  private:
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
    std::string body = "  <Drv LogLevel=\"" + std::to_string(logLevel) + "\" FileLogging=\"0\"/>\n";
    body += "  <serial>\n";
    for (int i = 0; i < kLimitSerial; ++i) {
        body += "    <interface Name=\"rtu" + std::to_string(i) + "\" COMPort=\"/dev/mbm-absent-" +
                std::to_string(i) +
                "\" BaudRate=\"9600\" DataBit=\"8\" StopBit=\"1\" StartBit=\"1\" "
                "SlaveTimeout=\"100\" PollDelay=\"10\" ParityBit=\"E\"/>\n";
    }
    body += "  </serial>\n  <tcp>\n";
    for (int i = 0; i < kLimitTcp; ++i) {
        const int port = i < static_cast<int>(tcpPorts.size()) ? tcpPorts[i] : 1;
        body += "    <interface Name=\"tcp" + std::to_string(i) +
                "\" IP=\"127.0.0.1\" SubnetMask=\"255.0.0.0\" GateWay=\"127.0.0.1\" Port=\"" +
                std::to_string(port) + "\" SlaveTimeout=\"100\" PollDelay=\"10\"/>\n";
    }
    body += "  </tcp>\n  <modbusStr>\n";
    const int interfaces = kLimitSerial + kLimitTcp;
    for (int s = 0; s < kLimitStrings; ++s) {
        const int owner = s % interfaces;
        const bool tcp = owner >= kLimitSerial;
        const std::string ifName =
            tcp ? "tcp" + std::to_string(owner - kLimitSerial) : "rtu" + std::to_string(owner);
        body += "    <str Name=\"str" + std::to_string(s) + "\" SlaveID=\"" +
                std::to_string(1 + s % 247) + "\" FunctionCode=\"3\" StartAddr=\"" +
                std::to_string(100 * s) + "\" No=\"40\" InterfaceName=\"" + ifName +
                "\" InterfaceType=\"" + (tcp ? "TCP" : "RTU") + "\" DataType=\"" +
                std::to_string(s % 20) + "\" Enable=\"1\"/>\n";
    }
    body += "  </modbusStr>\n  <Tags>\n";
    const int perString = kLimitTags / kLimitStrings;
    for (int t = 0; t < kLimitTags; ++t) {
        const int s = t / perString;
        body += "    <Tag Name=\"tag" + std::to_string(t) + "\" Type=\"AI\" Address=\"" +
                std::to_string(100 * s + t % perString) +
                "\" Period=\"1000\" Init=\"1.5\" Class=\"1\" Log=\"0\" Quality=\"0\" "
                "Retain=\"0\" ModbusStr=\"str" +
                std::to_string(s) + "\"/>\n";
    }
    body += "  </Tags>\n";
    return options_file(body);
}
