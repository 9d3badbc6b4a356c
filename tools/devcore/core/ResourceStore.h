// ResourceStore.h - the resources the development core holds: path to JSON value, as
// seeded, put through its API or published by a plug-in.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Varn::DevCore {

/// The largest resource body a put takes: resources are small settings, and each put is
/// held by the store, the plug-in and two events of the stream.
inline constexpr size_t kMaxResourceBytes = size_t{1} << 20;

/// Safe to call from several threads; each call is one step under the store's lock.
class ResourceStore {
 public:
  /// Stores `json` as it stands (trusted: the settings file or a plug-in's event).
  void Set(const std::string& path, const std::string& json);
  /// Parses `json` (nesting bounded), stores it compacted and returns that form, with
  /// `existed` telling whether the path held a value before. nullopt with `error` set
  /// ("The body is not JSON", "The body is nested more than N levels deep", "The body is
  /// larger than 1 MiB", beyond kMaxResourceBytes) when refused;
  /// the store is then unchanged.
  std::optional<std::string> Put(const std::string& path, const std::string& json, bool* existed,
                                 std::string* error);
  /// False when the path held nothing.
  bool Erase(const std::string& path);
  std::optional<std::string> Get(const std::string& path) const;
  /// {path: value, ...} in path order.
  std::string Json() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> resources_;  // path -> JSON
};

}  // namespace Varn::DevCore
