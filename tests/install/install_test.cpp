// The Debian package of this build and a `cmake --install`, each put into a scratch root whose
// plug-in is then loaded as the host loads it. Single test thread; one scratch folder per case.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/plugin.h"

namespace fs = std::filesystem;

namespace {

// The package must be labelled with the architecture this code was compiled for.
#if defined(__aarch64__)
constexpr const char* kDebianArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kDebianArch = "amd64";
#else
#error "no Debian architecture known for this target"
#endif

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs a shell command, its output kept in `log`; true on exit status 0.
bool run(const std::string& command, const fs::path& log) {
    return std::system((command + " >" + quoted(log) + " 2>&1").c_str()) == 0;
}

// The build's own package, made in the scratch folder so that nothing in the build folder moves.
fs::path build_package(const fs::path& scratch) {
    const fs::path out = scratch / "packages";
    const fs::path log = scratch / "cpack.log";
    const std::string command = std::string("'") + MBM_CPACK_COMMAND + "' -G DEB --config '" +
                                MBM_BINARY_DIR + "/CPackConfig.cmake' -B " + quoted(out);
    if (!run(command, log)) {
        ADD_FAILURE() << "cpack failed:\n" << read_text(log);
        return {};
    }
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb") return entry.path();
    }
    ADD_FAILURE() << "cpack made no .deb:\n" << read_text(log);
    return {};
}

std::string package_field(const fs::path& deb, const char* field, const fs::path& scratch) {
    const fs::path log = scratch / "field.txt";
    if (!run("dpkg-deb -f " + quoted(deb) + " " + field, log)) return "";
    std::string text = read_text(log);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Each case gets an empty folder of its own, removed afterwards.
class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mbm-install-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    // The installed plug-in is the one that loads (not the build's), answers, and brings the
    // host header it was built with.
    void expect_usable_install(const fs::path& prefix) {
        const fs::path plugin = prefix / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so";
        const fs::path header = prefix / MBM_INSTALL_INCLUDEDIR / "ModbusMasterDriver/IDDriver.h";
        ASSERT_TRUE(fs::is_regular_file(plugin)) << plugin;
        ASSERT_TRUE(fs::is_regular_file(header)) << header;
        EXPECT_EQ(read_text(header), read_text(fs::path(MBM_SOURCE_DIR) / "include/IDDriver.h"));

        Plugin loaded(plugin.c_str());
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(loaded.create), &where), 0);
        EXPECT_TRUE(fs::equivalent(where.dli_fname, plugin)) << where.dli_fname;
        IDDriver* driver = loaded.create();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->status(), "Stopped");
        loaded.destroy(driver);
        EXPECT_GT(loaded.getTime(), 1600000000000LL);  // milliseconds, after 2020
    }

    fs::path scratch_;
};

TEST_F(InstallTest, DebianPackageDeclaresArchAndDependenciesAndLoadsFromItsRoot) {
    const fs::path deb = build_package(scratch_);
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(package_field(deb, "Architecture", scratch_), kDebianArch);
    EXPECT_NE(deb.filename().string().find(std::string("_") + kDebianArch + ".deb"),
              std::string::npos)
        << deb;
    const std::string depends = package_field(deb, "Depends", scratch_);
    for (const char* runtime : {"libmodbus5", "libtinyxml2-9", "libstdc++6", "libc6"}) {
        EXPECT_NE(depends.find(runtime), std::string::npos) << runtime << " in: " << depends;
    }

    const fs::path root = scratch_ / "root";
    ASSERT_TRUE(run("dpkg -x " + quoted(deb) + " " + quoted(root), scratch_ / "dpkg.log"))
        << read_text(scratch_ / "dpkg.log");
    expect_usable_install(root / "usr");
}

TEST_F(InstallTest, CmakeInstallPutsPluginAndHeaderUnderThePrefix) {
    const fs::path prefix = scratch_ / "prefix";
    const fs::path log = scratch_ / "install.log";
    ASSERT_TRUE(run(std::string("'") + MBM_CMAKE_COMMAND + "' --install '" + MBM_BINARY_DIR +
                        "' --prefix " + quoted(prefix),
                    log))
        << read_text(log);
    expect_usable_install(prefix);
}

}  // namespace
