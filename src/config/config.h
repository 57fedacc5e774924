#pragma once
// The persisted configuration (config.json in the data folder) and the user's settings.
// Thread-safe: read through Snapshot, change through Update; Home and DataDir never change.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillmoss {

class Platform;

inline constexpr const char* kDefaultCloud = "https://cloud.quillmoss.app";

struct Settings {
  std::vector<std::string> Roots;
  std::string DailyTime;
  bool DailyNudge = false;
  bool Autostart = false;
  bool AISnippets = false;
  int64_t LargeMB = 0;
  bool IncludeCode = false;
  bool DesktopAlert = false;

  // `rootsNullWhenEmpty`: the dashboard state sends an empty list as null; config.json
  // stores [] so that an empty list survives the next start.
  Json toJson(bool rootsNullWhenEmpty) const;
  // Decodes members over the current values; `rootsGiven` tells whether "roots" held a
  // list (absent or null leave it false).
  Result<> fromJson(const Json& j, bool* rootsGiven = nullptr);
};

Settings DefaultSettings(const std::string& home);
const std::vector<std::string>& defaultRootNames();

class Config {
 public:
  Config() = default;
  // A copy has a fresh lock and no path, so it is never saved.
  Config(const Config& o);
  Config& operator=(const Config& o);

  std::string Home;
  std::string DataDir;
  quillmoss::Settings Settings;
  int Port = 0;
  std::string LANToken;
  std::string Cloud;
  std::string DeviceID;
  std::string DeviceToken;
  std::string Account;
  bool Onboarded = false;
  bool Demo = false;

  Config Snapshot() const;
  // Applies `change` under the lock, then saves; the change stays in memory if saving fails.
  Result<> Update(const std::function<void(Config&)>& change);
  Result<> Save() const;

  bool BrowserAllowed() const;
  std::string BinDir() const;
  bool Linked() const { return !DeviceToken.empty(); }
  const std::string& path() const { return path_; }

  Json toJson() const;

 private:
  friend Result<std::unique_ptr<Config>> LoadConfig(const std::string&, const std::string&);
  void copyFrom(const Config& o);

  mutable std::mutex mu_;
  std::string path_;
};

Result<std::unique_ptr<Config>> LoadConfig(const std::string& dataDir, const std::string& home);
Result<std::string> DataDir(const Platform& platform);
std::string RandomToken(size_t n);

}  // namespace quillmoss
