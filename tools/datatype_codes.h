// Descriptions of the DataType codes for the tool's reports: how a code reads, whether it can be
// written, and where its written layout differs from the read one. Pure; any thread.
#pragma once

#include <string>

namespace host {

// "unsigned 16-bit", "single float, CDAB", ...
std::string datatype_read_text(unsigned code);
// True for the codes that have a write encoding (1 to 19).
bool datatype_writable(unsigned code);
// How the written layout differs from the read layout, e.g. "writes DCBA, reads CDAB"; empty
// when a value written with the code reads back the same.
std::string datatype_write_difference(unsigned code);
// Registers one tag of the code spans: 2 for 6 to 17, else 1.
int datatype_width(unsigned code);

}  // namespace host
