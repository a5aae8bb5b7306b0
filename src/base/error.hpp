// Error values: a text, an optional cause and the system error number behind it.
// Fallible functions return these instead of throwing; wrapping reads "step: cause".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kodaru {

class Error {
 public:
  // What kind of failure, where callers must tell them apart beyond the text.
  enum class Kind { kNone, kGeneric, kSystem, kTimeout, kEof, kCanceled };

  Error() = default;  // no error
  explicit Error(std::string text, Kind kind = Kind::kGeneric, int sysErrno = 0)
      : text_(std::move(text)), kind_(kind), errno_(sysErrno) {}

  // "<step>: <system error text>", e.g. "connect: connection refused".
  static Error system(std::string_view step, int sysErrno);
  // The bare system error text, e.g. "broken pipe".
  static Error fromErrno(int sysErrno);
  // "<step>: <cause text>", keeping the cause (its kind and errno stay visible).
  static Error wrap(std::string_view step, const Error& cause);
  static Error timeout(std::string text = "i/o timeout") {
    return Error(std::move(text), Kind::kTimeout);
  }
  static Error eof() { return Error("EOF", Kind::kEof); }
  static Error canceled() { return Error("context canceled", Kind::kCanceled); }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  const std::string& text() const { return text_; }
  Kind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The system error number of this error or the nearest cause that has one; 0 if none.
  int sysErrno() const;
  // True when this error or any cause is of the given kind.
  bool is(Kind kind) const;

 private:
  std::string text_;
  Kind kind_ = Kind::kNone;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const {
    static const Error kNoError;
    return ok() ? kNoError : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kodaru
