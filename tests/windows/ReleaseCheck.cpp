// ReleaseCheck.cpp - loads a released DLL through the test host as the core would, and
// reads its version resource: release_check DLL VERSION API_VERSION exits 0 when the
// handshake gives a plug-in object and the resource says what the release says.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PluginHost.h"

namespace {

/// A string of the resource's English (U.S.) Unicode table; empty when missing.
std::string VersionString(const std::vector<char>& block, const char* name) {
  std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
  char* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
  return std::string(value, length && value[length - 1] == '\0' ? length - 1 : length);
}

int failures = 0;
void Expect(const std::string& what, const std::string& seen, const std::string& wanted) {
  std::printf("%s: %s\n", what.c_str(), seen.c_str());
  if (seen == wanted) return;
  std::printf("  expected %s\n", wanted.c_str());
  ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: release_check DLL VERSION API_VERSION\n");
    return 2;
  }
  const std::string dll = argv[1], version = argv[2], apiVersion = argv[3];

  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
  std::vector<char> block(size);
  if (!size || !GetFileVersionInfoA(dll.c_str(), 0, size, block.data())) {
    std::printf("%s: no version resource (error %lu)\n", dll.c_str(), GetLastError());
    return 1;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedLength = 0;
  if (!VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &fixedLength) || !fixed) {
    std::printf("no fixed file information\n");
    return 1;
  }
  char numbers[64];
  std::snprintf(numbers, sizeof(numbers), "%u.%u.%u", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)});
  Expect("file version (fixed)", numbers, version);
  Expect("FileVersion", VersionString(block, "FileVersion"), version);
  Expect("ProductVersion", VersionString(block, "ProductVersion"), version);
  Expect("ProductName", VersionString(block, "ProductName"), "zup-be-pex-player-preferences");
  Expect("PluginApiVersion", VersionString(block, "PluginApiVersion"), apiVersion);
  Expect("PluginExport", VersionString(block, "PluginExport"), "load_pex_player_preferences");

  // The API version the resource gives is the one the handshake accepts.
  unsigned major = 0, minor = 0, patch = 0;
  std::sscanf(apiVersion.c_str(), "%u.%u.%u", &major, &minor, &patch);
  Varn::Host::PluginHost host;
  if (!host.Load(dll, "load_pex_player_preferences")) {
    std::printf("load: %s\n", host.Error().c_str());
    return 1;
  }
  host.Handshake(major, minor, patch);
  Expect("handshake with core " + apiVersion, host.HasPlugin() ? "a plug-in object" : "none", "a plug-in object");
  if (host.HasPlugin()) host.Shutdown();
  return failures ? 1 : 0;
}
