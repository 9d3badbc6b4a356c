// PluginLogTarget.cpp - delivery of log records to the core.
#include "frame/PluginLogTarget.h"

namespace Varn::Client {

bool PluginLogTarget::WriteLocked(const LogRecord& record) {
  if (api_ && api_->logMessage) api_->logMessage(api_, record.level, record.message);
  return true;
}

}  // namespace Varn::Client
