/*
 * Loads, holds and saves the program's configuration as JSON. LoadConfig reads the file, fills
 * gaps from defaults and the environment, and saves only if the resulting text differs. Later
 * changes go through Update, which edits under the config's mutex and then calls Save. Save writes
 * a temporary file and renames it over the old one, so a reader finds either the old text or the
 * new.
 */
#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"
#include "util/encoding.h"
#include "util/paths.h"

namespace quillmoss {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Succeeds only after both fsync and close have, so Save never renames a file whose data failed to
// sync. The mode counts only when open creates the file, and the umask can narrow it.
Result<> writeFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error(errnoText("open", path, errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error(errnoText("write", path, e));
    }
    // write may take fewer bytes than asked: with 10 left and a return of 4, the loop goes round
    // again for the other 6.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error(errnoText("sync", path, e));
  }
  if (::close(fd) != 0) return Error(errnoText("close", path, errno));
  return {};
}

}  // namespace

const std::vector<std::string>& defaultRootNames() {
  static const std::vector<std::string> names = {
      "Desktop", "Downloads",  "Documents", "Pictures", "Movies",    "Videos",
      "Projects", "Code",      "code",      "dev",      "Developer", "src",
      "repos",   "workspace",  "GitHub",    "OneDrive/Desktop", "OneDrive/Documents",
      "OneDrive/Pictures"};
  return names;
}

Settings DefaultSettings(const std::string& home) {
  Settings s;
  s.DailyTime = "19:00";
  s.DailyNudge = true;
  s.Autostart = true;
  s.AISnippets = false;
  s.LargeMB = 200;
  s.IncludeCode = true;
  s.DesktopAlert = true;
  for (const auto& name : defaultRootNames()) {
    std::string p = joinPath(home, name);
    if (isDirectory(p)) s.Roots.push_back(p);
  }
  return s;
}

Json Settings::toJson(bool rootsNullWhenEmpty) const {
  Json j = Json::object();
  if (Roots.empty() && rootsNullWhenEmpty) j["roots"] = nullptr;
  else j["roots"] = Roots;
  j["daily_time"] = DailyTime;
  j["daily_nudge"] = DailyNudge;
  j["autostart"] = Autostart;
  j["ai_snippets"] = AISnippets;
  j["large_mb"] = LargeMB;
  j["include_code"] = IncludeCode;
  j["desktop_alert"] = DesktopAlert;
  return j;
}

Result<> Settings::fromJson(const Json& j, bool* rootsGiven) {
  std::optional<std::vector<std::string>> roots;
  JsonFields f(j, "settings");
  f.get("roots", roots)
      .get("daily_time", DailyTime)
      .get("daily_nudge", DailyNudge)
      .get("autostart", Autostart)
      .get("ai_snippets", AISnippets)
      .get("large_mb", LargeMB)
      .get("include_code", IncludeCode)
      .get("desktop_alert", DesktopAlert);
  // Roots is replaced before the result is checked, so a failed decode can leave this object
  // changed; LoadConfig then drops the whole config.
  if (roots) Roots = std::move(*roots);
  if (rootsGiven) *rootsGiven = roots.has_value();
  return f.result();
}

Config::Config(const Config& o) { copyFrom(o); }

Config& Config::operator=(const Config& o) {
  if (this != &o) copyFrom(o);
  return *this;
}

void Config::copyFrom(const Config& o) {
  // Only the source is locked, so no other thread may use the target during the copy. A function
  // passed to Update must not copy the same config: its mutex is already held, and std::mutex is
  // not recursive.
  std::lock_guard lk(o.mu_);
  Home = o.Home;
  DataDir = o.DataDir;
  Settings = o.Settings;
  Port = o.Port;
  LANToken = o.LANToken;
  Cloud = o.Cloud;
  DeviceID = o.DeviceID;
  DeviceToken = o.DeviceToken;
  Account = o.Account;
  Onboarded = o.Onboarded;
  Demo = o.Demo;
  path_.clear();
}

Config Config::Snapshot() const { return Config(*this); }

// Takes no lock itself, because Save calls it with the mutex held. Home, DataDir and Demo are not
// written.
Json Config::toJson() const {
  Json j = Json::object();
  // An empty folder list is stored as [] so that the next start keeps the other settings.
  j["settings"] = Settings.toJson(false);
  j["port"] = Port;
  j["lan_token"] = LANToken;
  if (!Cloud.empty()) j["cloud"] = Cloud;
  if (!DeviceID.empty()) j["device_id"] = DeviceID;
  if (!DeviceToken.empty()) j["device_token"] = DeviceToken;
  if (!Account.empty()) j["account"] = Account;
  j["onboarded"] = Onboarded;
  return j;
}

Result<> Config::Save() const {
  std::lock_guard lk(mu_);
  if (path_.empty()) return Error("config: no file to save to");
  std::string text = encodeJson(toJson(), 2);
  // A name of its own for each save: every start of the program saves, and two processes
  // sharing one temporary name took each other's file away between write and rename.
  std::string tmp = path_ + "." + RandomToken(9) + ".tmp";
  // A half-written copy (a full disk) must not be left beside the file it failed to replace.
  if (auto r = writeFileSynced(tmp, text, 0600); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The temporary name extends path_, so both names lie in one folder and rename can replace the
  // old file in one step.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    Error e(errnoText("rename", tmp, errno));
    ::unlink(tmp.c_str());
    return e;
  }
  // Make the rename itself durable.
  int dfd = ::open(DataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<> Config::Update(const std::function<void(Config&)>& change) {
  {
    std::lock_guard lk(mu_);
    change(*this);
  }
  // Save locks the mutex itself, so the block above has to release it first.
  return Save();
}

bool Config::BrowserAllowed() const {
  if (Demo) return false;
  // Only the exact value 1 turns the browser off; unset, empty or 0 leaves it allowed.
  return envOr("QUILLMOSS_NO_BROWSER") != "1";
}

std::string Config::BinDir() const { return joinPath(Home, "Quillmoss Bin"); }

// n counts random bytes, not characters: base64 turns 3 bytes into 4 characters, so 9 gives 12 and
// 24 gives 32.
std::string RandomToken(size_t n) { return base64UrlNoPad(secureRandomBytes(n)); }

Result<std::string> DataDir(const Platform& platform) {
  std::string env = envOr("QUILLMOSS_DATA");
  if (!env.empty()) {
    if (auto r = makeDirs(env, 0700); !r) return r.error();
    return env;
  }
  auto base = platform.appDataBase();
  if (!base) return base.error();
  std::string dir = joinPath(*base, "Quillmoss");
  if (auto r = makeDirs(dir, 0700); !r) return r.error();
  return dir;
}

Result<std::unique_ptr<Config>> LoadConfig(const std::string& dataDir, const std::string& home) {
  auto cfg = std::make_unique<Config>();
  cfg->path_ = joinPath(dataDir, "config.json");
  cfg->Home = home;
  cfg->DataDir = dataDir;

  bool rootsGiven = false;
  bool missing = false;
  auto text = readFile(cfg->path_, &missing);
  if (text) {
    auto parsed = parseJson(*text);
    if (!parsed) return Error("config: " + cfg->path_ + ": " + parsed.error().message);
    JsonFields f(*parsed, "config");
    f.get("port", cfg->Port)
        .get("lan_token", cfg->LANToken)
        .get("cloud", cfg->Cloud)
        .get("device_id", cfg->DeviceID)
        .get("device_token", cfg->DeviceToken)
        .get("account", cfg->Account)
        .get("onboarded", cfg->Onboarded);
    if (auto r = f.result(); !r) return Error("config: " + cfg->path_ + ": " + r.error().message);
    if (const Json* s = f.member("settings"); s && !s->is_null()) {
      if (auto r = cfg->Settings.fromJson(*s, &rootsGiven); !r)
        return Error("config: " + cfg->path_ + ": " + r.error().message);
    }
  } else if (!missing) {
    // A missing file counts as a first start and goes on with defaults. Any other read failure
    // stops here, or the save below could replace a file that was merely unreadable.
    return Error("config: " + text.error().message);
  }

  // Without a list of roots the whole settings block falls back to defaults, including members
  // just decoded: a file whose settings hold only large_mb 50 ends up with 200.
  if (!rootsGiven) cfg->Settings = DefaultSettings(home);
  if (cfg->Port == 0) cfg->Port = 4848;
  if (cfg->LANToken.empty()) cfg->LANToken = RandomToken(24);
  // The environment wins over the file, and a value that differs is also stored by the save below.
  if (std::string c = envOr("QUILLMOSS_CLOUD"); !c.empty()) cfg->Cloud = c;
  if (cfg->Cloud.empty()) cfg->Cloud = kDefaultCloud;
  // Only a file that lacks something is written: every start of the launcher loads the
  // config, and writing back what it read could undo a change the running agent made since.
  if (!text || *text != encodeJson(cfg->toJson(), 2)) {
    if (auto r = cfg->Save(); !r) return Error("config: " + r.error().message);
  }
  return cfg;
}

}  // namespace quillmoss
