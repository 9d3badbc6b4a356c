// PluginHost.cpp - loading the plug-in file and serving its calls into the core.
#include "PluginHost.h"

#include <dlfcn.h>

#include <cstring>

namespace Varn::Host {

using namespace Varn::Client;

PluginHost::~PluginHost() {
  if (HasPlugin()) Shutdown();
  // The library stays loaded: its counters and statics outlive the objects, as in the core.
}

bool PluginHost::Load(const std::string& path) {
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    const char* reason = dlerror();
    error_ = reason ? reason : "dlopen failed";
    return false;
  }
  load_ = reinterpret_cast<LoadPluginFunction>(dlsym(library_, "load_pex_player_preferences"));
  if (!load_) {
    error_ = "the file does not export load_pex_player_preferences";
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

PluginHost& PluginHost::HostOf(const CoreApi* api) {
  return *reinterpret_cast<const Core*>(api)->host;
}

bool PluginHost::Initialize(uint32_t pluginHandle) {
  core_.host = this;
  core_.api.callApi = [](const CoreApi*, CoreResponse*, CoreRequest*) {};
  core_.api.sendHttpRequest = [](const CoreApi*, HttpResponseRecord*, HttpRequestRecord*) {};
  core_.api.sendEvent = [](const CoreApi*, CoreEventRecord*) {};
  core_.api.subscribe = [](const CoreApi*, const char*, uint32_t, void (*)(CoreEventRecord*), void*,
                           uint32_t) {};
  core_.api.unsubscribe = [](const CoreApi* api, const char* name, uint32_t) {
    HostOf(api).unsubscribed_.emplace_back(name ? name : "");
  };
  core_.api.reserved = [](const CoreApi*, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t) {};
  core_.api.yield = [](const CoreApi*) {};
  core_.api.beginWait = [](const CoreApi*, const char*, uint32_t) {};
  core_.api.endWait = [](const CoreApi*) {};
  core_.api.logMessage = [](const CoreApi* api, int32_t level, const char* message) {
    PluginHost& host = HostOf(api);
    host.logged_.push_back({level, message ? message : ""});
    if (host.onLog) host.onLog(host.logged_.back());
  };
  context_ = CoreContext{&core_.api, pluginHandle};
  return callbacks_.initialize(handshake_.plugin, &context_);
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
