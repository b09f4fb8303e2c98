// `mbm-host check CONFIG`: the driver's own loader (no connections), a summary of what the driver
// will do, and every problem found. Main thread only; no driver thread runs in this process.
#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check_rules.h"
#include "check_structure.h"
#include "cli.h"
#include "commands.h"
#include "config/loader.h"
#include "datatype_codes.h"
#include "driver/runtime_tables.h"
#include "host_config.h"
#include "logging/logger.h"
#include "pace_report.h"
#include "read_limits.h"
#include "text_format.h"

namespace host {
namespace {

constexpr const char* kHelp =
    "Usage: mbm-host check CONFIG\n"
    "\n"
    "Loads CONFIG with the driver's own loader, without connecting, prints what the driver\n"
    "will do with each interface, string and tag, and reports every problem worth knowing\n"
    "before deploying: strings over the protocol limits or the read buffers, tags outside\n"
    "their string's block, strings whose InterfaceName matches no interface, duplicate\n"
    "interface or string names, tags linked to no string, strings whose DataType cannot be\n"
    "written, \"SYSConfig\" tags without an enabled \"SYSConfig\" string, full tables;\n"
    "unknown elements and attributes (with the name probably meant), repeated sections,\n"
    "numbers that are not wholly numbers, IP addresses, line speeds, shared COMPorts, RTU\n"
    "SlaveID 0, overlapping 32-bit tags, duplicate tag names, missing serial devices,\n"
    "1-based register numbers, SlaveTimeouts shorter than a read takes on the wire.\n"
    "Lines start with \"error: \" or \"warning: \".\n"
    "\n"
    "Exit status: 0 when there is no error (warnings allowed); 1 when there are errors or\n"
    "the file cannot be read; 2 bad arguments.\n";

const char* level_text(int level) {
    // Validity is tested before the conversion, so configLevel is only asked about levels that
    // Logger accepts.
    if (!Logger::configLevelValid(level)) return "invalid, so INFO";
    return Logger::levelToStr(Logger::configLevel(level));
}

std::string tags_text(int count) {
    return std::to_string(count) + (count == 1 ? " tag" : " tags");
}

// Names the table that each of the Modbus read functions 1 to 4 addresses. Any other code,
// including write functions such as 5 or 16, is shown as unsupported.
const char* function_text(unsigned code) {
    switch (code) {
        case 1:
            return "coils";
        case 2:
            return "discrete inputs";
        case 3:
            return "holding registers";
        case 4:
            return "input registers";
        default:
            return "unsupported";
    }
}

int count_children(const tinyxml2::XMLElement* section, const char* name) {
    int count = 0;
    // A null section counts as 0, which lets declared_counts pass the result of FirstChildElement
    // on without checking that the section exists.
    if (section == nullptr) return 0;
    for (auto* e = section->FirstChildElement(name); e != nullptr;
         e = e->NextSiblingElement(name)) {
        ++count;
    }
    return count;
}

// Counts what the file declares, so that what the loader cut off can be reported.
void declared_counts(const tinyxml2::XMLElement* options, DeclaredCounts& counts) {
    // Serial and TCP interfaces are added together because the loaded tables hold both kinds in
    // g_interfaces. Only the first section of each name is counted, since FirstChildElement
    // returns no later one.
    counts.interfaces = count_children(options->FirstChildElement("serial"), "interface") +
                        count_children(options->FirstChildElement("tcp"), "interface");
    counts.strings = count_children(options->FirstChildElement("modbusStr"), "str");
    counts.tags = count_children(options->FirstChildElement("Tags"), "Tag");
    if (const auto* drv = options->FirstChildElement("Drv")) {
        // Needed beside logLevel: an absent Drv and a LogLevel of 0 both leave 0 there, and only
        // this flag tells them apart.
        counts.hasDrv = true;
        const char* level = drv->Attribute("LogLevel");
        // A missing attribute counts as 0, the same as text that atoi cannot read.
        counts.logLevel = level != nullptr ? std::atoi(level) : 0;
        const char* file = drv->Attribute("FileLogging");
        counts.fileLogging = file != nullptr ? std::atoi(file) : 0;
        std::printf("logging: LogLevel %d (%s), file output %s\n", counts.logLevel,
                    level_text(counts.logLevel),
                    counts.fileLogging == 1 ? "to modbus_master.log" : "off");
    } else {
        std::printf("logging: no <Drv> element, so INFO and no file output\n");
    }
}

// Prints what the loader put into the global tables, so it must run after a successful load. The
// declared counts serve only to recognise the string that the loader appended.
void print_summary(const DeclaredCounts& declared) {
    const int interfaces = g_interfaceCount.load();
    for (int i = 0; i < interfaces; ++i) {
        const InterfaceRecord& r = g_interfaces[i];
        if (r.type == INTERFACE_TCP) {
            std::printf("interface %d \"%s\": TCP %s:%d", i, r.Name, r.IP, r.Port);
        } else {
            std::printf("interface %d \"%s\": RTU %s %d %d%c%d", i, r.Name, r.COMPort, r.BaudRate,
                        r.DataBit, r.ParityBit, r.StopBit);
        }
        int served = 0;
        // Strings refer to an interface by name, so a record is reachable only if looking up its
        // own name leads back to it. If records 0 and 2 share a name and the lookup answers record
        // 0, record 2 is reported as never used.
        if (find_interface_by_name(r.Name) != &r) {
            // Subtracting the start of the array turns the found pointer into the index printed
            // for the user.
            std::printf(", never used: interface %d has the same name\n",
                        static_cast<int>(find_interface_by_name(r.Name) - g_interfaces));
            continue;
        }
        for (int k = 0; k < g_strCount.load(); ++k) {
            const ModbusStringRecord& s = g_modbusStrs[k];
            // Disabled strings are left out, so the count shows what the interface really polls
            // and not how many strings name it.
            if (s.Enable != 0 && std::strcmp(s.InterfaceName, r.Name) == 0) ++served;
        }
        // Ends without a newline, leaving the line open for print_pace.
        std::printf(", SlaveTimeout %d ms, PollDelay %d ms; polls %d string%s", r.SlaveTimeout,
                    r.PollDelay, served, served == 1 ? "" : "s");
        print_pace(r);
    }
    // This is -1 when nothing was appended, which no index in the loop equals.
    const int appended = appended_link_string(declared);
    const int strings = g_strCount.load();
    for (int i = 0; i < strings; ++i) {
        const ModbusStringRecord& s = g_modbusStrs[i];
        std::printf("string %d \"%s\": ", i, s.Name);
        // Must be tested before the name, because the appended record is a "SYSConfig" record too
        // and would otherwise be described as one from the file.
        if (i == appended) {
            std::printf("appended by the loader for the \"SYSConfig\" tags, disabled, %s\n",
                        tags_text(s.tagCount).c_str());
        } else if (std::string(s.Name) == SYSCONFIG_STRING_NAME) {
            std::printf("link state, %s, %s\n",
                        s.Enable != 0 ? "refreshed by every poll thread" : "disabled",
                        tags_text(s.tagCount).c_str());
        } else {
            // The last address is start plus count minus 1: StartAddr 100 with No 10 prints "100
            // to 109". The sum is widened to long long so that a large start, or a No of 0 at
            // address 0, prints its true value and does not wrap around.
            std::printf(
                "%s, read by \"%s\" from slave %s, FunctionCode %u (%s) %u to %lld, "
                "DataType %u (%s), %s\n",
                s.Enable != 0 ? "enabled" : "disabled", s.InterfaceName,
                as_written(s.SlaveID).c_str(), s.FunctionCode, function_text(s.FunctionCode),
                s.StartAddr, static_cast<long long>(s.StartAddr) + s.No - 1, s.DataType,
                datatype_read_text(s.DataType).c_str(), tags_text(s.tagCount).c_str());
        }
    }
    std::printf("tags: %d loaded\n", g_tagSet.count.load());
}

}  // namespace

int cmd_check(int argc, char** argv) {
    Args args;
    std::string error;
    // --plugin is accepted by the parser only so that the next line can explain why it does not
    // apply; otherwise the user would just see "unknown option".
    if (!parse_args(argc, argv, {}, {"--plugin"}, args, error)) return usage_error("check", error);
    if (args.options.count("--plugin") != 0) return usage_error("check", kNoPluginHere);
    if (args.has("--help")) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (args.positional.size() != 1) return usage_error("check", "expects one CONFIG file");
    const std::string path = args.positional[0];

    std::printf("configuration: %s\n", path.c_str());
    // options points into this document, so the document has to live until check_structure has
    // walked it further down.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLElement* options = open_options(document, path, error);
    if (options == nullptr) {
        // From here on problems go to standard output as "error: " lines, as part of the report,
        // while bad arguments go to standard error through usage_error.
        std::printf("error: %s\n", error.c_str());
        return kExitFailure;
    }
    DeclaredCounts declared;
    // Taken from the parsed document and not from the tables, which hold only what fitted; the
    // difference between the two shows what was cut off.
    declared_counts(options, declared);
    // The loader's dumps are for the driver's log; here the findings say it in plain words.
    Logger::setLevel(Logger::ERROR);
    Re_init_all_globle_variable();
    // The loader gets the path and not the document parsed above. Any result but 0 ends the
    // command here, so the summary and the table rules run only on a completed load.
    if (load_tags_from_cfg(path.c_str(), g_tagSet) != 0) {
        std::printf("error: the driver's loader refused %s\n", path.c_str());
        return kExitFailure;
    }
    print_summary(declared);

    // Findings are gathered in a fixed order: the file's structure, then the loaded tables, then
    // the pace. Printing waits until all are there, so the summary stays in one piece above them.
    std::vector<Finding> findings = check_structure(*options);
    for (Finding& finding : check_tables(declared)) findings.push_back(std::move(finding));
    for (Finding& finding : check_pace()) findings.push_back(std::move(finding));
    int errors = 0, warnings = 0;
    for (const Finding& finding : findings) {
        std::printf("%s: %s\n", finding.error ? "error" : "warning", finding.text.c_str());
        // The conditional picks one of the two counters itself, not a copy, so the increment lands
        // in errors or in warnings.
        ++(finding.error ? errors : warnings);
    }
    std::printf("result: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
                warnings == 1 ? "" : "s");
    std::fflush(stdout);
    // Warnings alone still give exit status 0, so a script can use the status to stop on errors
    // only.
    return errors > 0 ? kExitFailure : kExitOk;
}

}  // namespace host
