#pragma once
// Result<T>: a value or a human-readable error. The names are a subset of
// std::expected so that moving to C++23 is one alias. No operator bool on
// purpose: use has_value().

#include <cassert>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace quillon {

struct Error {
  std::string message;  // a full sentence, fit to show the user
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

struct Ok {};

template <typename T, typename E = Error>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

using Status = Result<Ok>;

inline Status ok() { return Ok{}; }

// The text of a caught exception: its what(), or "unknown failure" for a
// value that is no std::exception. An empty pointer gives the empty text.
inline std::string exception_text(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace quillon
