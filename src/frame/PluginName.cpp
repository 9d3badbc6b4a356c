// PluginName.cpp - full names of plug-ins.
#include "frame/PluginName.h"

#include <cstring>

#include "diagnostics/Log.h"

namespace Varn::Client {

// Types are compared by the text of their name, not by address, so a copied PluginType still
// matches; the name must not be null. "chat" with kFrontendPlugin gives "zup-fe-chat".
std::string GetFullNameFromShortNameAndType(const std::string& shortName, const PluginType& type) {
  if (std::strcmp(type.name, kBackendPlugin.name) == 0) return "zup-be-" + shortName;
  if (std::strcmp(type.name, kFrontendPlugin.name) == 0) return "zup-fe-" + shortName;
  std::string message = Format(
      "GetFullNameFromShortNameAndType(\"%1\", \"%2\") called with an unknown type", shortName, type);
  Log(kLogError, kGroupDbg, "            Plugin Manager| %s", message.c_str());
  return "zup-xx-" + shortName;
}

}  // namespace Varn::Client
