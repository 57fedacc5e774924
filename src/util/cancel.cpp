#include "util/cancel.h"

#include <thread>
#include <vector>

namespace quillmoss {
namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::list<std::function<void()>> callbacks;

  void cancel() {
    std::list<std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (cancelled) return;
      cancelled = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& cb : cbs) cb();
  }
};

}  // namespace detail

using detail::CancelState;

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept
    : state_(std::move(o.state_)), it_(o.it_), active_(o.active_) {
  o.active_ = false;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    this->~CancelRegistration();
    state_ = std::move(o.state_);
    it_ = o.it_;
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (!active_ || !state_) return;
  std::lock_guard lk(state_->mu);
  // After cancellation the list was moved out; the iterator is no longer ours to erase.
  if (!state_->cancelled) state_->callbacks.erase(it_);
  active_ = false;
}

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

bool CancelToken::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

bool CancelToken::waitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->cancelled; });
}

void CancelToken::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->cancelled; });
}

CancelRegistration CancelToken::onCancel(std::function<void()> cb) const {
  CancelRegistration reg;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.it_ = state_->callbacks.insert(state_->callbacks.end(), std::move(cb));
      reg.active_ = true;
      return reg;
    }
  }
  cb();
  return reg;
}

CancelSource::CancelSource() : state_(std::make_shared<CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent) : CancelSource() {
  std::weak_ptr<CancelState> weak = state_;
  parentReg_ = parent.onCancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
}

CancelSource::~CancelSource() {
  if (timerState_) timerState_->cancel();  // ends the deadline thread early
}

void CancelSource::cancel() { state_->cancel(); }

bool CancelSource::cancelled() const { return CancelToken(state_).cancelled(); }

void CancelSource::cancelAfter(std::chrono::steady_clock::duration d) {
  if (!timerState_) timerState_ = std::make_shared<CancelState>();
  std::weak_ptr<CancelState> target = state_;
  std::thread([stop = timerState_, target, d] {
    if (CancelToken(stop).waitFor(d)) return;
    if (auto s = target.lock()) s->cancel();
  }).detach();
}

}  // namespace quillmoss
