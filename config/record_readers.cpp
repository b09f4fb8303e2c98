// Field tables of the configuration records: which attribute goes to which field, in what kind.
// One pass over an element's attributes per record; startup thread only, under the loader's locks.
#include "config/record_readers.h"

#include <modbus/modbus.h>
#include <tinyxml2.h>

#include <cstring>

#include "config/attributes.h"
#include "config/loader.h"
#include "driver/stat_counters.h"

namespace {

using tinyxml2::XMLAttribute;

// One row of a field table: an attribute name and the function that stores that attribute. The
// function is a plain pointer, so the lambdas in the tables must stay captureless; whatever a row
// needs has to arrive through the attribute or the record.
template <typename Record>
struct Field {
    const char* name;
    void (*read)(const XMLAttribute& attribute, Record& record);
};

// XML allows each attribute once per element, so one pass reads exactly what a lookup by name
// would, and a configuration of thousands of tags is read at close to parsing speed.
template <typename Record, std::size_t N>
void read_fields(const tinyxml2::XMLElement* element, const Field<Record> (&fields)[N],
                 Record& record) {
    // The element's attributes drive the loop, not the table: a field whose attribute is absent is
    // never touched, and an attribute without a row is skipped silently. Rows run in the order the
    // file writes them, so no row may rely on another having run first.
    for (const XMLAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
        const char* name = a->Name();
        for (const Field<Record>& field : fields) {
            // Comparing first characters spares most strcmp calls. PollDelay on a TCP interface
            // reaches strcmp at the Port and PassPause rows, fails there, and matches at its own
            // row. Matching is exact, case included.
            if (field.name[0] == name[0] && std::strcmp(field.name, name) == 0) {
                field.read(*a, record);
                break;
            }
        }
    }
}

using I = InterfaceRecord;

// An optional interface attribute: its number, and the bit that says the file gave it.
template <InterfaceOptions::Given Bit, int32_t InterfaceOptions::*Member>
void read_option(const XMLAttribute& a, I& r) {
    r.options.*Member = int_value(a);
    // An explicit 0 sets the bit too, which is what tells PassPause="0" from a missing PassPause,
    // since both leave 0 in a cleared record.
    r.options.given |= Bit;
}

// Only the exact lower-case words match; "Up" or an empty text gives -1.
int32_t rts_level(const char* text) {
    if (std::strcmp(text, "up") == 0) return MODBUS_RTU_RTS_UP;
    if (std::strcmp(text, "down") == 0) return MODBUS_RTU_RTS_DOWN;
    return -1;  // refused when the port is set up
}

// The pacing and demotion attributes, which serial and TCP interfaces both take.
using O = InterfaceOptions;
// In each of these rows the bit and the member must name the same option; the compiler accepts a
// mismatched pair, which would flag one option as given while storing another.
constexpr Field<I> kSlavePause{"SlavePause", read_option<O::kSlavePause, &O::SlavePause>};
constexpr Field<I> kPassPause{"PassPause", read_option<O::kPassPause, &O::PassPause>};
constexpr Field<I> kDemoteAfter{"DemoteAfter", read_option<O::kDemoteAfter, &O::DemoteAfter>};
constexpr Field<I> kDemoteFor{"DemoteFor", read_option<O::kDemoteFor, &O::DemoteFor>};
const Field<I> kSerialFields[] = {
    {"Name", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.Name); }},
    {"COMPort", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.COMPort); }},
    {"BaudRate", [](const XMLAttribute& a, I& r) { r.BaudRate = int_value(a); }},
    {"DataBit", [](const XMLAttribute& a, I& r) { r.DataBit = int_value(a); }},
    {"StopBit", [](const XMLAttribute& a, I& r) { r.StopBit = int_value(a); }},
    {"StartBit", [](const XMLAttribute& a, I& r) { r.StartBit = int_value(a); }},
    {"SlaveTimeout", [](const XMLAttribute& a, I& r) { r.SlaveTimeout = int_value(a); }},
    {"PollDelay", [](const XMLAttribute& a, I& r) { r.PollDelay = int_value(a); }},
    {"Trace", [](const XMLAttribute& a, I& r) { r.Trace = int_value(a); }},
    {"ParityBit",
     [](const XMLAttribute& a, I& r) {
         // An empty ParityBit keeps the default set by read_serial_interface; otherwise only the
         // first character counts, so "Even" stores 'E'.
         if (a.Value()[0] != '\0') r.ParityBit = a.Value()[0];
     }},
    kSlavePause,
    kPassPause,
    kDemoteAfter,
    kDemoteFor,
    {"RS485", read_option<O::kRs485, &O::RS485>},
    {"RTS",
     [](const XMLAttribute& a, I& r) {
         r.options.RTS = rts_level(a.Value());
         // The bit is set even when the word was not recognised, so -1 stands as a given value and
         // is not mistaken for a missing attribute.
         r.options.given |= O::kRts;
     }},
    {"RTSDelay", read_option<O::kRtsDelay, &O::RTSDelay>},
};

// The line settings have no rows here: RS485, RTS or RTSDelay on a TCP interface is ignored and
// its given bit stays unset.
const Field<I> kTcpFields[] = {
    {"Name", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.Name); }},
    {"IP", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.IP); }},
    {"SubnetMask", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.SubnetMask); }},
    {"GateWay", [](const XMLAttribute& a, I& r) { copy_text(a.Value(), r.GateWay); }},
    {"Port", [](const XMLAttribute& a, I& r) { r.Port = int_value(a); }},
    kSlavePause,
    kPassPause,
    kDemoteAfter,
    kDemoteFor,
    {"SlaveTimeout", [](const XMLAttribute& a, I& r) { r.SlaveTimeout = int_value(a); }},
    {"PollDelay", [](const XMLAttribute& a, I& r) { r.PollDelay = int_value(a); }},
    {"Trace", [](const XMLAttribute& a, I& r) { r.Trace = int_value(a); }},
};

using S = ModbusStringRecord;
// DataType is narrowed to eight bits, so whatever is stored is a valid index into the 256-entry
// datatype::kTable.
const Field<S> kStringFields[] = {
    {"Name", [](const XMLAttribute& a, S& s) { copy_text(a.Value(), s.Name); }},
    {"SlaveID", [](const XMLAttribute& a, S& s) { s.SlaveID = unsigned_value(a); }},
    {"FunctionCode", [](const XMLAttribute& a, S& s) { s.FunctionCode = unsigned_value(a); }},
    {"StartAddr", [](const XMLAttribute& a, S& s) { s.StartAddr = unsigned_value(a); }},
    {"No", [](const XMLAttribute& a, S& s) { s.No = unsigned_value(a); }},
    {"InterfaceName", [](const XMLAttribute& a, S& s) { copy_text(a.Value(), s.InterfaceName); }},
    {"InterfaceType", [](const XMLAttribute& a, S& s) { copy_text(a.Value(), s.InterfaceType); }},
    {"DataType",
     [](const XMLAttribute& a, S& s) { s.DataType = static_cast<uint8_t>(unsigned_value(a)); }},
    {"Enable",
     [](const XMLAttribute& a, S& s) { s.Enable = static_cast<uint8_t>(unsigned_value(a)); }},
};

// A tag being read, with the full ModbusStr text that its stored, cut copy may lack.
struct TagFill {
    TagRecord& tag;
    // Stays null when the element has no ModbusStr; an empty attribute gives a non-null empty
    // text.
    const char* modbusStr;
};
using T = TagFill;
// The Quality attribute goes into status; no row writes the record's quality field.
const Field<T> kTagFields[] = {
    {"Name", [](const XMLAttribute& a, T& t) { copy_text(a.Value(), t.tag.Name); }},
    {"Type", [](const XMLAttribute& a, T& t) { t.tag.Type = get_tag_type(a.Value()); }},
    {"Address", [](const XMLAttribute& a, T& t) { t.tag.Address = unsigned_value(a); }},
    {"Period", [](const XMLAttribute& a, T& t) { t.tag.Period = unsigned_value(a); }},
    {"Init", [](const XMLAttribute& a, T& t) { t.tag.initValue = float_value(a); }},
    {"Class", [](const XMLAttribute& a, T& t) { t.tag.Class = int_value(a); }},
    {"Log", [](const XMLAttribute& a, T& t) { t.tag.Log = int_value(a); }},
    {"Quality",
     [](const XMLAttribute& a, T& t) { t.tag.status = static_cast<uint8_t>(int_value(a)); }},
    {"Retain",
     [](const XMLAttribute& a, T& t) { t.tag.Retain = static_cast<uint8_t>(int_value(a)); }},
    {"ModbusStr",
     [](const XMLAttribute& a, T& t) {
         t.modbusStr = a.Value();
         copy_text(t.modbusStr, t.tag.ModbusStr);
     }},
    {"Stat",
     [](const XMLAttribute& a, T& t) {
         copy_text(a.Value(), t.tag.Stat);
         // Looked up from the attribute's own text, not from the copy in Stat, so a cut copy
         // cannot change which counter is chosen. resolve_stat_tags later relies on this code.
         t.tag.statCode = stat_code_of(a.Value());
     }},
};

}  // namespace

void read_serial_interface(const tinyxml2::XMLElement* element, InterfaceRecord& record) {
    // Must precede the pass over the attributes, or it would overwrite the parity the file gives.
    record.ParityBit = 'N';
    read_fields(element, kSerialFields, record);
}

void read_tcp_interface(const tinyxml2::XMLElement* element, InterfaceRecord& record) {
    read_fields(element, kTcpFields, record);
}

void read_string_fields(const tinyxml2::XMLElement* element, ModbusStringRecord& record) {
    read_fields(element, kStringFields, record);
}

const char* read_tag_fields(const tinyxml2::XMLElement* element, TagRecord& record) {
    TagFill fill{record, nullptr};
    read_fields(element, kTagFields, fill);
    // The text belongs to the XML document, so the caller must use it while that document still
    // exists.
    return fill.modbusStr;
}
