// BindingResult.cpp - success and failure of binding operations.
#include "binding/BindingResult.h"

namespace Varn {

BindingResult BindingResult::Error(std::string_view message) {
  BindingResult result;
  result.SetError(message);
  return result;
}

void BindingResult::ResetToSuccess() {
  value_.Clear();
  success_ = true;
}

void BindingResult::SetError(std::string_view message) {
  // The message may be this result's own error text: copy it before clearing.
  std::string text(message);
  value_.Clear();
  success_ = false;
  value_.MemberRef("error").SetString(std::move(text));
}

std::string BindingResult::GetError() const {
  // Both fall back to the shared empty text of values.
  if (success_) return {};
  return std::string(value_.Member("error").GetString());
}

}  // namespace Varn
