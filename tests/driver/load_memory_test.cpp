// Loading the plug-in leaves its statically allocated tables and log queue untouched: their pages
// of zero-initialised data (.bss) stay out of memory until a run uses them. One child per case.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "IDDriver.h"
#include "driver/runtime_tables.h"
#include "logging/logger.h"
#include "support/plugin.h"

namespace {

// What the library may touch of its .bss while it loads: the history's empty strings (5000 x 32
// bytes), the interface and connection records and a few locks. The log queue alone is 4.4 MB,
// the tag table 1 MB, the string table half a megabyte.
constexpr long kLoadBudgetKb = 512;
constexpr long kTagTableKb = static_cast<long>(MAX_TAGS * sizeof(TagRecord) / 1024);
// The tag table, the string table and the log queue together: all of it must lie in .bss.
constexpr long kZeroTablesKb =
    static_cast<long>((sizeof(TagSet) + MAX_MODBUS_STRINGS * sizeof(ModbusStringRecord) +
                       Logger::MAX_QUEUE_SIZE * sizeof(Logger::LogMessage)) /
                      1024);

struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// The plug-in's .bss: the part of its writable load segment that the file does not hold.
Range plugin_bss() {
    Range range;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, MBM_PLUGIN_PATH) != 0) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
                if (segment.p_memsz <= segment.p_filesz) continue;
                auto* bss = static_cast<Range*>(out);
                bss->begin = info->dlpi_addr + segment.p_vaddr + segment.p_filesz;
                bss->end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
            }
            return 1;
        },
        &range);
    return range;
}

// Resident kilobytes of the range, by the kernel's own page table (mincore).
long resident_kb(const Range& range) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = range.begin & ~(page - 1);
    const std::size_t pages = (range.end - begin + page - 1) / page;
    std::vector<unsigned char> present(pages);
    if (mincore(reinterpret_cast<void*>(begin), pages * page, present.data()) != 0) return -1;
    long count = 0;
    for (unsigned char p : present) count += p & 1;
    return count * static_cast<long>(page / 1024);
}

struct Figures {
    long bssKb = -1;
    long afterLoadKb = -1;
    long afterReadsKb = -1;  // after readTag on every handle, which takes every tag's lock
};

// Runs in a fresh child, so that no earlier test has loaded the plug-in or touched its tables.
Figures measure_in_child() {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Figures figures;
        mbm_test::Plugin plugin;  // the child ends with _exit: the library stays loaded to the end
        IDDriver* driver = plugin.create();
        const Range bss = plugin_bss();
        if (driver != nullptr && bss.end > bss.begin) {
            figures.bssKb = static_cast<long>((bss.end - bss.begin) / 1024);
            figures.afterLoadKb = resident_kb(bss);
            std::fflush(stdout);
            ExternTagData data{};
            for (int handle = 0; handle < MAX_TAGS; ++handle) driver->readTag(handle, &data);
            figures.afterReadsKb = resident_kb(bss);
        }
        const ssize_t written = write(fds[1], &figures, sizeof figures);
        _exit(written == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
    }
    close(fds[1]);
    Figures figures;
    if (pid < 0 || read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) {
        figures = {};
    }
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return figures;
}

TEST(LoadMemory, LoadingLeavesTheTablesAndTheLogQueueOutOfMemory) {
    const Figures figures = measure_in_child();
    // A record type with a nonzero default would move its whole table into .data, into the file.
    ASSERT_GE(figures.bssKb, kZeroTablesKb) << "the tables or the log queue are not all in .bss";
    EXPECT_LE(figures.afterLoadKb, kLoadBudgetKb)
        << "of " << figures.bssKb << " kB of .bss, resident right after dlopen and create()";
    // The measurement sees real use: reading every tag brings the whole tag table in.
    EXPECT_GE(figures.afterReadsKb - figures.afterLoadKb, kTagTableKb * 9 / 10);
}

}  // namespace
