#include "preview/thumbs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "config/config.h"
#include "domain/kinds.h"
#include "platform/platform.h"
#include "preview/render.h"
#include "util/filetime.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

// Items read straight from the store carry no Ext; it is by definition the name's.
std::string extOf(const Item& item) {
  return item.Ext.empty() ? Ext(item.Path) : item.Ext;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error noPreview() {
  return Error(std::string(kNoPreview));
}

// A renderer that throws has failed like one that returns an error: the other renderer,
// or "no preview", takes over and the request goes on.
template <class F, class... A>
bool rendered(const F& render, A&&... args) {
  if (!render) return false;
  try {
    return render(std::forward<A>(args)...).ok();
  } catch (...) {
    return false;
  }
}

int slotCount() {
  int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return std::max(2, half);
}

ThumbRenderers withClock(ThumbRenderers r) {
  if (!r.now) r.now = [] { return std::chrono::steady_clock::now(); };
  return r;
}

}  // namespace

std::string_view PreviewKind(const Item& item) {
  if (item.Kind == kind::project || item.Kind == kind::folder) return "none";
  const std::string ext = extOf(item);
  if (IsImageExt(ext) || IsSystemPreviewExt(ext)) return "image";
  if (IsTextLike(ext) && item.Size < kTextPreviewMaxSize) return "text";
  return "none";
}

ThumbRenderers systemRenderers(Platform& platform) {
  ThumbRenderers r;
  r.builtin = [](const std::string& src, std::string_view ext, const std::string& out) {
    return renderBuiltin(src, ext, out);
  };
  r.system = [&platform](const std::string& src, const std::string& out, int size) {
    return platform.osThumb(src, out, size, renderWithLoaders);
  };
  return r;
}

std::unique_ptr<Thumbs> NewThumbs(std::string folder, Platform& platform) {
  return std::make_unique<Thumbs>(std::move(folder), systemRenderers(platform));
}

Thumbs::Thumbs(std::string folder, ThumbRenderers renderers)
    : dir_(std::move(folder)),
      r_(withClock(std::move(renderers))),
      slots_(slotCount()),
      freeSlots_(slots_) {
  (void)makeDirs(dir_, 0700);
}

Thumbs::~Thumbs() {
  {
    std::lock_guard lk(slotMu_);
    closing_ = true;
  }
  slotFreed_.notify_all();
  tasks_.joinAll();
}

std::string Thumbs::cacheName(const Item& item) {
  return std::to_string(item.ID) + "-" + std::to_string(item.Mtime) + "-" +
         std::to_string(item.Size) + ".jpg";
}

bool Thumbs::takeSlot() {
  std::unique_lock lk(slotMu_);
  slotFreed_.wait(lk, [&] { return freeSlots_ > 0 || closing_; });
  if (closing_) return false;
  --freeSlots_;
  return true;
}

void Thumbs::giveSlot() {
  {
    std::lock_guard lk(slotMu_);
    ++freeSlots_;
  }
  slotFreed_.notify_one();
}

// Enough for every card a phone pages through in a long session; past it, forgetting the
// oldest failures only costs them one more try.
constexpr size_t kMaxRememberedFailures = 4096;

bool Thumbs::failedRecently(const std::string& path) {
  const auto now = r_.now();
  std::lock_guard lk(mu_);
  auto it = failed_.find(path);
  return it != failed_.end() && now - it->second < kRetryFailedAfter;
}

void Thumbs::noteFailure(const std::string& path) {
  const auto now = r_.now();
  std::lock_guard lk(mu_);
  if (failed_.size() >= kMaxRememberedFailures)
    std::erase_if(failed_, [&](const auto& f) { return now - f.second >= kRetryFailedAfter; });
  if (failed_.size() >= kMaxRememberedFailures) failed_.clear();
  failed_[path] = now;
}

Result<std::string> Thumbs::Get(const Item& item) {
  if (PreviewKind(item) != "image") return noPreview();
  const std::string path = joinPath(dir_, cacheName(item));
  if (isRegularFile(path)) return path;
  if (failedRecently(path)) return noPreview();

  std::promise<void> mine;
  std::shared_future<void> other;
  {
    std::lock_guard lk(mu_);
    if (auto it = inFlight_.find(path); it != inFlight_.end()) {
      other = it->second;
    } else {
      inFlight_.emplace(path, mine.get_future().share());
    }
  }
  if (other.valid()) {
    // Waiters never render: a picture that just failed would fail again, and retrying
    // would multiply the cost of every broken file by the number of cards asking for it.
    if (r_.waitingForRender) r_.waitingForRender(path);
    other.wait();
    if (isRegularFile(path)) return path;
    return noPreview();
  }

  std::string tmp;
  bool slot = false;
  // Every way out, in this order: no half-written picture is left behind, the slot is free
  // before anyone is woken, and only then does the path leave the table.
  struct Finish {
    Thumbs& t;
    const std::string& path;
    std::string& tmp;
    bool& slot;
    std::promise<void>& signal;
    ~Finish() {
      if (!tmp.empty()) ::unlink(tmp.c_str());
      if (slot) t.giveSlot();
      std::lock_guard lk(t.mu_);
      t.inFlight_.erase(path);
      signal.set_value();
    }
  } finish{*this, path, tmp, slot, mine};

  if (r_.waitingForSlot) r_.waitingForSlot();
  slot = takeSlot();
  if (!slot) return noPreview();  // the cache is closing
  // Same folder as the picture, so the final rename is atomic; the random part keeps a
  // render that outlived its table entry (a purge ran) from sharing a file with the next.
  tmp = path + "." + RandomToken(6) + ".part";

  const std::string ext = extOf(item);
  bool ok = IsImageExt(ext) && rendered(r_.builtin, item.Path, std::string_view(ext), tmp);
  if (!ok) ok = rendered(r_.system, item.Path, tmp, kThumbEdge);
  if (!ok) {
    noteFailure(path);
    return noPreview();
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(errnoText("rename", tmp, errno));
  return path;
}

void Thumbs::Prefetch(const std::vector<Item>& items) {
  for (const Item& item : items) {
    if (PreviewKind(item) != "image") continue;
    // Most cards of a queue were warmed, or tried, by an earlier one: a thread each would
    // only find that out.
    const std::string path = joinPath(dir_, cacheName(item));
    if (isRegularFile(path) || failedRecently(path)) continue;
    // A task's thread is a boundary: nothing it meets may end the process. When no thread
    // can be had, this card shows its picture when it is asked for instead.
    (void)tasks_.spawn([this, item] {
      try {
        (void)Get(item);
      } catch (...) {
      }
    });
  }
}

void Thumbs::Purge(int64_t limit) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  struct Entry {
    std::string path;
    int64_t size;
    timespec mtime;
  };
  std::vector<Entry> entries;
  int64_t total = 0;
  for (const std::string& n : names) {
    std::string p = joinPath(dir_, n);
    struct stat st {};
    // Vanished since the listing (a render's temporary file, a concurrent purge): nothing
    // to count.
    if (::lstat(p.c_str(), &st) != 0) continue;
    entries.push_back({std::move(p), static_cast<int64_t>(st.st_size), mtimeOf(st)});
    total += static_cast<int64_t>(st.st_size);
  }
  if (total <= limit) return;

  // Stable, so pictures of one moment go in name order and two purges agree.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    return a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // Cutting well below the limit keeps the next scans from purging again at once.
  const int64_t target = limit * 3 / 4;
  for (const Entry& e : entries) {
    if (total <= target) break;
    if (std::remove(e.path.c_str()) == 0) total -= e.size;
  }
}

}  // namespace quillmoss
