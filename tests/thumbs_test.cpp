#include "preview/thumbs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "domain/kinds.h"
#include "preview/render.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::setMtime;
using testing::TempDir;
using testing::Gate;
using testing::waitFor;
using testing::writeFile;
using testing::writeSparseFile;

enum class Outcome { write, fail, raise };

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

bool hasPartFile(const std::string& dir) {
  auto names = namesIn(dir);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.ends_with(".part"); });
}

Item photo(int64_t id, std::string ext, int64_t mtime = 1'700'000'000, int64_t size = 12345) {
  Item it;
  it.ID = id;
  it.Name = "p" + std::to_string(id) + "." + ext;
  it.Path = "/home/u/Pictures/" + it.Name;
  it.Kind = std::string(kind::photo);
  it.Ext = std::move(ext);
  it.Size = size;
  it.Mtime = mtime;
  return it;
}

// A cache on fake renderers that record how they were called.
class ThumbsTest : public ::testing::Test {
 protected:
  ThumbRenderers fakes() {
    ThumbRenderers r;
    r.builtin = [this](const std::string& src, std::string_view ext, const std::string& out) {
      {
        std::lock_guard lk(mu);
        builtinCalls.push_back({src, std::string(ext), out});
      }
      return act(builtinDoes, out);
    };
    r.system = [this](const std::string& src, const std::string& out, int size) {
      {
        std::lock_guard lk(mu);
        systemCalls.push_back({src, std::to_string(size), out});
      }
      return act(systemDoes, out);
    };
    r.waitingForRender = [this](const std::string& path) {
      if (onWaitForRender) onWaitForRender(path);
    };
    r.waitingForSlot = [this] {
      if (onWaitForSlot) onWaitForSlot();
    };
    return r;
  }

  Result<> act(Outcome o, const std::string& out) {
    if (duringRender) duringRender(out);
    // A failing renderer may leave a half-written file; the cache must clear it away.
    writeFile(out, o == Outcome::write ? "jpeg" : "half");
    if (o == Outcome::raise) throw std::runtime_error("decoder blew up");
    if (o == Outcome::fail) return Error("cannot decode");
    return {};
  }

  std::unique_ptr<Thumbs> make() {
    ThumbRenderers r = fakes();
    r.now = [this] { return clock; };
    return std::make_unique<Thumbs>(dir, r);
  }
  size_t renders() {
    std::lock_guard lk(mu);
    return builtinCalls.size() + systemCalls.size();
  }

  struct Call {
    std::string src, arg, out;
  };

  TempDir tmp;
  const std::string dir = tmp / "data/previews";
  std::mutex mu;
  std::vector<Call> builtinCalls;
  std::vector<Call> systemCalls;
  Outcome builtinDoes = Outcome::write;
  Outcome systemDoes = Outcome::write;
  std::function<void(const std::string& out)> duringRender;
  std::function<void(const std::string& path)> onWaitForRender;
  std::function<void()> onWaitForSlot;
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
};

TEST_F(ThumbsTest, AFailedPictureIsNotTriedAgainUntilItsFileChangesOrTimePasses) {
  auto thumbs = make();
  builtinDoes = Outcome::fail;
  systemDoes = Outcome::fail;
  Item it = photo(7, "jpg");
  EXPECT_FALSE(thumbs->Get(it).ok());
  ASSERT_EQ(renders(), 2u);  // the built-in decoder, then the system

  // Asked again, directly or by the warming of a later queue: no new try.
  builtinDoes = Outcome::write;
  clock += kRetryFailedAfter - std::chrono::seconds(1);
  EXPECT_FALSE(thumbs->Get(it).ok());
  thumbs->Prefetch({it});
  thumbs.reset();  // joins the prefetch tasks
  EXPECT_EQ(renders(), 2u);

  // An edited file is a new picture.
  thumbs = make();
  builtinDoes = Outcome::fail;
  EXPECT_FALSE(thumbs->Get(it).ok());
  const size_t before = renders();
  builtinDoes = Outcome::write;
  Item edited = it;
  edited.Mtime += 1;
  EXPECT_TRUE(thumbs->Get(edited).ok());
  EXPECT_EQ(renders(), before + 1);

  // And after a while the old one gets another chance.
  clock += kRetryFailedAfter;
  EXPECT_TRUE(thumbs->Get(it).ok());
  EXPECT_EQ(renders(), before + 2);
}

TEST(PreviewKind, FirstMatchingRuleDecides) {
  struct Case {
    std::string_view kind, ext;
    int64_t size;
    std::string_view want;
  };
  const Case cases[] = {
      {kind::project, "jpg", 10, "none"},  // a project named like a picture is still a project
      {kind::folder, "png", 10, "none"},
      {kind::photo, "jpg", 10, "image"},
      {kind::photo, "heic", 10, "image"},
      {kind::document, "pdf", 10, "image"},
      {kind::video, "mov", 5'000'000'000, "image"},  // pictures have no size limit
      {kind::document, "md", 4'194'303, "text"},
      {kind::document, "md", 4'194'304, "none"},
      {kind::code, "py", 0, "text"},
      {kind::other, "xyz", 10, "none"},
      {kind::other, "", 10, "none"},
  };
  for (const Case& c : cases) {
    Item it;
    it.Kind = std::string(c.kind);
    it.Ext = std::string(c.ext);
    it.Path = "/h/x" + (c.ext.empty() ? "" : "." + std::string(c.ext));
    it.Size = c.size;
    EXPECT_EQ(PreviewKind(it), c.want) << c.kind << " " << c.ext << " " << c.size;
  }
  // Items read from the store carry only their path; the extension comes from it.
  Item bare;
  bare.Kind = std::string(kind::photo);
  bare.Path = "/h/IMG_1.PNG";
  EXPECT_EQ(PreviewKind(bare), "image");
}

TEST_F(ThumbsTest, MakesItsPrivateFolderAndNamesFilesByIdMtimeAndSize) {
  auto t = make();
  EXPECT_EQ(t->Dir(), dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(t->renderSlots(),
            std::max(2, static_cast<int>(std::thread::hardware_concurrency() / 2)));

  auto got = t->Get(photo(42, "jpg", 1'700'000'000, 12345));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, dir + "/42-1700000000-12345.jpg");
  EXPECT_EQ(testing::readFileText(*got), "jpeg");
  // A cached picture is returned without rendering again, by this cache or a new one.
  EXPECT_EQ(t->Get(photo(42, "jpg")).value_or(""), *got);
  EXPECT_EQ(make()->Get(photo(42, "jpg")).value_or(""), *got);
  EXPECT_EQ(renders(), 1u);
}

TEST_F(ThumbsTest, ChoosesRenderersByExtensionAndFallsBack) {
  struct Case {
    std::string_view ext;
    Outcome builtin, system;
    size_t builtinCalls, systemCalls;
    bool pictured;
  };
  const Case cases[] = {
      {"jpg", Outcome::write, Outcome::write, 1, 0, true},
      {"jpg", Outcome::fail, Outcome::write, 1, 1, true},  // a corrupt JPEG: the system's turn
      {"png", Outcome::raise, Outcome::write, 1, 1, true},
      {"gif", Outcome::fail, Outcome::fail, 1, 1, false},
      {"heic", Outcome::write, Outcome::write, 0, 1, true},  // only the system decodes these
      {"pdf", Outcome::write, Outcome::raise, 0, 1, false},
      {"md", Outcome::write, Outcome::write, 0, 0, false},  // text previews are not pictures
      {"zip", Outcome::write, Outcome::write, 0, 0, false},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " case " + std::to_string(id));
    builtinCalls.clear();
    systemCalls.clear();
    builtinDoes = c.builtin;
    systemDoes = c.system;
    auto t = make();
    Item it = photo(++id, std::string(c.ext));
    auto got = t->Get(it);
    ASSERT_EQ(builtinCalls.size(), c.builtinCalls);
    ASSERT_EQ(systemCalls.size(), c.systemCalls);
    if (c.pictured) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, dir + "/" + Thumbs::cacheName(it));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, kNoPreview);
      EXPECT_FALSE(fs::exists(dir + "/" + Thumbs::cacheName(it)));
    }
    // Both renderers write into a temporary file beside the picture, never into place.
    const std::string part = dir + "/" + Thumbs::cacheName(it) + ".";
    for (const Call& call : builtinCalls) {
      EXPECT_EQ(call.src, it.Path);
      EXPECT_EQ(call.arg, c.ext);
      EXPECT_TRUE(call.out.starts_with(part) && call.out.ends_with(".part")) << call.out;
      EXPECT_EQ(call.out.size(), part.size() + 8 + 5) << call.out;
    }
    for (const Call& call : systemCalls) {
      EXPECT_EQ(call.src, it.Path);
      EXPECT_EQ(call.arg, std::to_string(kThumbEdge));
      EXPECT_TRUE(call.out.starts_with(part) && call.out.ends_with(".part")) << call.out;
    }
    if (c.builtinCalls && c.systemCalls) {
      EXPECT_EQ(builtinCalls[0].out, systemCalls[0].out);
    }
    EXPECT_FALSE(hasPartFile(dir));
  }
}

TEST_F(ThumbsTest, AFailedRenameIsReturnedAndLeavesNoTemporaryFile) {
  auto t = make();
  Item it = photo(7, "jpg");
  const std::string path = dir + "/" + Thumbs::cacheName(it);
  // Something that is not a picture took the name while rendering: a non-empty folder.
  duringRender = [&](const std::string&) { writeFile(path + "/x", "x"); };
  auto got = t->Get(it);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message, kNoPreview);
  EXPECT_NE(got.error().message.find("rename"), std::string::npos) << got.error().message;
  EXPECT_FALSE(hasPartFile(dir));
}

TEST_F(ThumbsTest, AnEditedFileGetsANewPictureAndTheOldOneStays) {
  auto t = make();
  auto before = t->Get(photo(9, "jpg", 100, 5000));
  auto after = t->Get(photo(9, "jpg", 200, 5000));
  auto grown = t->Get(photo(9, "jpg", 200, 6000));
  ASSERT_TRUE(before.ok() && after.ok() && grown.ok());
  EXPECT_EQ(std::set<std::string>({*before, *after, *grown}).size(), 3u);
  EXPECT_EQ(namesIn(dir),
            (std::set<std::string>{"9-100-5000.jpg", "9-200-5000.jpg", "9-200-6000.jpg"}));
  EXPECT_EQ(renders(), 3u);
}

// Two cards asking for one picture at the same moment: the second caller waits for the
// first one's render and never renders by itself, whether that render works or not.
TEST_F(ThumbsTest, SimultaneousRequestsShareOneRender) {
  for (bool works : {true, false}) {
    SCOPED_TRACE(works ? "render works" : "render fails");
    builtinCalls.clear();
    systemCalls.clear();
    builtinDoes = systemDoes = works ? Outcome::write : Outcome::fail;
    Gate waiterArrived;
    onWaitForRender = [&](const std::string&) { waiterArrived.open(); };
    // The render holds on until the other caller has found it in progress.
    duringRender = [&](const std::string&) { EXPECT_TRUE(waiterArrived.wait()); };
    auto t = make();
    Item it = photo(works ? 1 : 2, "jpg");
    Result<std::string> a = Error("unset"), b = Error("unset");
    std::thread ta([&] { a = t->Get(it); });
    std::thread tb([&] { b = t->Get(it); });
    ta.join();
    tb.join();
    EXPECT_EQ(builtinCalls.size(), 1u);
    EXPECT_EQ(systemCalls.size(), works ? 0u : 1u);
    if (works) {
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(*a, *b);
      EXPECT_EQ(*a, dir + "/" + Thumbs::cacheName(it));
    } else {
      ASSERT_FALSE(a.ok() || b.ok());
      EXPECT_EQ(a.error().message, kNoPreview);
      EXPECT_EQ(b.error().message, kNoPreview);
    }
    EXPECT_FALSE(hasPartFile(dir));
  }
}

TEST_F(ThumbsTest, RendersNoMoreAtOnceThanThereAreSlots) {
  auto t = make();
  const int slots = t->renderSlots();
  const int requests = slots + 3;
  std::mutex m;
  std::condition_variable changed;
  int asked = 0, active = 0, peak = 0;
  Gate release;
  onWaitForSlot = [&] {
    std::lock_guard lk(m);
    ++asked;
    changed.notify_all();
  };
  duringRender = [&](const std::string&) {
    {
      std::lock_guard lk(m);
      peak = std::max(peak, ++active);
      changed.notify_all();
    }
    EXPECT_TRUE(release.wait());
    std::lock_guard lk(m);
    --active;
  };
  std::vector<std::thread> callers;
  std::vector<Result<std::string>> results(requests, Error("unset"));
  for (int i = 0; i < requests; ++i)
    callers.emplace_back([&, i] { results[i] = t->Get(photo(100 + i, "jpg")); });
  {
    // Every request is in, and the slots are full: the rest are queued for one.
    std::unique_lock lk(m);
    EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(30),
                                 [&] { return asked == requests && active == slots; }));
  }
  release.open();
  for (auto& c : callers) c.join();
  EXPECT_EQ(peak, slots);
  EXPECT_EQ(renders(), static_cast<size_t>(requests));
  for (auto& r : results) EXPECT_TRUE(r.ok());
}

TEST_F(ThumbsTest, PrefetchRendersPicturesInTheBackground) {
  Gate go;
  duringRender = [&](const std::string&) { EXPECT_TRUE(go.wait()); };
  auto t = make();
  Item jpg = photo(1, "jpg"), heic = photo(2, "heic"), md = photo(3, "md");
  Item folder = photo(4, "png");
  folder.Kind = std::string(kind::folder);
  t->Prefetch({jpg, heic, md, folder});
  // Back before any render could finish: every render is still held at the gate.
  EXPECT_TRUE(namesIn(dir).empty());
  go.open();
  EXPECT_TRUE(waitFor([&] {
    return fs::exists(dir + "/" + Thumbs::cacheName(jpg)) &&
           fs::exists(dir + "/" + Thumbs::cacheName(heic));
  }));
  t.reset();  // waits for the tasks
  EXPECT_EQ(builtinCalls.size(), 1u);
  EXPECT_EQ(systemCalls.size(), 1u);
  EXPECT_EQ(namesIn(dir).size(), 2u);
}

// The agent shuts down while the phone's prefetches are still queued for slots.
TEST_F(ThumbsTest, ClosingWithPrefetchesInFlightWaitsForThemSafely) {
  Gate go;
  std::atomic<int> entered{0};
  duringRender = [&](const std::string&) {
    ++entered;
    EXPECT_TRUE(go.wait());
  };
  auto t = make();
  const int slots = t->renderSlots();
  std::vector<Item> items;
  for (int i = 0; i < slots + 4; ++i) items.push_back(photo(200 + i, "jpg"));
  t->Prefetch(items);
  ASSERT_TRUE(waitFor([&] { return entered.load() == slots; }));
  std::thread closer([&] { t.reset(); });
  go.open();
  closer.join();
  EXPECT_GE(renders(), static_cast<size_t>(slots));
  EXPECT_LE(renders(), items.size());
  EXPECT_FALSE(hasPartFile(dir));
}

class ThumbsPurge : public ThumbsTest {
 protected:
  static constexpr int64_t kLimit = 838'860'800;
  static constexpr int64_t kMiB100 = 104'857'600;
  static constexpr int64_t t0 = 1'700'000'000;

  int64_t totalSize() {
    int64_t total = 0;
    for (const auto& n : namesIn(dir)) total += static_cast<int64_t>(fs::file_size(dir + "/" + n));
    return total;
  }
};

TEST_F(ThumbsPurge, CutsBackOnlyPastTheLimitOldestFirst) {
  auto t = make();
  // Eight pictures of 100 MiB, newest first by name so that name order would be wrong.
  for (int i = 0; i < 8; ++i)
    writeSparseFile(dir + "/" + std::string(1, static_cast<char>('h' - i)) + ".jpg", kMiB100,
                    t0 + i);
  const auto all = namesIn(dir);
  t->Purge(kLimit);
  EXPECT_EQ(namesIn(dir), all) << "exactly at the limit: left alone";

  writeSparseFile(dir + "/z.jpg", 1, t0 + 100);
  t->Purge(kLimit);
  // 800 MiB + 1 byte: three of the oldest go to get under 600 MiB.
  EXPECT_EQ(namesIn(dir),
            (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg", "z.jpg"}));
  EXPECT_LE(totalSize(), 629'145'600);
}

TEST_F(ThumbsPurge, SmallFolders) {
  struct File {
    std::string name;
    int64_t size, mtime;
  };
  struct Case {
    std::string_view what;
    std::vector<File> files;
    int64_t limit;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"equal times go in name order",
       {{"d", 100, t0}, {"b", 100, t0}, {"a", 100, t0}, {"c", 100, t0}},
       300,
       {"c", "d"}},
      {"leftover temporary files count and go too",
       {{"1-2-3.jpg", 200, t0 + 1}, {"1-2-3.jpg.abcdefgh.part", 200, t0}},
       300,
       {"1-2-3.jpg"}},
      {"three quarters of the limit, rounded down: 302 * 3 / 4 = 226",
       {{"a", 77, t0}, {"b", 226, t0 + 1}},
       302,
       {"b"}},
      {"at the limit nothing goes", {{"a", 150, t0}, {"b", 150, t0 + 1}}, 300, {"a", "b"}},
      {"an empty folder", {}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    auto t = make();
    for (const File& f : c.files) writeSparseFile(dir + "/" + f.name, f.size, f.mtime);
    t->Purge(c.limit);
    EXPECT_EQ(namesIn(dir), c.left);
  }
}

TEST_F(ThumbsPurge, AnEntryThatCannotBeDeletedIsPassedOver) {
  auto t = make();
  // A non-empty folder: its size counts, it is the oldest, and removing it fails.
  writeFile(dir + "/stuck/inside", "x");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/stuck").c_str(), &st), 0);
  const int64_t d = st.st_size;
  ASSERT_GT(d, 0) << "this file system gives folders no size";
  setMtime(dir + "/stuck", t0);
  for (int i = 1; i <= 4; ++i) writeSparseFile(dir + "/f" + std::to_string(i), d, t0 + i);
  // 5d bytes against a limit of 5d - 1: the total must come down to (5d - 1) * 3 / 4, and
  // only the two files that were really deleted count towards it.
  t->Purge(5 * d - 1);
  EXPECT_EQ(namesIn(dir), (std::set<std::string>{"stuck", "f3", "f4"}));
}

TEST_F(ThumbsPurge, AMissingFolderIsNoError) {
  auto t = make();
  fs::remove_all(dir);
  t->Purge(0);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace quillmoss
