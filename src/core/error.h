// Errors as values: an Error is a cheap, shared, immutable handle to an error
// object that has a text and may wrap a cause. An empty Error means success.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace brannow {

class Error;

// Base of every error object. Subclass it for errors that callers must be able
// to recognise by type (see Error::As).
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The full text of this error, including the text of its cause if any.
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Cause() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; empty for an empty Error.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Cause() const;
  const ErrorBase* get() const { return impl_.get(); }

  // True when this error, or one it wraps, is the very same object as target.
  bool Is(const Error& target) const;

  // The first error in the chain (this one first) of dynamic type T, or null.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Cause()) {
      if (auto* p = dynamic_cast<const T*>(e.get())) return p;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain error with a fixed text and no cause.
Error MakeError(std::string text);

// "step: cause", keeping cause attached so that Is and As see through it.
Error Wrap(std::string step, Error cause);

// The system's text for an errno value with a lower-case first letter, as Go
// writes them ("no such file or directory").
std::string ErrnoText(int e);

// What an exception says: its what() for a std::exception, else "unknown
// exception". For the boundaries where a library's exception becomes an error
// or a log line.
std::string ExceptionText(const std::exception_ptr& e);

// Builds an error of a custom type: NewError<MyError>(args...).
template <class T, class... Args>
Error NewError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorBase, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Value-or-error for fallible functions that produce something.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace brannow
