// ExportedApiJson.h - a plug-in's exported table as JSON, for the core's pages.
#pragma once

#include <string>

#include "abi/HostRecords.h"

namespace Varn::DevCore {

/// {"functions":[...],"types":[...],"events":[...]}, in table order, with every text of
/// the records ("" for a null one), kinds and locations as their numbers and methods as
/// their texts ("CUSTOM" for the custom method, "?" for a code outside the table).
/// Reads the table only; it must stay alive during the call.
std::string ExportedApiJson(const ExportedApi& api);

}  // namespace Varn::DevCore
