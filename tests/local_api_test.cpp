// The dashboard's /local/ routes: state, settings with their checks, LAN pairing codes and
// the small actions.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "api/local_api.h"
#include "platform/platform.h"
#include "support/agent_fixture.h"
#include "support/test_support.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/paths.h"

namespace quillmoss::testing {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

Json bodyOf(const std::string& s) { return Json::parse(s); }

class LocalAPI : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    for (auto d : {"Documents", "Downloads", "Desktop", "Pictures/Trips"})
      fs::create_directories(fs::path(home.path()) / d);
    ASSERT_TRUE(cfg->Update([&](Config& c) {
                   c.Settings.Roots = {home.path() + "/Documents", home.path() + "/Downloads"};
                   c.Settings.DailyTime = "19:00";
                   c.Settings.LargeMB = 200;
                 }).ok());
  }

  http::Response local(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    return call(method, path, "127.0.0.1:50000", "127.0.0.1:4848", {{"X-Quillmoss", "1"}},
                body);
  }
  http::Response save(Json settings) { return local("POST", "/local/settings", settings.dump()); }

  static Json settingsWith(Json roots) {
    return Json{{"roots", std::move(roots)}, {"daily_time", "19:00"}, {"large_mb", 200}};
  }
  // Whether a scan ends within `wait`; the save starts it in the background.
  bool scanned(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (agent->lastScan.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return agent->lastScan.load() != 0;
  }
  void usePlatform(std::unique_ptr<Platform> p) {
    (void)agent->Close();
    agent.reset();
    platform = std::move(p);
    auto a = New(*cfg, *platform, "1.0.0");
    ASSERT_TRUE(a.ok());
    agent = std::move(*a);
    handler = agent->Handler();
  }
};

TEST_F(LocalAPI, StateHasItsTwelveMembersInOrder) {
  ASSERT_TRUE(cfg->Update([](Config& c) {
                 c.Settings.Roots.clear();
                 c.Account = "ada@example.com";
               }).ok());
  agent->newestVersion().store("1.0.1");
  auto r = local("GET", "/local/state");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyOf(r.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "autostart", "bin", "cloud", "exe", "home",
                                            "latest", "link", "needs_move", "onboarded",
                                            "settings", "status"}));
  EXPECT_EQ(j["account"], "ada@example.com");
  EXPECT_EQ(j["bin"], home.path() + "/Quillmoss Bin");
  EXPECT_EQ(j["home"], home.path());
  EXPECT_EQ(j["latest"], "1.0.1");
  EXPECT_EQ(j["link"], Json({{"status", "idle"}}));
  EXPECT_EQ(j["needs_move"], false);
  EXPECT_TRUE(j["settings"]["roots"].is_null()) << "an empty folder list is sent as null";
  EXPECT_EQ(j["status"]["version"], "1.0.0");
  EXPECT_TRUE(j["status"]["totals"].is_object());
}

TEST_F(LocalAPI, SettingsAreCheckedAndNothingIsStoredOnARefusal) {
  const std::string h = home.path();
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"outside home", settingsWith({"/tmp"}), 400,
       "folders must be inside your home folder: /tmp"},
      {"missing folder", settingsWith({"~/Nowhere"}), 400, "not a folder: " + h + "/Nowhere"},
      {"a file is not a folder", settingsWith({"~/notes.txt"}), 400,
       "not a folder: " + h + "/notes.txt"},
      {"second entry fails", settingsWith({"~/Desktop", "~/Nowhere"}), 400,
       "not a folder: " + h + "/Nowhere"},
      {"hour 24", Json{{"daily_time", "24:00"}}, 400, "daily time must look like 19:00"},
      {"no minutes", Json{{"daily_time", "7"}}, 400, "daily time must look like 19:00"},
      {"empty time", Json{{"daily_time", ""}}, 400, "daily time must look like 19:00"},
      {"roots not a list", Json{{"roots", "~/Desktop"}, {"daily_time", "19:00"}}, 400,
       "bad request"},
      {"not an object", Json::array(), 400, "bad request"},
  };
  writeFile(h + "/notes.txt", "x");
  const Json before = cfg->Snapshot().Settings.toJson(false);
  for (const auto& c : cases) {
    auto r = save(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(bodyOf(r.body)["error"], c.error) << c.name;
    EXPECT_EQ(cfg->Snapshot().Settings.toJson(false), before) << c.name;
  }
  EXPECT_EQ(local("POST", "/local/settings", "{not json").status, 400);
}

TEST_F(LocalAPI, SettingsAreCleanedAndStored) {
  const std::string h = home.path();
  auto r = save(Json{{"roots", {" ~/Documents ", "~", "~Pictures/./Trips/", h + "//Desktop"}},
                     {"daily_time", "07:5"},
                     {"include_code", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Settings s = cfg->Snapshot().Settings;
  // The answer shows what was stored, not what was sent.
  EXPECT_EQ(bodyOf(r.body), Json({{"ok", true}, {"warning", ""}, {"settings", s.toJson(true)}}));
  EXPECT_EQ(s.Roots, (std::vector<std::string>{h + "/Documents", h, h + "/Pictures/Trips",
                                               h + "/Desktop"}));
  EXPECT_EQ(s.DailyTime, "07:5");
  EXPECT_EQ(s.LargeMB, 10) << "absent size becomes the minimum";
  EXPECT_TRUE(s.IncludeCode);
  EXPECT_FALSE(s.DailyNudge) << "absent members take the empty value";

  // The saved file holds the same record.
  Json onDisk = bodyOf(*readFile(data + "/config.json"));
  EXPECT_EQ(onDisk["settings"]["roots"].size(), 4u);
  EXPECT_EQ(onDisk["settings"]["large_mb"], 10);
}

TEST_F(LocalAPI, AnEmptyFolderListIsKeptAndSentAsNull) {
  ASSERT_EQ(save(settingsWith(Json::array())).status, 200);
  EXPECT_TRUE(cfg->Snapshot().Settings.Roots.empty());
  EXPECT_TRUE(bodyOf(local("GET", "/local/state").body)["settings"]["roots"].is_null());
}

TEST_F(LocalAPI, OnlyAChangedFolderListStartsAScan) {
  ASSERT_EQ(save(settingsWith({"~/Documents", "~/Downloads"})).status, 200);
  EXPECT_FALSE(scanned(std::chrono::seconds(1))) << "the same folders again";
  ASSERT_EQ(save(settingsWith({"~/Downloads", "~/Documents"})).status, 200);
  EXPECT_TRUE(scanned(std::chrono::seconds(30))) << "a new order is a change";
}

TEST_F(LocalAPI, StartAtLoginFollowsTheRequestOutsideADemo) {
  ScopedEnv xdg{"XDG_CONFIG_HOME", nullptr};
  usePlatform(makeLinuxPlatform(
      {.home = home.path(), .exePath = [] { return std::string("/opt/quillmoss/quillmoss"); }}));
  ASSERT_FALSE(platform->AutostartEnabled());
  Json s = settingsWith({"~/Documents"});
  s["autostart"] = true;
  ASSERT_EQ(save(s).status, 200);
  EXPECT_TRUE(platform->AutostartEnabled());
  EXPECT_EQ(bodyOf(local("GET", "/local/state").body)["autostart"], true);

  ASSERT_TRUE(cfg->Update([](Config& c) { c.Demo = true; }).ok());
  s["autostart"] = false;
  auto r = save(s);
  EXPECT_EQ(bodyOf(r.body)["warning"], "");
  EXPECT_TRUE(platform->AutostartEnabled()) << "a demo run changes nothing";
  EXPECT_FALSE(cfg->Snapshot().Settings.Autostart) << "but the setting is stored";
}

TEST_F(LocalAPI, StartAtLoginFromADiskImageIsStoredWithAWarning) {
  usePlatform(makeMacPlatform({.home = home.path(), .exePath = [] {
                                 return std::string(
                                     "/Volumes/Quillmoss/Quillmoss.app/Contents/MacOS/quillmoss");
                               }}));
  Json s = settingsWith({"~/Documents"});
  s["autostart"] = true;
  auto r = save(s);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r.body)["warning"], "Start at login: move Quillmoss to Applications first");
  EXPECT_TRUE(cfg->Snapshot().Settings.Autostart);
  EXPECT_EQ(bodyOf(local("GET", "/local/state").body)["needs_move"], true);
}

TEST(LANLabel, PrivateAndTailscaleRangesOnly) {
  struct Case {
    const char* ip;
    const char* label;
  };
  const Case cases[] = {
      {"192.168.1.20", "Same Wi-Fi"}, {"10.0.0.1", "Same Wi-Fi"},     {"172.16.0.1", "Same Wi-Fi"},
      {"172.31.255.255", "Same Wi-Fi"}, {"172.32.0.1", ""},          {"100.101.1.2", "Tailscale"},
      {"100.64.0.0", "Tailscale"},    {"100.127.255.255", "Tailscale"}, {"100.128.0.1", ""},
      {"8.8.8.8", ""},                {"169.254.1.1", ""},            {"192.169.0.1", ""},
  };
  for (const auto& c : cases) {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, c.ip, &a), 1);
    EXPECT_EQ(lanLabel(ntohl(a.s_addr)), c.label) << c.ip;
  }
  for (const auto& a : LANAddresses()) EXPECT_FALSE(a.Label.empty()) << a.IP;
}

// The text of the QR code in a PNG data URI, read back by zbar's decoder.
std::string decodeQR(const std::string& uri, const std::string& dir) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_EQ(uri.rfind(prefix, 0), 0u);
  writeFile(dir + "/qr.png", unbase64(uri.substr(prefix.size())));
  std::string out;
  FILE* p = popen(("zbarimg --raw -q '" + dir + "/qr.png' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(LocalAPI, LANCodesCarryThePairingLinkForEachAddress) {
  agent->lanAddresses = [] { return std::vector<Address>{}; };
  EXPECT_EQ(bodyOf(local("GET", "/local/lan").body), Json({{"addresses", nullptr}}));

  agent->lanAddresses = [] {
    return std::vector<Address>{{"192.168.1.20", "Same Wi-Fi"}, {"100.101.1.2", "Tailscale"}};
  };
  ASSERT_TRUE(cfg->Update([](Config& c) { c.Port = 4848; }).ok());
  const std::string token = cfg->Snapshot().LANToken;
  Json list = bodyOf(local("GET", "/local/lan").body)["addresses"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["label"], "Same Wi-Fi");
  EXPECT_EQ(list[0]["url"], "http://192.168.1.20:4848/m?k=" + token);
  EXPECT_EQ(list[1]["label"], "Tailscale");
  EXPECT_EQ(list[1]["url"], "http://100.101.1.2:4848/m?k=" + token);
  EXPECT_EQ(decodeQR(list[0]["qr"], home.path()), list[0]["url"]) << "the code must scan";

  ASSERT_EQ(local("POST", "/local/lan/reset").status, 200);
  const std::string fresh = cfg->Snapshot().LANToken;
  EXPECT_NE(fresh, token);
  EXPECT_EQ(fresh.size(), 32u) << "24 random bytes";
  EXPECT_EQ(bodyOf(local("GET", "/local/lan").body)["addresses"][0]["url"],
            "http://192.168.1.20:4848/m?k=" + fresh);
}

TEST_F(LocalAPI, SmallActions) {
  ASSERT_EQ(local("POST", "/local/onboarded").status, 200);
  EXPECT_TRUE(cfg->Snapshot().Onboarded);

  auto install = local("POST", "/local/install");
  EXPECT_EQ(install.status, 500) << "Linux never installs itself";
  EXPECT_FALSE(bodyOf(install.body)["error"].get<std::string>().empty());
  EXPECT_FALSE(agent->Quit.cancelled());
}

}  // namespace
}  // namespace quillmoss::testing
