// Test fixture of the configuration tests: every load starts like a run (empty interface and
// string tables) on a scratch file, with the dumps filtered unless a test logs them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config_files.h"
#include "config/loader.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"

class ConfigLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override { Logger::setLevel(Logger::INFO); }

    // Loads Options around body as a start would: the tables emptied first.
    static int load(const std::string& body) {
        Re_init_all_globle_variable();
        return load_file(options_file(body));
    }
    // Loads the whole file text without emptying anything first.
    static int load_file(const std::string& text) {
        const ScratchFile file(text);
        return load_tags_from_cfg(file.path(), g_tagSet);
    }

    static const TagRecord& tag(int handle) { return g_tagSet.tags[handle]; }
    static const ModbusStringRecord& str(int index) { return g_modbusStrs[index]; }
    static std::vector<int> listed(int index) {
        return std::vector<int>(str(index).tagIndex, str(index).tagIndex + str(index).tagCount);
    }
};
