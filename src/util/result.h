#pragma once
// The one way to fail across module boundaries: a value or an Error.

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace quillmoss {

// Errors that callers recognise by identity, never by their text.
enum class Errc {
  generic,
  not_found,
  already_decided,
  bad_destination,
  irreversible,  // an undo found the moved file gone or replaced: it never will succeed
  not_linked,
  device_not_authorised,
  cancelled,
  watch_limit,  // the system allows no more watched folders
  cloud_api,  // a failure reply of the cloud service; `status` holds its HTTP status
};

struct Error {
  Errc code = Errc::generic;
  std::string message;
  int status = 0;

  Error() = default;
  Error(std::string msg) : message(std::move(msg)) {}  // NOLINT: implicit by design
  Error(const char* msg) : message(msg) {}             // NOLINT
  Error(Errc c, std::string msg) : code(c), message(std::move(msg)) {}

  bool is(Errc c) const { return code == c; }
  // Prefixes the message, keeping the identity of the cause ("migrate: " + cause).
  Error wrap(std::string_view prefix) const {
    Error e(code, std::string(prefix) + message);
    e.status = status;
    return e;
  }
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return err_;
  }

 private:
  Error err_;
  bool failed_ = false;
};


}  // namespace quillmoss
