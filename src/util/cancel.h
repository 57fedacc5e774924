#pragma once
// Cancellation passed down to long operations and network calls: a source that cancels,
// tokens that observe. A child source is cancelled with its parent.
// Thread-safe: any thread may cancel, wait or register callbacks.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quillmoss {

namespace detail {
struct CancelState;
}

class CancelToken;

// Keeps a callback registered while alive; the destructor unregisters it.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  std::shared_ptr<detail::CancelState> state_;
  std::list<std::function<void()>>::iterator it_;
  bool active_ = false;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken();

  bool cancelled() const;
  // Sleeps for d or until cancellation; true when cancelled.
  bool waitFor(std::chrono::steady_clock::duration d) const;
  // Blocks until cancelled.
  void wait() const;
  // Runs cb once on cancellation (at once when already cancelled). cb must not block.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> cb) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  // Cancelled when the parent is.
  explicit CancelSource(const CancelToken& parent);
  ~CancelSource();
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  void cancel();
  // Cancels after d (a deadline); the timer thread is cheap and ends with the source.
  void cancelAfter(std::chrono::steady_clock::duration d);
  CancelToken token() const { return CancelToken(state_); }
  bool cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
  CancelRegistration parentReg_;
  std::shared_ptr<detail::CancelState> timerState_;
};

}  // namespace quillmoss
