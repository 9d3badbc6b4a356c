// BenchData.cpp - generators of the benchmark documents.
#include "BenchData.h"

#include <map>
#include <nlohmann/json.hpp>
#include <random>

namespace Varn::Bench {

// Generates the benchmark inputs from fixed seeds, so that repeated runs work on the same
// documents. MakeSettings adds entries until SettingsJsonSize reports enough text, and
// SettingsJson turns them into one nested object; separate builders make the records, events, wide
// and deep texts. JsonDocuments builds every corpus on its first call and then serves them by name
// from a map that lives until the process ends. MakeBytes stands apart and feeds the byte codecs.
std::vector<SettingsEntry> MakeSettings(size_t bytes) {
  static const char* kWords[] = {"forward", "backward", "strafe", "volume", "music", "effects",
                                 "voice",   "camera",   "zoom",   "cursor", "chat",  "target"};
  std::mt19937 random(1234);
  std::vector<SettingsEntry> entries;
  size_t size = 0;
  for (int section = 0; size < bytes; ++section) {
    std::string sectionName = "section" + std::to_string(section);
    // The size is tested here too, so the last section may hold fewer than 40 entries.
    for (int i = 0; i < 40 && size < bytes; ++i) {
      // The index at the end keeps keys distinct within a section even when the same word is drawn
      // twice; otherwise SettingsJson would overwrite one entry with another.
      SettingsEntry e{static_cast<SettingsEntry::Kind>(random() % 5), sectionName,
                      std::string(kWords[random() % 12]) + "Setting" + std::to_string(i)};
      switch (e.kind) {
        // Values run from -500 to 99499, so that some carry a minus sign.
        case SettingsEntry::kInteger: e.integer = static_cast<int64_t>(random() % 100000) - 500; break;
        // A quotient by 997 has no finite decimal form unless the division is exact, so these
        // numbers print with many digits.
        case SettingsEntry::kReal: e.real = (random() % 100000) / 997.0; break;
        case SettingsEntry::kFlag: e.flag = random() % 2; break;
        case SettingsEntry::kText: e.text = std::string(kWords[random() % 12]) + " key " + std::to_string(random() % 1000); break;
        case SettingsEntry::kList:
          for (int k = 0; k < 4; ++k) e.list.push_back(random() % 256);
          break;
      }
      entries.push_back(std::move(e));
      // Called after every entry, which stays cheap because only the new entry is added to the
      // cached sum.
      size = SettingsJsonSize(entries);
    }
  }
  return entries;
}

size_t SettingsJsonSize(const std::vector<SettingsEntry>& entries) {
  // Keeps a running estimate cheap: key, quotes, separators and the value's text.
  static thread_local size_t cachedCount = 0, cachedSize = 0;
  // The cache knows its vector only by length. A shorter one starts the sum again, which is how a
  // new MakeSettings run drops the total of the run before; a longer one is taken as the same
  // vector with entries appended.
  if (entries.size() < cachedCount) cachedCount = cachedSize = 0;
  for (size_t i = cachedCount; i < entries.size(); ++i) {
    const SettingsEntry& e = entries[i];
    size_t value = 0;
    switch (e.kind) {
      case SettingsEntry::kInteger: value = std::to_string(e.integer).size(); break;
      // Reals and lists count as a fixed width instead of being formatted.
      case SettingsEntry::kReal: value = 18; break;
      case SettingsEntry::kFlag: value = e.flag ? 4 : 5; break;
      case SettingsEntry::kText: value = e.text.size() + 2; break;
      case SettingsEntry::kList: value = 16; break;
    }
    // The four are two quotes, a colon and a comma. The key zoomSetting0 with the flag true counts
    // 12 + 4 + 4 = 20 characters.
    cachedSize += e.key.size() + 4 + value;
    // A new section adds its name plus six: two quotes, a colon, two braces and a comma. Entries
    // of one section must be adjacent, or its name is counted again.
    if (i == 0 || entries[i - 1].section != e.section) cachedSize += e.section.size() + 6;
  }
  cachedCount = entries.size();
  return cachedSize;
}

namespace {

std::string SettingsJson() {
  nlohmann::json root = nlohmann::json::object();
  for (const SettingsEntry& e : MakeSettings(64 << 10)) {
    // Indexing creates the section's object and the key's null value on first use. The object
    // sorts its keys, so the text does not keep the order of generation.
    nlohmann::json& value = root[e.section][e.key];
    switch (e.kind) {
      case SettingsEntry::kInteger: value = e.integer; break;
      case SettingsEntry::kReal: value = e.real; break;
      case SettingsEntry::kFlag: value = e.flag; break;
      case SettingsEntry::kText: value = e.text; break;
      case SettingsEntry::kList: value = e.list; break;
    }
  }
  return root.dump();
}

// Appends text directly instead of building a tree. The size is tested before each record, so the
// result can pass the target by one record and the closing bracket; a target of 0 gives an empty
// array.
std::string RecordsJson(size_t bytes) {
  std::mt19937 random(7);
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i) text += ',';
    // std::to_string prints scores with six decimals, as in 1234.560000, and the day runs from 10
    // to 29, so it has two digits and exists in December.
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"player" + std::to_string(random() % 100000) +
            "\",\"score\":" + std::to_string((random() % 1000000) / 100.0) + ",\"level\":" +
            std::to_string(random() % 500) + ",\"active\":" + (random() % 2 ? "true" : "false") +
            ",\"region\":\"EUW\",\"lastSeen\":\"2026-12-" + std::to_string(10 + random() % 20) + "T10:00:00Z\"}";
  }
  return text + "]";
}

// Only the account number and the token's tail depend on the index. For 0 to 9999 the account
// number keeps seven digits, so the payloads differ in length by at most three characters.
std::string EventJson(int i) {
  return "{\"data\":{\"accountId\":" + std::to_string(2746612 + i) +
         ",\"connected\":true,\"error\":null,\"idToken\":\"eyJraWQiOiJzMSIsImFsZyI6IlJTMjU2In0." +
         std::to_string(i) +
         "\",\"isNewPlayer\":false,\"puuid\":\"5d5f1c06-7d0c-5a4a-b0a7-3cfa2f7e7c11\",\"state\":\"SUCCEEDED\","
         "\"summonerId\":19284756,\"userAuthToken\":\"c27d1e6ddbdb49557adc\"},\"eventType\":\"Update\","
         "\"uri\":\"/pex-login/v1/session\"}";
}

/// Records of 40 fields, keys in no order, a third of them texts of 40 to 200 bytes
/// (some with escapes), the rest integers, reals, flags and short lists.
std::string WideJson(size_t bytes) {
  std::mt19937 random(11);
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  nlohmann::json records = nlohmann::json::array();
  // Starts with the two brackets of the array; each record then adds its own text and one
  // separator.
  size_t size = 2;
  while (size < bytes) {
    nlohmann::json record = nlohmann::json::object();
    for (int field = 0; field < 40; ++field) {
      // 17 and 40 have no common factor, so the 40 fields get 40 different numbers, in the order
      // 0, 17, 34, 11. The object then sorts the names as text, which puts field10 before field2.
      std::string key = "field" + std::to_string((field * 17) % 40) + (field % 3 ? "Value" : "Text");
      nlohmann::json& value = record[key];
      switch (field % 6) {
        case 0: case 3: {
          std::string text(40 + random() % 160, ' ');
          // The terminating NUL is part of the array's size and must not be drawn.
          for (char& c : text) c = kLetters[random() % (sizeof kLetters - 1)];
          // About one text in four gets a quote, which the writer has to escape and a decoder has
          // to unescape.
          if (random() % 4 == 0) text[random() % text.size()] = '"';
          value = text;
          break;
        }
        // Shifts a 32-bit draw into the signed range, -2147483648 to 2147483647.
        case 1: value = static_cast<int64_t>(random()) - (1ll << 31); break;
        case 2: value = (random() % 10000000) / 1000.0 + 0.5; break;
        case 4: value = random() % 2 == 0; break;
        case 5: value = {random() % 1000, random() % 1000, random() % 1000}; break;
      }
    }
    size += record.dump().size() + 1;
    records.push_back(std::move(record));
  }
  return records.dump();
}

/// Settings nested `depth` levels: at each level a few scalars, a short list and the
/// next level, so that every level opens and closes a structure and a collection.
std::string DeepJson(int depth) {
  std::mt19937 random(13);
  nlohmann::json level = nlohmann::json::object({{"leaf", "bottom"}});
  // Builds from the inside out. The innermost object is a level itself, so depth 60 wraps it 59
  // times; the list in the innermost wrapper is no deeper than that object.
  for (int i = depth - 2; i >= 0; --i) {
    nlohmann::json outer = nlohmann::json::object();
    outer["name"] = "level" + std::to_string(i);
    outer["count"] = random() % 1000;
    outer["ratio"] = (random() % 1000) / 8.0;
    outer["on"] = random() % 2 == 0;
    outer["items"] = {random() % 100, "item", nullptr};
    // Moved rather than copied, since a copy at each step would duplicate the whole tree built so
    // far.
    outer["next"] = std::move(level);
    level = std::move(outer);
  }
  return level.dump();
}

}  // namespace

// These names must match the keys filled in by JsonDocuments, whose lookup throws
// std::out_of_range for an unknown one.
const std::vector<std::string>& CorpusNames() {
  static const std::vector<std::string> names{"settings64KB", "records1MB", "events10000", "wide256KB", "deep60"};
  return names;
}

const std::vector<std::string>& JsonDocuments(const std::string& name) {
  // The first call builds all corpora, whichever is asked for. The map is never freed, so returned
  // references stay valid for the rest of the process.
  static const auto* corpora = [] {
    auto* all = new std::map<std::string, std::vector<std::string>>();
    (*all)["settings64KB"] = {SettingsJson()};
    (*all)["records1MB"] = {RecordsJson(1 << 20)};
    std::vector<std::string> events;
    for (int i = 0; i < 10000; ++i) events.push_back(EventJson(i));
    (*all)["events10000"] = std::move(events);
    (*all)["wide256KB"] = {WideJson(256 << 10)};
    // 60 levels of structures, each with a collection inside: deep yet within the limit.
    (*all)["deep60"] = {DeepJson(60)};
    return all;
  }();
  return corpora->at(name);
}

// Keeps the low eight bits of each draw. The generator restarts with every call, so a shorter
// result is a prefix of a longer one.
std::string MakeBytes(size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace Varn::Bench
