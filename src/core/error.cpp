/*
 * Implements the error chain: plain errors end it, wrapped ones lead to their cause through Cause,
 * and Is follows those links. Also turns errno values and exceptions into text.
 */
#include "core/error.h"

#include <cstring>

namespace brannow {

Error ErrorBase::Cause() const { return Error(); }

Error Error::Cause() const { return impl_ ? impl_->Cause() : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target) return !impl_;
  for (Error e = *this; e; e = e.Cause()) {
    // Compares object identity, so two errors with equal texts do not match.
    if (e == target) return true;
  }
  return false;
}

namespace {

class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string step, Error cause) : step_(std::move(step)), cause_(std::move(cause)) {}
  std::string Message() const override { return step_ + ": " + cause_.Message(); }
  Error Cause() const override { return cause_; }

 private:
  std::string step_;
  Error cause_;
};

}  // namespace

Error MakeError(std::string text) { return NewError<TextError>(std::move(text)); }

Error Wrap(std::string step, Error cause) {
  return NewError<WrappedError>(std::move(step), std::move(cause));
}

std::string ErrnoText(int e) {
  const char* d = strerrordesc_np(e);
  // The description is null for an unknown errno value, so the number is shown instead.
  std::string s = d ? d : ("errno " + std::to_string(e));
  // A second capital marks an acronym, whose first letter stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    // The pointer must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace brannow
