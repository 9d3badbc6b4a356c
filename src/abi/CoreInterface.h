// CoreInterface.h - the handshake record and the function tables exchanged with the
// core; the records they carry are in abi/HostRecords.h, under the same layout
// convention.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/Boundary.h"
#include "abi/HostRecords.h"
#include "abi/WireEnums.h"

namespace Varn::Client {

extern "C" {

struct CoreApi;

#pragma pack(push, 1)

/// An event as sent to the core and as delivered by it.
struct CoreEventRecord {
  const char* name;        ///< the core event name
  Varn::HostValue payload;
  uint32_t extra;          ///< 0 when the plug-in sends
  void* context;           ///< on delivery: the context given at subscription; 0 when sent
};
VARN_BOUNDARY_SIZE(CoreEventRecord, 24, 3);
VARN_BOUNDARY_OFFSET(CoreEventRecord, payload, 4, 1);
VARN_BOUNDARY_OFFSET(CoreEventRecord, extra, 16, 2);
VARN_BOUNDARY_OFFSET(CoreEventRecord, context, 20, 2);

/// An outside HTTP request handed to the core.
struct HttpRequestRecord {
  uint32_t method;                  ///< HttpMethod code
  const char* url;
  const Varn::HostHeader* headers;  ///< name/value pairs
  uint32_t headerCount;
  const uint8_t* body;
  uint32_t bodyLength;
  /// The low 32 bits of the request's 64-bit setting: the seconds the core may take
  /// over the request (kOutsideRequestTimeoutSeconds).
  uint32_t timeoutSeconds;
  /// The request's flag, one byte with the rest 0: whether the core verifies the
  /// server's certificate (kOutsideRequestVerifiesCertificate).
  uint32_t verifiesCertificate;
  uint32_t reserved1;               ///< 0
  uint32_t reserved2;               ///< 0
};
VARN_BOUNDARY_SIZE(HttpRequestRecord, 40, 3);
VARN_BOUNDARY_OFFSET(HttpRequestRecord, headerCount, 12, 2);
VARN_BOUNDARY_OFFSET(HttpRequestRecord, timeoutSeconds, 24, 3);
VARN_BOUNDARY_OFFSET(HttpRequestRecord, verifiesCertificate, 28, 3);

struct HttpResponseRecord;
using HttpResponseReleaseFunction = void(VARN_CDECL*)(HttpResponseRecord* response);

/// The core's answer to an outside HTTP request; released through its own function.
struct HttpResponseRecord {
  int32_t connectionStatus;         ///< ConnectionStatus; 0: an HTTP answer arrived
  uint32_t status;
  const Varn::HostHeader* headers;
  uint32_t headerCount;
  const uint8_t* body;              ///< on a connection failure: the error text
  uint32_t bodyLength;
  HttpResponseReleaseFunction release;
};
VARN_BOUNDARY_SIZE(HttpResponseRecord, 28, 3);
VARN_BOUNDARY_OFFSET(HttpResponseRecord, body, 16, 1);
VARN_BOUNDARY_OFFSET(HttpResponseRecord, release, 24, 2);

using EventDeliveryFunction = void(VARN_CDECL*)(CoreEventRecord* event);

/// The core's table. Every entry takes the table's own address first; results are ignored.
struct CoreApi {
  /// Slot 0: runs a request against the client's local REST API and fills the response.
  void(VARN_CDECL* callApi)(const CoreApi* self, CoreResponse* response, CoreRequest* request);
  /// Slot 1: performs an outside HTTP request and fills the answer with its release function.
  void(VARN_CDECL* sendHttpRequest)(const CoreApi* self, HttpResponseRecord* response,
                                    HttpRequestRecord* request);
  /// Slot 2: delivers an event to its subscribers.
  void(VARN_CDECL* sendEvent)(const CoreApi* self, CoreEventRecord* event);
  /// Slot 3: from now on, each event of that name goes to `deliver` (mode: SubscriptionMode).
  void(VARN_CDECL* subscribe)(const CoreApi* self, const char* eventName, uint32_t pluginHandle,
                              EventDeliveryFunction deliver, void* context, uint32_t mode);
  /// Slot 4: no further deliveries of that name to that plug-in.
  void(VARN_CDECL* unsubscribe)(const CoreApi* self, const char* eventName, uint32_t pluginHandle);
  /// Slot 5: present to keep the slot order; never called.
  void(VARN_CDECL* reserved)(const CoreApi* self, uint32_t a, uint32_t b, uint32_t c, uint64_t d,
                             uint32_t e);
  /// Slot 6: runs pending work while the plug-in waits for streamed data.
  void(VARN_CDECL* yield)(const CoreApi* self);
  /// Slot 7: marks the start of such a wait ("Wait: yield", 0).
  void(VARN_CDECL* beginWait)(const CoreApi* self, const char* text, uint32_t flags);
  /// Slot 8: marks its end.
  void(VARN_CDECL* endWait)(const CoreApi* self);
  /// Slot 9: writes a message to the core's log (level: LogLevel).
  void(VARN_CDECL* logMessage)(const CoreApi* self, int32_t level, const char* message);
};
VARN_BOUNDARY_SIZE(CoreApi, 40, 10);

/// What the core hands to Initialize; kept alive by the core until Shutdown returns.
struct CoreContext {
  const CoreApi* api;
  uint32_t pluginHandle;  ///< opaque; passed back on every subscribe, unsubscribe and request
};
VARN_BOUNDARY_SIZE(CoreContext, 8, 1);

/// The callbacks through which the core drives the plug-in; the first argument is
/// the plug-in object of the handshake.
struct PluginCallbacks {
  /// Slot 0: hands over the core's table; true when the plug-in is ready.
  bool(VARN_CDECL* initialize)(void* plugin, const CoreContext* context);
  /// Slot 1: withdraws what the plug-in published and destroys the object.
  void(VARN_CDECL* shutdown)(void* plugin);
  /// Slot 2: fills the seven allocation counters of MemoryStatistics.
  void(VARN_CDECL* getMemoryStatistics)(void* plugin, uint64_t* statistics);
};
VARN_BOUNDARY_SIZE(PluginCallbacks, 12, 3);

/// Filled by the export. Words 0-2 are read on entry (the core's API version) and
/// overwritten with the plug-in's; the rest are written only on success.
struct PluginHandshake {
  uint32_t major;
  uint32_t minor;
  uint32_t patch;
  const PluginCallbacks* callbacks;  ///< lives inside the plug-in object
  void* plugin;
  const char* shortName;             ///< valid while the object lives
  const ExportedApi* exportedApi;    ///< lives inside the plug-in object
};
VARN_BOUNDARY_SIZE(PluginHandshake, 28, 4);
VARN_BOUNDARY_OFFSET(PluginHandshake, callbacks, 12, 0);
VARN_BOUNDARY_OFFSET(PluginHandshake, exportedApi, 24, 3);

/// The buffer of getMemoryStatistics: seven little-endian 64-bit values.
struct MemoryStatistics {
  uint64_t peakBytesInUse;
  uint64_t liveBlocksAtPeak;
  uint64_t bytesAllocated;
  uint64_t allocations;
  uint64_t bytesFreed;
  uint64_t frees;
  uint64_t reserved;  ///< always 0
};
VARN_BOUNDARY_SIZE(MemoryStatistics, 56, 0);

#pragma pack(pop)

/// The one export: called once by the core right after loading the library.
using LoadPluginFunction = void(VARN_CDECL*)(PluginHandshake* handshake);

}  // extern "C"

/// The setting of the plug-in's outside requests (HttpRequestRecord::timeoutSeconds): the
/// time the core may take, in seconds.
inline constexpr uint64_t kOutsideRequestTimeoutSeconds = 5;
/// The flag of the plug-in's outside requests (HttpRequestRecord::verifiesCertificate):
/// verify the server's certificate.
inline constexpr bool kOutsideRequestVerifiesCertificate = true;

}  // namespace Varn::Client
