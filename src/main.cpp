// The program's entry: the command line, the three roles (launcher, agent, demo), the
// start-up in its fixed order, and the shutdown.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "agent/agent.h"
#include "config/config.h"
#include "http/server.h"
#include "agent/lifecycle.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"

using namespace quillmoss;

namespace {

const std::string kVersion = QM_VERSION;

// A start from the menu or at login has no terminal to show why it failed; outside demo
// runs a fatal error is also shown as a desktop notification.
Platform* gNotifier = nullptr;

[[noreturn]] void fatal(const std::string& message) {
  logf("fatal: {}", message);
  std::fprintf(stderr, "quillmoss: %s\n", message.c_str());
  std::fflush(stderr);
  if (gNotifier) (void)gNotifier->Notify("Quillmoss could not start", message);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  Options opt;
  switch (parseOptions(args, opt, std::cerr)) {
    case ParseOutcome::help: return 0;
    case ParseOutcome::bad: return 2;
    case ParseOutcome::ok: break;
  }
  if (opt.version) {
    std::cout << kVersion << "\n";
    return 0;
  }

  const sigset_t sigs = blockStopSignals();
  raiseOpenFileLimit();

  auto realHome = homeDir();
  if (!realHome) fatal(realHome.error().message);
  auto platform = makeSystemPlatform({.home = *realHome, .exePath = executablePath});

  if (opt.demo.empty()) gNotifier = platform.get();
  std::string home = *realHome;
  std::string dataDir;
  if (!opt.demo.empty()) {
    home = absPath(opt.demo);
    dataDir = joinPath(home, ".quillmoss-data");
    if (auto r = makeDirs(dataDir, 0700); !r) fatal(r.error().message);
  } else {
    auto d = DataDir(*platform);
    if (!d) fatal(d.error().message);
    dataDir = *d;
  }
  setupLog(dataDir);

  auto loaded = LoadConfig(dataDir, home);
  if (!loaded) fatal(loaded.error().message);
  Config& cfg = **loaded;
  if (opt.port != 0) cfg.Port = static_cast<int>(opt.port);
  cfg.Demo = !opt.demo.empty();

  int port = cfg.Snapshot().Port;
  if (auto running = ping(port); running.running) {
    if (!newer(kVersion, running.version)) {
      // A start at login (--background alone) opens nothing; an agent the launcher started
      // (--open too) that finds another already serving was still asked for the dashboard.
      if ((opt.open || !opt.background) && cfg.BrowserAllowed())
        platform->OpenURL(loopbackURL(port));
      return 0;
    }
    logf("replacing running {} with {}", running.version, kVersion);
    quitRunning(port);
  }

  if (opt.demo.empty() && !opt.background) {
    std::vector<std::string> agentArgs{"--background", "--open"};
    // The port asked for here, not the remembered one, is where the user will look.
    if (opt.port != 0) agentArgs.push_back("--port=" + std::to_string(opt.port));
    if (platform->SpawnDetached(agentArgs)) return 0;
  }

  // One agent per data folder. The menu entry chosen twice in a row starts two, and both
  // found the port free above.
  Fd agentLock;
  int holderPort = 0;
  if (!lockAgent(dataDir, agentLock, std::chrono::seconds(15), [&] {
        int p = announcedPort(dataDir);
        if (p <= 0 || !ping(p).running) return false;
        holderPort = p;
        return true;
      })) {
    logf("another agent of {} is running", dataDir);
    // Asked for a port other than the one that agent serves: its dashboard is still the
    // user's, and the one the launcher was started to show.
    if (opt.open && holderPort > 0 && cfg.BrowserAllowed())
      platform->OpenURL(loopbackURL(holderPort));
    return 0;
  }

  HttpServer server;
  if (auto r = listen(cfg, server); !r) fatal(r.error().message);
  port = static_cast<int>(server.port());
  announcePort(agentLock, port);

  auto built = New(cfg, *platform, kVersion);
  if (!built) fatal(built.error().message);
  Agent& agent = **built;
  // A demo run leaves the real start-at-login entry alone. An entry that starts another copy
  // of the program (one run from elsewhere before, or the binary an upgrade replaced) is
  // written anew, so that login starts the program the user runs now.
  if (opt.demo.empty() && cfg.Snapshot().Settings.Autostart && !platform->AutostartCurrent()) {
    if (auto r = platform->SetAutostart(true); !r) logf("autostart: {}", r.error().message);
  }
  std::string base = loopbackURL(port);
  logf("Quillmoss {} on {} (home {})", kVersion, base, home);
  // Announced before the first request can be answered, so whoever waits for the
  // agent to answer also has the line.
  if (!opt.demo.empty()) {
    std::cout << "Quillmoss " << kVersion << " demo: " << base << "  (phone page " << base
              << "/m)\n" << std::flush;
  }
  server.setHandler(agent.Handler());
  server.setScreen(agent.Screen());
  server.start();
  if ((opt.open || (!opt.background && opt.demo.empty())) && cfg.BrowserAllowed())
    platform->OpenURL(base);

  std::thread runner([&] { agent.Run(agent.Context.token()); });

  CancelSource stop;
  auto onQuit = agent.Quit.token().onCancel([&stop] { stop.cancel(); });
  std::thread([&stop, sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    stop.cancel();
  }).detach();
  stop.token().wait();

  logf("shutting down");
  agent.Context.cancel();
  server.shutdown(std::chrono::seconds(3));
  // After the server has closed, so that the installed copy finds the port free.
  if (std::string next = agent.RelaunchPath(); !next.empty()) {
    if (auto r = platform->Relaunch(next); !r) logf("relaunch: {}", r.error().message);
  }
  runner.join();
  (void)agent.Close();
  return 0;
}
