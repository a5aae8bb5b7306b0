// Error values and their texts.
#include "base/error.hpp"

#include "base/format.hpp"

namespace kodaru {

// Puts the step before the system text and keeps the number beside it, so sysErrno() can still
// find it after further wrapping.
Error Error::system(std::string_view step, int sysErrno) {
  std::string text(step);
  text += ": ";
  text += systemErrorText(sysErrno);
  return Error(std::move(text), Kind::kSystem, sysErrno);
}

Error Error::fromErrno(int sysErrno) {
  return Error(systemErrorText(sysErrno), Kind::kSystem, sysErrno);
}

Error Error::wrap(std::string_view step, const Error& cause) {
  std::string text(step);
  text += ": ";
  text += cause.text_;
  // A cause without a kind becomes kGeneric, because kNone would make the wrapped error test
  // false, as if nothing had failed.
  Error e(std::move(text), cause.kind_ == Kind::kNone ? Kind::kGeneric : cause.kind_,
          cause.errno_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->errno_) return e->errno_;
  }
  return 0;
}

bool Error::is(Kind kind) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace kodaru
