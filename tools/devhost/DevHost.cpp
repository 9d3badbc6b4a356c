// DevHost.cpp - development host: loads the plug-in like the core does, initialises it
// with a core that prints its log, shows what the plug-in reports and shuts it down.
//
//   devhost [--core-version MAJOR.MINOR.PATCH] [plug-in file]
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "PluginHost.h"

namespace {

void PrintStatistics(const char* when, const Varn::Client::MemoryStatistics& s) {
  std::printf(
      "memory %-16s peak %" PRIu64 " bytes (%" PRIu64 " blocks), allocated %" PRIu64
      " bytes in %" PRIu64 ", freed %" PRIu64 " bytes in %" PRIu64 "\n",
      when, s.peakBytesInUse, s.liveBlocksAtPeak, s.bytesAllocated, s.allocations, s.bytesFreed,
      s.frees);
}

const char* LevelName(int32_t level) {
  static const char* names[] = {"OKAY", "WARN", "ERROR", "ALWAYS"};
  return level >= 0 && level < 4 ? names[level] : "?";
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = VARN_PLUGIN_PATH;
  unsigned major = 18, minor = 0, patch = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--core-version") == 0 && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%u.%u.%u", &major, &minor, &patch) != 3) {
        std::fprintf(stderr, "devhost: --core-version wants MAJOR.MINOR.PATCH\n");
        return 2;
      }
    } else {
      path = argv[i];
    }
  }

  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // keep lines that precede an abort
  Varn::Host::PluginHost host;
  host.Core().onLog = [](const Varn::Host::LoggedMessage& m) {
    std::printf("core log [%s] %s\n", LevelName(m.level), m.text.c_str());
  };
  if (!host.Load(path)) {
    std::fprintf(stderr, "devhost: cannot load %s: %s\n", path.c_str(), host.Error().c_str());
    return 1;
  }
  std::printf("loaded %s\n", path.c_str());
  std::printf("core plugin API %u.%u.%u: handshake...\n", major, minor, patch);
  Varn::Client::PluginHandshake record = host.Handshake(major, minor, patch);
  std::printf("handshake accepted: plug-in \"%s\", plug-in API %u.%u.%u\n", record.shortName,
              record.major, record.minor, record.patch);
  PrintStatistics("after handshake", host.Statistics());

  bool ready = host.Initialize();
  std::printf("initialize: %s\n", ready ? "ready" : "not ready");
  PrintStatistics("after initialize", host.Statistics());

  host.Shutdown();
  std::printf("shutdown done\n");
  PrintStatistics("after shutdown", host.Statistics());  // the counters outlive the object
  return 0;
}
