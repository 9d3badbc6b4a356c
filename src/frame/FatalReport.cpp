// FatalReport.cpp - building and logging fatal reports.
#include "frame/FatalReport.h"

#include "diagnostics/Log.h"

namespace Varn::Client {

std::string BuildAssertionReport(const std::string& expression, const std::string& description,
                                 const std::string& file, uint32_t line,
                                 const std::string& function) {
  std::string report = "Assertion failed!\n\n";
  if (!file.empty()) report += "File: " + file + "\n";
  if (line != 0) report += "Line: " + std::to_string(line) + "\n\n";
  if (!function.empty()) report += "Function: " + function + "\n\n";
  if (!expression.empty()) report += "Expression: " + expression;
  if (!description.empty()) report += "\n\nDescription: " + description;
  return report;
}

void ReportFatalError(const std::string& identifier, const std::string& description,
                      const std::string& file, uint32_t line, const std::string& function) {
  std::string report = BuildAssertionReport(identifier, description, file, line, function);
  // The report goes in as an argument, not as the format, because an expression such as "a % b"
  // would otherwise be read as a conversion.
  Log(kLogError, kGroupDbg, "%s", report.c_str());
}

}  // namespace Varn::Client
