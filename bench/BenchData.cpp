// BenchData.cpp - generators of the benchmark documents.
#include "BenchData.h"

#include <random>

namespace Varn::Bench {

std::vector<SettingsEntry> MakeSettings(size_t bytes) {
  static const char* kWords[] = {"forward", "backward", "strafe", "volume", "music", "effects",
                                 "voice",   "camera",   "zoom",   "cursor", "chat",  "target"};
  std::mt19937 random(1234);
  std::vector<SettingsEntry> entries;
  size_t size = 0;
  for (int section = 0; size < bytes; ++section) {
    std::string sectionName = "section" + std::to_string(section);
    for (int i = 0; i < 40 && size < bytes; ++i) {
      SettingsEntry e{static_cast<SettingsEntry::Kind>(random() % 5), sectionName,
                      std::string(kWords[random() % 12]) + "Setting" + std::to_string(i)};
      switch (e.kind) {
        case SettingsEntry::kInteger: e.integer = static_cast<int64_t>(random() % 100000) - 500; break;
        case SettingsEntry::kReal: e.real = (random() % 100000) / 997.0; break;
        case SettingsEntry::kFlag: e.flag = random() % 2; break;
        case SettingsEntry::kText: e.text = std::string(kWords[random() % 12]) + " key " + std::to_string(random() % 1000); break;
        case SettingsEntry::kList:
          for (int k = 0; k < 4; ++k) e.list.push_back(random() % 256);
          break;
      }
      entries.push_back(std::move(e));
      size = SettingsJsonSize(entries);
    }
  }
  return entries;
}

size_t SettingsJsonSize(const std::vector<SettingsEntry>& entries) {
  // Keeps a running estimate cheap: key, quotes, separators and the value's text.
  static thread_local size_t cachedCount = 0, cachedSize = 0;
  if (entries.size() < cachedCount) cachedCount = cachedSize = 0;
  for (size_t i = cachedCount; i < entries.size(); ++i) {
    const SettingsEntry& e = entries[i];
    size_t value = 0;
    switch (e.kind) {
      case SettingsEntry::kInteger: value = std::to_string(e.integer).size(); break;
      case SettingsEntry::kReal: value = 18; break;
      case SettingsEntry::kFlag: value = e.flag ? 4 : 5; break;
      case SettingsEntry::kText: value = e.text.size() + 2; break;
      case SettingsEntry::kList: value = 16; break;
    }
    cachedSize += e.key.size() + 4 + value;
    if (i == 0 || entries[i - 1].section != e.section) cachedSize += e.section.size() + 6;
  }
  cachedCount = entries.size();
  return cachedSize;
}

std::string MakeBytes(size_t size) {
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace Varn::Bench
