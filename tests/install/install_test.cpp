// The Debian package of this build and a `cmake --install`, each put into a scratch root whose
// plug-in is then loaded as the host loads it. Single test thread; one scratch folder per case.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/plugin.h"
#include "support/scratch_dir.h"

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

// A file that cannot be opened gives an empty string, not an error, so two missing files would
// compare equal. Callers that compare files first assert that they exist.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Single quotes make the shell take spaces and special characters in the path literally. The path
// must hold no single quote itself, which would end the quoting early.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Runs a shell command, its output kept in `log`; true on exit status 0.
bool run(const std::string& command, const fs::path& log) {
    // std::system returns a wait status, which is 0 just when the shell ran and exited with 0; a
    // command that fails or is killed gives another value. The `>` truncates, so a log used twice
    // keeps the later output.
    return std::system((command + " >" + quoted(log) + " 2>&1").c_str()) == 0;
}

// The build's own packages, made in the scratch folder so that nothing in the build folder moves:
// the runtime package first, then the -dev one.
std::vector<fs::path> build_packages(const fs::path& scratch) {
    const fs::path out = scratch / "packages";
    const fs::path log = scratch / "cpack.log";
    const std::string command = std::string("'") + MBM_CPACK_COMMAND + "' -G DEB --config '" +
                                MBM_BINARY_DIR + "/CPackConfig.cmake' -B " + quoted(out);
    if (!run(command, log)) {
        // ADD_FAILURE, because the fatal ASSERT macros need a function returning void. The empty
        // result tells the caller that there is nothing to unpack.
        ADD_FAILURE() << "cpack failed:\n" << read_text(log);
        return {};
    }
    fs::path runtime, dev;
    for (const auto& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        // Directory order is unspecified, so the names decide which package is which.
        // rfind(prefix, 0) == 0 tests for a prefix, and the trailing underscore keeps the runtime
        // pattern from also matching "modbus-master-driver-dev_...".
        if (name.rfind("modbus-master-driver_", 0) == 0) runtime = entry.path();
        if (name.rfind("modbus-master-driver-dev_", 0) == 0) dev = entry.path();
    }
    if (runtime.empty() || dev.empty()) {
        ADD_FAILURE() << "cpack made not both packages:\n" << read_text(log);
        return {};
    }
    return {runtime, dev};
}

// Asked for a single field, dpkg-deb prints its value without the field name. The line end is
// stripped so that callers can compare exactly; a failed command gives "", which matches no
// expected value.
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
    // The installed plug-in is the one that loads (not the build's), answers, and brings the
    // host header it was built with.
    void expect_usable_install(const fs::path& prefix) {
        // The ASSERTs here return from this helper alone, so a caller goes on after a fatal
        // failure unless it checks for one.
        const fs::path plugin = prefix / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so";
        const fs::path header = prefix / MBM_INSTALL_INCLUDEDIR / "ModbusMasterDriver/IDDriver.h";
        ASSERT_TRUE(fs::is_regular_file(plugin)) << plugin;
        ASSERT_TRUE(fs::is_regular_file(header)) << header;
        EXPECT_EQ(read_text(header), read_text(fs::path(MBM_SOURCE_DIR) / "include/IDDriver.h"));

        mbm_test::Plugin loaded(plugin.c_str());
        // dladdr names the shared object that holds the address of create, and returns 0 when no
        // object does. fs::equivalent compares the files themselves, so a symlink or another
        // spelling of the path still counts as the same plug-in.
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(loaded.create), &where), 0);
        EXPECT_TRUE(fs::equivalent(where.dli_fname, plugin)) << where.dli_fname;
        IDDriver* driver = loaded.create();
        ASSERT_NE(driver, nullptr);
        EXPECT_EQ(driver->status(), "Stopped");
        loaded.destroy(driver);
        EXPECT_GT(loaded.getTime(), 1600000000000LL);  // milliseconds, after 2020
    }

    // Members are initialised in the order of declaration, so dir_ has to stay above scratch_,
    // which takes its path.
    mbm_test::ScratchDir dir_{"mbm-install"};
    const fs::path scratch_ = dir_.path();
};

TEST_F(InstallTest, DebianPackagesDeclareArchVersionAndDependenciesAndLoadFromTheirRoot) {
    // debs[0] is the runtime package and debs[1] the -dev one; the checks of Depends below rely on
    // that order.
    const auto debs = build_packages(scratch_);
    ASSERT_EQ(debs.size(), 2u);
    for (const fs::path& deb : debs) {
        EXPECT_EQ(package_field(deb, "Architecture", scratch_), kDebianArch) << deb;
        EXPECT_EQ(package_field(deb, "Version", scratch_), MBM_PROJECT_VERSION) << deb;
        EXPECT_NE(deb.filename().string().find(std::string("_") + kDebianArch + ".deb"),
                  std::string::npos)
            << deb;
    }
    // Depends also carries version constraints and separators, so each library name is looked up
    // as a substring instead of comparing the whole field.
    const std::string depends = package_field(debs[0], "Depends", scratch_);
    for (const char* runtime : {"libmodbus5", "libtinyxml2-9", "libstdc++6", "libc6"}) {
        EXPECT_NE(depends.find(runtime), std::string::npos) << runtime << " in: " << depends;
    }
    // The version macros are string literals joined at compile time. The `=` ties the header
    // package to the plug-in of exactly the same version.
    EXPECT_EQ(package_field(debs[1], "Depends", scratch_),
              "modbus-master-driver (= " MBM_PROJECT_VERSION ")");

    // dpkg -x only extracts the files: it runs no maintainer scripts, checks no dependencies and
    // leaves the system's package database alone. Both packages go into one root, as they would
    // share one on a real system.
    const fs::path root = scratch_ / "root";
    for (const fs::path& deb : debs) {
        ASSERT_TRUE(run("dpkg -x " + quoted(deb) + " " + quoted(root), scratch_ / "dpkg.log"))
            << read_text(scratch_ / "dpkg.log");
    }
    expect_usable_install(root / "usr");
    for (const char* doc : {"copyright", "changelog.gz", "modbus-master.xsd", "gateway.md",
                            "examples/energy_meter_3phase.xml"}) {
        EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/modbus-master-driver" / doc)) << doc;
    }
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/doc/modbus-master-driver-dev/copyright"));
    EXPECT_TRUE(fs::is_regular_file(root / "usr/share/man/man1/mbm-host.1.gz"));
}

// A package root with both packages unpacked, shared by the tests of what they install.
class UnpackedPackages : public InstallTest {
  protected:
    // gtest makes a fresh fixture for each test, so the packages are built and unpacked anew every
    // time, in that test's own folder. A fatal failure here keeps the test body from running.
    void SetUp() override {
        InstallTest::SetUp();
        for (const fs::path& deb : build_packages(scratch_)) {
            ASSERT_TRUE(run("dpkg -x " + quoted(deb) + " " + quoted(root()), scratch_ / "x.log"))
                << read_text(scratch_ / "x.log");
        }
    }
    fs::path root() const { return scratch_ / "root"; }
    fs::path usr() const { return root() / "usr"; }

    // Runs the installed tool (through the emulator on a cross build); its output in `out`.
    int installed_tool(const std::string& args, std::string& out) {
        // args is pasted into the command as it stands, so it can hold several arguments, and
        // callers quote the paths in it. The result is the tool's own exit status rather than a
        // bool, since one test expects 1; -1 means that the shell did not exit normally.
        const fs::path log = scratch_ / "tool.log";
        const int status =
            std::system((std::string(MBM_EMULATOR) + " " + quoted(usr() / "bin/mbm-host") + " " +
                         args + " >" + quoted(log) + " 2>&1")
                            .c_str());
        out = read_text(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(UnpackedPackages, InstalledToolFindsTheInstalledPluginAndChecksAnInstalledExample) {
    std::string out;
    ASSERT_EQ(installed_tool("--version", out), 0) << out;
    EXPECT_EQ(out.rfind("mbm-host " MBM_PROJECT_VERSION "\n", 0), 0u) << out;
    // "plug-in: " is 9 characters long, hence at + 9. Everything after it is taken as the path,
    // with only trailing line ends removed, so the plug-in line must be the last one of the
    // output.
    const std::size_t at = out.find("plug-in: ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string plugin = out.substr(at + 9);
    plugin.erase(plugin.find_last_not_of('\n') + 1);
    EXPECT_TRUE(fs::equivalent(plugin, usr() / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so"))
        << plugin;

    const fs::path examples = usr() / "share/doc/modbus-master-driver/examples";
    EXPECT_EQ(installed_tool("check " + quoted(examples / "digital_io_module.xml"), out), 0) << out;
    EXPECT_NE(out.find("result: 0 errors, 0 warnings"), std::string::npos) << out;
    // MBM_PLUGIN and --plugin still win over the installed plug-in.
    EXPECT_EQ(installed_tool("--plugin /nonexistent/p.so run " +
                                 quoted(examples / "digital_io_module.xml") + " --once",
                             out),
              1);
    EXPECT_NE(out.find("cannot load the plug-in /nonexistent/p.so"), std::string::npos) << out;
}

// The host is built with this build's compiler and flags, so that a sanitized plug-in meets a
// sanitized host.
const std::string kHostCompiler = MBM_HOST_CXX;
const std::string kHostFlags = MBM_HOST_CXX_FLAGS;

// This host links nothing of the driver: it needs only the header from the include path and gets
// the plug-in's path as its argument. It exits with 2 when loading fails, and otherwise prints the
// status and a line end, which the test compares as "Stopped\n".
constexpr const char* kHostSource = R"(#include <IDDriver.h>
#include <dlfcn.h>
#include <cstdio>
int main(int argc, char** argv) {
    void* lib = dlopen(argc > 1 ? argv[1] : "", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return 2;
    auto create = reinterpret_cast<IDDriver* (*)()>(dlsym(lib, "create"));
    auto destroy = reinterpret_cast<void (*)(IDDriver*)>(dlsym(lib, "destroy"));
    IDDriver* driver = create();
    std::puts(driver->status().c_str());
    destroy(driver);
    return 0;
}
)";

TEST_F(UnpackedPackages, HostBuildsAgainstTheDevPackageWithPkgConfigAndCmake) {
    const fs::path source = scratch_ / "host.cpp";
    std::ofstream(source) << kHostSource;
    // PKG_CONFIG_LIBDIR replaces pkg-config's default folders. Pointing it at a missing folder
    // leaves just the unpacked package's .pc file to be found, never one installed on the build
    // machine.
    const std::string pcPath = (usr() / "share/pkgconfig").string();
    const fs::path log = scratch_ / "host.log";
    // The variables are set twice because an assignment before a command does not reach a $(...)
    // in that command's arguments; the shell expands that first.
    ASSERT_TRUE(
        run("PKG_CONFIG_PATH='" + pcPath + "' PKG_CONFIG_LIBDIR=/nonexistent " + kHostCompiler +
                " -std=c++17 " + "$(PKG_CONFIG_PATH='" + pcPath +
                "' PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags modbus-master-driver) " +
                quoted(source) + " -o " + quoted(scratch_ / "host-pc") + " -ldl " + kHostFlags,
            log))
        << read_text(log);

    // run() keeps a command's output in its log, so here the log file is the answer. It takes
    // stderr too, so a warning from pkg-config would spoil the path.
    const fs::path plugin = scratch_ / "plugin.txt";
    ASSERT_TRUE(run("PKG_CONFIG_PATH='" + pcPath +
                        "' PKG_CONFIG_LIBDIR=/nonexistent pkg-config --variable=plugin "
                        "modbus-master-driver",
                    plugin));
    std::string pluginPath = read_text(plugin);
    pluginPath.erase(pluginPath.find_last_not_of('\n') + 1);
    // The .pc file must name the plug-in inside the scratch root, so it has to follow the place
    // where the package was unpacked.
    EXPECT_TRUE(fs::equivalent(pluginPath, usr() / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so"))
        << pluginPath;

    const fs::path project = scratch_ / "project";
    fs::create_directories(project);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // cmake reads it. The ${...} parts are plain text to C++ and are expanded by CMake.
    std::ofstream(project / "CMakeLists.txt")
        << "cmake_minimum_required(VERSION 3.16)\nproject(host CXX)\n"
           "find_package(ModbusMasterDriver " MBM_PROJECT_VERSION
           " REQUIRED)\n"
           "add_executable(host "
        << source.string()
        << ")\n"
           "target_link_libraries(host PRIVATE ModbusMasterDriver::IDDriver ${CMAKE_DL_LIBS})\n"
           "file(WRITE ${CMAKE_BINARY_DIR}/plugin.txt ${ModbusMasterDriver_PLUGIN})\n";
    const std::string cmake = std::string("'") + MBM_CMAKE_COMMAND + "'";
    // `&&` starts the build only after a successful configure. The flags argument is quoted as a
    // whole because the flags may contain spaces.
    ASSERT_TRUE(run(cmake + " -S " + quoted(project) + " -B " + quoted(project / "build") +
                        " -DCMAKE_PREFIX_PATH=" + quoted(usr()) + " -DCMAKE_CXX_COMPILER=" +
                        kHostCompiler + " '-DCMAKE_CXX_FLAGS=" + kHostFlags + "' && " + cmake +
                        " --build " + quoted(project / "build"),
                    log))
        << read_text(log);
    // file(WRITE) adds no line end, so this path needs no trimming, unlike the one from
    // pkg-config.
    EXPECT_TRUE(fs::equivalent(read_text(project / "build/plugin.txt"),
                               usr() / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so"));
#if !MBM_CROSSCOMPILING
    // The host found through pkg-config loads the packaged plug-in, as on the gateway.
    const fs::path answer = scratch_ / "answer.txt";
    // A cross-built host cannot be started directly on the build machine, so this step is left out
    // there. The path contains a slash, so dlopen opens that very file and searches no library
    // folders.
    ASSERT_TRUE(run(quoted(scratch_ / "host-pc") + " " +
                        quoted(usr() / MBM_INSTALL_LIBDIR / "libModbusMasterDriver.so"),
                    answer))
        << read_text(answer);
    EXPECT_EQ(read_text(answer), "Stopped\n");
#endif
}

TEST_F(InstallTest, CmakeInstallPutsPluginAndHeaderUnderThePrefix) {
    const fs::path prefix = scratch_ / "prefix";
    const fs::path log = scratch_ / "install.log";
    // --prefix overrides the prefix the build was configured with, so the install stays inside the
    // scratch folder.
    ASSERT_TRUE(run(std::string("'") + MBM_CMAKE_COMMAND + "' --install '" + MBM_BINARY_DIR +
                        "' --prefix " + quoted(prefix),
                    log))
        << read_text(log);
    expect_usable_install(prefix);
}

}  // namespace
