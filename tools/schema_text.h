// The configuration's XML Schema (docs/modbus-master.xsd), compiled into the tool.
// Constant data; any thread.
#pragma once

namespace host {

extern const char* const kSchemaText;

}  // namespace host
