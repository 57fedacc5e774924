// quillmoss-cloud: the stand-in cloud service as a program, for running the agent against
// it by hand and for scripts.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "cloud/service.h"
#include "util/cancel.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/process.h"

using namespace quillmoss;

namespace {

// The defaults named here are plain text: the port and address are set in main, so a change there
// must be made here too.
constexpr const char* kUsage =
    "usage: quillmoss-cloud --data DIR [--port N] [--listen ADDR] [--base-url URL]\n"
    "                       [--latest VERSION] [--ai-daily N] [--interval S] [--expires-in S]\n"
    "                       [--relay-timeout S]\n"
    "  --data DIR        folder for cloud.db (created when missing)\n"
    "  --port N          port to listen on, 0 for any free one (default 8787)\n"
    "  --listen ADDR     address to listen on (default 127.0.0.1; another address opens the\n"
    "                    overview page and every account to that network: development only)\n"
    "  --base-url URL    start of the links handed out (default http://127.0.0.1:PORT)\n"
    "  --latest VERSION  newest agent version on offer (default 1.0.0)\n"
    "  --ai-daily N      AI answers per account and UTC day (default 50)\n"
    "  --interval S      seconds between a computer's polls while linking (default 5)\n"
    "  --expires-in S    seconds a link code stays valid (default 900)\n"
    "  --relay-timeout S seconds a phone's call waits for the computer (default 60)\n";

// Takes a whole decimal number from lo to hi, both included. "80x" fails because p stops at the x,
// an empty text and "+5" fail in from_chars, and a value too large for int64_t comes back as an
// error code, not a wrapped number.
std::optional<int64_t> number(const std::string& s, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Returns 2 for main to exit with, which sets a wrong command line apart from the 1 of a failed
// start.
int bad(const std::string& why) {
  std::cerr << "quillmoss-cloud: " << why << "\n" << kUsage;
  return 2;
}

// Tokens may travel in a path (/r/TOKEN); the log keeps only the route.
std::string loggedPath(const std::string& path) {
  // rfind with position 0 tests the start alone, so "/r/abc" is shortened and "/x/r/abc" is not.
  if (path.rfind("/r/", 0) == 0) return "/r/…";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  cloud::CloudOptions opt;
  int64_t port = 8787;
  // A development tool whose overview page shows every account: this computer only, unless
  // asked otherwise.
  std::string listenAddress = "127.0.0.1";
  std::string baseUrl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Splits at the first "=", so "--data=a=b" gives the value "a=b". The value is copied out
    // before resize cuts the name.
    if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      // Takes the next argument as the value and moves i past it, or the loop would read the value
      // as an option.
      value = args[++i];
    } else {
      return bad("option needs a value or is unknown: " + name);
    }
    if (name == "--port") {
      auto v = number(value, 0, 65535);
      if (!v) return bad("bad port: " + value);
      port = *v;
    } else if (name == "--listen") {
      listenAddress = value;
    } else if (name == "--data") {
      opt.dataDir = value;
    } else if (name == "--base-url") {
      baseUrl = value;
    } else if (name == "--latest") {
      opt.latest = value;
    } else if (name == "--ai-daily") {
      auto v = number(value, 0, 1000000000);
      if (!v) return bad("bad --ai-daily: " + value);
      // The upper bound of 1000000000 fits a 32-bit int, so the cast loses nothing.
      opt.aiDaily = static_cast<int>(*v);
    } else if (name == "--interval") {
      auto v = number(value, 1, 86400);
      if (!v) return bad("bad --interval: " + value);
      opt.interval = *v;
    } else if (name == "--expires-in") {
      auto v = number(value, 1, 30 * 86400);
      if (!v) return bad("bad --expires-in: " + value);
      opt.expiresIn = *v;
    } else if (name == "--relay-timeout") {
      auto v = number(value, 1, 3600);
      if (!v) return bad("bad --relay-timeout: " + value);
      opt.relayTimeout = std::chrono::seconds(*v);
    } else {
      return bad("unknown option: " + name);
    }
  }
  if (opt.dataDir.empty()) return bad("--data is required");
  opt.dataDir = absPath(opt.dataDir);

  // A new thread inherits the signal mask of the thread that starts it, so the stop signals have
  // to be blocked before the server has threads. Otherwise one of those could receive the signal,
  // and sigwait below would not see it.
  const sigset_t sigs = blockStopSignals();

  // A phone's call holds a worker while it waits for the computer over the relay.
  HttpServerOptions serverOpts;
  serverOpts.workerThreads = 64;
  HttpServer server(serverOpts);
  // Has to come before the base URL is made: with port 0 the system picks the port, and
  // server.port() is asked for it afterwards. The cast is exact since number() kept the port
  // within 65535.
  if (auto r = server.listen(static_cast<uint16_t>(port), listenAddress); !r) {
    std::fprintf(stderr, "quillmoss-cloud: %s\n", r.error().message.c_str());
    return 1;
  }
  // Where this computer reaches it: any address answers on loopback.
  std::string host = listenAddress == "0.0.0.0" || listenAddress == "::" ? "127.0.0.1"
                     : listenAddress.find(':') != std::string::npos ? "[" + listenAddress + "]"
                                                                    : listenAddress;
  std::string local = "http://" + host + ":" + std::to_string(server.port());
  opt.baseUrl = baseUrl.empty() ? local : baseUrl;
  cloud::CloudService service(opt);
  if (auto r = service.open(); !r) {
    std::fprintf(stderr, "quillmoss-cloud: %s\n", r.error().message.c_str());
    return 1;
  }
  http::Handler inner = service.handler();
  // The log line comes after inner returns, since the handler sets the status while it runs.
  server.setHandler([inner](const http::Request& req, http::Response& res) {
    inner(req, res);
    logf("{} {} {}", req.method, loggedPath(req.path), res.status);
  });
  server.setUpgradeHook(service.upgradeHook());
  // Printed before serving, so whoever waits for the port to answer also has the line.
  std::cout << "quillmoss-cloud on " << local << " (data " << opt.dataDir << ")\n" << std::flush;
  server.start();

  int sig = 0;
  sigwait(&sigs, &sig);
  logf("shutting down");
  // The relays are told to close while the server still runs, since closing a session is work for
  // the server's io_context; shutdown is then given three seconds.
  service.closeRelays();
  server.shutdown(std::chrono::seconds(3));
  return 0;
}
