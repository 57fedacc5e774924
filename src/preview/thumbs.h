#pragma once
// The preview cache: card pictures made on demand as small JPEG files in a folder of the
// data folder, so they survive restarts. Each picture is made once even when many requests
// ask for it at the same moment, only a few are made in parallel, the phone's next cards are
// warmed ahead, and the folder is trimmed after each scan. Nothing about it is in the store.
// Thread-safe: every public member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/item.h"
#include "util/result.h"
#include "util/tasks.h"

namespace quillmoss {

class Platform;

// Text files up to this size get a text preview; larger ones would only show their start.
inline constexpr int64_t kTextPreviewMaxSize = 4'194'304;

// "none", "image" or "text": which preview the phone shows for an item.
std::string_view PreviewKind(const Item& item);

// The renderers behind the cache and two observation points, replaceable so that tests
// control the outside world and line concurrent calls up without sleeping.
struct ThumbRenderers {
  // Decodes the common image formats itself (renderBuiltin).
  std::function<Result<>(const std::string& src, std::string_view ext, const std::string& out)>
      builtin;
  // The operating system's picture of anything it can show (Platform::osThumb).
  std::function<Result<>(const std::string& src, const std::string& out, int size)> system;
  // Called when a Get is about to wait for the render another call is making of `path`.
  std::function<void(const std::string& path)> waitingForRender;
  // Called when a Get that renders is about to ask for a render slot.
  std::function<void()> waitingForSlot;
  // The clock of the memory of failed renders; steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// A picture that could not be made is not tried again for this long, unless its file
// changes (which gives it a new cache name): phones ask for the same cards over and over,
// and every try may decode a large file or start a system tool.
inline constexpr std::chrono::minutes kRetryFailedAfter{10};

// renderBuiltin and `platform`'s osThumb; `platform` must outlive every cache using them.
ThumbRenderers systemRenderers(Platform& platform);

class Thumbs {
 public:
  // `folder` is created (with parents, 0700); a failure shows later as failed renames.
  Thumbs(std::string folder, ThumbRenderers renderers);
  // Prefetch tasks still waiting for a slot give up; renders already running are finished
  // and waited for, so no task outlives the cache.
  ~Thumbs();
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  const std::string& Dir() const { return dir_; }
  // How many renders may run at once: max(2, half the logical processors).
  int renderSlots() const { return slots_; }

  // The cache file of an "image" item, made now if it is missing. Errors: kNoPreview when
  // there is no picture, or the failure of moving the finished picture into place.
  Result<std::string> Get(const Item& item);
  // Starts one background Get per "image" item, results ignored; returns at once.
  void Prefetch(const std::vector<Item>& items);
  // Once the folder holds more than `limit` bytes, deletes the oldest entries until it holds
  // at most three quarters of it.
  void Purge(int64_t limit);

  // "%d-%d-%d.jpg" of id, mtime and size: an edited file gets a new name.
  static std::string cacheName(const Item& item);

 private:
  bool takeSlot();
  void giveSlot();

  const std::string dir_;
  const ThumbRenderers r_;
  const int slots_;

  // Guards only the in-flight table; never held while rendering or waiting.
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_future<void>> inFlight_;
  // Cache paths whose render failed, with the time it did; guarded by mu_.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> failed_;
  bool failedRecently(const std::string& path);  // takes mu_
  void noteFailure(const std::string& path);     // takes mu_

  std::mutex slotMu_;
  std::condition_variable slotFreed_;
  int freeSlots_;
  bool closing_ = false;  // guarded by slotMu_

  // Prefetches; joined before the cache goes away.
  TaskGroup tasks_;
};

// The agent's cache in `folder`, rendering with the built-in decoder and `platform`.
std::unique_ptr<Thumbs> NewThumbs(std::string folder, Platform& platform);

}  // namespace quillmoss
