#include "platform/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

using Events = std::vector<WatchEvent>;

struct Seen {
  std::set<std::string> folders;  // the folders reported changed
  bool overflow = false;
};

// The real inotify watcher on a temporary folder. Nothing here sleeps: to learn that every
// event of an action has arrived, a test gives the marker folder a new entry afterwards and
// waits for that, since the kernel queues a watcher's events in order.
class WatchTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string marker = dir / "m";
  std::unique_ptr<FolderWatcher> watcher;

  void SetUp() override {
    fs::create_directory(marker);
    ASSERT_NO_FATAL_FAILURE(make({}));
  }

  void make(WatchOptions o) {
    auto w = makeFolderWatcher(std::move(o));
    ASSERT_TRUE(w.ok()) << w.error().message;
    watcher = std::move(*w);
  }

  void watch(const std::string& folder) {
    Result<> r = watcher->add(folder);
    ASSERT_TRUE(r.ok()) << folder << ": " << r.error().message;
  }

  // Calls wait() until `done` holds for everything that came, or `limit` passes.
  Events collect(const std::function<bool(const Events&)>& done,
                 std::chrono::milliseconds limit = 10s) {
    Events all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(all) && std::chrono::steady_clock::now() < deadline)
      for (auto& e : watcher->wait(100ms)) all.push_back(std::move(e));
    return all;
  }

  // What was reported since the last call, the marker folder left out; the marker folder
  // must be watched.
  Seen settle() {
    writeFile(marker + "/" + std::to_string(++marks_), "");
    bool marked = false;
    Events events = collect([&](const Events& got) {
      for (const auto& e : got) marked = marked || e.folder == marker;
      return marked;
    });
    EXPECT_TRUE(marked) << "the marker folder's event never came";
    Seen s;
    for (const auto& e : events) {
      if (e.type == WatchEvent::Type::overflow)
        s.overflow = true;
      else if (e.folder != marker)
        s.folders.insert(e.folder);
    }
    return s;
  }

 private:
  int marks_ = 0;
};

using Folders = std::set<std::string>;

// The watches the kernel holds for this process, from every inotify descriptor's fdinfo.
size_t kernelWatches() {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.rfind("inotify wd:", 0) == 0) ++n;
  }
  return n;
}

// Creates `count` empty files in `folder`, named from `prefix`.
void flood(const std::string& folder, const std::string& prefix, long count) {
  for (long i = 0; i < count; ++i) {
    int fd = ::open((folder + "/" + prefix + std::to_string(i)).c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

TEST_F(WatchTest, EachChangeReportsTheFoldersWhoseEntriesChanged) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> act;
    Folders expected;  // relative to the temporary folder
    size_t watchesAfter = 4;
  };
  const Case cases[] = {
      {"create", [](const TempDir& d) { writeFile(d / "a/new", "x"); }, {"a"}},
      {"delete", [](const TempDir& d) { fs::remove(d / "a/f"); }, {"a"}},
      {"rename within", [](const TempDir& d) { fs::rename(d / "a/f", d / "a/g"); }, {"a"}},
      {"move between", [](const TempDir& d) { fs::rename(d / "a/f", d / "b/f"); }, {"a", "b"}},
      {"write", [](const TempDir& d) { std::ofstream(d / "a/f", std::ios::app) << "more"; }, {"a"}},
      {"attributes", [](const TempDir& d) { ::chmod((d / "a/f").c_str(), 0600); }, {"a"}},
      {"create below", [](const TempDir& d) { writeFile(d / "a/sub/x", ""); }, {"a/sub"}},
      // A watched folder that goes is its parent's change, and its watch ends with it.
      {"delete watched folder", [](const TempDir& d) { fs::remove(d / "a/sub"); }, {"a"}, 3},
      {"move watched folder",
       [](const TempDir& d) { fs::rename(d / "a/sub", d / "b/sub"); },
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::create_directories(d / "a/sub");
    fs::create_directory(d / "b");
    writeFile(d / "a/f", "data");
    ::chmod((d / "a/f").c_str(), 0644);
    watch(marker);
    for (const char* f : {"a", "b", "a/sub"}) watch(d / f);
    settle();

    c.act(d);
    Seen s = settle();
    Folders expected;
    for (const auto& f : c.expected) expected.insert(d / f);
    EXPECT_EQ(s.folders, expected);
    EXPECT_FALSE(s.overflow);
    EXPECT_EQ(watcher->size(), c.watchesAfter);
    watcher->removeAll();
  }
}

// A renamed folder keeps its watch under the kernel's one number: whether the new name is
// added before or after the old one is removed, the new name alone is watched afterwards.
TEST_F(WatchTest, RenamedFolderReaddedReportsOnlyUnderItsNewName) {
  for (bool addFirst : {true, false}) {
    SCOPED_TRACE(addFirst ? "add new, then remove old" : "remove old, then add new");
    TempDir d;
    std::string before = d / "B", after = d / "C";
    fs::create_directory(before);
    watch(marker);
    watch(before);
    fs::rename(before, after);
    settle();

    if (addFirst) {
      watch(after);
      watcher->remove(before);
    } else {
      watcher->remove(before);
      watch(after);
    }
    EXPECT_EQ(watcher->size(), 2u);
    writeFile(after + "/x", "");
    EXPECT_EQ(settle().folders, Folders{after});
    // Nothing of the old name is left to remove the new one's watch.
    watcher->remove(before);
    writeFile(after + "/y", "");
    EXPECT_EQ(settle().folders, Folders{after});
    watcher->removeAll();
  }
}

TEST_F(WatchTest, LimitOfWatchesRefusesTheNextFolder) {
  WatchOptions o;
  o.maxWatches = 2;
  ASSERT_NO_FATAL_FAILURE(make(o));
  for (const char* f : {"a", "b", "c"}) fs::create_directory(dir / f);
  watch(dir / "a");
  watch(dir / "b");
  Result<> r = watcher->add(dir / "c");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Errc::watch_limit)) << r.error().message;
  EXPECT_EQ(watcher->size(), 2u);
  // A folder watched already takes no new watch.
  watch(dir / "a");
  watcher->remove(dir / "a");
  watch(dir / "c");
  EXPECT_EQ(watcher->size(), 2u);
}

TEST_F(WatchTest, RefusesWhatIsNotAFolder) {
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  writeFile(dir / "file", "");
  for (const char* name : {"link", "file", "missing"}) {
    SCOPED_TRACE(name);
    Result<> r = watcher->add(dir / name);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().is(Errc::watch_limit));
    EXPECT_NE(r.error().message.find(dir / name), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(watcher->size(), 0u);
}

// Removed watches are given back to the system, whose limit every program shares.
TEST_F(WatchTest, RemovedWatchesLeaveTheKernel) {
  for (const char* f : {"a", "b", "c"}) fs::create_directory(dir / f);
  for (const char* f : {"a", "b", "c"}) watch(dir / f);
  EXPECT_EQ(kernelWatches(), 3u);
  watcher->remove(dir / "a");
  watcher->remove(dir / "a");
  watcher->remove(dir / "never");
  EXPECT_EQ(watcher->size(), 2u);
  EXPECT_EQ(kernelWatches(), 2u);
  watcher->removeAll();
  EXPECT_EQ(watcher->size(), 0u);
  EXPECT_EQ(kernelWatches(), 0u);
}

TEST_F(WatchTest, NothingOfEarlierWatchesAfterRemoveAll) {
  std::string a = dir / "a";
  fs::create_directory(a);
  watch(a);
  watch(marker);
  writeFile(a + "/queued", "");  // unread when the watches go

  watcher->removeAll();
  watch(marker);
  writeFile(a + "/after", "");
  EXPECT_EQ(settle().folders, Folders{});
}

TEST_F(WatchTest, WakeEndsAWait) {
  // Before the wait: the next one returns at once.
  watcher->wake();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(watcher->wait(30s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // During it, from another thread.
  start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    watcher->wake();
  });
  EXPECT_TRUE(watcher->wait(30s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  waker.join();
}

TEST_F(WatchTest, QueueOverflowIsReportedUnlessItsWatchesWent) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
  std::string a = dir / "a";
  fs::create_directory(a);
  watch(marker);
  watch(a);

  // An overflow queued before removeAll() belongs to the watches that went.
  ASSERT_NO_FATAL_FAILURE(flood(a, "first", limit + 2000));
  watcher->removeAll();
  watch(marker);
  watch(a);
  EXPECT_FALSE(settle().overflow);

  ASSERT_NO_FATAL_FAILURE(flood(a, "second", limit + 2000));
  auto hasOverflow = [](const Events& got) {
    for (const auto& e : got)
      if (e.type == WatchEvent::Type::overflow) return true;
    return false;
  };
  EXPECT_TRUE(hasOverflow(collect(hasOverflow)));
}

}  // namespace
}  // namespace quillmoss
