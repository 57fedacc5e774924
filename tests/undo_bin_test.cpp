// Undo, restore and emptying the bin under races and odd inputs: every 200 is one real
// change, the records say where each file really is, and nothing is lost or sent twice.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "files/journal.h"
#include "platform/platform.h"
#include "support/phone_fixture.h"
#include "util/json.h"

namespace quillmoss {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
namespace fs = std::filesystem;

// The Linux desktop with a Trash that a test can hold up, or make refuse chosen names.
class HeldTrash final : public Platform {
 public:
  explicit HeldTrash(std::unique_ptr<Platform> inner)
      : Platform(PlatformOptions{}), inner_(std::move(inner)) {}

  std::string_view osName() const override { return inner_->osName(); }
  Result<std::string> appDataBase() const override { return inner_->appDataBase(); }
  void OpenURL(const std::string& url) override { inner_->OpenURL(url); }
  std::unordered_set<std::string> screenCaptures(const std::string& f) override {
    return inner_->screenCaptures(f);
  }
  void Reveal(const std::string& path) override { inner_->Reveal(path); }
  Result<> Notify(const std::string& t, const std::string& m) override {
    return inner_->Notify(t, m);
  }
  Result<> SetAutostart(bool on) override { return inner_->SetAutostart(on); }
  bool AutostartEnabled() const override { return inner_->AutostartEnabled(); }
  bool AutostartCurrent() const override { return inner_->AutostartCurrent(); }
  std::pair<std::string, bool> InstallLocation() const override {
    return inner_->InstallLocation();
  }
  Result<std::string> SelfInstall() override { return inner_->SelfInstall(); }
  Result<> Relaunch(const std::string& path) override { return inner_->Relaunch(path); }

  std::vector<Result<>> MoveToTrash(const std::vector<std::string>& paths) override {
    ++calls;
    if (before) before(paths);
    std::vector<Result<>> results(paths.size());
    std::vector<std::string> going;
    std::vector<size_t> where;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (refuse && refuse(paths[i])) {
        results[i] = Error("refused by the test");
      } else {
        going.push_back(paths[i]);
        where.push_back(i);
      }
    }
    auto done = inner_->MoveToTrash(going);
    for (size_t k = 0; k < done.size(); ++k) results[where[k]] = done[k];
    return results;
  }

  // Runs first in every call, on the emptying's thread.
  std::function<void(const std::vector<std::string>&)> before;
  std::function<bool(const std::string&)> refuse;
  std::atomic<int> calls{0};

 private:
  std::unique_ptr<Platform> inner_;
};

class UndoAndBin : public PhoneApi {
 protected:
  std::unique_ptr<Platform> makePlatform() override {
    auto p = std::make_unique<HeldTrash>(PhoneApi::makePlatform());
    trash = p.get();
    return p;
  }

  std::string binPath(const std::string& name) { return home / ("Quillmoss Bin/" + name); }
  int64_t binEntryNamed(const std::string& name) {
    const Json bin = bodyOf(api("GET", "/api/bin"));
    for (const auto& e : bin["items"])
      if (e["name"] == name) return e["id"].get<int64_t>();
    ADD_FAILURE() << name << " is not listed in the Bin";
    return 0;
  }
  std::set<std::string> binNames() {
    std::set<std::string> out;
    const Json bin = bodyOf(api("GET", "/api/bin"));
    for (const auto& e : bin["items"])
      out.insert(e["name"].get<std::string>());
    return out;
  }
  // The records agree with the disk: every entry the bin lists is the file its record
  // names, where the record says it is.
  void expectRecordsMatchTheDisk() {
    auto entries = agent->store().BinEntries(1000);
    ASSERT_TRUE(entries.ok());
    for (const auto& e : *entries) {
      EXPECT_TRUE(fs::exists(e.ToPath)) << e.ToPath << " is listed";
      EXPECT_TRUE(sameFileAs(e.Ident, e.ToPath)) << e.ToPath << " is not the file binned";
    }
  }

  HeldTrash* trash = nullptr;
};

// One entry that cannot go must not stop the others, nor keep a trashed file on record.
TEST_F(UndoAndBin, EmptyingGoesOnPastAFailureAndANameTooLongForTheTrash) {
  const std::string longName = std::string(246, 'n') + ".txt";
  auto ids = seed({{longName, "document", 3}, {"stuck.txt", "document", 4}, {"c.txt", "document", 5}});
  for (auto id : ids) ASSERT_EQ(decide(id, "bin").status, 200);
  trash->refuse = [](const std::string& p) { return p.ends_with("/stuck.txt"); };

  auto r = api("POST", "/api/bin/empty");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(errorOf(r).find("stuck.txt: refused by the test"), std::string::npos) << r.body;
  Json body = bodyOf(r);
  EXPECT_EQ(body["count"], 2);
  EXPECT_EQ(body["bytes"], 8);
  EXPECT_EQ(binNames(), std::set<std::string>{"stuck.txt"});
  EXPECT_TRUE(fs::exists(binPath("stuck.txt")));
  EXPECT_TRUE(fs::exists(trashFiles() + "/" + std::string(241, 'n') + ".txt"));
  EXPECT_TRUE(fs::exists(trashFiles() + "/c.txt"));
  expectRecordsMatchTheDisk();

  trash->refuse = nullptr;
  r = api("POST", "/api/bin/empty");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r)["count"], 1);
  EXPECT_TRUE(binNames().empty());
}

// The listing is taken before the Trash starts on a slow entry; meanwhile x.txt is restored
// and another x.txt binned under the name it freed. Neither may reach the Trash on the old
// entry's behalf.
TEST_F(UndoAndBin, ASlowEmptyingSendsNeitherARestoredNorANewlyBinnedFile) {
  fs::create_directories(downloads + "/other");
  auto ids = seed({{"big.iso", "installer", 20},
                   {"x.txt", "document", 3},
                   {"x.txt", "document", 4, downloads + "/other"}});
  ASSERT_EQ(decide(ids[0], "bin").status, 200);
  ASSERT_EQ(decide(ids[1], "bin").status, 200);
  const int64_t entryX = binEntryNamed("x.txt");

  Gate started, release;
  trash->before = [&](const std::vector<std::string>&) {
    if (trash->calls == 1) {
      started.open();
      release.wait();
    }
  };
  auto emptying = std::async(std::launch::async, [&] { return api("POST", "/api/bin/empty"); });
  ASSERT_TRUE(started.wait());
  auto meanwhile = std::async(std::launch::async, [&] {
    auto restored = api("POST", "/api/bin/restore", encodeJson(Json{{"id", entryX}}));
    auto binned = decide(ids[2], "bin");
    return std::pair{restored, binned};
  });
  // The restore may have to wait for the emptying; it must not be let through either way.
  (void)meanwhile.wait_for(std::chrono::milliseconds(500));
  release.open();
  auto emptied = emptying.get();
  auto [restored, binned] = meanwhile.get();

  EXPECT_EQ(emptied.status, 200) << emptied.body;
  EXPECT_EQ(binned.status, 200) << binned.body;
  expectRecordsMatchTheDisk();
  // The second x.txt is in the bin by its record and on the disk.
  auto second = agent->store().Get(ids[2]);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Status, "binned");
  EXPECT_EQ(readFileText(second->Path), "xxxx");
  // The first one is either home again or in the Trash with its record gone, never both.
  auto first = agent->store().Get(ids[1]);
  if (restored.status == 200) {
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->Status, "pending");
    EXPECT_EQ(readFileText(downloads + "/x.txt"), "xxx");
  } else {
    EXPECT_EQ(restored.status, 404) << restored.body;
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(fs::exists(downloads + "/x.txt"));
  }
}

TEST_F(UndoAndBin, TwoEmptyingsAtOnceReportEachFileOnce) {
  auto ids = seed({{"a.txt", "document", 3}, {"b.txt", "document", 4}, {"c.txt", "document", 5}});
  for (auto id : ids) ASSERT_EQ(decide(id, "bin").status, 200);
  Gate started, release;
  trash->before = [&](const std::vector<std::string>&) {
    if (trash->calls == 1) {
      started.open();
      release.wait();
    }
  };
  auto one = std::async(std::launch::async, [&] { return api("POST", "/api/bin/empty"); });
  ASSERT_TRUE(started.wait());
  auto two = std::async(std::launch::async, [&] { return api("POST", "/api/bin/empty"); });
  (void)two.wait_for(std::chrono::milliseconds(300));
  release.open();
  auto a = one.get(), b = two.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(bodyOf(a)["count"].get<int>() + bodyOf(b)["count"].get<int>(), 3);
  EXPECT_EQ(bodyOf(a)["bytes"].get<int>() + bodyOf(b)["bytes"].get<int>(), 12);
  EXPECT_TRUE(binNames().empty());
}

// Every 200 of an undo is one decision undone: the ledger never goes below zero.
TEST_F(UndoAndBin, UndosAtOnceUndoOneDecisionEach) {
  constexpr int kItems = 200, kThreads = 10;
  std::vector<Seed> files;
  for (int i = 0; i < kItems; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "document", 7});
  auto ids = seed(files);
  for (auto id : ids) ASSERT_EQ(decide(id, "keep").status, 200);

  Gate go;
  std::atomic<int> ok{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      go.wait();
      for (int i = 0; i < kItems / kThreads; ++i) (api("POST", "/api/undo").status == 200 ? ok : other)++;
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kItems);
  EXPECT_EQ(other, 0);
  for (auto id : ids) EXPECT_EQ(agent->store().Get(id)->Status, "pending") << id;
  Json totals = bodyOf(api("GET", "/api/status"))["totals"];
  EXPECT_EQ(totals["kept"], 0);
  auto lease = agent->store().pool().acquire();
  ASSERT_TRUE(lease.ok());
  auto st = (*lease)->prepare("SELECT COUNT(*) FROM daily WHERE count<>0 OR bytes<>0");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);
  EXPECT_EQ(api("POST", "/api/undo").status, 404);
}

// The file of the newest decision moved on, or another file took its place: that undo says
// so, and the one after reaches the decision before it. The record stays.
TEST_F(UndoAndBin, AnUndoThatCanNeverWorkIsSetAsideAndMovesNoOtherFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& movedTo)> meddle;
    std::string said;  // the start of the 409's text
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }, "the file isn't at "},
      {"replaced",
       [](const std::string& p) {
         // Written beside it and renamed over it: another inode.
         writeFile(p + ".new", "someone else's");
         fs::rename(p + ".new", p);
       },
       "the file at "},
      {"deleted and written again",
       [](const std::string& p) {
         // The file system may give the new file the inode number of the old one.
         fs::remove(p);
         writeFile(p, "someone else's");
       },
       "the file at "},
  };
  for (const auto& c : cases) {
    for (const char* action : {"bin", "file"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + action);
      auto ids = seed({{"older.txt", "document", 3}, {"newer.txt", "document", 4}});
      ASSERT_EQ(decide(ids[0], "keep").status, 200);
      ASSERT_EQ(decide(ids[1], action, "Documents/Filed").status, 200);
      const std::string movedTo = agent->store().Get(ids[1])->Path;
      c.meddle(movedTo);

      auto r = api("POST", "/api/undo");
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(errorOf(r).rfind(c.said + movedTo, 0), 0u) << errorOf(r);
      EXPECT_FALSE(fs::exists(downloads + "/newer.txt")) << "nothing was moved home";
      if (fs::exists(movedTo)) {
        EXPECT_EQ(readFileText(movedTo), "someone else's");
      }

      r = api("POST", "/api/undo");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(agent->store().Get(ids[0])->Status, "pending");
      EXPECT_EQ(api("POST", "/api/undo").status, 404);
      // Still on record as it was decided.
      EXPECT_EQ(agent->store().Get(ids[1])->Status, std::string(action) == "bin" ? "binned" : "filed");
      if (std::string(action) == "bin") {
        // Its bin entry cannot be restored either, and emptying forgets or reports it.
        EXPECT_EQ(api("POST", "/api/bin/restore",
                      encodeJson(Json{{"id", binEntryNamed("newer.txt")}}))
                      .status,
                  409);
        // The binned file has left the bin: emptying forgets it, and a file put there by
        // hand stays where it is.
        auto emptied = api("POST", "/api/bin/empty");
        EXPECT_EQ(emptied.status, 200) << emptied.body;
        EXPECT_EQ(bodyOf(emptied)["count"], 0);
        EXPECT_FALSE(agent->store().Get(ids[1]).ok());
        if (std::string(c.name) != "deleted") {
          EXPECT_EQ(readFileText(movedTo), "someone else's");
        }
      }
      fs::remove_all(home / "Quillmoss Bin");
      fs::remove_all(home / "Documents/Filed");
    }
  }
}

// The walk passed Downloads before the undo brought a.txt back; the synchronisation that
// follows must not take its row for gone.
TEST_F(UndoAndBin, AnUndoDuringARescanKeepsItsCard) {
  auto ids = seed({{"a.txt", "document", 3}, {"b.txt", "document", 4}});
  ASSERT_EQ(decide(ids[0], "bin").status, 200);

  auto run = agent->store().beginSync(1'700'000'100, false);
  ASSERT_TRUE(run.ok());
  Found b;
  b.Path = downloads + "/b.txt";
  b.Root = "Downloads";
  b.Kind = "document";
  b.Size = 4;
  b.Mtime = 1'700'000'000;
  run->add({b});
  ASSERT_EQ(api("POST", "/api/undo").status, 200);
  ASSERT_TRUE(run->finish().ok());

  auto a = agent->store().Get(ids[0]);
  ASSERT_TRUE(a.ok()) << "the card of the undone decision is still there";
  EXPECT_EQ(a->Status, "pending");
  EXPECT_EQ(a->Path, downloads + "/a.txt");

  // The next scan, which does not see the file, forgets it as usual.
  fs::remove(downloads + "/a.txt");
  auto next = agent->store().beginSync(1'700'000'200, false);
  ASSERT_TRUE(next.ok());
  next->add({b});
  ASSERT_TRUE(next->finish().ok());
  EXPECT_FALSE(agent->store().Get(ids[0]).ok());
}

// The walk missed a.txt because it was on its way to the bin, and the synchronisation ends
// before the decision is recorded: the row must still be there for the record.
TEST_F(UndoAndBin, ADecisionDuringARescanKeepsItsCard) {
  auto ids = seed({{"a.txt", "document", 3}, {"b.txt", "document", 4}});
  auto run = agent->store().beginSync(1'700'000'100, false);
  ASSERT_TRUE(run.ok());
  Found b;
  b.Path = downloads + "/b.txt";
  b.Root = "Downloads";
  b.Kind = "document";
  b.Size = 4;
  b.Mtime = 1'700'000'000;
  run->add({b});
  // The move log's clock is read after the file has moved and before the record.
  std::optional<Result<SyncCounts>> finished;
  moveClock = [&] {
    if (!finished) finished = run->finish();
    return std::chrono::system_clock::now();
  };

  auto r = decide(ids[0], "bin");
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->ok());
  auto a = agent->store().Get(ids[0]);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Status, "binned");
  EXPECT_EQ(a->Path, binPath("a.txt"));
}

// A file that grew after the scan is binned at the size it has when it moves.
TEST_F(UndoAndBin, TheBinCountsTheSizeAFileHasWhenItMoves) {
  auto id = seed({{"grown.log", "document", 1}})[0];
  writeFile(downloads + "/grown.log", std::string(10'000, 'g'));
  ASSERT_EQ(decide(id, "bin").status, 200);
  Json bin = bodyOf(api("GET", "/api/bin"));
  EXPECT_EQ(bin["items"][0]["size"], 10'000);
  EXPECT_EQ(bin["bytes"], 10'000);
  Json status = bodyOf(api("GET", "/api/status"));
  EXPECT_EQ(status["bin_bytes"], 10'000);
  EXPECT_EQ(status["totals"]["binned_bytes"], 10'000);
  ASSERT_EQ(api("POST", "/api/undo").status, 200);
  status = bodyOf(api("GET", "/api/status"));
  EXPECT_EQ(status["totals"]["binned_bytes"], 0) << "the undo takes back what was counted";
}

}  // namespace
}  // namespace quillmoss
