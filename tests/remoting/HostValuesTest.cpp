// HostValuesTest.cpp - host value round trips, failure messages, release of every owned
// part, response records and layouts.
#include "remoting/HostValues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "binding/BuiltinTypes.h"
#include "diagnostics/MemoryCounters.h"
#include "encodings/DecodeLimits.h"
#include "encodings/Json.h"
#include "CollidingKeys.h"
#include "PackedField.h"
#include "remoting/RemotingRecords.h"

namespace Varn {
namespace {

using Testing::Field;

BindingProperty Parse(const char* json) { return std::move(FromJson(json).Value()); }

uint64_t BytesInUse() {
  MemorySnapshot s = ReadMemoryCounters();
  return s.bytesAllocated - s.bytesFreed;
}

TEST(HostValue, RoundTrips) {
  const char* documents[] = {
      "", "true", "-5", "18446744073709551615", "2.5", "\"text\"", "[]", "{}",
      R"({"b":1,"a":"x","c":[null,{"d":[1,2,{"e":false}]}],"f":-0.5})",
  };
  for (const char* json : documents) {
    uint64_t before = BytesInUse();
    BindingProperty value = Parse(json);
    HostValue host{};
    EXPECT_TRUE(ToHostValue(host, value, nullptr));
    CoreResponse response{};
    BindingProperty back;
    EXPECT_TRUE(FromHostValue(HostErrorHolder::Of(response), back, host, "arg"));
    EXPECT_EQ(ToJson(back), ToJson(value)) << json;
    ReleaseHostValue(host);
    EXPECT_EQ(host.kind, 0u);
    value.Clear();
    back = BindingProperty();
    EXPECT_EQ(BytesInUse(), before) << json << ": every owned part is released";
  }
}

// A core's structure whose member names come out of order converts in about the time of
// the same names in order; a repeated name keeps its last value, as in order.
TEST(HostValue, MembersOutOfOrder) {
  const uint32_t count = 65535;
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back("member" + std::to_string(100000 + i));
  auto convert = [&](bool descending) {
    std::vector<HostMember> items(count);
    for (uint32_t i = 0; i < count; ++i) {
      items[i].name = names[descending ? count - 1 - i : i].c_str();
      items[i].value.kind = kHostSigned;
      items[i].value.signedValue = descending ? count - 1 - i : i;
    }
    HostValue host{};
    host.kind = kHostStructure;
    host.structure.items = items.data();
    host.structure.count = count;
    CoreResponse response{};
    BindingProperty out;
    EXPECT_TRUE(FromHostValue(HostErrorHolder::Of(response), out, host, "arg"));
    return out;
  };
  BindingProperty converted = convert(true);
  ASSERT_EQ(converted.Size(), count);
  EXPECT_EQ(converted.Members().begin().operator*().key, names.front());
  EXPECT_EQ(converted.Member(names[77]).GetInt64(), 77);
  double outOfOrder = Testing::FastestRun([&] { convert(true); });
  double inOrder = Testing::FastestRun([&] { convert(false); });
  EXPECT_LT(outOfOrder, 10 * inOrder) << outOfOrder << " s against " << inOrder << " s";

  HostMember repeated[3] = {};
  const char* repeatedNames[] = {"b", "a", "b"};
  for (int i = 0; i < 3; ++i) {
    repeated[i].name = repeatedNames[i];
    repeated[i].value.kind = kHostSigned;
    repeated[i].value.signedValue = i;
  }
  HostValue host{};
  host.kind = kHostStructure;
  host.structure.items = repeated;
  host.structure.count = 3;
  CoreResponse response{};
  BindingProperty out;
  ASSERT_TRUE(FromHostValue(HostErrorHolder::Of(response), out, host, "arg"));
  EXPECT_EQ(ToJson(out), "{\"a\":1,\"b\":2}");
}

// A conversion into a value that already holds a structure or collection keeps what is
// there: members of the same name are filled in place, others added in key order; elements
// past the host's count stay. A target of any other kind starts afresh.
TEST(HostValue, FillsWhatTheTargetAlreadyHolds) {
  struct Case {
    const char* target;
    const char* host;
    const char* expected;
  } cases[] = {
      {"", R"({"b":{"x":1},"a":[1]})", R"({"a":[1],"b":{"x":1}})"},
      {R"({"c":true,"b":{"y":2}})", R"({"a":1,"b":{"x":1}})", R"({"a":1,"b":{"x":1,"y":2},"c":true})"},
      {R"({"a":"old"})", R"({"a":"new"})", R"({"a":"new"})"},
      {"[5,6,7]", "[1,{\"a\":2}]", "[1,{\"a\":2},7]"},
      {"[{\"k\":0}]", "[{\"a\":2}]", "[{\"a\":2,\"k\":0}]"},
      {"\"text\"", "{\"a\":[]}", "{\"a\":[]}"},
      {"{\"a\":1}", "[true]", "[true]"},
  };
  for (const Case& c : cases) {
    HostValue host{};
    ASSERT_TRUE(ToHostValue(host, Parse(c.host), nullptr));
    BindingProperty out = Parse(c.target);
    CoreResponse response{};
    EXPECT_TRUE(FromHostValue(HostErrorHolder::Of(response), out, host, "arg"));
    EXPECT_EQ(ToJson(out), c.expected) << c.target << " <- " << c.host;
    ReleaseHostValue(host);
  }
}

TEST(HostValue, Kinds) {
  BindingProperty value = Parse(R"({"b":1,"a":"x"})");
  HostValue host{};
  ToHostValue(host, value, nullptr);
  ASSERT_EQ(host.kind, kHostStructure);
  ASSERT_EQ(Field(host.structure.count), 2u);
  EXPECT_STREQ(host.structure.items[0].name, "a");
  EXPECT_EQ(Field(host.structure.items[0].value.kind), kHostString);
  EXPECT_EQ(Field(host.structure.items[0].value.text.length), 1u);
  EXPECT_EQ(Field(host.structure.items[0].ownsName), 1);
  EXPECT_STREQ(host.structure.items[1].name, "b");
  EXPECT_EQ(Field(host.structure.items[1].value.kind), kHostUnsigned);
  ReleaseHostValue(host);

  BindingProperty withNul;
  withNul.SetString(std::string("ab\0cd", 5));
  ToHostValue(host, withNul, nullptr);
  EXPECT_EQ(host.kind, kHostString);
  EXPECT_EQ(Field(host.text.length), 2u);
  ReleaseHostValue(host);

  BindingRegistry registry;
  registry.RegisterBuiltins();
  BindingProperty state;
  state.SetEnum({4, &StaticType::Info<BindingAsyncState::Type>()});
  ToHostValue(host, state, nullptr);
  EXPECT_EQ(host.kind, kHostSigned);
  EXPECT_EQ(Field(host.signedValue), 4);
  ToHostValue(host, state, &registry);  // releases the earlier content first
  EXPECT_EQ(host.kind, kHostString);
  EXPECT_STREQ(host.text.data, "Succeeded");
  ReleaseHostValue(host);

  uint8_t bytes[] = {1, 2, 3};
  HostValue borrowed{};
  borrowed.kind = kHostBorrowedBlob;
  borrowed.blob.data = bytes;
  borrowed.blob.length = 3;
  BindingProperty blob;
  CoreResponse response{};
  EXPECT_TRUE(FromHostValue(HostErrorHolder::Of(response), blob, borrowed, "b"));
  EXPECT_EQ(blob.GetBlob(), (std::vector<uint8_t>{1, 2, 3}));
  ReleaseHostValue(borrowed);
  EXPECT_EQ(bytes[2], 3) << "a borrowed value frees nothing";

  const char text[] = "keep";
  HostValue borrowedText{};
  borrowedText.kind = kHostBorrowedString;
  borrowedText.text.data = text;
  borrowedText.text.length = 4;
  ReleaseHostValue(borrowedText);
  EXPECT_STREQ(text, "keep");
}

TEST(HostValue, Failures) {
  CoreResponse response{};
  HostValue bad{};
  bad.kind = 11;
  BindingProperty out;
  EXPECT_FALSE(FromHostValue(HostErrorHolder::Of(response), out, bad, "arg"));
  EXPECT_EQ(response.failed, 1);
  EXPECT_STREQ(response.error,
               "Couldn't assign value to 'arg' of type object because the input is of an incompatible type ''.");
  ReleaseCoreResponse(&response);

  HostValue items[2]{};
  items[0].kind = kHostSigned;
  items[0].signedValue = 7;
  items[1].kind = 12;
  HostValue list{};
  list.kind = kHostCollection;
  list.collection.items = items;
  list.collection.count = 2;
  BindingProperty partial;
  EXPECT_FALSE(FromHostValue(HostErrorHolder::Of(response), partial, list, "list"));
  EXPECT_EQ(partial.Element(0).GetInt64(), 7) << "the first element was filled";
  ReleaseCoreResponse(&response);
}

// A heap that refuses the n-th block from now on.
std::atomic<int> blocksLeft{0};
void* RefusingAllocate(size_t size) noexcept {
  if (blocksLeft.fetch_sub(1) <= 0) return nullptr;
  return CountingAllocate(size);
}

// An out-of-memory while copying a value for the core fails the copy cleanly: the host
// value is Empty, whatever was copied before is freed, and no null is written through.
// Mended: the copies used the heap's answer unchecked (a null write on 32-bit).
TEST(HostValue, CopiesFailCleanlyWhenTheHeapRefuses) {
  BindingProperty value = Parse(R"({"a":[1,"two",{"b":"three"}],"c":"four","d":[]})");
  value.MemberRef("e").SetBlob("\x01\x02", 2);
  // Count the blocks a whole copy takes, then refuse each one in turn.
  blocksLeft = 1 << 30;
  SetHostAllocator(&RefusingAllocate);
  HostValue whole{};
  ASSERT_TRUE(ToHostValue(whole, value, nullptr));
  int blocks = (1 << 30) - blocksLeft.load();
  ReleaseHostValue(whole);
  ASSERT_GT(blocks, 5);
  for (int n = 0; n < blocks; ++n) {
    uint64_t before = BytesInUse();
    blocksLeft = n;
    HostValue out{};
    EXPECT_FALSE(ToHostValue(out, value, nullptr)) << "block " << n;
    EXPECT_EQ(out.kind, kHostEmpty) << "block " << n;
    EXPECT_EQ(BytesInUse(), before) << "block " << n;
  }
  blocksLeft = 0;
  EXPECT_EQ(CopyHostText("text"), nullptr);
  SetHostAllocator(nullptr);
}

HostValue Array(uint32_t kind, void* items, uint32_t count) {
  HostValue value{};
  value.kind = kind;
  value.collection.items = static_cast<HostValue*>(items);  // the same place for both kinds
  value.collection.count = count;
  return value;
}

// A failure part-way leaves a structure that reads in key order, with what was filled.
TEST(HostValue, FailurePartWayLeavesAReadableStructure) {
  HostMember members[3] = {};
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    members[i].name = names[i];
    members[i].value.kind = i == 1 ? 12u : uint32_t{kHostSigned};
    members[i].value.signedValue = i;
  }
  CoreResponse response{};
  BindingProperty out;
  EXPECT_FALSE(FromHostValue(HostErrorHolder::Of(response), out, Array(kHostStructure, members, 3), "arg"));
  EXPECT_EQ(ToJson(out), R"({"a":0,"b":null})");
  EXPECT_EQ(out.Member("a").GetInt64(), 0);
  ReleaseCoreResponse(&response);
}

// Arrays from the core are refused before they are read when they are missing with a
// non-zero count, longer than a collection may be, or nested deeper than any decoded
// document; nothing is thrown and the conversion's message names the refused kind.
TEST(HostValue, RefusesArraysItCannotHold) {
  HostValue elements[2]{};
  elements[0].kind = kHostSigned;
  elements[1].kind = 12;  // reading it would fail with another message
  HostMember members[2]{};
  members[0].name = "a";
  members[0].value.kind = kHostSigned;
  members[1].name = "b";
  members[1].value.kind = 12;
  struct Row {
    const char* what;
    HostValue value;
    const char* kindName;  // null when the value is accepted
  };
  const Row rows[] = {
      {"null collection with a count", Array(kHostCollection, nullptr, 3), "collection"},
      {"null structure with a count", Array(kHostStructure, nullptr, 1), "structure"},
      {"null collection without a count", Array(kHostCollection, nullptr, 0), nullptr},
      {"null structure without a count", Array(kHostStructure, nullptr, 0), nullptr},
      {"collection of 0x0FFFFFFF", Array(kHostCollection, elements, 0x0FFFFFFF), "collection"},
      {"collection of 0xFFFFFFFF", Array(kHostCollection, elements, 0xFFFFFFFF), "collection"},
      {"structure of 0x0FFFFFFF", Array(kHostStructure, members, 0x0FFFFFFF), "structure"},
      {"one element", Array(kHostCollection, elements, 1), nullptr},
  };
  for (const Row& row : rows) {
    CoreResponse response{};
    BindingProperty out;
    bool converted = true;
    EXPECT_NO_THROW(converted = FromHostValue(HostErrorHolder::Of(response), out, row.value, "arg")) << row.what;
    EXPECT_EQ(converted, row.kindName == nullptr) << row.what;
    if (row.kindName) {
      EXPECT_EQ(response.failed, 1) << row.what;
      EXPECT_EQ(std::string(response.error ? response.error : ""),
                std::string("Couldn't assign value to 'arg' of type object because the input is of an "
                            "incompatible type '") +
                    row.kindName + "'.")
          << row.what;
      EXPECT_EQ(out.Size(), 0u) << row.what << ": nothing was read";
    }
    ReleaseCoreResponse(&response);
  }
}

// Nesting as deep as the decoders accept converts; one level more is refused, however
// deep the chain goes on.
TEST(HostValue, NestingLimit) {
  for (size_t levels : {kMaxNestingDepth, kMaxNestingDepth + 1, size_t{200000}}) {
    // Collections and structures by turns, each holding the next; the last is a scalar.
    std::vector<HostValue> chain(levels + 1);
    std::vector<HostMember> members(levels);
    chain[levels].kind = kHostSigned;
    chain[levels].signedValue = 5;
    for (size_t i = levels; i-- > 0;) {
      if (i % 2 == 0) {
        chain[i] = Array(kHostCollection, &chain[i + 1], 1);
      } else {
        members[i] = {"m", chain[i + 1], 0};
        chain[i] = Array(kHostStructure, &members[i], 1);
      }
    }

    CoreResponse response{};
    BindingProperty out;
    bool accepted = FromHostValue(HostErrorHolder::Of(response), out, chain[0], "deep");
    EXPECT_EQ(accepted, levels <= kMaxNestingDepth) << levels << " levels";
    if (!accepted) {
      const char* kind = kMaxNestingDepth % 2 == 0 ? "collection" : "structure";
      EXPECT_EQ(std::string(response.error ? response.error : ""),
                std::string("Couldn't assign value to 'deep' of type object because the input is of an "
                            "incompatible type '") +
                    kind + "'.");
    }
    ReleaseCoreResponse(&response);
  }
}

TEST(CoreResponse, ReleaseFreesEveryOwnedPart) {
  uint64_t before = BytesInUse();
  CoreResponse response{};
  ToHostValue(response.body, Parse(R"({"a":[1,"two"]})"), nullptr);
  response.error = CopyHostText("boom");
  response.failed = 1;
  response.contentType = CopyHostText("application/json");
  response.headerCount = 2;
  response.headers = static_cast<HostHeader*>(CountingAllocate(2 * sizeof(HostHeader)));
  for (uint32_t i = 0; i < 2; ++i) response.headers[i] = {CopyHostText("name"), CopyHostText("value")};
  response.release = &ReleaseCoreResponse;
  response.release(&response);
  EXPECT_EQ(BytesInUse(), before);
  CoreResponse zero{};
  EXPECT_EQ(std::memcmp(&response, &zero, sizeof(zero)), 0);

  CoreResponse shared{};
  shared.contentType = SharedEmptyText();
  ReleaseCoreResponse(&shared);  // the shared empty text is not freed
  EXPECT_EQ(BytesInUse(), before);
}

// An unread streamed response is closed by its release, once.
TEST(CoreResponse, ReleaseClosesTheStream) {
  static int closed;
  static void* closedStream;
  closed = 0;
  closedStream = nullptr;
  int stream = 0;
  CoreResponse response{};
  response.stream = &stream;
  response.streamSize = 10;
  response.closeStream = [](void* s) {
    ++closed;
    closedStream = s;
  };
  response.release = &ReleaseCoreResponse;
  response.release(&response);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(closedStream, &stream);
  EXPECT_EQ(Field(response.stream), nullptr);
  ReleaseCoreResponse(&response);
  EXPECT_EQ(closed, 1) << "a released record has nothing left to close";
}

TEST(RemotingResponse, NewAndFailed) {
  struct CountingStream final : BodyStream {
    explicit CountingStream(int& alive) : alive_(alive) { ++alive_; }
    ~CountingStream() override { --alive_; }
    bool Read(void*, uint32_t* count, uint8_t* more) override {
      *count = 0;
      *more = 0;
      return true;
    }
    uint32_t Size() const override { return 0; }
    int& alive_;
  };
  RemotingResponse response;
  EXPECT_TRUE(response.IsOk());
  EXPECT_EQ(response.status, 0u);
  EXPECT_EQ(response.contentType, "");
  EXPECT_EQ(response.bodyStream, nullptr);
  int alive = 0;
  response.bodyStream = std::make_unique<CountingStream>(alive);
  EXPECT_EQ(alive, 1);
  response.SetError("failed");
  EXPECT_EQ(alive, 0) << "a failure destroys the stream";
  EXPECT_EQ(response.bodyStream, nullptr);
  EXPECT_EQ(response.GetError(), "failed");

  RemotingFunctionEntry entry;
  entry.locations.resize(2);
  EXPECT_EQ(entry.locations[1], ArgumentLocation::Any);
  entry.customMethod = "PURGE";
  entry.SetMethod(HttpMethod::Get);
  EXPECT_EQ(entry.customMethod, "");
}

// The records byte for byte: the offsets the 32-bit core reads, and on x86-64 the same
// packed records with 8-byte pointers (a HostValue's payload then holds a pointer and a
// 32-bit count: 12 bytes).
TEST(HostRecords, Layout) {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "built for i386 or x86-64");
  struct Row {
    const char* what;
    size_t actual;
    size_t i386;
    size_t x86_64;
  };
  const Row rows[] = {
      {"sizeof HostValue", sizeof(HostValue), 12, 16},
      {"HostValue.text.length", offsetof(HostValue, text.length), 8, 12},
      {"sizeof HostMember", sizeof(HostMember), 17, 25},
      {"HostMember.value", offsetof(HostMember, value), 4, 8},
      {"HostMember.ownsName", offsetof(HostMember, ownsName), 16, 24},
      {"sizeof HostNamedValue", sizeof(HostNamedValue), 16, 24},
      {"HostNamedValue.value", offsetof(HostNamedValue, value), 4, 8},
      {"sizeof HostHeader", sizeof(HostHeader), 8, 16},
      {"HostHeader.value", offsetof(HostHeader, value), 4, 8},
      {"sizeof CoreRequest", sizeof(CoreRequest), 48, 76},
      {"CoreRequest.path", offsetof(CoreRequest, path), 4, 4},
      {"CoreRequest.namedValues", offsetof(CoreRequest, namedValues), 8, 12},
      {"CoreRequest.namedValueCount", offsetof(CoreRequest, namedValueCount), 12, 20},
      {"CoreRequest.routeContext", offsetof(CoreRequest, routeContext), 16, 24},
      {"CoreRequest.headers", offsetof(CoreRequest, headers), 20, 32},
      {"CoreRequest.headerCount", offsetof(CoreRequest, headerCount), 24, 40},
      {"CoreRequest.contentType", offsetof(CoreRequest, contentType), 28, 44},
      {"CoreRequest.body", offsetof(CoreRequest, body), 32, 52},
      {"CoreRequest.bodyLength", offsetof(CoreRequest, bodyLength), 36, 60},
      {"CoreRequest.pluginHandle", offsetof(CoreRequest, pluginHandle), 40, 64},
      {"CoreRequest.customMethod", offsetof(CoreRequest, customMethod), 44, 68},
      {"sizeof CoreResponse", sizeof(CoreResponse), 62, 94},
      {"CoreResponse.error", offsetof(CoreResponse, error), 12, 16},
      {"CoreResponse.failed", offsetof(CoreResponse, failed), 16, 24},
      {"CoreResponse.forwardedFlag", offsetof(CoreResponse, forwardedFlag), 17, 25},
      {"CoreResponse.forwardedCode", offsetof(CoreResponse, forwardedCode), 18, 26},
      {"CoreResponse.status", offsetof(CoreResponse, status), 22, 30},
      {"CoreResponse.contentType", offsetof(CoreResponse, contentType), 26, 34},
      {"CoreResponse.headers", offsetof(CoreResponse, headers), 30, 42},
      {"CoreResponse.headerCount", offsetof(CoreResponse, headerCount), 34, 50},
      {"CoreResponse.readStream", offsetof(CoreResponse, readStream), 38, 54},
      {"CoreResponse.closeStream", offsetof(CoreResponse, closeStream), 42, 62},
      {"CoreResponse.streamSize", offsetof(CoreResponse, streamSize), 46, 70},
      {"CoreResponse.stream", offsetof(CoreResponse, stream), 54, 78},
      {"CoreResponse.release", offsetof(CoreResponse, release), 58, 86},
      {"sizeof RouteContext", sizeof(RouteContext), 8, 16},
      {"sizeof ExportedArgument", sizeof(ExportedArgument), 25, 41},
      {"ExportedArgument.kind", offsetof(ExportedArgument, kind), 12, 24},
      {"ExportedArgument.typeName", offsetof(ExportedArgument, typeName), 20, 32},
      {"ExportedArgument.optional", offsetof(ExportedArgument, optional), 24, 40},
      {"sizeof ExportedArgumentLocation", sizeof(ExportedArgumentLocation), 8, 12},
      {"sizeof ExportedTextList", sizeof(ExportedTextList), 12, 20},
      {"sizeof ExportedFunction", sizeof(ExportedFunction), 90, 150},
      {"ExportedFunction.zero", offsetof(ExportedFunction, zero), 4, 8},
      {"ExportedFunction.routeContext", offsetof(ExportedFunction, routeContext), 8, 12},
      {"ExportedFunction.argumentCount", offsetof(ExportedFunction, argumentCount), 24, 44},
      {"ExportedFunction.threadSafe", offsetof(ExportedFunction, threadSafe), 48, 80},
      {"ExportedFunction.asyncTypeName", offsetof(ExportedFunction, asyncTypeName), 49, 81},
      {"ExportedFunction.tagCount", offsetof(ExportedFunction, tagCount), 57, 97},
      {"ExportedFunction.routeCallback", offsetof(ExportedFunction, routeCallback), 61, 101},
      {"ExportedFunction.routeTemplate", offsetof(ExportedFunction, routeTemplate), 69, 117},
      {"ExportedFunction.method", offsetof(ExportedFunction, method), 73, 125},
      {"ExportedFunction.flag", offsetof(ExportedFunction, flag), 77, 129},
      {"ExportedFunction.textLists", offsetof(ExportedFunction, textLists), 78, 130},
      {"ExportedFunction.textListCount", offsetof(ExportedFunction, textListCount), 82, 138},
      {"ExportedFunction.customMethod", offsetof(ExportedFunction, customMethod), 86, 142},
      {"sizeof ExportedField", sizeof(ExportedField), 29, 45},
      {"ExportedField.offset", offsetof(ExportedField, offset), 12, 24},
      {"ExportedField.optional", offsetof(ExportedField, optional), 28, 44},
      {"sizeof ExportedEnumValue", sizeof(ExportedEnumValue), 16, 28},
      {"ExportedEnumValue.value", offsetof(ExportedEnumValue, value), 12, 24},
      {"sizeof ExportedType", sizeof(ExportedType), 40, 68},
      {"ExportedType.size", offsetof(ExportedType, size), 12, 24},
      {"ExportedType.tagCount", offsetof(ExportedType, tagCount), 24, 44},
      {"ExportedType.count", offsetof(ExportedType, count), 36, 64},
      {"sizeof ExportedEvent", sizeof(ExportedEvent), 28, 52},
      {"ExportedEvent.tagCount", offsetof(ExportedEvent, tagCount), 24, 48},
      {"sizeof ExportedApi", sizeof(ExportedApi), 24, 36},
      {"ExportedApi.functionCount", offsetof(ExportedApi, functionCount), 4, 8},
      {"ExportedApi.eventCount", offsetof(ExportedApi, eventCount), 20, 32},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, sizeof(void*) == 4 ? row.i386 : row.x86_64) << row.what;
}

}  // namespace
}  // namespace Varn
