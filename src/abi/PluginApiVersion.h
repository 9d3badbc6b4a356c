// PluginApiVersion.h - the plug-in API version this build speaks: the one home of its
// numbers, read by the plug-in's handshake, the development core and the DLL's version
// resource (CMake reads the three defines below).
#pragma once

#include <cstdint>

#define VARN_PLUGIN_API_MAJOR 18
#define VARN_PLUGIN_API_MINOR 0
#define VARN_PLUGIN_API_PATCH 0

namespace Varn::Client {

// The rule: a core is compatible when its major equals ours and its (minor, patch) is
// not lower. A record's layout or a slot's meaning that changes takes a new major; a
// slot added at the end of a table, or a field at the end of a record, a new minor;
// a change the records do not show, a new patch.
//
// History:
//   18.0.0  The version this plug-in speaks, and the layouts in abi/: the handshake of
//           seven words, three plug-in callbacks (initialize, shutdown,
//           getMemoryStatistics), the core's table of ten slots (callApi to
//           logMessage, slot 5 reserved), the host records of HostRecords.h and the
//           seven memory counters. Cores of earlier majors are refused at the
//           handshake.
inline constexpr uint32_t kPluginApiMajor = VARN_PLUGIN_API_MAJOR;
inline constexpr uint32_t kPluginApiMinor = VARN_PLUGIN_API_MINOR;
inline constexpr uint32_t kPluginApiPatch = VARN_PLUGIN_API_PATCH;

}  // namespace Varn::Client
