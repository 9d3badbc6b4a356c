// OpenApiTest.cpp - the OpenAPI document made from a small exported table that holds the
// cases the service's own table lacks: every argument location, nested kinds, a
// function for any method, a custom method, a shadowed route and namespaced types.
#include "description/OpenApi.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/DocumentBrowser.h"

namespace Varn::DevCore {
namespace {

// Kinds and locations as the table numbers them.
enum : uint32_t { kBool = 1, kUint32 = 7, kUint64 = 9, kString = 12, kObject = 13, kBlob = 14 };
// Plain numbers, not taken from the enums of the exported table: if a kind were renumbered there,
// these would still compile but build records of the wrong kind.
enum : uint32_t { kVector = 15, kEnum = 16, kStruct = 17, kMap = 19 };
// kAny leaves the place open, and the document has to settle it: a capture of that name in the
// route wins, as for "rest" below, and otherwise a GET puts the argument in the query, as for
// "filter".
enum : uint32_t { kAny = 0, kQuery = 1, kPath = 2, kHeader = 4, kBody = 5 };
// Two of these do not give one ordinary operation: kMethodAny becomes five, and kCustom goes under
// "x-custom-methods" by the function's customMethod.
enum : uint32_t { kMethodAny = 0, kDelete = 1, kGet = 2, kPost = 6, kPut = 7, kCustom = 8 };

/// A table whose records point into vectors that the fixture keeps alive.
class Table {
 public:
  // One argument with its location beside it; the constructor splits the two into the parallel
  // records that the exported table uses.
  struct Arg {
    const char* name;
    uint32_t kind;
    uint32_t elementKind;
    const char* typeName;
    bool optional;
    uint32_t location;
  };
  // The defaults describe a function that returns nothing, so a row may stop after its arguments.
  // Such a function is expected to have a 204 response and no 200.
  struct Function {
    const char* name;
    uint32_t method;
    const char* route;
    std::vector<Arg> args;
    uint32_t returnKind = 0;
    uint32_t returnElementKind = 0;
    const char* returnType = "";
    const char* customMethod = "";
  };

  // Builds the records from the inside out: arguments and locations of each function first, then
  // its record, and the ExportedApi last, once no vector grows any more. Types and events are the
  // same for every table; only the functions come from the caller.
  Table(std::vector<Function> functions) {
    arguments_.reserve(functions.size());
    locations_.reserve(functions.size());
    for (const Function& f : functions) {
      std::vector<ExportedArgument>& args = arguments_.emplace_back();
      std::vector<ExportedArgumentLocation>& locations = locations_.emplace_back();
      for (const Arg& a : f.args) {
        // The table holds the optional flag as a byte, hence the explicit conversion.
        args.push_back({nullptr, a.name, "", a.kind, a.elementKind, a.typeName, a.optional ? uint8_t{1} : uint8_t{0}});
        locations.push_back({nullptr, a.location});
      }
      // Linked only after the last push_back, since growing the vector would move the elements and
      // leave earlier links dangling. Five locations get four links and the last keeps its null
      // next. Writing i + 1 < size() also avoids the wrap of size() - 1 when there are no
      // arguments.
      for (size_t i = 0; i + 1 < locations.size(); ++i) locations[i].next = &locations[i + 1];
      ExportedFunction record{};
      record.name = f.name;
      // A function without arguments gets a null pointer with a count of 0. For the others, data()
      // stays valid because these inner vectors are not changed after this point.
      record.arguments = args.empty() ? nullptr : args.data();
      record.argumentCount = static_cast<uint32_t>(args.size());
      record.argumentLocations = locations.empty() ? nullptr : locations.data();
      record.returnKind = f.returnKind;
      record.returnElementKind = f.returnElementKind;
      record.returnTypeName = f.returnType;
      record.description = "";
      record.help = "";
      // Every function carries both tags, the general one first, so the tests can tell that only
      // the last, "Plugin demo", reaches the document.
      record.tags = kTags;
      record.tagCount = 2;
      record.routeTemplate = f.route;
      record.method = f.method;
      record.customMethod = f.customMethod;
      // Stored by value. The vector may still reallocate here, so its data() is not taken until
      // api_ is filled.
      functions_.push_back(record);
    }
    // One field for each way a schema is made: plain text, a bounded integer, an array, a
    // reference, an object of unknown shape, and a map. "byColor" holds Demo::Item within
    // Demo::Item, so the schema must refer to itself by "$ref"; expanding it in place would never
    // end.
    fields_ = {
        {nullptr, "name", "What it is called", 0, kString, 0, "", 0},
        {nullptr, "count", "", 0, kUint64, 0, "", 0},
        {nullptr, "labels", "", 0, kVector, kString, "", 0},
        {nullptr, "color", "", 0, kEnum, 0, "Demo::Color", 1},
        {nullptr, "extra", "", 0, kObject, 0, "", 0},
        {nullptr, "byColor", "", 0, kMap, kStruct, "Demo::Item", 0},
    };
    // GREEN comes first although its value is 1 and RED's is 0: the document must list the names
    // in table order, not sorted by value.
    colors_ = {{nullptr, "GREEN", "", 1}, {nullptr, "RED", "", 0}};
    // The last number of each record counts its fields or its enum values. The third type shares
    // the first one's field array but counts 1, so it has "name" alone. Order matters too: the
    // earlier type keeps the name Demo.Item and the later one becomes Demo.Item_2.
    types_ = {
        {nullptr, "Demo::Item", "", 8, "An item", nullptr, 0, fields_.data(), nullptr, 6},
        {nullptr, "Demo::Color", "", 4, "", nullptr, 0, nullptr, colors_.data(), 2},
        // Becomes "Demo.Item" too once made a component name.
        {nullptr, "Demo.Item", "", 4, "", nullptr, 0, fields_.data(), nullptr, 1},
    };
    events_ = {{nullptr, "OnItem", "demo", "Demo::Item", "Fired for an item", nullptr, 0}};
    // Filled last, because it takes the addresses and sizes of vectors that must not change
    // afterwards.
    api_ = {functions_.data(), static_cast<uint32_t>(functions_.size()), types_.data(),
            static_cast<uint32_t>(types_.size()), events_.data(), static_cast<uint32_t>(events_.size())};
  }

  // What is returned points into this object's vectors, so it is usable only while the Table
  // lives. A copied Table would not do either: its api_ would still point into the original.
  const ExportedApi& Api() const { return api_; }

 private:
  // Static, so the pointers in the function records do not depend on any one Table.
  static constexpr const char* kTags[] = {"Plugins", "Plugin demo"};
  std::vector<std::vector<ExportedArgument>> arguments_;
  std::vector<std::vector<ExportedArgumentLocation>> locations_;
  std::vector<ExportedFunction> functions_;
  std::vector<ExportedField> fields_;
  std::vector<ExportedEnumValue> colors_;
  std::vector<ExportedType> types_;
  std::vector<ExportedEvent> events_;
  ExportedApi api_{};
};

// Writes a value without spaces. Both sides of a comparison go through it, so the layout of the
// expected text does not matter, but the order of an object's members does.
std::string Json(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return buffer.GetString();
}

// Makes the document anew for each test and keeps only the parsed result.
class OpenApiDocumentTest : public testing::Test {
 protected:
  void SetUp() override {
    // A row reads name, method, route, arguments, return kind, element kind, type name, custom
    // method, with the tail left to its defaults. "GetItemsById" returns a vector of Demo::Item
    // structs, "DeleteItemsById" names a path argument its route has no capture for, and "colors"
    // has no leading slash. The table may die with this function, since the document is made as
    // text before that.
    Table table({
        {"GetItemsById", kGet, "/items/{id}",
         {{"id", kString, 0, "", false, kPath},
          {"filter", kString, 0, "", true, kAny},
          {"limit", kUint32, 0, "", false, kQuery},
          {"x-trace", kString, 0, "", true, kHeader},
          {"where", kStruct, 0, "Demo::Item", true, kQuery}},
         kVector, kStruct, "Demo::Item"},
        // The route above is found first for a GET: this one is never reached.
        {"Shadowed", kGet, "/items/{id}", {}, kBool},
        {"DeleteItemsById", kDelete, "/items/{id}", {{"ghost", kString, 0, "", false, kPath}}},
        {"PutFiles", kPut, "/files/{+rest}",
         {{"rest", kString, 0, "", false, kAny}, {"item", kStruct, 0, "Demo::Item", true, kBody},
          {"second", kString, 0, "", false, kBody}}},
        {"Echo", kMethodAny, "/echo", {}, kObject},
        {"Purge", kCustom, "/cache", {}, kBlob, 0, "", "PURGE"},
        {"GetColors", kGet, "colors", {}, kMap, kEnum, "Demo::Color"},
    });
    std::string text = OpenApiDocument(table.Api(), {"demo", "1.2.3", "A demo"});
    // Parse copies the strings it reads, so document_ does not depend on text, which ends with
    // this function.
    document_.Parse(text.c_str());
    // A fatal failure in SetUp keeps the test body from running on a document that did not parse.
    ASSERT_FALSE(document_.HasParseError()) << text;
  }

  rapidjson::Document document_;
};

// Each row: a JSON pointer into the document and the JSON found there ("" for absent).
TEST_F(OpenApiDocumentTest, DescribesEachFunctionFromItsRecords) {
  // In a JSON pointer "~1" stands for a slash inside a name. "/paths/~1items~1{id}/get" therefore
  // goes to "paths", then to the member "/items/{id}", then to "get".
  const struct {
    const char* pointer;
    const char* json;
  } rows[] = {
      {"/openapi", R"("3.1.0")"},
      {"/info", R"({"title":"demo","version":"1.2.3","description":"A demo"})"},
      {"/servers", R"([{"url":"/"}])"},
      {"/security", R"([{"basicAuth":[]}])"},
      {"/components/securitySchemes/basicAuth/type", R"("http")"},
      {"/components/securitySchemes/basicAuth/scheme", R"("basic")"},
      // Operations are listed once, under the most specific tag.
      {"/tags", R"([{"name":"Plugin demo"}])"},
      {"/paths/~1items~1{id}/get/tags", R"(["Plugin demo"])"},
      {"/paths/~1items~1{id}/get/operationId", R"("GetItemsById")"},
      // Path, any (on a GET: the query), query, header; a struct travels as JSON text.
      {"/paths/~1items~1{id}/get/parameters/0", R"({"name":"id","in":"path","required":true,"schema":{"type":"string"}})"},
      {"/paths/~1items~1{id}/get/parameters/1", R"({"name":"filter","in":"query","required":false,"schema":{"type":"string"}})"},
      {"/paths/~1items~1{id}/get/parameters/2",
       R"({"name":"limit","in":"query","required":true,"schema":{"type":"integer","format":"uint32","minimum":0,"maximum":4294967295}})"},
      {"/paths/~1items~1{id}/get/parameters/3", R"({"name":"x-trace","in":"header","required":false,"schema":{"type":"string"}})"},
      {"/paths/~1items~1{id}/get/parameters/4",
       R"({"name":"where","in":"query","required":false,"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Demo.Item"}}}})"},
      {"/paths/~1items~1{id}/get/parameters/5", ""},
      {"/paths/~1items~1{id}/get/requestBody", ""},
      {"/paths/~1items~1{id}/get/responses/200/content/application~1json/schema",
       R"({"type":"array","items":{"$ref":"#/components/schemas/Demo.Item"}})"},
      {"/paths/~1items~1{id}/get/responses/4XX", R"({"$ref":"#/components/responses/Error"})"},
      {"/paths/~1items~1{id}/get/responses/5XX", R"({"$ref":"#/components/responses/Error"})"},
      {"/components/responses/Error/content/application~1json/schema",
       R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})"},
      // A path argument the template lacks is left out; the capture is still declared.
      {"/paths/~1items~1{id}/delete/parameters", R"([{"name":"id","in":"path","required":true,"schema":{"type":"string"}}])"},
      {"/paths/~1items~1{id}/delete/responses/204/description", R"("Done, with nothing to answer")"},
      {"/paths/~1items~1{id}/delete/responses/200", ""},
      // A reserved expression is an ordinary path parameter; "any" that names a capture
      // is that capture; the body binds to the first body argument only.
      {"/paths/~1files~1{rest}/put/parameters", R"([{"name":"rest","in":"path","required":true,"schema":{"type":"string"}}])"},
      {"/paths/~1files~1{rest}/put/requestBody/required", "false"},
      {"/paths/~1files~1{rest}/put/requestBody/content/application~1json/schema", R"({"$ref":"#/components/schemas/Demo.Item"})"},
      {"/paths/~1files~1{rest}/put/requestBody/content/application~1x-yaml/schema", R"({"$ref":"#/components/schemas/Demo.Item"})"},
      {"/paths/~1files~1{rest}/put/requestBody/content/application~1x-msgpack/schema", R"({"$ref":"#/components/schemas/Demo.Item"})"},
      // Any method: one operation per method the local API forwards, each with its own id.
      {"/paths/~1echo/get/operationId", R"("Echo_get")"},
      {"/paths/~1echo/put/operationId", R"("Echo_put")"},
      {"/paths/~1echo/post/operationId", R"("Echo_post")"},
      {"/paths/~1echo/patch/operationId", R"("Echo_patch")"},
      {"/paths/~1echo/delete/operationId", R"("Echo_delete")"},
      {"/paths/~1echo/get/responses/200/content/application~1json/schema", "{}"},
      {"/paths/~1cache/x-custom-methods/PURGE/operationId", R"("Purge")"},
      {"/paths/~1cache/x-custom-methods/PURGE/responses/200/content/application~1json/schema",
       R"({"type":"string","contentEncoding":"base64"})"},
      {"/paths/~1colors/get/responses/200/content/application~1json/schema",
       R"({"type":"object","additionalProperties":{"$ref":"#/components/schemas/Demo.Color"}})"},
      // Types: "::" becomes "."; a second type with that name gets a suffix.
      {"/components/schemas/Demo.Item/description", R"("An item")"},
      {"/components/schemas/Demo.Item/properties",
       R"({"name":{"type":"string","description":"What it is called"},)"
       R"("count":{"type":"integer","format":"uint64","minimum":0,"maximum":18446744073709551615},)"
       R"("labels":{"type":"array","items":{"type":"string"}},)"
       R"("color":{"$ref":"#/components/schemas/Demo.Color"},)"
       R"("extra":{},)"
       R"("byColor":{"type":"object","additionalProperties":{"$ref":"#/components/schemas/Demo.Item"}}})"},
      {"/components/schemas/Demo.Color", R"({"type":"string","enum":["GREEN","RED"]})"},
      {"/components/schemas/Demo.Item_2/properties", R"({"name":{"type":"string","description":"What it is called"}})"},
      {"/x-events",
       R"([{"name":"OnItem","namespace":"demo","description":"Fired for an item","tags":[],)"
       R"("payload":{"$ref":"#/components/schemas/Demo.Item"}}])"},
  };
  for (const auto& row : rows) {
    // Names the pointer in each failure below, as the checks themselves show only the two JSON
    // texts.
    SCOPED_TRACE(row.pointer);
    const rapidjson::Value* found = rapidjson::Pointer(row.pointer).Get(document_);
    // An empty text cannot be mistaken for an expected value, since it is not JSON. The message
    // dereferences found, but it is evaluated only when the check fails, and then found is not
    // null.
    if (*row.json == '\0') {
      EXPECT_EQ(found, nullptr) << Json(*found);
      continue;
    }
    // Has to stop the test, since found is dereferenced below; the rows after a missing value are
    // then not checked.
    ASSERT_NE(found, nullptr);
    // Parsed and written again instead of compared as typed, so both texts come from the same
    // writer. The check for parse errors catches a mistake in the row itself.
    rapidjson::Document expected;
    expected.Parse(row.json);
    ASSERT_FALSE(expected.HasParseError()) << row.json;
    EXPECT_EQ(Json(*found), Json(expected));
  }
}

// The shadowed function's operation would take the GET of a path already described.
TEST_F(OpenApiDocumentTest, DescribesOnlyTheFunctionARequestReaches) {
  // Gathers the ids of the operations that sit directly under a path. "Purge" is not among them,
  // as it lies one level deeper, under "x-custom-methods"; the test for "operationId" skips that
  // member.
  std::vector<std::string> ids;
  for (const auto& path : document_["paths"].GetObject())
    for (const auto& operation : path.value.GetObject())
      if (operation.value.IsObject() && operation.value.HasMember("operationId"))
        ids.emplace_back(operation.value["operationId"].GetString());
  // Counting shows both halves of the rule: the later function is gone, and the earlier one is
  // there exactly once.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "Shadowed"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "GetItemsById"), 1);
  // A path that lacks its leading "/" in the table still gets one in the document.
  EXPECT_TRUE(document_["paths"].HasMember("/colors"));
}

/// Every "$ref" under `node` that does not lead to a value of `root`.
void UnresolvedReferences(const rapidjson::Value& node, const rapidjson::Document& root,
                          std::vector<std::string>* missing) {
  // Walks the whole tree and adds to missing, which the caller supplies empty; a target that is
  // referred to twice is listed twice.
  if (node.IsArray()) {
    for (const auto& item : node.GetArray()) UnresolvedReferences(item, root, missing);
    return;
  }
  // Strings, numbers, booleans and null hold no references, so the recursion ends here.
  if (!node.IsObject()) return;
  for (const auto& member : node.GetObject()) {
    // Only a text value counts as a reference. A member called "$ref" that holds an object is
    // walked like any other.
    if (std::string(member.name.GetString()) == "$ref" && member.value.IsString()) {
      std::string target = member.value.GetString();
      // The rfind at position 0 is a prefix test. "#/components/schemas/Demo.Item" loses its "#"
      // and is looked up as the pointer "/components/schemas/Demo.Item"; a target without "#" is
      // reported without a lookup.
      if (target.rfind("#", 0) != 0 || !rapidjson::Pointer(target.substr(1).c_str()).Get(root))
        missing->push_back(target);
      continue;
    }
    UnresolvedReferences(member.value, root, missing);
  }
}

// The core's own document endpoints are described when asked, under their tag and with
// schemas whose names no registered type takes; a plug-in route at one of their paths
// is left out, as the core answers it. Not asked, none of it appears.
TEST(OpenApiCoreTest, DescribesTheCoreDocumentEndpointsWhenAsked) {
  // Declared before the table that borrows them, as api keeps pointers into both vectors for the
  // whole test.
  std::vector<ExportedField> fields = {{nullptr, "name", "", 0, kString, 0, "", 0}};
  // Named like a schema the core adds for itself, to force the clash of names that the rows look
  // at.
  std::vector<ExportedType> types = {{nullptr, "DevcoreDocument", "", 8, "", nullptr, 0, fields.data(), nullptr, 1}};
  Table table({
      {"Unreachable", kGet, "/devcore/documents", {}, kBool},
      {"GetThing", kGet, "/thing", {}, kStruct, 0, "DevcoreDocument"},
  });
  // A copy, so the types can be replaced without touching the table. Functions and events still
  // point into it, and the event still names Demo::Item, which the new types lack; the reference
  // check at the end therefore also covers a payload type that is not registered.
  ExportedApi api = table.Api();
  api.types = types.data();
  api.typeCount = 1;

  // The same table both ways, so any difference between the two documents comes from the flag
  // alone.
  for (bool asked : {true, false}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    OpenApiInfo info{"demo", "1", ""};
    info.coreDocuments = asked;
    rapidjson::Document document;
    std::string text = OpenApiDocument(api, info);
    document.Parse(text.c_str());
    ASSERT_FALSE(document.HasParseError()) << text;
    // When asked, the core's schema takes the plain name and the plug-in's type moves to the
    // suffixed one; otherwise the plug-in's type keeps its name. The "/thing" route must follow
    // its type in both cases.
    const std::string plugin = asked ? "DevcoreDocument_2" : "DevcoreDocument";
    // The expected texts are strings because some are put together at run time. GET on
    // "/devcore/documents" has an operation either way and only its owner changes:
    // "devcoreListDocuments" when asked, the plug-in's "Unreachable" when not.
    const struct {
      const char* pointer;
      std::string json;  // "" for absent
    } rows[] = {
        {"/paths/~1thing/get/responses/200/content/application~1json/schema",
         R"({"$ref":"#/components/schemas/)" + plugin + R"("})"},
        {"/components/schemas/DevcoreDocument_2", asked ? R"({"type":"object","properties":{"name":{"type":"string"}}})" : ""},
        {"/tags/1", asked ? R"({"name":"devcore","description":"The development core's own endpoints: the documents its stand-in preference server holds."})" : ""},
        {"/paths/~1devcore~1documents/get/operationId", asked ? R"("devcoreListDocuments")" : R"("Unreachable")"},
        // The bounds the browser enforces.
        {"/paths/~1devcore~1documents/get/parameters/3/schema",
         asked ? R"({"type":"integer","minimum":1,"maximum":)" + std::to_string(kMaxDocumentPage) +
                     R"(,"default":)" + std::to_string(kDefaultDocumentPage) + "}"
               : ""},
        {"/paths/~1devcore~1documents~1{account}~1{platform}~1{type}/get/operationId",
         asked ? R"("devcoreReadDocument")" : ""},
        {"/paths/~1devcore~1documents~1{account}~1{platform}~1{type}/delete/operationId",
         asked ? R"("devcoreDeleteDocument")" : ""},
        {"/paths/~1devcore~1documents~1{account}~1{platform}~1{type}/get/responses/422/content/application~1json/schema",
         asked ? R"({"$ref":"#/components/schemas/DevcoreUndecodableDocument"})" : ""},
        {"/components/schemas/DevcoreDocumentPage/properties/documents/items",
         asked ? R"({"$ref":"#/components/schemas/DevcoreDocumentSummary"})" : ""},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.pointer);
      const rapidjson::Value* found = rapidjson::Pointer(row.pointer).Get(document);
      if (row.json.empty()) {
        // As above, the dereference in the message runs only when something was found that should
        // be absent.
        EXPECT_EQ(found, nullptr) << Json(*found);
        continue;
      }
      ASSERT_NE(found, nullptr);
      rapidjson::Document expected;
      expected.Parse(row.json.c_str());
      ASSERT_FALSE(expected.HasParseError()) << row.json;
      EXPECT_EQ(Json(*found), Json(expected));
    }
    std::vector<std::string> missing;
    // The document is both the tree to walk and the root to resolve against, so references outside
    // the rows above are checked too.
    UnresolvedReferences(document, document, &missing);
    // Compared with an empty list instead of tested for emptiness, so that a failure prints the
    // targets that lead nowhere.
    EXPECT_EQ(missing, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace Varn::DevCore
