// The runtime tables' reset and lookup rules, and the parameter entry points that feed them.
// Single test thread; the tables are process-wide, so each test sets the counts it relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "IDDriver.h"
#include "driver/runtime_tables.h"

namespace {

// Clears the record first so that nothing from an earlier test remains. The copy stops one byte
// short of the array, leaving the last byte as clear() set it.
void name_interface(int index, const char* name) {
    g_interfaces[index].clear();
    std::strncpy(g_interfaces[index].Name, name, sizeof g_interfaces[index].Name - 1);
}

TEST(RuntimeTables, FindInterfaceByNameTakesTheFirstValidMatch) {
    name_interface(0, "line-a");
    name_interface(1, "twin");
    name_interface(2, "twin");
    name_interface(3, "beyond-count");
    // Makes slots 0 to 2 valid. Slot 3 holds a name but lies beyond the count, so a lookup must
    // not find it.
    g_interfaceCount = 3;
    EXPECT_EQ(find_interface_by_name("twin"), &g_interfaces[1]);
    EXPECT_EQ(find_interface_by_name("line-a"), &g_interfaces[0]);
    EXPECT_EQ(find_interface_by_name("Line-a"), nullptr);
    EXPECT_EQ(find_interface_by_name("beyond-count"), nullptr);
    EXPECT_EQ(find_interface_by_name(nullptr), nullptr);
    // The reset takes the count to 0, so even a name that was found before is gone.
    Re_init_all_globle_variable();
    EXPECT_EQ(find_interface_by_name("line-a"), nullptr);
}

// Only the counts are set, no records are filled. The tag count must survive the reset, so code
// that wants an empty tag table has to see to that itself.
TEST(RuntimeTables, ResetEmptiesInterfacesConnectionsAndStringsButKeepsTags) {
    g_interfaceCount = 4;
    g_connectionCount = 2;
    g_strCount = 7;
    g_tagSet.count = 12;
    Re_init_all_globle_variable();
    EXPECT_EQ(g_interfaceCount, 0);
    EXPECT_EQ(g_connectionCount, 0);
    EXPECT_EQ(g_strCount, 0);
    EXPECT_EQ(g_tagSet.count, 12);
    // Undone by hand, since the reset leaves it and the table outlives this test.
    g_tagSet.count = 0;
}

TEST(RuntimeTables, ClearingARecordKeepsItsLockUsable) {
    // The inner block releases the lock before the later try_lock: trying a std::mutex that the
    // same thread already holds is undefined.
    TagRecord& tag = g_tagSet.tags[5];
    {
        std::lock_guard<std::mutex> guard(tag.lock);
        tag.value = 3.5;
        tag.quality = 0x40;
        tag.timestamp = 99;
        tag.strIndex = 2;
    }
    clear_tag_record(tag);
    EXPECT_EQ(tag.value, 0.0);
    EXPECT_EQ(tag.quality, 0);
    EXPECT_EQ(tag.timestamp, 0);
    // Unlinked is -1, because 0 is the index of a real string.
    EXPECT_EQ(tag.strIndex, -1);
    EXPECT_TRUE(tag.lock.try_lock());
    tag.lock.unlock();

    ModbusStringRecord& str = g_modbusStrs[3];
    str.pendingCount = 4;
    str.writePending = 1;
    str.tagCount = 9;
    clear_string_record(str);
    EXPECT_EQ(str.pendingCount, 0);
    EXPECT_EQ(str.writePending, 0);
    EXPECT_EQ(str.tagCount, 0);
    EXPECT_TRUE(str.lock.try_lock());
    str.lock.unlock();
}

// Looks at the last tag because the tests here write only to tag 5, so this one still holds its
// values from load.
TEST(RuntimeTables, AtLoadEveryTagReadsAsNeverLoaded) {
    const TagRecord& tag = g_tagSet.tags[MAX_TAGS - 1];
    EXPECT_EQ(tag.value, 0.0);
    EXPECT_EQ(tag.quality, 0);
    EXPECT_EQ(tag.timestamp, 0);
    EXPECT_EQ(tag.strIndex, -1);
}

TEST(EntryPoints, PhysicalLayerParameterIgnoresCaseAndParsesLikeAtoi) {
    struct Case {
        const char* name;
        const char* value;
        int expected;
    } const cases[] = {
        {"physicallayer", "7", 7}, {"PhysicalLayer", " 12abc", 12},
        {"PHYSICALLAYER", "x", 0}, {"Other", "5", 0},
        {nullptr, "9", 0},         {"PhysicalLayer", nullptr, 0},
    };
    for (const Case& c : cases) {
        // Starts each case from 0, so "Other" with "5" shows that an unknown name stores nothing.
        _PhysicalLayer = 0;
        ModbusSetParamValueByName(c.name, c.value);
        // The fallback text is needed because a null char pointer must not be streamed.
        EXPECT_EQ(_PhysicalLayer, c.expected) << (c.name ? c.name : "(null)");
    }
    zelSetPhysicallayer(4);
    EXPECT_EQ(_PhysicalLayer, 4);
}

}  // namespace
