// Test kit: well-formed configuration files built element by element: Drv, TCP and serial
// interfaces with any attributes, strings, tags and the SYSConfig link. A value, built and read
// by one thread.
#pragma once

#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mbm_test {

// One attribute; a number is written as std::to_string writes it, text exactly as given (it is
// XML text: an entity such as &#10; is the loader's to expand).
struct Attr {
    Attr(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
    Attr(std::string n, const char* v) : name(std::move(n)), value(v) {}
    Attr(std::string n, long long v) : name(std::move(n)), value(std::to_string(v)) {}
    Attr(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
    std::string name;
    std::string value;
};

// An element's attributes in the order first given; giving a name again replaces its value in
// place, so a test changes one attribute of a sound element and keeps the rest.
class Attributes {
  public:
    Attributes() = default;
    Attributes(std::initializer_list<Attr> attributes) {
        for (const Attr& a : attributes) set(a.name, a.value);
    }
    Attributes& set(const std::string& name, const std::string& value) {
        for (Attr& a : list_) {
            if (a.name == name) {
                a.value = value;
                return *this;
            }
        }
        list_.emplace_back(name, value);
        return *this;
    }
    Attributes& set(const Attributes& more) {
        for (const Attr& a : more.list_) set(a.name, a.value);
        return *this;
    }
    // Drops an attribute, for the element that must lack one.
    Attributes& erase(const std::string& name) {
        for (auto a = list_.begin(); a != list_.end(); ++a) {
            if (a->name == name) {
                list_.erase(a);
                break;
            }
        }
        return *this;
    }
    std::string element(const std::string& tag) const {
        std::string text = "<" + tag;
        for (const Attr& a : list_) text += " " + a.name + "=\"" + a.value + "\"";
        return text + "/>";
    }

  private:
    std::vector<Attr> list_;
};

// The sections come out in the order Drv, serial, tcp, modbusStr, Tags, each element in the order
// added; the loader's indices and handles follow that order.
class ConfigXml {
  public:
    static constexpr const char* kSysConfig = "SYSConfig";

    ConfigXml& drv(const Attributes& attributes) {
        drv_ = attributes.element("Drv");
        return *this;
    }
    // Name, IP 127.0.0.1 and Port, then `more` (SlaveTimeout, PollDelay, pacing, Trace ...).
    ConfigXml& tcp(const std::string& name, int port, const Attributes& more = {}) {
        Attributes a{{"Name", name}, {"IP", "127.0.0.1"}, {"Port", port}};
        tcp_.push_back(a.set(more).element("interface"));
        return *this;
    }
    // Name and COMPort, then `more` (BaudRate, DataBit, StopBit, ParityBit, SlaveTimeout ...).
    ConfigXml& serial(const std::string& name, const std::string& device,
                      const Attributes& more = {}) {
        Attributes a{{"Name", name}, {"COMPort", device}};
        serial_.push_back(a.set(more).element("interface"));
        return *this;
    }
    // A string reading one holding register at 0 of slave 1 as DataType 4, enabled; `more`
    // changes any of that or adds to it.
    ConfigXml& str(const std::string& name, const std::string& interfaceName,
                   const Attributes& more = {}) {
        Attributes a{{"Name", name},   {"SlaveID", 1}, {"FunctionCode", 3},
                     {"StartAddr", 0}, {"No", 1},      {"InterfaceName", interfaceName},
                     {"DataType", 4},  {"Enable", 1}};
        strings_.push_back(a.set(more).element("str"));
        return *this;
    }
    // The SYSConfig string the link and counter tags belong to.
    ConfigXml& sys_config() {
        strings_.push_back(Attributes{{"Name", kSysConfig}, {"Enable", 1}}.element("str"));
        return *this;
    }
    // An AI tag at `address` of string `modbusStr`, then `more` (Type, Init, Quality ...).
    ConfigXml& tag(const std::string& name, int address, const std::string& modbusStr,
                   const Attributes& more = {}) {
        Attributes a{
            {"Name", name}, {"Type", "AI"}, {"Address", address}, {"ModbusStr", modbusStr}};
        tags_.push_back(a.set(more).element("Tag"));
        return *this;
    }
    // A SYSConfig tag: the link of the interface `name`, or with a Stat in `more` a counter.
    ConfigXml& sys_tag(const std::string& name, const Attributes& more = {}) {
        Attributes a{{"Name", name}, {"Type", "SYS"}, {"ModbusStr", kSysConfig}};
        tags_.push_back(a.set(more).element("Tag"));
        return *this;
    }

    std::string text() const {
        std::string x = "<?xml version=\"1.0\"?>\n<Options>\n";
        if (!drv_.empty()) x += "  " + drv_ + "\n";
        section(x, "serial", serial_);
        section(x, "tcp", tcp_);
        section(x, "modbusStr", strings_);
        section(x, "Tags", tags_);
        return x + "</Options>\n";
    }
    // Writes the file at `path` and returns the path.
    std::string write(const std::string& path) const {
        std::ofstream(path, std::ios::binary) << text();
        return path;
    }

  private:
    static void section(std::string& x, const char* name, const std::vector<std::string>& items) {
        if (items.empty()) return;
        x += std::string("  <") + name + ">\n";
        for (const std::string& item : items) x += "    " + item + "\n";
        x += std::string("  </") + name + ">\n";
    }

    std::string drv_;
    std::vector<std::string> serial_;
    std::vector<std::string> tcp_;
    std::vector<std::string> strings_;
    std::vector<std::string> tags_;
};

}  // namespace mbm_test
