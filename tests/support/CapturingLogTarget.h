// CapturingLogTarget.h - a log target for tests: keeps every message and line it gets.
#pragma once

#include <string>
#include <vector>

#include "diagnostics/Log.h"

namespace Varn::Testing {

class CapturingLogTarget final : public LogTarget {
 public:
  ~CapturingLogTarget() override { Unregister(); }
  const char* GetName() const override { return "CapturingLogTarget"; }
  std::vector<std::string> messages;
  std::vector<std::string> lines;  ///< formatted with the target's template

 protected:
  bool WriteLocked(const LogRecord& record) override {
    char line[4096];
    FormatLogLine(line, sizeof(line), TemplateText(), record);
    lines.emplace_back(line);
    messages.emplace_back(record.message);
    return true;
  }
};

}  // namespace Varn::Testing
