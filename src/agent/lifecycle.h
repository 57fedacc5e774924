#pragma once
// Command line, single-instance hand-over and port selection of the program's start.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace quillmoss {

class Config;
class HttpServer;

struct Options {
  bool background = false;
  bool open = false;
  int64_t port = 0;
  std::string demo = {};
  bool version = false;
};

enum class ParseOutcome { ok, help, bad };

// Options take one or two dashes; a value follows "=" or comes as the next argument
// (flags only with "="). Parsing stops at the first argument that is not an option, or
// after "--". Errors and the help text are written to `err`.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out, std::ostream& err);
void printUsage(std::ostream& err, const std::string& program);

// Whether version a is newer than version b ("dev" never is).
bool newer(const std::string& a, const std::string& b);

struct PingReply {
  std::string version;
  bool running = false;
};
// Asks the loopback port whether a copy of this program answers there.
PingReply ping(int port);
// Asks the copy on the port to quit and waits (up to 30 probes of 200 ms) for it to go.
void quitRunning(int port);

// Whether this process is the one agent of `dataDir`: takes the exclusive lock on its
// "agent.lock" and keeps it in `held` for the life of the process. While another process
// holds it, waits up to `limit` for it to go (a copy that was asked to quit may still be
// closing its store), but gives way at once when `answers` says a copy is serving: two
// agents started together would otherwise both find the port free and listen side by side.
// A lock file that cannot be made decides nothing: the store's own checks still apply.
bool lockAgent(const std::string& dataDir, Fd& held, std::chrono::milliseconds limit,
               const std::function<bool()>& answers);
// The holder of the lock writes the port it serves into the lock file, so that a start that
// gives way finds the agent even when the two were told different ports.
void announcePort(const Fd& held, int port);
// The port the lock's holder announced, or 0 while it has none.
int announcedPort(const std::string& dataDir);
// Listens on the first free of twelve ports from the configured one; a moved port is
// written back to the configuration.
Result<> listen(Config& cfg, HttpServer& server);

std::string loopbackURL(int port);

}  // namespace quillmoss
