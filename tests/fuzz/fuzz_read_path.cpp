// libFuzzer target: the poll cycle's tag updates on arbitrary blocks, strings and tags: a good
// read of n items, a failed read, or a "SYSConfig" refresh. Single-threaded; no logging thread.
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "polling/tag_updates.h"

namespace {

constexpr int kBufferEntries = 256;  // the poll thread's register and coil buffers
constexpr uint8_t kReadFailureBit = 0x40;

// Hands out the input's bytes in order; zeros once they run out.
class Bytes {
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
    float f32() {
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void require(bool holds, const char* what, int handle) {
    if (holds) return;
    std::fprintf(stderr, "tag update broke a tag: %s (handle %d)\n", what, handle);
    std::abort();
}

enum class Pass : uint8_t { GoodRead, FailedRead, SysConfig };

// Interfaces the "SYSConfig" refresh can find; their link flags come from the input.
void fill_interfaces(Bytes& in) {
    const char* const names[] = {"eth0", "rs485", ""};
    Re_init_all_globle_variable();
    for (int i = 0; i < 3; ++i) {
        InterfaceRecord& r = g_interfaces[i];
        r.clear();
        std::snprintf(r.Name, sizeof r.Name, "%s", names[i]);
        r.linkUp.store(in.u8() & 1);
    }
    g_interfaceCount.store(3);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Messages are formatted (the WARN lines name tags and strings) and dropped once the queue
    // is full, since no logging thread runs.
    Logger::setLevel(Logger::DEBUG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const Pass pass = static_cast<Pass>(in.u8() % 3);
    ModbusStringRecord& string = g_modbusStrs[0];
    clear_string_record(string);
    std::snprintf(string.Name, sizeof string.Name, "%s",
                  pass == Pass::SysConfig ? SYSCONFIG_STRING_NAME : "fuzzed");
    string.FunctionCode = in.u8();
    string.DataType = in.u8();
    string.StartAddr = in.u32();
    const int items = in.u16() % (kBufferEntries + 1);
    string.No = static_cast<uint32_t>(items);
    string.tagCount = in.u8() % (MAX_TAGS_PER_STRING + 1);

    const char* const tagNames[] = {"eth0", "rs485", "nobody", ""};
    for (int32_t k = 0; k < string.tagCount; ++k) {
        // The loader lists distinct, valid handles; a collision here would only retest one tag.
        const int32_t handle = in.u16() % MAX_TAGS;
        string.tagIndex[k] = handle;
        TagRecord& tag = g_tagSet.tags[handle];
        clear_tag_record(tag);
        std::snprintf(tag.Name, sizeof tag.Name, "%s", tagNames[in.u8() % 4]);
        tag.Address = in.u32();
        tag.initValue = in.f32();
        tag.status = in.u8();
        tag.Retain = in.u8() & 1;
        tag.strIndex = 0;
    }
    fill_interfaces(in);

    // Exactly the entries a read of `items` filled: any use of an entry beyond them is a
    // heap overflow under ASan, not a silent decode of a stale value.
    auto registers = std::make_unique<uint16_t[]>(items);
    auto coils = std::make_unique<uint8_t[]>(items);
    for (int i = 0; i < items; ++i) registers[i] = in.u16();
    for (int i = 0; i < items; ++i) coils[i] = in.u8() & 1;

    std::bitset<MAX_TAGS> outsideReported;
    switch (pass) {
        case Pass::GoodRead:
            update_tags_from_block(string, registers.get(), coils.get(), items, outsideReported);
            break;
        case Pass::FailedRead:
            mark_string_failed(string);
            break;
        case Pass::SysConfig:
            refresh_sysconfig(string);
            break;
    }

    for (int32_t k = 0; k < string.tagCount; ++k) {
        const int32_t handle = string.tagIndex[k];
        const TagRecord& tag = g_tagSet.tags[handle];
        if (pass == Pass::FailedRead) {
            require((tag.quality & kReadFailureBit) != 0, "failed read left the tag good", handle);
            require(tag.quality == tag.status, "quality differs from status", handle);
            require(tag.timestamp == 0, "failed read stamped the tag", handle);
        }
        if (pass == Pass::GoodRead) {
            require(tag.quality == tag.status, "quality differs from status", handle);
            require(tag.quality == 0 ? tag.timestamp > 0 : (tag.quality & kReadFailureBit) != 0,
                    "tag neither updated nor marked failed", handle);
        }
        if (pass == Pass::SysConfig) {
            require(tag.value == 0.0 || tag.value == 1.0, "link tag not 0 or 1", handle);
        }
    }
    return 0;
}
