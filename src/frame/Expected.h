// Expected.h - what calls through the core return: a value, or an error code with a message.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "diagnostics/Format.h"

namespace Varn::Client {

/// A failure of a call through the core: a signed code (an HTTP status where one is
/// known, else 0) and an English message.
struct Error {
  int32_t code = 0;
  std::string message;
};

/// Either a T or an Error. Reading the side that is not held is a programming error.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool HasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return HasValue(); }

  T& Value() & { return std::get<0>(state_); }
  const T& Value() const& { return std::get<0>(state_); }
  T&& Value() && { return std::get<0>(std::move(state_)); }
  const Client::Error& GetError() const { return std::get<1>(state_); }

 private:
  std::variant<T, Client::Error> state_;
};

/// The form of calls that return nothing on success.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Error error) : error_(std::move(error)), failed_(true) {}

  bool HasValue() const { return !failed_; }
  explicit operator bool() const { return HasValue(); }
  const Client::Error& GetError() const { return error_; }

 private:
  Client::Error error_;
  bool failed_ = false;
};

}  // namespace Varn::Client

/// Text form: "Success", or "<message> (<code>)".
template <typename T>
struct Varn::TextRenderer<Varn::Client::Expected<T>> {
  static const char* Render(const Varn::Client::Expected<T>& expected, char* scratch, size_t capacity) {
    if (expected.HasValue()) return "Success";
    Varn::FormatTo(scratch, capacity, "%1 (%2)", expected.GetError().message, expected.GetError().code);
    return scratch;
  }
};
