// Calls through the host's own declaration of the driver's virtual slots land in the operation of
// that name, in a local class and in the built plug-in. Single test thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IDDriver.h"
#include "common/stdout_capture.h"
#include "support/plugin.h"

namespace host {

// The interface as the host platform declares it, written out apart from include/IDDriver.h: the
// host is compiled against this, the plug-in against ours, and nothing but the slot order joins
// them.
class IDDriver {
  public:
    virtual ~IDDriver() {}
    virtual bool start(const std::string& configPath) = 0;
    virtual void stop() = 0;
    virtual bool restart() = 0;
    virtual std::string status() = 0;
    virtual bool onHotReload() = 0;
    virtual int readTag(int handle, ExternTagData* data) = 0;
    virtual int writeTag(int handle, ExternTagData* data) = 0;
};

// What the host does with the pointer create() hands back: it reads it as its own type.
IDDriver* as_host(::IDDriver* driver) {
    return reinterpret_cast<IDDriver*>(driver);
}

}  // namespace host

namespace {

// Notes every call with its arguments; each result is distinct, so a call landing in the wrong
// slot shows in the note and in the result.
class Recorder : public IDDriver {
  public:
    explicit Recorder(std::vector<std::string>& notes) : notes_(notes) {}
    ~Recorder() override { notes_.push_back("destructor"); }
    bool start(const std::string& configPath) override {
        notes_.push_back("start " + configPath);
        return true;
    }
    void stop() override { notes_.push_back("stop"); }
    bool restart() override {
        notes_.push_back("restart");
        return false;
    }
    std::string status() override {
        notes_.push_back("status");
        return "recorder status";
    }
    bool onHotReload() override {
        notes_.push_back("onHotReload");
        return true;
    }
    int readTag(int handle, ExternTagData* data) override {
        notes_.push_back("readTag " + std::to_string(handle));
        data->value = 1.5;
        return 11;
    }
    int writeTag(int handle, ExternTagData* data) override {
        notes_.push_back("writeTag " + std::to_string(handle) + " " + std::to_string(data->value));
        return 12;
    }

  private:
    std::vector<std::string>& notes_;
};

TEST(HostSlots, EachHostCallLandsInItsOperation) {
    std::vector<std::string> notes;
    auto recorder = std::make_unique<Recorder>(notes);
    host::IDDriver* driver = host::as_host(recorder.get());
    ExternTagData data{};

    EXPECT_TRUE(driver->start("/etc/gateway.xml"));
    driver->stop();
    EXPECT_FALSE(driver->restart());
    EXPECT_EQ(driver->status(), "recorder status");
    EXPECT_TRUE(driver->onHotReload());
    EXPECT_EQ(driver->readTag(7, &data), 11);
    EXPECT_EQ(data.value, 1.5);
    data.value = 2.0;
    EXPECT_EQ(driver->writeTag(3999, &data), 12);
    // The host releases through its slot 0, the virtual destructor.
    std::unique_ptr<host::IDDriver> owned(host::as_host(recorder.release()));
    owned.reset();

    const std::vector<std::string> expected = {
        "start /etc/gateway.xml", "stop",      "restart", "status", "onHotReload", "readTag 7",
        "writeTag 3999 2.000000", "destructor"};
    EXPECT_EQ(notes, expected);
}

// The built plug-in, loaded as a host loads it and driven only through the host's declaration.
TEST(HostSlots, PluginAnswersThroughTheHostsDeclaration) {
    mbm_test::Plugin plugin;
    auto create = plugin.symbol<host::IDDriver* (*)()>("create");
    auto destroy = plugin.symbol<void (*)(host::IDDriver*)>("destroy");
    StdoutCapture out;
    host::IDDriver* driver = create();
    ASSERT_NE(driver, nullptr);
    ExternTagData data{};

    EXPECT_EQ(driver->status(), "Stopped");
    EXPECT_EQ(driver->readTag(-1, &data), -1);
    EXPECT_EQ(driver->readTag(4000, &data), -1);
    EXPECT_EQ(driver->readTag(0, nullptr), -1);
    EXPECT_EQ(driver->writeTag(4000, &data), -1);
    EXPECT_EQ(driver->writeTag(0, nullptr), -1);
    EXPECT_TRUE(driver->onHotReload());
    EXPECT_TRUE(driver->start("/nonexistent/mbm-config.xml"));
    EXPECT_EQ(driver->status(), "Running");
    EXPECT_TRUE(driver->restart());
    EXPECT_EQ(driver->status(), "Stopped");
    driver->stop();
    destroy(driver);

    const std::string text = out.text();
    EXPECT_NE(text.find("[Modbus Master Driver] TcpServerDriver hot reload\n"
                        "[Modbus Master Driver] TcpServerDriver globals reset\n"),
              std::string::npos);
    EXPECT_NE(text.find("[Modbus Master Driver] TcpServerDriver stopped Final."),
              std::string::npos);
}

}  // namespace
