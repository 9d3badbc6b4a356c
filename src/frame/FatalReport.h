// FatalReport.h - the assertion-style report written before the process is ended.
#pragma once

#include <cstdint>
#include <string>

namespace Varn::Client {

/// "Assertion failed!\n\n" followed by the parts that are present: file, line,
/// function, expression and description.
std::string BuildAssertionReport(const std::string& expression, const std::string& description = {},
                                 const std::string& file = {}, uint32_t line = 0,
                                 const std::string& function = {});

/// Logs the report (level error, group "DBG") with `identifier` as its expression.
void ReportFatalError(const std::string& identifier, const std::string& description = {},
                      const std::string& file = {}, uint32_t line = 0,
                      const std::string& function = {});

}  // namespace Varn::Client
