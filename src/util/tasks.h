#pragma once
// Background tasks that an owner must not outlive: each runs on its own thread, finished
// threads are reaped when the next one starts, and `joinAll` waits for the rest.
// Thread-safe.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillmoss {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  // False when no thread could be started (the system is out of them); `fn` then never runs.
  bool spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t([fn = std::move(fn), done] {
        fn();
        done->store(true);
      });
      tasks_.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Waits for every task, including ones that running tasks start meanwhile.
  void joinAll() {
    for (;;) {
      std::list<Task> tasks;
      {
        std::lock_guard lk(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks)
        if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

// A text that is replaced as a whole and read without tearing.
class AtomicText {
 public:
  std::string load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

}  // namespace quillmoss
