// The real program, started as users and the system start it.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "http/server.h"
#include "support/platform_fixture.h"
#include "support/test_support.h"
#include "util/json.h"
#include "http/json_reply.h"

namespace quillmoss {
namespace {

using namespace testing;

// Holds a port the way another program would.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A base port with `n` free ports after it.
int freeRange(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int base = 20000 + (::getpid() * 7 + attempt * 97) % 30000;
    bool all = true;
    for (int p = base; p < base + n && all; ++p) all = PortHolder(p).ok();
    if (all) return base;
  }
  return 0;
}

class Program : public ::testing::Test {
 protected:
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"HOME", home.path()},
            {"QUILLMOSS_NO_BROWSER", "1"},
            {"QUILLMOSS_DATA", "\x01unset"},
            {"XDG_DATA_HOME", "\x01unset"},
            {"QUILLMOSS_CLOUD", "\x01unset"}};
  }
  std::unique_ptr<Child> start(std::vector<std::string> args) {
    args.insert(args.begin(), QM_BINARY);
    return std::make_unique<Child>(args, env(), logs.path());
  }
  std::string demoData() const { return home.path() + "/.quillmoss-data"; }
  // The environment of a user's real (not demo) data folder whose config remembers `port`,
  // scans nothing and has start at login as given.
  std::vector<std::pair<std::string, std::string>> realEnv(int port, bool autostart = false) {
    const std::string data = home.path() + "/data";
    writeFile(data + "/config.json", "{\"port\": " + std::to_string(port) +
                                         ", \"settings\": {\"roots\": [], \"autostart\": " +
                                         (autostart ? "true" : "false") + "}}");
    auto e = env();
    e.emplace_back("QUILLMOSS_DATA", data);
    return e;
  }
  // Starts the agent (program `exe`) with environment `e` and waits until it answers on
  // `port`; none (a failure noted) when it does not.
  std::unique_ptr<Child> startAgent(const std::vector<std::pair<std::string, std::string>>& e,
                                    int port, const std::string& exe = QM_BINARY) {
    auto c = std::make_unique<Child>(std::vector<std::string>{exe, "--background"}, e,
                                     logs.path());
    if (waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; })) return c;
    ADD_FAILURE() << "the agent does not answer on " << port << ": " << c->err();
    return nullptr;
  }
  // Lets starts with environment `e` open pages in a browser that only notes each address
  // in the file whose path is returned.
  std::string noteOpenedPages(const TempDir& tools,
                              std::vector<std::pair<std::string, std::string>>& e) {
    const std::string opened = tools.path() + "/opened";
    writeScript(tools.path() + "/xdg-open", "echo \"$1\" >> '" + opened + "'\n");
    e.emplace_back("QUILLMOSS_NO_BROWSER", "\x01unset");
    e.emplace_back("PATH", tools.path() + ":" + std::getenv("PATH"));
    return opened;
  }
  // Runs a demo on `port` until it answers its ping.
  std::unique_ptr<Child> startDemo(int port) {
    auto c = start({"--demo", home.path(), "--port", std::to_string(port)});
    EXPECT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }))
        << c->err();
    return c;
  }
  void stop(Child& c, int port) {
    c.signal(SIGTERM);
    EXPECT_EQ(c.wait(), 0) << c.err();
    (void)port;
  }

  TempDir home;
  TempDir logs;
};

TEST_F(Program, VersionPrintsAndTouchesNothing) {
  auto c = start({"--version"});
  EXPECT_EQ(c->wait(), 0);
  EXPECT_EQ(c->out(), "1.0.0\n");
  EXPECT_EQ(c->err(), "");
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.local"));
}

TEST_F(Program, HelpAndBadOptions) {
  auto h = start({"-help"});
  EXPECT_EQ(h->wait(), 0);
  EXPECT_NE(h->err().find("-background"), std::string::npos);
  auto b = start({"--bogus"});
  EXPECT_EQ(b->wait(), 2);
  EXPECT_NE(b->err().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(b->err().find("port for the dashboard"), std::string::npos);
}

TEST_F(Program, DemoServesAndShutsDownOnSignal) {
  int port = freeRange(1);
  auto c = startDemo(port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(c->out(), "Quillmoss 1.0.0 demo: " + base + "  (phone page " + base + "/m)\n");
  auto ping = localCall("GET", port, "/local/ping");
  EXPECT_EQ(ping.body, "{\"app\":\"quillmoss\",\"version\":\"1.0.0\"}\n");
  struct stat st{};
  ASSERT_EQ(::stat(demoData().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((demoData() + "/quillmoss.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(demoData() + "/state.db"));

  stop(*c, port);
  std::string log = readFileText(demoData() + "/quillmoss.log");
  EXPECT_NE(log.find("Quillmoss 1.0.0 on " + base + " (home " + home.path() + ")"), std::string::npos);
  EXPECT_NE(log.find("shutting down"), std::string::npos);
  // Each line: "YYYY/MM/DD HH:MM:SS message".
  EXPECT_TRUE(log.size() > 20 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[13] == ':');
}

TEST_F(Program, QuitRequestEndsTheAgent) {
  int port = freeRange(1);
  auto c = startDemo(port);
  auto r = localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c->wait(), 0);
}

// Deferring to a running copy opens its dashboard when asked to (the menu entry's agent that
// lost the race to another), and never at login.
TEST_F(Program, DeferringCopyOpensTheDashboardOnlyWhenAsked) {
  int port = freeRange(1);
  ASSERT_NE(port, 0);
  TempDir tools;
  auto e = realEnv(port);
  const std::string opened = noteOpenedPages(tools, e);
  const std::string p = std::to_string(port);
  auto first = startAgent(e, port);
  ASSERT_TRUE(first);
  const struct {
    std::vector<std::string> flags;
    bool opens;
  } cases[] = {{{"--background"}, false}, {{"--background", "--open"}, true}};
  for (const auto& c : cases) {
    std::filesystem::remove(opened);
    std::vector<std::string> args{QM_BINARY};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child second(args, e, logs.path());
    EXPECT_EQ(second.wait(), 0) << second.err();
    if (c.opens) {
      EXPECT_TRUE(waitFor([&] { return readFileText(opened) == "http://127.0.0.1:" + p + "\n"; }))
          << readFileText(opened);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(std::filesystem::exists(opened));
    }
  }
  EXPECT_EQ(localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
  EXPECT_EQ(first->wait(), 0) << first->err();
}

TEST_F(Program, SecondCopyOfTheSameVersionDefers) {
  int port = freeRange(1);
  auto first = startDemo(port);
  auto second = start({"--demo", home.path(), "--port", std::to_string(port)});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(second->out(), "");
  EXPECT_EQ(localCall("GET", port, "/local/ping").status, 200);
  stop(*first, port);
}

TEST_F(Program, MovesPastTakenPortsAndRemembersTheNewOne) {
  int base = freeRange(6);
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = base; p < base + 4; ++p) held.push_back(std::make_unique<PortHolder>(p));
  writeFile(demoData() + "/config.json", "{\"port\": " + std::to_string(base) + "}");
  auto c = start({"--demo", home.path()});
  ASSERT_TRUE(waitFor([&] { return localCall("GET", base + 4, "/local/ping").status == 200; }))
      << c->err();
  auto cfg = parseJson(readFileText(demoData() + "/config.json"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ((*cfg)["port"], base + 4);
  stop(*c, base + 4);
}

TEST_F(Program, AllTwelvePortsTakenIsFatal) {
  int base = freeRange(12);
  ASSERT_NE(base, 0);
  std::vector<std::unique_ptr<PortHolder>> held;
  for (int p = base; p < base + 12; ++p) held.push_back(std::make_unique<PortHolder>(p));
  auto c = start({"--demo", home.path(), "--port", std::to_string(base)});
  EXPECT_EQ(c->wait(), 1);
  EXPECT_EQ(c->err().rfind("quillmoss: ", c->err().size()), c->err().find("quillmoss: "));
  EXPECT_NE(c->err().find("\nquillmoss: "), std::string::npos);
}

TEST_F(Program, BadConfigIsFatalAndLeftAlone) {
  for (std::string text : {"{\"port\": \"4848\"}", "not json at all"}) {
    writeFile(demoData() + "/config.json", text);
    auto c = start({"--demo", home.path(), "--port", std::to_string(freeRange(1))});
    EXPECT_EQ(c->wait(), 1);
    EXPECT_NE(c->err().find("quillmoss: config: " + demoData() + "/config.json"), std::string::npos)
        << c->err();
    EXPECT_EQ(readFileText(demoData() + "/config.json"), text);
  }
}

// Started from the menu or at login, nobody reads standard error: the reason is also shown.
TEST_F(Program, FailedStartOutsideADemoIsShownAsANotification) {
  TempDir tools;
  const std::string shown = tools.path() + "/shown";
  writeScript(tools.path() + "/notify-send", "printf '%s|' \"$@\" >> '" + shown + "'\n");
  auto e = realEnv(freeRange(1));
  writeFile(home.path() + "/data/config.json", "not json at all");
  e.emplace_back("PATH", tools.path() + ":" + std::getenv("PATH"));
  Child c({QM_BINARY, "--background"}, e, logs.path());
  EXPECT_EQ(c.wait(), 1);
  const std::string text = readFileText(shown);
  EXPECT_EQ(text.rfind("--app-name=Quillmoss|--|Quillmoss could not start|config: ", 0), 0u)
      << text;
  EXPECT_NE(text.find(home.path() + "/data/config.json"), std::string::npos) << text;
}

// What earlier runs left behind, turned unusable: the start fails with exit 1 and a message
// that names the file, and the files stay exactly as they were.
TEST_F(Program, UnusableDataFolderIsFatalAndLeftAlone) {
  {
    int port = freeRange(1);
    auto first = startDemo(port);
    stop(*first, port);
  }
  const std::string db = demoData() + "/state.db";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool readOnly;  // the data folder is mounted read-only for the start
    std::string named;
  } cases[] = {
      {"state.db is not a database", [&] { writeFile(db, std::string(8192, 'Q')); }, false, db},
      {"read-only data folder", [] {}, true, demoData()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    std::map<std::string, std::string> before;
    for (const auto& e : std::filesystem::directory_iterator(demoData()))
      if (e.is_regular_file()) before[e.path().string()] = readFileText(e.path().string());

    std::vector<std::string> args = {QM_BINARY, "--demo", home.path(), "--port",
                                     std::to_string(freeRange(1))};
    if (c.readOnly) {
      // A mount namespace of the child's own; as another user, with a user namespace too.
      std::vector<std::string> wrap = {"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "sh", "-c",
                                       "mount --bind \"$1\" \"$1\" && "
                                       "mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                                       "sh", demoData()};
      args.insert(args.begin(), wrap.begin(), wrap.end());
    }
    Child child(args, env(), logs.path());
    const int code = child.wait();
    if (c.readOnly && child.err().find("quillmoss: ") == std::string::npos)
      GTEST_SKIP() << "no private mounts here: " << child.err();
    EXPECT_EQ(code, 1) << child.err();
    EXPECT_NE(child.err().find("quillmoss: "), std::string::npos) << child.err();
    EXPECT_NE(child.err().find(c.named), std::string::npos) << child.err();
    for (const auto& [path, text] : before) {
      if (path.ends_with("/quillmoss.log")) {
        // The log is the one file that may grow: by the reason the start failed.
        EXPECT_EQ(readFileText(path).rfind(text, 0), 0u) << path << " lost lines";
        continue;
      }
      EXPECT_EQ(readFileText(path), text) << path << " was changed";
    }
  }
}

TEST_F(Program, LogIsRotatedOnlyAboveFiveMebibytes) {
  for (size_t size : {size_t(5242880), size_t(5242881)}) {
    std::filesystem::remove_all(demoData());
    writeFile(demoData() + "/quillmoss.log", std::string(size, 'x'));
    auto c = start({"--version", "--demo", home.path()});  // --version touches nothing
    c->wait();
    EXPECT_EQ(std::filesystem::file_size(demoData() + "/quillmoss.log"), size);
    int port = freeRange(1);
    auto d = startDemo(port);
    stop(*d, port);
    bool rotated = std::filesystem::exists(demoData() + "/quillmoss.log.1");
    EXPECT_EQ(rotated, size > 5242880) << size;
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(demoData() + "/quillmoss.log.1"), size);
    }
  }
}

// A running copy of another version, played by a small server of our own.
class FakeAgent {
 public:
  FakeAgent(int port, std::string app, std::string version) {
    server_.setHandler([this, app, version](const http::Request& q, http::Response& r) {
      if (q.path == "/local/ping") return jsonOut(r, Json{{"app", app}, {"version", version}});
      if (q.path == "/local/quit" && q.method == "POST") {
        quitHeader_ = q.header("X-Quillmoss");
        quit_ = true;
        return jsonOut(r, Json{{"ok", true}});
      }
      http::notFound(r);
    });
    ok_ = server_.listen(static_cast<uint16_t>(port)).ok();
    server_.start();
  }
  bool ok() const { return ok_; }
  bool quitAsked() const { return quit_; }
  std::string quitHeader() const { return quitHeader_; }
  void close() { server_.shutdown(std::chrono::milliseconds(0)); }

 private:
  HttpServer server_;
  std::atomic<bool> quit_{false};
  std::string quitHeader_;
  bool ok_ = false;
};

TEST_F(Program, NewerVersionReplacesAnOlderRunningCopy) {
  int port = freeRange(2);
  FakeAgent old(port, "quillmoss", "0.9.0");
  ASSERT_TRUE(old.ok());
  auto c = start({"--demo", home.path(), "--port", std::to_string(port)});
  ASSERT_TRUE(waitFor([&] { return old.quitAsked(); })) << c->err();
  EXPECT_EQ(old.quitHeader(), "1");
  old.close();  // the old copy goes away, freeing its port
  ASSERT_TRUE(waitFor([&] {
    auto r = localCall("GET", port, "/local/ping");
    return r.body.find("1.0.0") != std::string::npos;
  })) << c->err();
  EXPECT_NE(readFileText(demoData() + "/quillmoss.log").find("replacing running 0.9.0 with 1.0.0"),
            std::string::npos);
  stop(*c, port);
}

TEST_F(Program, AnotherProgramOnThePortIsNotACopy) {
  int port = freeRange(2);
  FakeAgent other(port, "something-else", "9.9.9");
  ASSERT_TRUE(other.ok());
  auto c = start({"--demo", home.path(), "--port", std::to_string(port)});
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port + 1, "/local/ping").status == 200; }))
      << c->err();
  EXPECT_FALSE(other.quitAsked());
  stop(*c, port + 1);
}

// Another account's program on the user's port that answers like a copy (by mistake or to
// catch the user's clicks) is not one: the agent starts beside it on the next port.
TEST_F(Program, AnotherAccountsProgramOnThePortIsNotACopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  int port = freeRange(2);
  ASSERT_NE(port, 0);
  const char* fake =
      "import http.server, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_GET(s):\n"
      "    b = b'{\"app\":\"quillmoss\",\"version\":\"1.0.0\"}'\n"
      "    s.send_response(200); s.send_header('Content-Length', str(len(b))); s.end_headers()\n"
      "    s.wfile.write(b)\n"
      "  do_POST = do_GET\n"
      "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
  Child squatter({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  fake, std::to_string(port)},
                 env(), logs.path());
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }))
      << squatter.err();
  Child agent({QM_BINARY, "--background"}, realEnv(port), logs.path());
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port + 1, "/local/ping").status == 200; }))
      << agent.err();
  EXPECT_EQ(localCall("POST", port + 1, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

// `--port` names a port other than the one the running agent serves: the launcher's agent
// gives way at once and shows the running one's dashboard.
TEST_F(Program, AnotherPortAskedWhileTheAgentRunsShowsTheRunningDashboard) {
  int port = freeRange(2);
  ASSERT_NE(port, 0);
  TempDir tools;
  auto e = realEnv(port);
  const std::string opened = noteOpenedPages(tools, e);
  auto running = startAgent(e, port);
  ASSERT_TRUE(running);
  Child launcher({QM_BINARY, "--port", std::to_string(port + 1)}, e, logs.path());
  EXPECT_EQ(launcher.wait(), 0) << launcher.err();
  // Well within the 15 s that a start waits for an agent that does not answer.
  EXPECT_TRUE(waitFor(
      [&] { return readFileText(opened) == "http://127.0.0.1:" + std::to_string(port) + "\n"; },
      std::chrono::seconds(8)))
      << readFileText(opened);
  EXPECT_EQ(localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
  EXPECT_EQ(running->wait(), 0) << running->err();
}

TEST_F(Program, LauncherStartsADetachedAgentAndEnds) {
  int port = freeRange(2);
  ASSERT_NE(port, 0);
  // The agent serves the port the launcher was given, else the remembered one.
  struct {
    int remembered;
    std::vector<std::string> args;
  } cases[] = {{port, {}}, {port + 1, {"--port", std::to_string(port)}}};
  for (const auto& c : cases) {
    auto e = realEnv(c.remembered);
    std::vector<std::string> argv{QM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child launcher(argv, e, logs.path());
    EXPECT_EQ(launcher.wait(), 0) << launcher.err();
    ASSERT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }))
        << c.remembered;
    EXPECT_EQ(localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
    EXPECT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 0; }));
  }
}

// The menu entry chosen several times at once: every start finds the port free, yet one
// agent serves and the others give way to it.
TEST_F(Program, AgentsStartedTogetherLeaveOneRunning) {
  int port = freeRange(4);
  ASSERT_NE(port, 0);
  auto e = realEnv(port);
  std::vector<std::unique_ptr<Child>> agents;
  for (int i = 0; i < 4; ++i)
    agents.push_back(std::make_unique<Child>(std::vector<std::string>{QM_BINARY, "--background"},
                                             e, logs.path()));
  ASSERT_TRUE(waitFor([&] { return localCall("GET", port, "/local/ping").status == 200; }));
  int running = 0;
  for (auto& a : agents) {
    int status = a->wait(std::chrono::seconds(5));
    if (status == -1) ++running;
    else EXPECT_EQ(status, 0) << a->err();
  }
  EXPECT_EQ(running, 1);
  for (int p = port + 1; p < port + 4; ++p)
    EXPECT_NE(localCall("GET", p, "/local/ping").status, 200) << p;
  EXPECT_EQ(localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
  for (auto& a : agents) EXPECT_EQ(a->wait(), 0) << a->err();
}

// A copy of the program at another place (here: the binary an upgrade replaced while it
// ran) must not be what login starts.
TEST_F(Program, StartAtLoginNamesTheProgramAtItsPlaceNow) {
  int port = freeRange(1);
  ASSERT_NE(port, 0);
  TempDir bin;
  const std::string exe = bin.path() + "/quillmoss";
  std::filesystem::copy_file(QM_BINARY, exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const std::string entry = home.path() + "/.config/autostart/quillmoss.desktop";
  writeFile(entry, "[Desktop Entry]\nType=Application\nName=Quillmoss\n"
                   "Exec=/old/build/quillmoss --background\n");
  auto e = realEnv(port, true);
  e.emplace_back("XDG_CONFIG_HOME", "\x01unset");
  auto agent = startAgent(e, port, exe);
  ASSERT_TRUE(agent);
  EXPECT_NE(readFileText(entry).find("Exec=" + exe + " --background\n"), std::string::npos)
      << "an entry naming another program is written anew at start: " << readFileText(entry);

  // The upgrade: a new file takes the name while the old one runs on.
  std::filesystem::copy_file(QM_BINARY, exe + ".new");
  std::filesystem::permissions(exe + ".new", std::filesystem::perms::owner_all);
  std::filesystem::rename(exe + ".new", exe);
  auto state = parseJson(localCall("GET", port, "/local/state").body);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["exe"], exe);
  std::filesystem::remove(entry);
  auto r = localCall("POST", port, "/local/settings", {{"X-Quillmoss", "1"}},
                     R"({"roots": [], "daily_time": "19:00", "daily_nudge": true,
                         "autostart": true, "ai_snippets": false, "large_mb": 200,
                         "include_code": true, "desktop_alert": true})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_NE(readFileText(entry).find("Exec=" + exe + " --background\n"), std::string::npos)
      << readFileText(entry);
  EXPECT_EQ(localCall("POST", port, "/local/quit", {{"X-Quillmoss", "1"}}).status, 200);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
}

}  // namespace
}  // namespace quillmoss
