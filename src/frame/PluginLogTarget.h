// PluginLogTarget.h - the log target that hands records to the core's log.
#pragma once

#include "diagnostics/Log.h"
#include "abi/CoreInterface.h"

namespace Varn::Client {

/// Passes level and message to CoreApi::logMessage; the core formats its own lines,
/// so the line template is not applied.
class PluginLogTarget final : public LogTarget {
 public:
  explicit PluginLogTarget(const CoreApi* api) : api_(api) {}
  ~PluginLogTarget() override;
  const char* GetName() const override { return "PluginLogTarget"; }

 protected:
  bool WriteLocked(const LogRecord& record) override;

 private:
  const CoreApi* api_;
};

}  // namespace Varn::Client
