#include "files/mover.h"
#include "util/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "util/filetime.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;
using testing::writeFile;

bool present(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A home folder with a Mover over it; each test sees only its own files.
class MoverTest : public ::testing::Test {
 protected:
  explicit MoverTest(MoverHooks hooks = {}) { reset(std::move(hooks)); }

  void reset(MoverHooks hooks) { mover = std::make_unique<Mover>(home, bin, std::move(hooks)); }
  std::string at(std::string_view rel) const { return home + "/" + std::string(rel); }

  TempDir tmp;
  std::string home = [this] {
    fs::create_directories(tmp / "home");
    return tmp / "home";
  }();
  std::string bin = home + "/Quillmoss Bin";
  std::unique_ptr<Mover> mover;
};

// ---- Destinations ---------------------------------------------------------------------------

using ResolveDestTest = MoverTest;

TEST_F(ResolveDestTest, SpellingsOfOneFolderResolveAlike) {
  const std::string want = home + "/Documents/Taxes";
  for (std::string_view dest :
       {"Documents/Taxes", "~/Documents/Taxes", "Documents\\Taxes", "~\\Documents\\Taxes",
        "  Documents/Taxes\t\n", "\u3000~/Documents/Taxes\u00a0"}) {
    Result<std::string> r = mover->ResolveDest(dest);
    ASSERT_TRUE(r.ok()) << dest << ": " << r.error().message;
    EXPECT_EQ(*r, want) << dest;
  }
}

TEST_F(ResolveDestTest, AcceptsOrdinaryFolderNames) {
  const std::string longest(kMaxDestElement, 'x');
  for (std::string dest :
       {std::string("Projects/Library"), std::string("Library Notes"),
        std::string("Fotos/Été 2024"), std::string("a.b/c d/e-f_g"), "Docs/" + longest}) {
    Result<std::string> r = mover->ResolveDest(dest);
    ASSERT_TRUE(r.ok()) << dest << ": " << r.error().message;
    EXPECT_EQ(*r, home + "/" + dest);
  }
  // Nothing was created: the destination need not exist.
  EXPECT_TRUE(namesIn(home).empty());
}

TEST_F(ResolveDestTest, RefusesEverythingButNormalFoldersInHome) {
  const std::string tooLong(kMaxDestElement + 1, 'x');
  const std::string refused[] = {
      "",
      "   ",
      "~/",
      "~",
      "/Users/someone/Documents",
      "Documents/",
      "Documents//Taxes",
      "Documents/../../etc",
      "..",
      "./Documents",
      ".ssh",
      "Code/.git",
      "Notes.",
      "Notes /x",
      "C:/Users",
      "a:b",
      "what?",
      "a*b",
      "a<b",
      "a>b",
      "a|b",
      "a\"b",
      "~/~/x",
      std::string("a\0b", 3),
      "a\x1f"
      "b",
      "a\tb",
      "ok/\x01",
      tooLong,
      "Docs/" + tooLong,
      "Library",
      "LIBRARY/Caches",
      "library/Application Support",
      "AppData/Roaming",
      "Applications",
      "Quillmoss Bin",
      "quillmoss BIN/x",
  };
  for (const std::string& dest : refused) {
    Result<std::string> r = mover->ResolveDest(dest);
    ASSERT_FALSE(r.ok()) << "accepted: " << dest << " -> " << *r;
    EXPECT_TRUE(r.error().is(Errc::bad_destination)) << dest;
    EXPECT_EQ(r.error().message, kBadDestination) << dest;
  }
}

TEST_F(ResolveDestTest, LinksAndOtherNamesOfProtectedFoldersAreRefused) {
  fs::create_directories(at("Library/CloudStorage/Dropbox"));
  fs::create_directories(bin);
  fs::create_directories(at("Documents"));
  fs::create_symlink(at("Library"), at("Lib"));
  fs::create_symlink("../Library", at("Documents/Settings"));
  fs::create_symlink(bin, at("Trash"));
  fs::create_symlink(at("Library/CloudStorage/Dropbox"), at("Dropbox"));
  struct Case {
    std::string dest;
    bool ok;
  };
  const Case cases[] = {
      {"Lib", false},
      {"Lib/Caches", false},  // a parent on the way is Library itself
      {"Documents/Settings", false},
      {"Documents/Settings/new/deeper", false},
      {"Trash", false},
      {"Trash/old", false},
      // Only the folders themselves are guarded: cloud-storage folders live inside Library
      // and are ordinary places to file into.
      {"Dropbox/Taxes", true},
      {"Documents/Taxes", true},
  };
  for (const Case& c : cases) {
    Result<std::string> r = mover->ResolveDest(c.dest);
    EXPECT_EQ(r.ok(), c.ok) << c.dest;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is(Errc::bad_destination)) << c.dest;
    }
  }
}

// The user's own links may not carry a filing out of the home folder, into a hidden folder
// or into the program's own folders: where a destination leads is checked, not only its text.
TEST_F(ResolveDestTest, LinksOutOfTheHomeOrIntoHiddenAndProgramFoldersAreRefused) {
  TempDir outside;
  const std::string data = at("QuillData");
  mover = std::make_unique<Mover>(home, bin, MoverHooks{}, data);
  for (const char* d : {".ssh", "QuillData", "Documents/Taxes", "Downloads"})
    fs::create_directories(at(d));
  fs::create_symlink(outside.path(), at("Documents/outlink"));
  fs::create_symlink(at(".ssh"), at("Documents/sshlink"));
  fs::create_symlink(data, at("Documents/datalink"));
  fs::create_symlink(home, at("Documents/homelink"));
  fs::create_directories(bin + "/sub");
  fs::create_symlink(bin + "/sub", at("Documents/binsub"));
  fs::create_symlink(at("Documents/Taxes"), at("Desktop"));
  struct Case {
    std::string dest;
    std::string lands;  // where the file goes, "" when refused
  };
  const Case cases[] = {
      {"Documents/outlink", ""},
      {"Documents/outlink/made/by/phone", ""},
      {"Documents/sshlink", ""},
      {"Documents/sshlink/keys", ""},
      {"Documents/datalink", ""},
      {"Documents/datalink/sub", ""},
      {"Documents/binsub", ""},
      {"QuillData/inner", ""},
      {"Documents/homelink", ""},
      {"Documents/homelink/.config", ""},
      // A link that stays among the user's folders is followed to where it leads.
      {"Desktop", "Documents/Taxes"},
      {"Desktop/2024", "Documents/Taxes/2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    Result<std::string> r = mover->ResolveDest(c.dest);
    EXPECT_EQ(r.ok(), !c.lands.empty());
    writeFile(at("Downloads/a.txt"), "a");
    Result<std::string> filed = mover->File(at("Downloads/a.txt"), c.dest);
    if (c.lands.empty()) {
      ASSERT_FALSE(filed.ok());
      EXPECT_TRUE(filed.error().is(Errc::bad_destination)) << filed.error().message;
      EXPECT_TRUE(present(at("Downloads/a.txt")));
    } else {
      ASSERT_TRUE(filed.ok()) << filed.error().message;
      EXPECT_EQ(*filed, at(c.lands + "/a.txt"));
      EXPECT_EQ(readFileText(*filed), "a");
    }
  }
  EXPECT_TRUE(namesIn(outside.path()).empty());
  EXPECT_TRUE(namesIn(at(".ssh")).empty());
  EXPECT_TRUE(namesIn(data).empty());
  EXPECT_TRUE(namesIn(bin + "/sub").empty());
}

TEST(WithinTest, CaseInsensitiveLexicalContainment) {
  struct Case {
    std::string path, base;
    bool in;
  };
  const Case cases[] = {
      {"/h/a", "/h", true},     {"/h", "/h", true},
      {"/H/A/b", "/h/a", true}, {"/h/a/../b", "/h/a", false},
      {"/h/ab", "/h/a", false}, {"/h", "/h/a", false},
      {"/x", "/", true},        {"/h//a/./b", "/h/a/", true},
      {"a/b", "/h", false},     {"a/b", "a", true},
      {"..", ".", false},       {"x", ".", true},
      {"/Été/x", "/été", true},
  };
  for (const Case& c : cases) EXPECT_EQ(within(c.path, c.base), c.in) << c.path << " in " << c.base;
}

// ---- Free names ------------------------------------------------------------------------------

TEST(UniquePathTest, NumbersTheStemAndKeepsTheLastExtension) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string want;
  };
  const Case cases[] = {
      {"free.txt", {}, "free.txt"},
      {"a.txt", {"a.txt", "a (2).txt"}, "a (3).txt"},
      {"report.pdf", {"report.pdf"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {".env", {".env"}, " (2).env"},
      {"Notes", {"Notes/"}, "Notes (2)"},
      {"a (2).txt", {"a (2).txt"}, "a (2) (2).txt"},
      // A link that leads nowhere still takes its name.
      {"dangling", {"dangling@"}, "dangling (2)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& t : c.taken) {
      if (t.back() == '/')
        fs::create_directory(dir / t.substr(0, t.size() - 1));
      else if (t.back() == '@')
        fs::create_symlink(dir / "nowhere", dir / t.substr(0, t.size() - 1));
      else
        writeFile(dir / t, "x");
    }
    Result<std::string> r = uniquePath(dir / c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, dir / c.want) << c.name;
  }
}

TEST(UniquePathTest, EndsWithAnErrorWhenNoNameCanBeChecked) {
  TempDir dir;
  writeFile(dir / "plain", "a file, not a folder");
  // Every name under a file fails to be looked up (not a folder): the search may not go on
  // for ever.
  Result<std::string> r = uniquePath(dir / "plain/x.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("no free name"), std::string::npos);
}

// ---- Moves -----------------------------------------------------------------------------------

TEST_F(MoverTest, BinTakesTheNextFreeNameAndLeavesOthersAlone) {
  writeFile(bin + "/a.txt", "first");
  writeFile(bin + "/a (2).txt", "second");
  writeFile(at("Desktop/a.txt"), "third");
  Result<std::string> r = mover->ToBin(at("Desktop/a.txt"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/a (3).txt");
  EXPECT_EQ(readFileText(*r), "third");
  EXPECT_EQ(readFileText(bin + "/a.txt"), "first");
  EXPECT_EQ(readFileText(bin + "/a (2).txt"), "second");
  EXPECT_FALSE(present(at("Desktop/a.txt")));
}

TEST_F(MoverTest, BinCreatesTheBinAndMovesFoldersWhole) {
  writeFile(at("Downloads/Stuff/inner/x.txt"), "x");
  Result<std::string> r = mover->ToBin(at("Downloads/Stuff"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/Stuff");
  EXPECT_EQ(readFileText(bin + "/Stuff/inner/x.txt"), "x");
}

TEST_F(MoverTest, MissingSourceIsAnErrorAndLogsNothing) {
  Result<std::string> r = mover->ToBin(at("Desktop/gone.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("gone.txt"), std::string::npos);
  EXPECT_FALSE(present(mover->LogPath()));
}

TEST_F(MoverTest, FileCreatesTheFolderAndMovesUnderAFreeName) {
  writeFile(at("Downloads/r.pdf"), "new");
  writeFile(at("Documents/Taxes/r.pdf"), "old");
  Result<std::string> r = mover->File(at("Downloads/r.pdf"), "~/Documents/Taxes");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, at("Documents/Taxes/r (2).pdf"));
  EXPECT_EQ(readFileText(*r), "new");
  EXPECT_EQ(readFileText(at("Documents/Taxes/r.pdf")), "old");

  writeFile(at("Downloads/s.pdf"), "s");
  r = mover->File(at("Downloads/s.pdf"), "Documents/2024/Receipts");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFileText(at("Documents/2024/Receipts/s.pdf")), "s");
}

TEST_F(MoverTest, FilingIntoTheSameFolderMovesAndLogsNothing) {
  writeFile(at("Documents/r.pdf"), "r");
  // A link that leads back to the item's own folder is that folder too.
  fs::create_directories(at("Desktop"));
  fs::create_symlink(at("Documents"), at("Desktop/Docs"));
  for (std::string_view dest : {"Documents", "~/Documents", "Desktop/Docs"}) {
    Result<std::string> r = mover->File(at("Documents/r.pdf"), dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, at("Documents/r.pdf")) << dest;
  }
  EXPECT_EQ(namesIn(at("Documents")), std::set<std::string>{"r.pdf"});
  EXPECT_FALSE(present(mover->LogPath()));
}

// Where letter case counts, as here, "documents" is a folder of its own: the file goes
// there, rather than being recorded as filed where it already was.
TEST_F(MoverTest, AnotherLetterCaseIsAnotherFolderOnACaseSensitiveDisk) {
  writeFile(at("Downloads/a.txt"), "a");
  writeFile(at("Documents/Taxes/r.txt"), "r");
  const std::pair<std::string, std::string> cases[] = {
      {"Downloads/a.txt", "downloads"},
      {"Documents/Taxes/r.txt", "documents/taxes"},
  };
  for (const auto& [item, dest] : cases) {
    Result<std::string> r = mover->File(at(item), dest);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, at(dest + "/" + fs::path(item).filename().string()));
    EXPECT_FALSE(present(at(item)));
  }
}

TEST_F(MoverTest, FilingAFolderIntoItselfIsRefused) {
  writeFile(at("Desktop/Proj/main.c"), "int main;");
  // Through a link the folder is inside itself just the same.
  fs::create_symlink(at("Desktop/Proj"), at("Desktop/ProjLink"));
  for (std::string_view dest : {"Desktop/Proj", "Desktop/Proj/sub", "Desktop/ProjLink/sub/deeper"}) {
    Result<std::string> r = mover->File(at("Desktop/Proj"), dest);
    ASSERT_FALSE(r.ok()) << dest;
    EXPECT_TRUE(r.error().is(Errc::bad_destination)) << dest;
  }
  EXPECT_EQ(namesIn(at("Desktop/Proj")), std::set<std::string>{"main.c"});
  EXPECT_FALSE(present(mover->LogPath()));
}

// A name at the file system's limit that is taken where it goes has no room for a number:
// it is shortened to take one, keeping its extension.
TEST_F(MoverTest, ANameAtTheLimitIsShortenedToTakeANumber) {
  const std::string name = std::string(251, 'l') + ".txt";
  const std::string numbered = std::string(247, 'l') + " (2).txt";
  writeFile(at("Downloads/" + name), "new");
  writeFile(at("Documents/" + name), "there");
  Result<std::string> r = mover->File(at("Downloads/" + name), "Documents");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, at("Documents/" + numbered));
  EXPECT_EQ(readFileText(*r), "new");

  writeFile(at("Downloads/" + name), "binned");
  writeFile(bin + "/" + name, "in the bin");
  r = mover->ToBin(at("Downloads/" + name));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/" + numbered);
}

// A link swapped into the way while the folders are made, or right before the file takes
// its place, does not carry the file anywhere else.
TEST_F(MoverTest, ALinkSwappedInWhileFilingDoesNotWin) {
  TempDir outside;
  writeFile(at("Downloads/a.txt"), "a");
  MoverHooks h;
  h.fault = [&](std::string_view step, const std::string& path) {
    if (step == "mkdir" && path == at("Documents/new")) fs::create_symlink(outside.path(), path);
    return 0;
  };
  reset(h);
  Result<std::string> r = mover->File(at("Downloads/a.txt"), "Documents/new/chain");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Errc::bad_destination)) << r.error().message;

  reset({});
  fs::create_directories(at("Documents/Later"));
  r = mover->File(at("Downloads/a.txt"), "Documents/Later",
                  [&](Mover::Placing step, const std::string&) -> Result<> {
                    if (step == Mover::Placing::target && !present(at("Documents/Later.real"))) {
                      fs::rename(at("Documents/Later"), at("Documents/Later.real"));
                      fs::create_symlink(outside.path(), at("Documents/Later"));
                    }
                    return {};
                  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Errc::bad_destination)) << r.error().message;
  EXPECT_TRUE(namesIn(outside.path()).empty());
  EXPECT_EQ(readFileText(at("Downloads/a.txt")), "a");
  EXPECT_FALSE(present(mover->LogPath()));

  // Swapped in after every look, right before the rename itself: the rename goes through
  // the handle on the folder that was checked.
  fs::remove(at("Documents/Later"));
  fs::remove_all(at("Documents/Later.real"));
  fs::create_directories(at("Documents/Later"));
  h = {};
  h.beforeRename = [&](const std::string&, const std::string& to) {
    if (to.find("/Documents/Later/") == std::string::npos || present(at("Documents/Later.real")))
      return;
    fs::rename(at("Documents/Later"), at("Documents/Later.real"));
    fs::create_symlink(outside.path(), at("Documents/Later"));
  };
  reset(h);
  r = mover->File(at("Downloads/a.txt"), "Documents/Later");
  EXPECT_TRUE(namesIn(outside.path()).empty());
  EXPECT_EQ(readFileText(at("Documents/Later.real/a.txt")), "a");
}

TEST_F(MoverTest, RefusedDestinationMovesNothing) {
  writeFile(at("Desktop/a.txt"), "a");
  Result<std::string> r = mover->File(at("Desktop/a.txt"), "Library/Caches");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Errc::bad_destination));
  EXPECT_TRUE(present(at("Desktop/a.txt")));
  EXPECT_FALSE(present(at("Library")));
}

TEST_F(MoverTest, RestoreReturnsTheItemUnderItsOwnName) {
  writeFile(at("Desktop/Old/a.txt"), "a");
  Result<std::string> binned = mover->ToBin(at("Desktop/Old/a.txt"));
  ASSERT_TRUE(binned.ok());
  fs::remove(at("Desktop/Old"));  // the folder it came from has gone since
  Result<> r = mover->Restore(*binned, at("Desktop/Old/a.txt"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(readFileText(at("Desktop/Old/a.txt")), "a");
  EXPECT_FALSE(present(*binned));
}

TEST_F(MoverTest, RestoreOntoAnOccupiedPathMovesNothing) {
  writeFile(at("Desktop/a.txt"), "binned");
  Result<std::string> binned = mover->ToBin(at("Desktop/a.txt"));
  ASSERT_TRUE(binned.ok());
  writeFile(at("Desktop/a.txt"), "newcomer");
  Result<> r = mover->Restore(*binned, at("Desktop/a.txt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kOriginalOccupied);
  EXPECT_EQ(readFileText(at("Desktop/a.txt")), "newcomer");
  EXPECT_EQ(readFileText(*binned), "binned");
}

// Many threads binning items of the same name: each lands under its own name and the log
// holds one whole line per move.
TEST_F(MoverTest, ConcurrentMovesNeverShareAName) {
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i)
    writeFile(at("D" + std::to_string(i) + "/same.txt"), std::to_string(i));
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      Result<std::string> r = mover->ToBin(at("D" + std::to_string(i) + "/same.txt"));
      if (r) results[i] = *r;
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(results.begin(), results.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads});
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(readFileText(results[i]), std::to_string(i));
  std::string log = readFileText(mover->LogPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kThreads + 1);
}

// ---- Races on the final name -----------------------------------------------------------------

// Another program takes the chosen name between the free-name check and the rename.
class RaceTest : public MoverTest {
 protected:
  RaceTest() {
    MoverHooks h;
    h.beforeRename = [this](const std::string&, const std::string& to) {
      if (racer.empty() || raced) return;
      raced = true;
      EXPECT_EQ(to, racer);
      writeFile(to, "racer");
    };
    reset(std::move(h));
  }
  std::string racer;
  bool raced = false;
};

TEST_F(RaceTest, MoveStepsOnWhenTheTargetAppears) {
  writeFile(at("Desktop/a.txt"), "mine");
  racer = bin + "/a.txt";
  fs::create_directories(bin);
  Result<std::string> r = mover->ToBin(at("Desktop/a.txt"));
  ASSERT_TRUE(raced);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/a (2).txt");
  EXPECT_EQ(readFileText(*r), "mine");
  EXPECT_EQ(readFileText(racer), "racer");
  EXPECT_NE(readFileText(mover->LogPath()).find("/a (2).txt\n"), std::string::npos);
}

TEST_F(RaceTest, RestoreRefusesWhenTheOriginalAppears) {
  writeFile(at("Desktop/a.txt"), "mine");
  Result<std::string> binned = mover->ToBin(at("Desktop/a.txt"));
  ASSERT_TRUE(binned.ok());
  racer = at("Desktop/a.txt");
  Result<> r = mover->Restore(*binned, at("Desktop/a.txt"));
  ASSERT_TRUE(raced);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kOriginalOccupied);
  EXPECT_EQ(readFileText(racer), "racer");
  EXPECT_EQ(readFileText(*binned), "mine");
}

// On file systems without an exclusive rename the fallback still never replaces anything.
TEST_F(RaceTest, FallbackWithoutExclusiveRenameNeverReplaces) {
  MoverHooks h;
  h.fault = [](std::string_view step, const std::string&) { return step == "rename" ? EINVAL : 0; };
  h.beforeRename = [this](const std::string&, const std::string& to) {
    if (!racer.empty() && !present(to) && to == racer) writeFile(to, "racer");
  };
  reset(std::move(h));
  fs::create_directories(bin);
  writeFile(at("Desktop/a.txt"), "file");
  writeFile(at("Desktop/F/x"), "folder");
  for (std::string name : {"a.txt", "F"}) {
    racer = bin + "/" + name;
    Result<std::string> r = mover->ToBin(at("Desktop/" + name));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(readFileText(racer), "racer");
    EXPECT_NE(*r, racer);
    EXPECT_FALSE(present(at("Desktop/" + name)));
  }
  EXPECT_EQ(readFileText(bin + "/a (2).txt"), "file");
  EXPECT_EQ(readFileText(bin + "/F (2)/x"), "folder");
}

// ---- The move log ----------------------------------------------------------------------------

TEST_F(MoverTest, LogStartsWithTheHeaderAndQuotesWhereNeeded) {
  testing::ScopedZone zone("UTC");
  MoverHooks h;
  h.now = [] { return std::chrono::system_clock::from_time_t(1709647629); };
  reset(std::move(h));
  writeFile(at("Desktop/a,b.txt"), "x");
  writeFile(at("Desktop/plain.txt"), "y");
  Result<std::string> b1 = mover->ToBin(at("Desktop/a,b.txt"));
  Result<std::string> b2 = mover->File(at("Desktop/plain.txt"), "Documents");
  ASSERT_TRUE(b1.ok() && b2.ok());
  ASSERT_TRUE(mover->Restore(*b1, at("Desktop/a,b.txt")).ok());
  const std::string want =
      "time,action,from,to\n"
      "2024-03-05T14:07:09Z,bin,\"" +
      at("Desktop/a,b.txt") + "\",\"" + bin +
      "/a,b.txt\"\n"
      "2024-03-05T14:07:09Z,file," +
      at("Desktop/plain.txt") + "," + at("Documents/plain.txt") +
      "\n"
      "2024-03-05T14:07:09Z,restore,\"" +
      bin + "/a,b.txt\",\"" + at("Desktop/a,b.txt") + "\"\n";
  EXPECT_EQ(readFileText(mover->LogPath()), want);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(statOf(mover->LogPath()).st_mode & 0777, 0644u & ~mask);
}

TEST_F(MoverTest, LogTimesCarryTheLocalOffset) {
  struct Case {
    const char* tz;
    std::string prefix;
  };
  const Case cases[] = {{"<+0530>-5:30", "2024-03-05T19:37:09+05:30,"},
                        {"<-03>3", "2024-03-05T11:07:09-03:00,"}};
  for (const Case& c : cases) {
    testing::ScopedZone zone(c.tz);
    MoverHooks h;
    h.now = [] { return std::chrono::system_clock::from_time_t(1709647629); };
    reset(std::move(h));
    fs::remove_all(bin);
    writeFile(at("Desktop/a.txt"), "x");
    ASSERT_TRUE(mover->ToBin(at("Desktop/a.txt")).ok());
    std::string log = readFileText(mover->LogPath());
    std::string second = log.substr(log.find('\n') + 1);
    EXPECT_EQ(second.substr(0, c.prefix.size()), c.prefix) << c.tz;
  }
}

TEST(CsvRecordTest, QuotesOnlyWhatAReaderWouldMisread) {
  struct Case {
    std::string field, written;
  };
  const Case cases[] = {
      {"/Users/a/b.txt", "/Users/a/b.txt"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\u00a0nbsp", "\"\u00a0nbsp\""},
      {"\u3000wide", "\"\u3000wide\""},
      {"trail ", "trail "},
      {"in side", "in side"},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"a\\.", "a\\."},
      {"\xa0"
       "bad utf-8",
       "\xa0"
       "bad utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvRecord({c.field}), c.written + "\n") << c.field;
  EXPECT_EQ(csvRecord({"a", "", "b,c", "d"}), "a,,\"b,c\",d\n");
}

// ---- Across volumes --------------------------------------------------------------------------

struct Tree {
  // A folder with what a copy must keep: nesting, modes, times and a link as a link.
  static void make(const std::string& root) {
    writeFile(root + "/top.txt", "top");
    writeFile(root + "/sub/private.key", std::string(300000, 'k'));
    writeFile(root + "/sub/ro/readme", "read only");
    fs::create_symlink("../top.txt", root + "/sub/link");
    ::chmod((root + "/sub/private.key").c_str(), 0600);
    ::chmod((root + "/top.txt").c_str(), 0444);
    setTime(root + "/top.txt", 1500000000);
    setTime(root + "/sub/private.key", 1400000000);
    ::chmod((root + "/sub/ro").c_str(), 0555);
    setTime(root + "/sub/ro", 1300000000);
  }
  // `copied`: the owner may write a copy, whatever the original allowed.
  static void expectWhole(const std::string& root, bool copied = true) {
    EXPECT_EQ(readFileText(root + "/top.txt"), "top");
    EXPECT_EQ(readFileText(root + "/sub/private.key"), std::string(300000, 'k'));
    EXPECT_EQ(readFileText(root + "/sub/ro/readme"), "read only");
    EXPECT_EQ(fs::read_symlink(root + "/sub/link").string(), "../top.txt");
    EXPECT_EQ(statOf(root + "/sub/private.key").st_mode & 0777, 0600u);
    EXPECT_EQ(statOf(root + "/top.txt").st_mode & 0777, copied ? 0644u : 0444u);
    EXPECT_EQ(statOf(root + "/sub/ro").st_mode & 0777, 0555u);
    EXPECT_EQ(statOf(root + "/top.txt").st_mtime, 1500000000);
    EXPECT_EQ(statOf(root + "/sub/private.key").st_mtime, 1400000000);
    EXPECT_EQ(statOf(root + "/sub/ro").st_mtime, 1300000000);
  }
  static void setTime(const std::string& p, time_t t) {
    struct timespec ts[2] = {{t, 123456789}, {t, 123456789}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
};

// No half-copied item is ever left under a temporary name.
void expectNoTemporaries(const std::string& dir) {
  for (const std::string& n : namesIn(dir))
    EXPECT_EQ(n.find(".quillmoss-"), std::string::npos) << n;
}

// A folder on another file system than the home folder, or "" when the machine has none.
class OtherVolume {
 public:
  OtherVolume(const std::string& home) {
    struct stat a {
    }, b{};
    if (::stat("/dev/shm", &b) != 0 || ::stat(home.c_str(), &a) != 0 || a.st_dev == b.st_dev)
      return;
    std::string tmpl = "/dev/shm/qmtest-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~OtherVolume() {
    if (path_.empty()) return;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(MoverTest, BinFromAnotherVolumeCopiesThenRemovesTheSource) {
  OtherVolume other(home);
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  writeFile(other.path() + "/photo.jpg", "jpeg bytes");
  Tree::setTime(other.path() + "/photo.jpg", 1600000000);
  Tree::make(other.path() + "/Folder");

  Result<std::string> f = mover->ToBin(other.path() + "/photo.jpg");
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(*f, bin + "/photo.jpg");
  EXPECT_EQ(readFileText(*f), "jpeg bytes");
  EXPECT_EQ(mtimeOf(statOf(*f)).tv_sec, 1600000000);
  EXPECT_EQ(mtimeOf(statOf(*f)).tv_nsec, 123456789);
  EXPECT_FALSE(present(other.path() + "/photo.jpg"));

  Result<std::string> d = mover->ToBin(other.path() + "/Folder");
  ASSERT_TRUE(d.ok()) << d.error().message;
  Tree::expectWhole(*d);
  EXPECT_FALSE(present(other.path() + "/Folder"));
  expectNoTemporaries(bin);

  // And back again across the same boundary.
  ASSERT_TRUE(mover->Restore(*d, other.path() + "/Folder").ok());
  Tree::expectWhole(other.path() + "/Folder");
  EXPECT_FALSE(present(*d));
}

// The same moves with the rename told that the paths lie on different volumes, so that every
// step of the copy can be made to fail in turn.
class CrossDeviceTest : public MoverTest {
 protected:
  CrossDeviceTest() { install(); }
  void install() {
    MoverHooks h;
    h.fault = [this](std::string_view step, const std::string& path) {
      if (step == "rename" && path.find(".quillmoss-") == std::string::npos) return EXDEV;
      return calls++ == failAt ? EIO : 0;
    };
    h.beforeRename = [this](const std::string& from, const std::string& to) {
      // Once per move: the name the copy steps on to stays free.
      if (raceFinal && from.find(".quillmoss-") != std::string::npos && !present(to)) {
        raceFinal = false;
        writeFile(to, "racer");
      }
    };
    reset(std::move(h));
  }
  int calls = 0;
  int failAt = -1;
  bool raceFinal = false;
};

TEST_F(CrossDeviceTest, EveryFailedStepLeavesOneWholeCopyAndNoTemporaries) {
  const std::string src = at("Desktop/Folder");
  bool succeeded = false;
  for (failAt = 0; failAt < 500 && !succeeded; ++failAt) {
    SCOPED_TRACE("failing step " + std::to_string(failAt));
    fs::remove_all(bin);
    if (!present(src)) Tree::make(src);
    calls = 0;
    Result<std::string> r = mover->ToBin(src);
    succeeded = r.ok();
    expectNoTemporaries(bin);
    if (succeeded) {
      Tree::expectWhole(bin + "/Folder");
      EXPECT_FALSE(present(src));
    } else if (present(bin + "/Folder")) {
      // Only removing the source failed: the copy is whole, and the error says so.
      EXPECT_NE(r.error().message.find("remove"), std::string::npos) << r.error().message;
      Tree::expectWhole(bin + "/Folder");
      fs::permissions(src, fs::perms::owner_all, fs::perm_options::add);
      fs::remove_all(src);
    } else {
      Tree::expectWhole(src, false);
    }
  }
  EXPECT_TRUE(succeeded);
}

TEST_F(CrossDeviceTest, CopyThatLosesItsNameStepsOn) {
  raceFinal = true;
  writeFile(at("Desktop/a.txt"), "mine");
  Tree::make(at("Desktop/F"));
  fs::create_directories(bin);
  Result<std::string> r = mover->ToBin(at("Desktop/a.txt"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/a (2).txt");
  EXPECT_EQ(readFileText(*r), "mine");
  EXPECT_EQ(readFileText(bin + "/a.txt"), "racer");
  raceFinal = true;
  r = mover->ToBin(at("Desktop/F"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, bin + "/F (2)");
  Tree::expectWhole(*r);
  expectNoTemporaries(bin);

  // Restore keeps its one name: the copy is dropped and the item stays where it is.
  raceFinal = true;
  Result<> back = mover->Restore(bin + "/a (2).txt", at("Desktop/a.txt"));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().message, kOriginalOccupied);
  EXPECT_EQ(readFileText(bin + "/a (2).txt"), "mine");
  EXPECT_EQ(readFileText(at("Desktop/a.txt")), "racer");
  expectNoTemporaries(at("Desktop"));
}

TEST_F(CrossDeviceTest, LinksMoveAsLinks) {
  fs::create_directories(at("Desktop"));
  fs::create_symlink("nowhere/at/all", at("Desktop/shortcut"));
  Result<std::string> r = mover->ToBin(at("Desktop/shortcut"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(fs::read_symlink(*r).string(), "nowhere/at/all");
  EXPECT_FALSE(present(at("Desktop/shortcut")));
}

TEST_F(CrossDeviceTest, ACopyIntoItselfIsRefusedBeforeAnythingIsRemoved) {
  // The destination reaches into the folder through another name.
  writeFile(at("Desktop/Proj/a.txt"), "a");
  fs::create_directories(at("Desktop/Proj/inner"));
  fs::create_symlink(at("Desktop/Proj/inner"), at("Alias"));
  Result<std::string> r = mover->File(at("Desktop/Proj"), "Alias");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(Errc::bad_destination)) << r.error().message;
  EXPECT_EQ(readFileText(at("Desktop/Proj/a.txt")), "a");
  EXPECT_EQ(namesIn(at("Desktop/Proj/inner")), std::set<std::string>{});
}

}  // namespace
}  // namespace quillmoss
