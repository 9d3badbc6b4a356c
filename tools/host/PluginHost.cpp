// PluginHost.cpp - loading the plug-in file and driving its callbacks.
#include "PluginHost.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstring>
#include <string>

namespace Varn::Host {

using namespace Varn::Client;

PluginHost::~PluginHost() {
  if (HasPlugin()) Shutdown();
  // The library stays loaded: its counters and statics outlive the objects, as in the core.
}

#if defined(_WIN32)
bool PluginHost::Load(const std::string& path, const std::string& exportName) {
  HMODULE module = LoadLibraryA(path.c_str());
  library_ = reinterpret_cast<void*>(module);
  if (!module) {
    error_ = "LoadLibrary failed with error " + std::to_string(GetLastError());
    return false;
  }
  load_ = reinterpret_cast<LoadPluginFunction>(reinterpret_cast<void*>(GetProcAddress(module, exportName.c_str())));
#else
bool PluginHost::Load(const std::string& path, const std::string& exportName) {
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    const char* reason = dlerror();
    error_ = reason ? reason : "dlopen failed";
    return false;
  }
  load_ = reinterpret_cast<LoadPluginFunction>(dlsym(library_, exportName.c_str()));
#endif
  if (!load_) {
    error_ = "the file does not export " + exportName;
    return false;
  }
  return true;
}

PluginHandshake PluginHost::Handshake(uint32_t major, uint32_t minor, uint32_t patch) {
  handshake_ = PluginHandshake{};
  handshake_.major = major;
  handshake_.minor = minor;
  handshake_.patch = patch;
  load_(&handshake_);
  if (handshake_.callbacks) callbacks_ = *handshake_.callbacks;
  return handshake_;
}

bool PluginHost::Initialize(const CoreContext* context) {
  return callbacks_.initialize(handshake_.plugin, context);
}

void PluginHost::Shutdown() {
  callbacks_.shutdown(handshake_.plugin);
  handshake_.plugin = nullptr;
}

MemoryStatistics PluginHost::Statistics() const {
  // Read into raw bytes first: the plug-in writes a packed buffer of seven values.
  if (!callbacks_.getMemoryStatistics) return {};
  unsigned char raw[sizeof(MemoryStatistics)];
  std::memset(raw, 0xAB, sizeof(raw));
  callbacks_.getMemoryStatistics(handshake_.plugin, reinterpret_cast<uint64_t*>(raw));
  MemoryStatistics statistics;
  std::memcpy(&statistics, raw, sizeof(statistics));
  return statistics;
}

}  // namespace Varn::Host
