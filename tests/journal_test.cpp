// Moves cut short by a crash: the file moved, the record never written. Each case leaves the
// state a killed process would leave, then starts over with recoverMoves.

#include "files/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include "support/store_fixture.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::writeFile;

bool present(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

class MovesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fs::create_directories(home);
    mover = std::make_unique<Mover>(home, bin);
  }

  Item add(const std::string& rel, const std::string& text = "contents") {
    const std::string path = home + "/" + rel;
    writeFile(path, text);
    exec("INSERT INTO items(path,root,kind,size,mtime,first_seen) VALUES('" + path +
         "','Downloads','document'," + std::to_string(text.size()) + ",1,1)");
    auto it = store->Get(sqlite3_last_insert_rowid(raw));
    EXPECT_TRUE(it.ok());
    return it.ok() ? *it : Item{};
  }

  // A decision whose file moved and whose process died before the record: what the phone
  // route does, up to the record.
  std::string movedWithoutRecord(const Item& it, const std::string& op) {
    MoveNote note(*store, it.ID, op, it.Path, 5000, op == "filed" ? "Documents/Filed" : "");
    auto moved = op == "binned" ? mover->ToBin(it.Path, note.hook())
                                : mover->File(it.Path, "Documents/Filed", note.hook());
    EXPECT_TRUE(moved.ok()) << moved.error().message;
    return moved.ok() ? *moved : "";
  }

  std::string log() { return readFileText(mover->LogPath()); }

  std::string home = tmp / "home";
  std::string bin = home + "/Quillmoss Bin";
  std::unique_ptr<Mover> mover;
};

TEST_F(MovesTest, AMoveThatHappenedGetsItsRecordAndOneLogLine) {
  struct Case {
    const char* op;
    const char* logged;  // the move log's word for it
    bool logLost;        // the process died before it could write the log line as well
  } cases[] = {{"binned", "bin", false}, {"binned", "bin", true}, {"filed", "file", false},
               {"filed", "file", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + (c.logLost ? ", log line lost" : ""));
    const Item it = add("Downloads/report-" + std::to_string(++n) + ".pdf");
    const std::string ledger =
        "SELECT COALESCE(SUM(count),0) FROM daily WHERE action='" + std::string(c.op) + "'";
    const int64_t counted = count(ledger);
    const std::string to = movedWithoutRecord(it, c.op);
    ASSERT_TRUE(present(to));
    if (c.logLost) fs::remove(mover->LogPath());

    EXPECT_EQ(recoverMoves(*store, *mover), 1);

    auto now = store->Get(it.ID);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->Status, c.op);
    EXPECT_EQ(now->Path, to);
    auto act = store->LastAction();
    ASSERT_TRUE(act.ok());
    EXPECT_EQ(act->ItemID, it.ID);
    EXPECT_EQ(act->Action, c.op);
    EXPECT_EQ(act->FromPath, it.Path);
    EXPECT_EQ(act->ToPath, to);
    EXPECT_EQ(act->At, 5000);
    EXPECT_EQ(count(ledger), counted + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
    EXPECT_EQ(occurrences(log(), std::string(",") + c.logged + "," + it.Path + "," + to + "\n"), 1u);

    // A second start finds nothing left to do.
    EXPECT_EQ(recoverMoves(*store, *mover), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions WHERE item_id=" + std::to_string(it.ID)), 1);
  }
}

TEST_F(MovesTest, AnInterruptedUndoIsCompleted) {
  const Item it = add("Downloads/photo.jpg");
  MoveNote bin(*store, it.ID, "binned", it.Path, 5000);
  auto moved = mover->ToBin(it.Path, bin.hook());
  ASSERT_TRUE(moved.ok());
  ASSERT_TRUE(store->Decide("binned", *moved, "", 5000, it, bin.id()).ok());
  auto act = store->LastAction();
  ASSERT_TRUE(act.ok());

  MoveNote back(*store, it.ID, "undo", act->ToPath, act->At, "", act->ID);
  ASSERT_TRUE(mover->Restore(act->ToPath, act->FromPath, back.hook()).ok());

  EXPECT_EQ(recoverMoves(*store, *mover), 1);
  auto now = store->Get(it.ID);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Status, "pending");
  EXPECT_EQ(now->Path, it.Path);
  EXPECT_FALSE(store->LastAction().ok()) << "the binned action no longer stands";
  EXPECT_EQ(one("SELECT SUM(count) FROM daily"), "0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
  EXPECT_EQ(occurrences(log(), ",restore," + *moved + "," + it.Path + "\n"), 1u);
}

TEST_F(MovesTest, AMoveThatDidNotHappenIsForgotten) {
  MoverHooks h;
  h.fault = [](std::string_view step, const std::string&) { return step == "rename" ? EACCES : 0; };
  mover = std::make_unique<Mover>(home, bin, h);
  const Item it = add("Downloads/notes.txt");
  MoveNote note(*store, it.ID, "binned", it.Path, 5000);
  ASSERT_FALSE(mover->ToBin(it.Path, note.hook()).ok());
  ASSERT_EQ(count("SELECT COUNT(*) FROM moves"), 1) << "the note was taken before the rename";

  EXPECT_EQ(recoverMoves(*store, *mover), 0);
  EXPECT_EQ(store->Get(it.ID)->Status, "pending");
  EXPECT_TRUE(present(it.Path));
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 0);
}

TEST_F(MovesTest, SomeoneElsesFileAtTheTargetIsLeftAlone) {
  // The process died between noting a name and the rename that found it taken.
  const Item it = add("Downloads/a.txt", "mine");
  writeFile(bin + "/a.txt", "theirs");
  PendingMove m;
  m.ItemID = it.ID;
  m.Op = "binned";
  m.FromPath = it.Path;
  m.ToPath = bin + "/a.txt";
  m.Ident = fileIdent(it.Path);
  m.At = 5000;
  ASSERT_TRUE(store->noteMove(m).ok());

  EXPECT_EQ(recoverMoves(*store, *mover), 0);
  EXPECT_EQ(readFileText(it.Path), "mine");
  EXPECT_EQ(readFileText(bin + "/a.txt"), "theirs");
  EXPECT_EQ(store->Get(it.ID)->Status, "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
}

TEST_F(MovesTest, ACopyAcrossVolumesWhoseSourceWasNotYetRemovedIsFinished) {
  // Every rename of the item itself reports another volume, and removing the source fails
  // the way a kill in its middle would leave it.
  MoverHooks h;
  h.fault = [](std::string_view step, const std::string& path) {
    if (step == "rename" && path.find(".quillmoss-") == std::string::npos) return EXDEV;
    return step == "remove" ? EIO : 0;
  };
  mover = std::make_unique<Mover>(home, bin, h);
  const Item it = add("Downloads/big.iso", std::string(100000, 'x'));
  MoveNote note(*store, it.ID, "binned", it.Path, 5000);
  ASSERT_FALSE(mover->ToBin(it.Path, note.hook()).ok());
  ASSERT_TRUE(present(it.Path));
  ASSERT_TRUE(present(bin + "/big.iso"));

  mover = std::make_unique<Mover>(home, bin);
  EXPECT_EQ(recoverMoves(*store, *mover), 1);
  EXPECT_FALSE(present(it.Path));
  EXPECT_EQ(readFileText(bin + "/big.iso"), std::string(100000, 'x'));
  EXPECT_EQ(store->Get(it.ID)->Status, "binned");
  EXPECT_EQ(store->Get(it.ID)->Path, bin + "/big.iso");
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
}

// Killed while copying across volumes: the half-written copy in the bin is named in the
// note, and the next start removes it (and nothing else), leaving the source whole.
TEST_F(MovesTest, ACopyCutShortByAKillLeavesNoTemporaryFileBehind) {
  const Item it = add("Downloads/movie.mkv", std::string(300000, 'm'));
  writeFile(bin + "/.quillmoss-notours.part", "someone else's");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As a process of its own would: its own store and mover; every rename of the item
    // reports another volume, and the process dies while the copy is being written.
    MoverHooks h;
    h.fault = [](std::string_view step, const std::string& path) {
      if (step == "rename" && path.find(".quillmoss-") == std::string::npos) return EXDEV;
      if (step == "write") ::kill(::getpid(), SIGKILL);
      return 0;
    };
    auto s = OpenStore(tmp.path() + "/state.db");
    if (!s) ::_exit(2);
    Mover m(home, bin, h);
    MoveNote note(**s, it.ID, "binned", it.Path, 5000);
    (void)m.ToBin(it.Path, note.hook());
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.insert(e.path().filename().string());
  ASSERT_EQ(left.size(), 2u) << "the copy under way was left behind";

  EXPECT_EQ(recoverMoves(*store, *mover), 0);
  left.clear();
  for (const auto& e : fs::directory_iterator(bin)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{".quillmoss-notours.part"});
  EXPECT_EQ(readFileText(it.Path), std::string(300000, 'm'));
  EXPECT_EQ(store->Get(it.ID)->Status, "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 0);
}

}  // namespace
}  // namespace quillmoss
