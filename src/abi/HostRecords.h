// HostRecords.h - the packed records exchanged with the core: host values, requests,
// responses and the exported API table.
//
// Records are packed and little-endian. Fields that hold pointers have the platform's
// pointer width; every other field keeps its stated width. On a 32-bit build this is
// byte for byte the layout the core expects; VARN_BOUNDARY_SIZE checks the 32-bit
// size and scales it by the pointer fields on wider builds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "abi/Boundary.h"
#include "abi/WireEnums.h"

namespace Varn {

extern "C" {

#pragma pack(push, 1)

/// Kinds of HostValue (HostValue::kind).
enum HostValueKind : uint32_t {
  kHostEmpty = 0,
  kHostBool = 1,
  kHostSigned = 2,
  kHostUnsigned = 3,
  kHostFloat = 4,
  kHostBorrowedString = 5,
  kHostString = 6,
  kHostBorrowedBlob = 7,
  kHostBlob = 8,
  kHostCollection = 9,
  kHostStructure = 10,
};

struct HostValue;
struct HostMember;

/// A value crossing the boundary: kind, then an 8-byte payload by kind.
struct HostValue {
  uint32_t kind;
  union {
    uint8_t boolean;
    int64_t signedValue;
    uint64_t unsignedValue;
    double real;
    struct {
      const char* data;
      uint32_t length;
    } text;  ///< kinds 5 and 6
    struct {
      const uint8_t* data;
      uint32_t length;
    } blob;  ///< kinds 7 and 8
    struct {
      HostValue* items;
      uint32_t count;
    } collection;  ///< kind 9
    struct {
      HostMember* items;
      uint32_t count;
    } structure;  ///< kind 10
  };
};
VARN_BOUNDARY_SIZE(HostValue, 12, 1);

struct HostMember {
  const char* name;
  HostValue value;
  uint8_t ownsName;
};
VARN_BOUNDARY_SIZE(HostMember, 17, 2);

struct HostNamedValue {
  const char* name;  ///< null for a positional value
  HostValue value;
};
VARN_BOUNDARY_SIZE(HostNamedValue, 16, 2);

struct HostHeader {
  const char* name;
  const char* value;
};
VARN_BOUNDARY_SIZE(HostHeader, 8, 2);

struct RouteContext;

struct CoreRequest {
  uint32_t method;  ///< HttpMethod code
  const char* path;
  const HostNamedValue* namedValues;
  uint32_t namedValueCount;
  const RouteContext* routeContext;
  const HostHeader* headers;
  uint32_t headerCount;
  const char* contentType;
  const uint8_t* body;
  uint32_t bodyLength;
  uint32_t pluginHandle;
  const char* customMethod;
};
VARN_BOUNDARY_SIZE(CoreRequest, 48, 7);
VARN_BOUNDARY_OFFSET(CoreRequest, pluginHandle, 40, 6);

struct CoreResponse;
using StreamReadFunction = uint8_t(VARN_CDECL*)(void* stream, void* buffer, uint32_t* count, uint8_t* more);
using StreamCloseFunction = void(VARN_CDECL*)(void* stream);
using ResponseReleaseFunction = void(VARN_CDECL*)(CoreResponse* response);

struct CoreResponse {
  HostValue body;
  const char* error;  ///< owned
  uint8_t failed;
  uint8_t forwardedFlag;
  uint32_t forwardedCode;
  uint32_t status;           ///< 0 when not set
  const char* contentType;   ///< owned unless it is the shared empty text
  HostHeader* headers;       ///< owned array of owned texts
  uint32_t headerCount;
  StreamReadFunction readStream;
  StreamCloseFunction closeStream;
  uint64_t streamSize;
  void* stream;  ///< owned
  ResponseReleaseFunction release;
};
VARN_BOUNDARY_SIZE(CoreResponse, 62, 8);
VARN_BOUNDARY_OFFSET(CoreResponse, failed, 16, 2);
VARN_BOUNDARY_OFFSET(CoreResponse, status, 22, 2);
VARN_BOUNDARY_OFFSET(CoreResponse, streamSize, 46, 6);
VARN_BOUNDARY_OFFSET(CoreResponse, release, 58, 7);

/// The leading bytes of a CoreResponse that carry its result: the body, the error text
/// and the failure flag, 17 on i386.
inline constexpr size_t kCoreResponseResultBytes = offsetof(CoreResponse, failed) + sizeof(uint8_t);
static_assert(kCoreResponseResultBytes == 17 + 2 * (sizeof(void*) - 4), "CoreResponse result bytes");

/// What the core calls for a request routed to an exported function.
using RouteCallback = void(VARN_CDECL*)(CoreResponse* response, const CoreRequest* request);

struct RouteContext {
  void* dispatcher;
  void* functionEntry;
};
VARN_BOUNDARY_SIZE(RouteContext, 8, 2);

struct ExportedArgument {
  const ExportedArgument* next;
  const char* name;
  const char* description;
  uint32_t kind;
  uint32_t elementKind;
  const char* typeName;
  uint8_t optional;
};
VARN_BOUNDARY_SIZE(ExportedArgument, 25, 4);

struct ExportedArgumentLocation {
  const ExportedArgumentLocation* next;
  uint32_t location;  ///< ArgumentLocation code
};
VARN_BOUNDARY_SIZE(ExportedArgumentLocation, 8, 1);

struct ExportedTextList {
  const ExportedTextList* next;
  const char* const* texts;
  uint32_t count;
};
VARN_BOUNDARY_SIZE(ExportedTextList, 12, 2);

struct ExportedFunction {
  const ExportedFunction* next;
  uint32_t zero;
  const RouteContext* routeContext;
  const char* name;
  const char* nameSpace;
  const ExportedArgument* arguments;
  uint32_t argumentCount;
  uint32_t returnKind;
  uint32_t returnElementKind;
  const char* returnTypeName;
  const char* description;
  const char* help;
  uint8_t threadSafe;
  const char* asyncTypeName;
  const char* const* tags;
  uint32_t tagCount;
  RouteCallback routeCallback;
  const ExportedArgumentLocation* argumentLocations;
  const char* routeTemplate;
  uint32_t method;
  uint8_t flag;
  const ExportedTextList* textLists;
  uint32_t textListCount;
  const char* customMethod;
};
VARN_BOUNDARY_SIZE(ExportedFunction, 90, 15);
VARN_BOUNDARY_OFFSET(ExportedFunction, zero, 4, 1);
VARN_BOUNDARY_OFFSET(ExportedFunction, threadSafe, 48, 8);
VARN_BOUNDARY_OFFSET(ExportedFunction, routeCallback, 61, 10);
VARN_BOUNDARY_OFFSET(ExportedFunction, method, 73, 13);
VARN_BOUNDARY_OFFSET(ExportedFunction, customMethod, 86, 14);

struct ExportedField {
  const ExportedField* next;
  const char* name;
  const char* description;
  uint32_t offset;
  uint32_t kind;
  uint32_t elementKind;
  const char* typeName;
  uint8_t optional;
};
VARN_BOUNDARY_SIZE(ExportedField, 29, 4);

struct ExportedEnumValue {
  const ExportedEnumValue* next;
  const char* name;
  const char* description;
  int32_t value;
};
VARN_BOUNDARY_SIZE(ExportedEnumValue, 16, 3);

struct ExportedType {
  const ExportedType* next;
  const char* name;
  const char* nameSpace;
  uint32_t size;
  const char* description;
  const char* const* tags;
  uint32_t tagCount;
  const ExportedField* fields;          ///< when the type has fields
  const ExportedEnumValue* enumValues;  ///< when it has none
  uint32_t count;                       ///< of the array that is given
};
VARN_BOUNDARY_SIZE(ExportedType, 40, 7);

struct ExportedEvent {
  const ExportedEvent* next;
  const char* name;
  const char* nameSpace;
  const char* payloadTypeName;
  const char* description;
  const char* const* tags;
  uint32_t tagCount;
};
VARN_BOUNDARY_SIZE(ExportedEvent, 28, 6);

struct ExportedApi {
  const ExportedFunction* functions;
  uint32_t functionCount;
  const ExportedType* types;
  uint32_t typeCount;
  const ExportedEvent* events;
  uint32_t eventCount;
};
VARN_BOUNDARY_SIZE(ExportedApi, 24, 3);

#pragma pack(pop)

}  // extern "C"

}  // namespace Varn
