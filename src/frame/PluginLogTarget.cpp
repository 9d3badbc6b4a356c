// PluginLogTarget.cpp - delivery of log records to the core.
#include "frame/PluginLogTarget.h"

namespace Varn::Client {

// Off the system's list before this part goes: a record delivered meanwhile waits for
// the unregistration instead of reaching a half-destroyed target.
PluginLogTarget::~PluginLogTarget() { Unregister(); }

bool PluginLogTarget::WriteLocked(const LogRecord& record) {
  if (api_ && api_->logMessage) api_->logMessage(api_, record.level, record.message);
  return true;
}

}  // namespace Varn::Client
