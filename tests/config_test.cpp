/*
 * Exercises loading, saving and locating the agent's configuration against real files in temporary
 * folders. The configuration tests share a fixture whose load helper runs a start-up on the same
 * data folder each time, so a second call stands for a restart, and the results are checked both
 * in the returned object and in the JSON on disk. Helper objects change process-wide state, such
 * as environment variables, the file size limit and the working folder, and put it back when their
 * scope ends, so the order in which they are declared matters. The last group checks how the data
 * folder is chosen and created for the Linux and macOS backends.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "support/test_support.h"

namespace quillmoss {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Includes the set-id and sticky bits, so an exact comparison with 0600 or 0700 also rules those
// out. A path that cannot be examined gives 0, which makes such a comparison fail rather than
// pass.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Rejects the "=" padding as well as the standard "+" and "/". An empty string passes, so callers
// check the length separately.
bool isUrlSafeBase64(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each test gets its own home and data folder, and none of the variables that change
// loading leaks in from the environment the tests run in.
class ConfigTest : public ::testing::Test {
 protected:
  ScopedEnv noCloud_{"QUILLMOSS_CLOUD", nullptr};
  ScopedEnv noBrowser_{"QUILLMOSS_NO_BROWSER", nullptr};
  ScopedEnv noData_{"QUILLMOSS_DATA", nullptr};
  TempDir tmp_;
  // The paths below are built from tmp_ in their initializers, and members are initialized in
  // declaration order, so tmp_ has to stay above them, and data_ above file_.
  std::string home_ = tmp_ / "home";
  std::string data_ = tmp_ / "data";
  std::string file_ = data_ + "/config.json";

  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(data_);
  }

  // Returns null after recording the failure, because the fatal ASSERT macros cannot be used in a
  // function that returns a value. Callers therefore need ASSERT_TRUE on the result before they
  // use it. Tests that expect loading to fail call LoadConfig directly, since this helper would
  // count that as a test failure.
  std::unique_ptr<Config> load() {
    auto r = LoadConfig(data_, home_);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? std::move(*r) : nullptr;
  }

  // Parses the file afresh on each call, so it shows what was saved and not what a Config holds in
  // memory.
  Json onDisk() const { return Json::parse(readFileText(file_)); }
};

// Makes every write that would grow a file fail, as on a full disk: the tests run as root,
// which permission bits do not stop.
class NoFileGrowth {
 public:
  // The limit applies to the whole process. Going over it normally raises SIGXFSZ, which would
  // kill the test run; with the signal ignored, the write returns an error instead, and that is
  // the path under test.
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 0. The hard limit keeps its old value, so the destructor can
    // raise the soft one again without special rights.
    rlimit none{0, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // The limit goes back before the signal gets its default action again, so there is no moment
  // when a growing write could end the process.
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_DFL);
  }

 private:
  rlimit old_{};
};

TEST_F(ConfigTest, FirstStartWritesCompleteDefaultFile) {
  // Made in the opposite order to the one expected in the file below, where Desktop comes first.
  fs::create_directories(home_ + "/Documents");
  fs::create_directories(home_ + "/Desktop");

  auto cfg = load();
  ASSERT_TRUE(cfg);

  EXPECT_EQ(cfg->Port, 4848);
  // 24 bytes in unpadded base64 give 24 / 3 * 4 = 32 characters.
  EXPECT_EQ(cfg->LANToken.size(), 32u);
  EXPECT_TRUE(isUrlSafeBase64(cfg->LANToken)) << cfg->LANToken;
  EXPECT_EQ(cfg->Cloud, kDefaultCloud);
  EXPECT_FALSE(cfg->Onboarded);
  EXPECT_FALSE(cfg->Linked());
  EXPECT_EQ(cfg->Home, home_);
  EXPECT_EQ(cfg->DataDir, data_);
  EXPECT_EQ(cfg->path(), file_);

  // The exact text pins key order, two-space indentation, the absent device fields and
  // the missing final line break all at once.
  std::string want = R"({
  "settings": {
    "roots": [
      ")" + home_ + R"(/Desktop",
      ")" + home_ + R"(/Documents"
    ],
    "daily_time": "19:00",
    "daily_nudge": true,
    "autostart": true,
    "ai_snippets": false,
    "large_mb": 200,
    "include_code": true,
    "desktop_alert": true
  },
  "port": 4848,
  "lan_token": ")" + cfg->LANToken + R"(",
  "cloud": ")" + std::string(kDefaultCloud) + R"(",
  "onboarded": false
})";
  EXPECT_EQ(readFileText(file_), want);
  // The LAN token is a secret: nobody else on the computer may read it.
  EXPECT_EQ(modeOf(file_), 0600u);
}

TEST_F(ConfigTest, LaterStartKeepsTokenAndDeviceFields) {
  auto first = load();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Update([](Config& c) {
    c.DeviceID = "dev-1";
    c.DeviceToken = "secret";
    c.Account = "a@example.com";
    c.Onboarded = true;
  }).ok());

  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->LANToken, first->Snapshot().LANToken);
  EXPECT_EQ(again->DeviceID, "dev-1");
  EXPECT_EQ(again->DeviceToken, "secret");
  EXPECT_EQ(again->Account, "a@example.com");
  EXPECT_TRUE(again->Onboarded);

  // Collects the names in the order Json iterates them, so the comparison relies on Json keeping
  // the order of the file. The three device fields, absent from a fresh file, appear between cloud
  // and onboarded once they are set.
  std::vector<std::string> keys;
  Json j = onDisk();
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "port", "lan_token", "cloud", "device_id",
                                            "device_token", "account", "onboarded"}));
}

TEST_F(ConfigTest, LaterStartLeavesACompleteFileAlone) {
  ASSERT_TRUE(load());
  std::string witness = tmp_ / "witness";
  fs::create_hard_link(file_, witness);
  // A launcher loading while the agent runs writes nothing, so it cannot put back an older
  // copy over a change the agent saves meanwhile.
  ASSERT_TRUE(load());
  // Equivalent means the same underlying file, not equal text. Saving replaces config.json by a
  // rename, so even a rewrite with identical content would separate the two names and fail here.
  EXPECT_TRUE(fs::equivalent(file_, witness));
}

TEST_F(ConfigTest, HtmlSignificantCharactersAreEscapedAndReadBack) {
  auto cfg = load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Update([](Config& c) { c.Account = "<b>Tom & Jerry</b>"; }).ok());

  std::string text = readFileText(file_);
  EXPECT_NE(text.find(R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"), std::string::npos)
      << text;
  // Looks at the whole file, so an unescaped character in another field would fail too.
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Account, "<b>Tom & Jerry</b>");
}

TEST_F(ConfigTest, DefaultRootsFollowTheListedOrder) {
  const std::vector<std::string> listed = {
      "Desktop",  "Downloads", "Documents", "Pictures",         "Movies",
      "Videos",   "Projects",  "Code",      "code",             "dev",
      "Developer", "src",      "repos",     "workspace",        "GitHub",
      "OneDrive/Desktop", "OneDrive/Documents", "OneDrive/Pictures"};
  // Created back to front, so that an order taken from the folder listing shows.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) fs::create_directories(home_ + "/" + *it);

  std::vector<std::string> want;
  for (const auto& n : listed) want.push_back(home_ + "/" + n);
  EXPECT_EQ(DefaultSettings(home_).Roots, want);
}

TEST_F(ConfigTest, DefaultRootsHoldOnlyExistingFolders) {
  fs::create_directories(tmp_ / "elsewhere/pics");
  fs::create_directories(home_ + "/Desktop");
  writeFile(home_ + "/Downloads", "a file, not a folder");
  fs::create_symlink(tmp_ / "elsewhere/pics", home_ + "/Pictures");  // followed
  fs::create_symlink(tmp_ / "nowhere", home_ + "/Movies");             // dangling
  fs::create_directories(home_ + "/OneDrive/Documents");               // no OneDrive/Desktop

  Settings s = DefaultSettings(home_);
  // The linked folder is listed under its name in the home folder, not under the folder it points
  // to. Downloads is a plain file and Movies leads nowhere, so both drop out.
  EXPECT_EQ(s.Roots, (std::vector<std::string>{home_ + "/Desktop", home_ + "/Pictures",
                                               home_ + "/OneDrive/Documents"}));
  EXPECT_EQ(s.DailyTime, "19:00");
  EXPECT_TRUE(s.DailyNudge);
  EXPECT_TRUE(s.Autostart);
  EXPECT_FALSE(s.AISnippets);
  EXPECT_EQ(s.LargeMB, 200);
  EXPECT_TRUE(s.IncludeCode);
  EXPECT_TRUE(s.DesktopAlert);
}

TEST_F(ConfigTest, SettingsWithoutAFolderListAreReplacedByDefaults) {
  fs::create_directories(home_ + "/Desktop");
  const std::vector<std::string> defaults = {home_ + "/Desktop"};
  // keptHandEdits tells whether the other values in the settings object survive. With "roots"
  // absent or null, the whole object gives way to the defaults: 07:30 and 5 in the file become
  // 19:00 and 200. An empty array counts as a choice the user made, so 07:30 and 5 stay.
  struct Case {
    const char* name;
    const char* settings;
    bool keptHandEdits;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"roots absent", R"({"daily_time":"07:30","large_mb":5})", false, defaults},
      {"roots null", R"({"roots":null,"daily_time":"07:30","large_mb":5})", false, defaults},
      {"settings null", "null", false, defaults},
      {"roots empty", R"({"roots":[],"daily_time":"07:30","large_mb":5})", true, {}},
      {"roots given", R"({"roots":["/r"],"daily_time":"07:30","large_mb":5})", true, {"/r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file_, std::string(R"({"port":4848,"lan_token":"t","settings":)") + c.settings + "}");
    // Two starts: what the first one writes must lead the second to the same settings.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      auto cfg = load();
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->Settings.Roots, c.roots);
      EXPECT_EQ(cfg->Settings.DailyTime, c.keptHandEdits ? "07:30" : "19:00");
      EXPECT_EQ(cfg->Settings.LargeMB, c.keptHandEdits ? 5 : 200);
      Json disk = onDisk();
      // Refers into disk, which is why the parsed document is held in a named variable. The array
      // check matters for the empty list: written as null, it would be taken for a missing list at
      // the next start and bring the defaults back.
      const Json& roots = disk["settings"]["roots"];
      ASSERT_TRUE(roots.is_array()) << roots.dump();
      EXPECT_EQ(roots.get<std::vector<std::string>>(), c.roots);
    }
  }
}

TEST_F(ConfigTest, EmptiedFolderListSurvivesRestart) {
  // Gives the defaults something to find. Without this folder the default list would be empty as
  // well, and a restart that wrongly restored it would go unnoticed.
  fs::create_directories(home_ + "/Desktop");
  auto cfg = load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Update([](Config& c) {
    c.Settings.Roots.clear();
    c.Settings.LargeMB = 50;
  }).ok());

  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Settings.Roots.empty());
  EXPECT_EQ(again->Settings.LargeMB, 50);
}

TEST_F(ConfigTest, CloudFromEnvironmentStaysInFile) {
  {
    ScopedEnv cloud("QUILLMOSS_CLOUD", "https://staging.example");
    auto cfg = load();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Cloud, "https://staging.example");
  }
  // The inner scope has ended, so the variable is unset again and the address can come only from
  // the file written by the first start.
  auto later = load();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Cloud, "https://staging.example");
  EXPECT_EQ(onDisk()["cloud"], "https://staging.example");

  // The variable wins over what the file holds, at every start.
  ScopedEnv cloud("QUILLMOSS_CLOUD", "https://other.example");
  auto third = load();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Cloud, "https://other.example");
}

TEST_F(ConfigTest, UndecodableFileFailsAndIsLeftAlone) {
  // The samples fail at different depths: text that is not JSON, an empty file, extra text after a
  // valid object, a top level that is not an object, and wrong types in the outer members, in
  // settings and inside the folder list. A port of 1.5 has to be refused, not rounded.
  const char* files[] = {
      R"({"port":"4848"})",
      "this is not json",
      "",
      R"({"port":4848} trailing)",
      "[1,2]",
      R"({"onboarded":"yes"})",
      R"({"port":1.5})",
      R"({"settings":"none"})",
      R"({"settings":{"roots":"/a"}})",
      R"({"settings":{"roots":[1]}})",
      R"({"settings":{"roots":[],"large_mb":"200"}})",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    writeFile(file_, text);
    auto r = LoadConfig(data_, home_);
    ASSERT_FALSE(r.ok());
    // Start-up prints this as a fatal error; the user has to learn which file to fix.
    EXPECT_NE(r.error().message.find(file_), std::string::npos) << r.error().message;
    EXPECT_EQ(readFileText(file_), text);
  }
}

TEST_F(ConfigTest, KeysMatchIgnoringCaseAndUnknownMembersAreDropped) {
  writeFile(file_, R"({
    "PORT": 5000, "Lan_Token": "tok", "Onboarded": true, "Device_ID": "d",
    "future_feature": {"x": [1, 2]},
    "Settings": {"ROOTS": ["/r"], "Daily_Time": "08:00", "colour": "green"}
  })");
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Port, 5000);
  EXPECT_EQ(cfg->LANToken, "tok");
  EXPECT_TRUE(cfg->Onboarded);
  EXPECT_EQ(cfg->DeviceID, "d");
  EXPECT_EQ(cfg->Settings.Roots, std::vector<std::string>{"/r"});
  EXPECT_EQ(cfg->Settings.DailyTime, "08:00");

  // No Update has run, so these checks show that loading itself rewrote the incomplete file, using
  // the standard spelling of the keys. That rewrite is also what removes the unknown members, both
  // at the top and inside settings.
  Json j = onDisk();
  EXPECT_EQ(j["port"], 5000);
  EXPECT_FALSE(j.contains("future_feature"));
  EXPECT_FALSE(j.contains("PORT"));
  EXPECT_FALSE(j["settings"].contains("colour"));
}

TEST_F(ConfigTest, PortZeroMeansDefault) {
  // The token is present but the cloud address and settings are not, so the file counts as
  // incomplete. The zero is replaced in the object and on disk alike.
  writeFile(file_, R"({"port":0,"lan_token":"t"})");
  auto cfg = load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Port, 4848);
  EXPECT_EQ(onDisk()["port"], 4848);
}

TEST_F(ConfigTest, BrowserAllowedOnlyStoppedByExactlyOneOrDemo) {
  struct Case {
    const char* env;
    bool demo;
    bool allowed;
  };
  // A null env means the variable is unset, which differs from the empty string in the fifth case.
  // The value is compared whole: " 1" with a leading space and "true" do not stop the browser.
  // Demo stops it whatever the variable holds.
  const Case cases[] = {
      {nullptr, false, true}, {"1", false, false}, {"true", false, true}, {"0", false, true},
      {"", false, true},      {" 1", false, true}, {nullptr, true, false}, {"true", true, false},
  };
  Config cfg;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + (c.demo ? " demo" : ""));
    ScopedEnv env("QUILLMOSS_NO_BROWSER", c.env);
    cfg.Demo = c.demo;
    EXPECT_EQ(cfg.BrowserAllowed(), c.allowed);
  }
}

TEST_F(ConfigTest, SnapshotIsIndependentAndNeverSaved) {
  fs::create_directories(home_ + "/Desktop");
  auto cfg = load();
  ASSERT_TRUE(cfg);
  std::string before = readFileText(file_);

  Config snap = cfg->Snapshot();
  ASSERT_TRUE(cfg->Update([](Config& c) {
    c.Settings.Roots.push_back("/added");
    c.Port = 4900;
    c.DeviceToken = "tok";
  }).ok());

  // Update changed the list, a number and a string in the original. The list matters most, since a
  // copy that shared its storage would show "/added" here.
  EXPECT_EQ(snap.Settings.Roots, std::vector<std::string>{home_ + "/Desktop"});
  EXPECT_EQ(snap.Port, 4848);
  EXPECT_TRUE(snap.DeviceToken.empty());
  EXPECT_EQ(cfg->Snapshot().Port, 4900);

  // A copy carries no file, so handing one around can never overwrite config.json.
  EXPECT_TRUE(snap.path().empty());
  std::string after = readFileText(file_);
  // With an empty path there is nowhere to write, so Save has to report an error instead of
  // quietly succeeding.
  EXPECT_FALSE(snap.Save().ok());
  EXPECT_EQ(readFileText(file_), after);
  // Proves that Update really changed the file. Otherwise the comparison above would also hold if
  // saving did nothing at all.
  EXPECT_NE(before, after);
}

TEST_F(ConfigTest, UpdateKeepsChangeInMemoryWhenSaveFails) {
  auto cfg = load();
  ASSERT_TRUE(cfg);
  std::string before = readFileText(file_);

  {
    // Lives only in this block, so the limit is lifted before the later Update, which has to
    // succeed.
    NoFileGrowth full;
    auto r = cfg->Update([](Config& c) { c.Port = 4999; });
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(cfg->Snapshot().Port, 4999);
  EXPECT_EQ(readFileText(file_), before);
  // The size limit does not stop an empty file from being created, so a failed save can get as far
  // as making its temporary file and has to remove it.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_EQ(e.path().filename(), "config.json") << "no temporary left behind";

  // Touches a different field on purpose. A save writes the complete state, so the port of 4999
  // that failed to reach the disk earlier is carried along with this change.
  ASSERT_TRUE(cfg->Update([](Config& c) { c.Onboarded = true; }).ok());
  Json j = onDisk();
  EXPECT_EQ(j["port"], 4999);
  EXPECT_EQ(j["onboarded"], true);
}

TEST_F(ConfigTest, LoadFailsWhenFileCannotBeWritten) {
  NoFileGrowth full;
  // The data folder is still empty, so loading has to write the default file, and the failure of
  // that write must reach the caller.
  auto r = LoadConfig(data_, home_);
  EXPECT_FALSE(r.ok());
}

TEST_F(ConfigTest, SaveReplacesFileByRename) {
  auto cfg = load();
  ASSERT_TRUE(cfg);
  // A second name for the old file: writing in place would change it too, a rename
  // leaves it alone, so a reader never sees a half-written config.json.
  std::string witness = tmp_ / "witness";
  fs::create_hard_link(file_, witness);
  std::string old = readFileText(witness);

  ASSERT_TRUE(cfg->Update([](Config& c) { c.Port = 5001; }).ok());
  EXPECT_EQ(readFileText(witness), old);
  EXPECT_EQ(onDisk()["port"], 5001);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
  // After a rename the file has the permissions of the temporary one, so the mode has to be right
  // on the replacement and not just on the first file.
  EXPECT_EQ(modeOf(file_), 0600u);
}

// Each update reads the list, adds one entry and saves. Two that overlapped could lose an entry in
// memory, or save an older state last and lose it on disk, so change and save have to run as one
// step.
TEST_F(ConfigTest, ConcurrentUpdatesAllReachTheFile) {
  auto cfg = load();
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Update([](Config& c) { c.Settings.Roots.clear(); }).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The loop counter is captured by value because it moves on while the threads run. The config
    // can be captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&cfg, i] {
      EXPECT_TRUE(cfg->Update([i](Config& c) {
        c.Settings.Roots.push_back("/r" + std::to_string(i));
      }).ok());
    });
  }
  for (auto& t : threads) t.join();

  // Loads from disk again, so the entries are counted in the file and not in the shared object.
  // The threads finish in no fixed order, hence the sort before comparing.
  auto again = load();
  ASSERT_TRUE(again);
  auto roots = again->Settings.Roots;
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/r0", "/r1", "/r2", "/r3", "/r4", "/r5", "/r6",
                                             "/r7"}));
}

TEST(BinDir, IsInsideHome) {
  Config cfg;
  cfg.Home = "/Users/me";
  EXPECT_EQ(cfg.BinDir(), "/Users/me/Quillmoss Bin");
}

TEST(RandomToken, UnpaddedUrlSafeBase64OfNBytes) {
  // Pairs of byte count and expected characters. Each full group of 3 bytes gives 4 characters,
  // and a rest of 1 or 2 bytes gives 2 or 3, because no padding is added. For example, 24 bytes
  // make 8 groups and so 32 characters.
  const std::pair<size_t, size_t> lengths[] = {{0, 0}, {1, 2}, {2, 3}, {3, 4}, {24, 32}};
  for (auto [n, chars] : lengths) {
    SCOPED_TRACE(n);
    EXPECT_EQ(RandomToken(n).size(), chars);
  }
  // 4000 characters: every one of the 64 symbols shows up with near certainty, so the
  // two URL-safe ones must appear and the standard "+" and "/" never.
  std::string big = RandomToken(3000);
  EXPECT_TRUE(isUrlSafeBase64(big));
  EXPECT_NE(big.find('-'), std::string::npos);
  EXPECT_NE(big.find('_'), std::string::npos);
  EXPECT_NE(RandomToken(24), RandomToken(24));
}

// Changes the working folder for the life of the object.
class ScopedCwd {
 public:
  // The old folder is stored by the initializer before the body switches to the new one. The
  // working folder belongs to the whole process, so relative paths used anywhere are affected
  // meanwhile.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class DataDirTest : public ::testing::Test {
 protected:
  ScopedEnv noData_{"QUILLMOSS_DATA", nullptr};
  ScopedEnv noXdg_{"XDG_DATA_HOME", nullptr};
  TempDir tmp_;
};

TEST_F(DataDirTest, EnvironmentFolderIsCreatedPrivateAndUsedUnchanged) {
  // Declared after the fixture's tmp_ exists and destroyed before it, so the process has left the
  // temporary folder by the time that folder is cleaned up.
  ScopedCwd cwd(tmp_.path());
  auto platform = makeLinuxPlatform({tmp_ / "home", nullptr});
  const char* dirs[] = {"rel/data", "./dot/data", nullptr};
  std::string abs = tmp_ / "abs/deep/data";
  // Points into abs, which must stay alive and unchanged while the loop runs.
  dirs[2] = abs.c_str();
  for (const char* d : dirs) {
    SCOPED_TRACE(d);
    ScopedEnv data("QUILLMOSS_DATA", d);
    auto r = DataDir(*platform);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The result has to be the text of the variable as given: "./dot/data" is neither shortened
    // nor made absolute.
    EXPECT_EQ(*r, d);
    EXPECT_TRUE(fs::is_directory(d));
    EXPECT_EQ(modeOf(d), 0700u);
    // Parents made on the way are private too.
    EXPECT_EQ(modeOf(fs::path(d).parent_path().string()), 0700u);
  }
}

TEST_F(DataDirTest, EnvironmentFolderThatCannotBeMadeIsAnError) {
  // A folder cannot be created beneath a regular file, not even by root, so this fails whatever
  // rights the tests run with. A usable home is supplied as well, which shows that the error is
  // returned instead of falling back to the per-user folder.
  writeFile(tmp_ / "file", "x");
  ScopedEnv data("QUILLMOSS_DATA", (tmp_ / "file/data").c_str());
  auto platform = makeLinuxPlatform({tmp_ / "home", nullptr});
  EXPECT_FALSE(DataDir(*platform).ok());
}

TEST_F(DataDirTest, PerUserFolderOfEachBackend) {
  std::string home = tmp_ / "home";
  std::string xdg = tmp_ / "xdg";
  struct Case {
    const char* name;
    bool mac;
    std::optional<std::string> xdgEnv;
    std::string want;
  };
  // The macOS case sets XDG_DATA_HOME too, to show that this backend does not look at it. The
  // relative value is ignored as the XDG base directory specification asks, so the result equals
  // that of the unset case.
  const Case cases[] = {
      {"linux, XDG_DATA_HOME", false, xdg, xdg + "/Quillmoss"},
      {"linux, no XDG_DATA_HOME", false, std::nullopt, home + "/.local/share/Quillmoss"},
      {"linux, relative XDG_DATA_HOME ignored", false, std::string("rel"),
       home + "/.local/share/Quillmoss"},
      {"macOS", true, xdg, home + "/Library/Application Support/Quillmoss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("XDG_DATA_HOME", c.xdgEnv ? c.xdgEnv->c_str() : nullptr);
    PlatformOptions o{home, nullptr};
    auto platform = c.mac ? makeMacPlatform(o) : makeLinuxPlatform(o);
    auto r = DataDir(*platform);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_EQ(modeOf(c.want), 0700u);
  }
}

TEST_F(DataDirTest, NoHomeIsAnError) {
  for (bool mac : {false, true}) {
    SCOPED_TRACE(mac ? "macOS" : "linux");
    // The fixture has cleared both variables, so an empty home leaves nothing to build on. Without
    // the error, the Linux path would turn into /.local/share/Quillmoss at the root of the disk.
    PlatformOptions o{"", nullptr};
    auto platform = mac ? makeMacPlatform(o) : makeLinuxPlatform(o);
    EXPECT_FALSE(DataDir(*platform).ok());
  }
}

}  // namespace
}  // namespace quillmoss
