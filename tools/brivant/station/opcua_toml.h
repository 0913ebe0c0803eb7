// The [opcua] table of a station file, read and written.
#pragma once

#include <ostream>

#include "station/opcua_settings.h"
#include "station/toml_text.h"

namespace brivant::tool {

// Reads the [opcua] table; every mistake goes into `problems`.
void readOpcua(const toml::table& table, Problems& problems, OpcuaSettings& opcua);
void writeOpcua(std::ostream& out, const OpcuaSettings& opcua);

} // namespace brivant::tool
