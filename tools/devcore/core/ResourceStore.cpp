// ResourceStore.cpp - resources kept as compact JSON texts.
#include "core/ResourceStore.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "BoundedJson.h"

namespace Varn::DevCore {

// The text goes in unparsed and replaces what the path held. Json() later splices it into its
// output unchecked, so it has to be one complete JSON value.
void ResourceStore::Set(const std::string& path, const std::string& json) {
  std::lock_guard lock(mutex_);
  resources_[path] = json;
}

std::optional<std::string> ResourceStore::Put(const std::string& path, const std::string& json, bool* existed,
                                              std::string* error) {
  // The size is checked before parsing, so an oversized body costs no parse. Exactly 1 MiB
  // (1048576 bytes) still passes.
  if (json.size() > kMaxResourceBytes) {
    *error = "The body is larger than " + std::to_string(kMaxResourceBytes >> 20) + " MiB";
    return std::nullopt;
  }
  rapidjson::Document document;
  switch (Tools::ParseBoundedJson(json, document)) {
    case Tools::JsonParseResult::Ok: break;
    case Tools::JsonParseResult::NotJson: *error = "The body is not JSON"; return std::nullopt;
    case Tools::JsonParseResult::TooDeep:
      *error = "The body is nested more than " + std::to_string(Tools::kMaxJsonNesting) + " levels deep";
      return std::nullopt;
  }
  // Bounded above, so writing it out and the host value made from it recurse at most that deep.
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  std::string compact(buffer.GetString(), buffer.GetSize());
  // Parsing and writing out are done by now, so a large body does not keep other callers waiting
  // for the lock.
  std::lock_guard lock(mutex_);
  *existed = resources_.count(path) != 0;
  // `existed` has to be read before this line, because operator[] creates the entry.
  resources_[path] = compact;
  return compact;
}

bool ResourceStore::Erase(const std::string& path) {
  std::lock_guard lock(mutex_);
  return resources_.erase(path) != 0;
}

std::optional<std::string> ResourceStore::Get(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(path);
  if (found == resources_.end()) return std::nullopt;
  // The copy is made while the lock is still held, so a later Set or Erase cannot touch it.
  return found->second;
}

std::string ResourceStore::Json() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  std::lock_guard lock(mutex_);
  w.StartObject();
  for (const auto& [path, value] : resources_) {
    w.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
    // Stored values are JSON already and go in verbatim; String() would quote and escape them.
    w.RawValue(value.data(), value.size(), rapidjson::kObjectType);
  }
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace Varn::DevCore
