// BindingResult.h - a value plus a success flag: what conversions and calls return.
#pragma once

#include <string>
#include <string_view>

#include "binding/BindingProperty.h"

namespace Varn {

/// Success holds any value. Failure holds the structure {"error": message}. Results are
/// sticky in use: each step checks IsOk() first, so the first failure wins.
class [[nodiscard]] BindingResult {
 public:
  BindingResult() = default;
  BindingResult(const BindingProperty& value) : value_(value) {}
  BindingResult(BindingProperty&& value) : value_(std::move(value)) {}

  /// A failed result carrying `message`.
  static BindingResult Error(std::string_view message);

  bool IsOk() const { return success_; }
  /// Clears the value and marks success.
  void ResetToSuccess();
  /// Clears the value, marks failure and stores {"error": message}.
  void SetError(std::string_view message);
  /// The message of a failure; "" on success or when the error member is not a text.
  std::string GetError() const;

  BindingProperty& Value() { return value_; }
  const BindingProperty& Value() const { return value_; }

 private:
  BindingProperty value_;
  bool success_ = true;
};

}  // namespace Varn
