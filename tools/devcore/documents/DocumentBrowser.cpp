// DocumentBrowser.cpp - the requests of /devcore/documents: the target taken apart, the
// listing's parameters checked, and documents written out as JSON.
#include "documents/DocumentBrowser.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "DocumentDecoding.h"
#include "PercentDecoding.h"
#include "TextCodecs.h"

namespace Varn::DevCore {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using PrefServer::DocumentQuery;
using PrefServer::StoredDocument;
using Tools::DecodedDocument;
using Tools::DecodeErrorText;
using Tools::DocumentFacts;

// Past 2^53 - 1 a JavaScript caller could not even write the number it means.
constexpr uint64_t kMaxOffset = (uint64_t{1} << 53) - 1;
// A name echoed in a message is cut here: the message is for people.
constexpr size_t kEchoedName = 40;

using Tools::PercentDecode;

/// Every byte outside the unreserved set as %XX: a segment that addresses exactly `text`.
std::string EncodeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

/// The length of the well-formed UTF-8 sequence at text[i]; 0 when there is none
/// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t Utf8Length(std::string_view text, size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t point;
  uint32_t least;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, point = lead & 0x1f, least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, point = lead & 0x0f, least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    point = (point << 6) | (next & 0x3f);
  }
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = Utf8Length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

/// Writes a stored text for people: bytes that are not UTF-8 become U+FFFD, so the JSON
/// stays valid. The exact key travels in a summary's "path".
void WriteText(Writer& w, std::string_view text) {
  if (IsUtf8(text)) {
    w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return;
  }
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    size_t length = Utf8Length(text, i);
    if (length == 0) {
      shown += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    shown.append(text.substr(i, length));
    i += length;
  }
  w.String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
}

/// "2024-05-01T12:00:00.123Z"; empty for a time the store does not know.
std::string IsoTime(int64_t ms) {
  if (ms <= 0) return {};
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  if (!gmtime_r(&seconds, &parts)) return {};
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

DocumentAnswer Fail(int status, std::string_view message) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  w.Key("message");
  WriteText(w, message);
  w.EndObject();
  return {status, std::string(buffer.GetString(), buffer.GetSize())};
}

/// The members of a document's summary, inside an object the caller opened.
void WriteSummary(Writer& w, const StoredDocument& d, const DocumentFacts& facts) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"account", &d.account}, {"platform", &d.platform}, {"type", &d.record.type},
      {"version", &d.record.version}, {"hash", &d.record.hash}};
  for (const auto& [name, text] : texts) {
    w.Key(name);
    WriteText(w, *text);
  }
  std::string path = EncodeSegment(d.account) + "/" + EncodeSegment(d.platform) + "/" + EncodeSegment(d.record.type);
  w.Key("path");
  w.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
  w.Key("hashVerified");
  w.Bool(facts.IsOk() && facts.hashVerified);
  w.Key("storedBytes");
  w.Uint64(d.record.data.size());
  w.Key("decodedBytes");
  if (facts.IsOk())
    w.Uint64(facts.decodedBytes);
  else
    w.Null();
  if (!facts.IsOk()) {
    w.Key("decodeError");
    w.String(DecodeErrorText(facts.error));
  }
  w.Key("storedAt");
  std::string storedAt = IsoTime(d.storedAtMs);
  if (storedAt.empty())
    w.Null();
  else
    w.String(storedAt.c_str(), static_cast<rapidjson::SizeType>(storedAt.size()));
}

/// The 422 answer of a document whose data does not decode.
DocumentAnswer Undecodable(const StoredDocument& document, const DocumentFacts& facts) {
  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  // The document is there but its data is not: an error that still says what is stored.
  w.Key("message");
  std::string message = std::string("the stored data does not decode: ") + DecodeErrorText(facts.error);
  w.String(message.c_str(), static_cast<rapidjson::SizeType>(message.size()));
  w.Key("document");
  w.StartObject();
  WriteSummary(w, document, facts);
  w.EndObject();
  w.EndObject();
  return {422, std::string(buffer.GetString(), buffer.GetSize())};
}

/// The JSON escape of each byte inside a string; empty for a byte that stands as itself.
/// A table, not a function: a read of 32 MiB of control characters escapes 32 Mi bytes.
class EscapeTable {
 public:
  EscapeTable() {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int c = 0; c < 0x20; ++c) text_[c] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    const std::pair<char, const char*> shortForms[] = {
        {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
    for (const auto& [c, escaped] : shortForms) text_[static_cast<unsigned char>(c)] = escaped;
  }
  std::string_view operator[](unsigned char c) const { return text_[c]; }

 private:
  std::string text_[256];
};

const EscapeTable& Escapes() {
  static const EscapeTable table;
  return table;
}

/// The listing's parameters, one row each.
enum class Parameter { Account, Platform, Type, Limit, Offset };
constexpr std::pair<std::string_view, Parameter> kParameters[] = {
    {"account", Parameter::Account}, {"platform", Parameter::Platform}, {"type", Parameter::Type},
    {"limit", Parameter::Limit},     {"offset", Parameter::Offset},
};

/// A whole number of decimal digits, no sign, at most `most`.
bool ParseWhole(std::string_view text, uint64_t most, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > most) return false;  // checked at each digit: it cannot wrap
  }
  *out = value;
  return true;
}

/// Fills *out from the query; the message of the first bad parameter, or "".
std::string ParseListQuery(std::string_view query, DocumentQuery* out) {
  out->limit = kDefaultDocumentPage;
  std::vector<Parameter> seen;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t equals = pair.find('=');
    std::string name;
    std::string value;
    if (!PercentDecode(pair.substr(0, equals), true, &name) ||
        (equals != std::string_view::npos && !PercentDecode(pair.substr(equals + 1), true, &value))) {
      return "malformed percent-encoding in the query";
    }
    const Parameter* parameter = nullptr;
    for (const auto& [known, which] : kParameters)
      if (name == known) parameter = &which;
    if (!parameter) {
      if (name.size() > kEchoedName) name = name.substr(0, kEchoedName) + "...";
      return "unknown query parameter \"" + name + "\": the listing takes account, platform, type, limit and offset";
    }
    for (Parameter earlier : seen)
      if (earlier == *parameter) return "the query parameter \"" + name + "\" is given more than once";
    seen.push_back(*parameter);
    uint64_t number = 0;
    switch (*parameter) {
      // An empty filter filters nothing: a form's empty field.
      case Parameter::Account:
        if (!value.empty()) out->account = std::move(value);
        break;
      case Parameter::Platform:
        if (!value.empty()) out->platform = std::move(value);
        break;
      case Parameter::Type:
        if (!value.empty()) out->type = std::move(value);
        break;
      case Parameter::Limit:
        if (!ParseWhole(value, kMaxDocumentPage, &number) || number == 0)
          return "limit must be a whole number from 1 to " + std::to_string(kMaxDocumentPage);
        out->limit = static_cast<uint32_t>(number);
        break;
      case Parameter::Offset:
        if (!ParseWhole(value, kMaxOffset, &number))
          return "offset must be a whole number from 0 to " + std::to_string(kMaxOffset);
        out->offset = number;
        break;
    }
  }
  return {};
}

/// The three segments of "{account}/{platform}/{type}", each decoded on its own; false
/// when there are not three or one is malformed.
bool ParseKey(std::string_view rest, std::string key[3]) {
  for (int i = 0; i < 3; ++i) {
    size_t slash = rest.find('/');
    if ((slash == std::string_view::npos) != (i == 2)) return false;
    if (!PercentDecode(rest.substr(0, slash), false, &key[i])) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

}  // namespace

std::optional<DocumentAnswer> DocumentBrowser::Handle(std::string_view method, std::string_view target) const {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path.substr(0, kDocumentsPath.size()) != kDocumentsPath) return std::nullopt;
  std::string_view rest = path.substr(kDocumentsPath.size());
  bool listing = rest.empty();
  if (!listing && rest.front() != '/') return std::nullopt;  // another name that begins alike
  bool read = method == "GET" || method == "HEAD";
  if (listing && !read) return Fail(405, "the documents are listed with GET");
  if (!listing && !read && method != "DELETE") return Fail(405, "a document is read with GET and deleted with DELETE");
  if (!store_) {
    return Fail(404, "this core embeds no preference server (it was started with --server-url): it holds no documents");
  }
  if (listing) return List(query);
  std::string key[3];
  if (!ParseKey(rest.substr(1), key)) {
    return Fail(400, "a document's address is /devcore/documents/{account}/{platform}/{type}, each part "
                     "percent-encoded (\"/\" as %2F)");
  }
  if (query.find_first_not_of('&') != std::string_view::npos)
    return Fail(400, "a document's address takes no query parameters");
  return read ? Read(key[0], key[1], key[2]) : Delete(key[0], key[1], key[2]);
}

DocumentAnswer DocumentBrowser::List(std::string_view queryText) const {
  DocumentQuery query;
  std::string problem = ParseListQuery(queryText, &query);
  if (!problem.empty()) return Fail(400, problem);
  rapidjson::StringBuffer rows;
  Writer w(rows);
  w.StartArray();
  uint64_t listed = 0;
  uint64_t total = 0;
  std::string error;
  // The store kept each document's facts when it was saved: a page of 200 documents
  // that inflate to 32 MiB each took 40 s of CPU when each was decoded here.
  bool ok = store_->List(
      query,
      [&](StoredDocument&& document) {
        w.StartObject();
        WriteSummary(w, document, document.facts);
        w.EndObject();
        ++listed;
      },
      &total, &error);
  if (!ok) return Fail(500, "the store cannot list the documents: " + error);
  w.EndArray();

  rapidjson::StringBuffer buffer;
  Writer page(buffer);
  page.StartObject();
  page.Key("total");
  page.Uint64(total);
  page.Key("offset");
  page.Uint64(query.offset);
  page.Key("limit");
  page.Uint(query.limit);
  page.Key("more");
  page.Bool(query.offset + listed < total);
  page.Key("documents");
  page.RawValue(rows.GetString(), rows.GetSize(), rapidjson::kArrayType);
  page.EndObject();
  return {200, std::string(buffer.GetString(), buffer.GetSize())};
}

DocumentAnswer DocumentBrowser::Read(const std::string& account, const std::string& platform,
                                     const std::string& type) const {
  DocumentQuery query;
  query.account = account;
  query.platform = platform;
  query.type = type;
  query.limit = 1;
  std::optional<StoredDocument> found;
  uint64_t total = 0;
  std::string error;
  if (!store_->List(query, [&](StoredDocument&& document) { found = std::move(document); }, &total, &error))
    return Fail(500, "the store cannot read the document: " + error);
  if (!found) return Fail(404, "nothing is stored for this account, platform and type");
  // What does not decode is told from the facts, without inflating anything.
  if (!found->facts.IsOk()) return Undecodable(*found, found->facts);

  // The decoded text is reserved before it exists: 12 reads of 32 MiB at once held 5 GB.
  const uint64_t size = found->facts.decodedBytes;
  uint64_t held = reading_->load();
  do {
    if (held + size > kDocumentReadBudget && size > 0) {
      return Fail(503, "other reads of large documents hold the memory this one needs; try again when they are done");
    }
  } while (!reading_->compare_exchange_weak(held, held + size));
  // Decoded within the size it was measured at: it can hold no more than was reserved.
  DecodedDocument decoded = Tools::DecodeStoredData(found->record.data, true, static_cast<size_t>(size));
  DocumentFacts facts{decoded.error, decoded.size, decoded.IsOk() && decoded.sha256 == found->record.hash};
  if (!decoded.IsOk()) {
    reading_->fetch_sub(size);
    return Undecodable(*found, facts);
  }

  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  WriteSummary(w, *found, facts);
  w.Key("decodedHash");
  w.String(decoded.sha256.c_str(), static_cast<rapidjson::SizeType>(decoded.sha256.size()));
  // The data's string stays open here: DocumentData writes its content and closes it.
  std::string head(buffer.GetString(), buffer.GetSize());
  std::string().swap(found->record.data);  // the stored form is no longer needed
  // Bytes that are not text go whole in base64 rather than mended into other text.
  bool text = IsUtf8(decoded.text);
  head += text ? ",\"data\":\"" : ",\"data\":null,\"dataBase64\":\"";
  DocumentAnswer answer{200, std::move(head), nullptr};
  answer.data = std::make_shared<DocumentData>(std::move(decoded.text), !text, reading_, size);
  return answer;
}

DocumentData::DocumentData(std::string text, bool base64, std::shared_ptr<std::atomic<uint64_t>> budget,
                           uint64_t reserved)
    : text_(std::move(text)), base64_(base64), budget_(std::move(budget)), reserved_(reserved) {
  size_ = 2;  // the closing "}
  if (base64_) {
    size_ += 4 * ((text_.size() + 2) / 3);
    return;
  }
  const EscapeTable& escapes = Escapes();
  for (char c : text_) {
    std::string_view escaped = escapes[static_cast<unsigned char>(c)];
    size_ += escaped.empty() ? 1 : escaped.size();
  }
}

DocumentData::~DocumentData() { budget_->fetch_sub(reserved_); }

bool DocumentData::Next(std::string* piece) {
  piece->clear();
  if (closed_) return false;
  if (done_ == text_.size()) {
    *piece = "\"}";
    closed_ = true;
    return true;
  }
  if (base64_) {
    // Whole groups of three, so that the pieces join into one base64 text.
    size_t take = std::min(text_.size() - done_, kDocumentPiece / 4 * 3);
    *piece = Tools::Base64Encode(std::string_view(text_).substr(done_, take));
    done_ += take;
    return true;
  }
  const EscapeTable& escapes = Escapes();
  piece->reserve(kDocumentPiece + 8);
  while (done_ < text_.size() && piece->size() < kDocumentPiece) {
    // A run of bytes that stand as themselves goes in at once.
    size_t run = done_;
    while (run < text_.size() && run - done_ < kDocumentPiece && escapes[static_cast<unsigned char>(text_[run])].empty())
      ++run;
    piece->append(text_, done_, run - done_);
    done_ = run;
    if (done_ < text_.size() && piece->size() < kDocumentPiece) piece->append(escapes[static_cast<unsigned char>(text_[done_++])]);
  }
  return true;
}

std::string DocumentAnswer::Whole() {
  std::string whole = json;
  std::string piece;
  while (data && data->Next(&piece)) whole += piece;
  return whole;
}

DocumentAnswer DocumentBrowser::Delete(const std::string& account, const std::string& platform,
                                       const std::string& type) const {
  std::string error;
  if (store_->Delete(account, platform, type, &error)) return {204, {}};
  if (!error.empty()) return Fail(500, "the store cannot delete the document: " + error);
  return Fail(404, "nothing is stored for this account, platform and type");
}

}  // namespace Varn::DevCore
