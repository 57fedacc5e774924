/*
 * Parses the command line, compares versions, and settles which copy of the program runs and on
 * which port. lockAgent takes the lock on agent.lock, listen binds a port, and announcePort writes
 * it into the locked file; another copy reads it with announcedPort and can reach the holder
 * through ping and quitRunning. announcePort needs the descriptor that lockAgent filled, because
 * lock and port share one file. Both HTTP calls are built by callToCopy, so the same limits on the
 * peer hold for each.
 */
#include "agent/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ostream>
#include <thread>

#include "config/config.h"
#include "http/server.h"
#include "http/client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/peer_user.h"

namespace quillmoss {
namespace {

enum class Kind { flag, integer, text };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// Sorted by name, the order of the help text.
constexpr OptionDef kOptions[] = {
    {"background", Kind::flag, "run without opening the dashboard (used at login)"},
    {"demo", Kind::text, "treat this folder as the home folder (demos and testing)"},
    {"open", Kind::flag, "open the dashboard once running"},
    {"port", Kind::integer, "port for the dashboard and phone page (default 4848)"},
    {"version", Kind::flag, "print the version"},
};

// Only these exact spellings pass; "yes" or "tRUE" returns false and leaves `out` as it was.
bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

// Integers as a programmer writes them: optional sign, then decimal, 0x, 0o/0 or 0b.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X1F" and "0x1f" agree. Digits already
    // have that bit, so "010" falls through to the last case and reads as octal 8.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Nothing may be left after the sign or prefix, as in "-" or "0x"; a lone "0" never enters the
  // prefix branch.
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at a foreign character without an error, so "80x" is caught only by the end
  // pointer. Parsing as unsigned also refuses a second minus sign.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // A negative number may have the magnitude 2^63, one more than a positive one; the unsigned 0 -
  // v then yields INT64_MIN without signed overflow.
  if (v > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

void printUsage(std::ostream& err, const std::string& program) {
  err << "Usage of " << program << ":\n";
  for (const auto& o : kOptions) {
    err << "  -" << o.name;
    if (o.kind == Kind::integer) err << " int";
    if (o.kind == Kind::text) err << " string";
    err << "\n    \t" << o.help << "\n";
  }
}

// Writes each value to `out` as it is met, so after `bad` or `help` the earlier options are
// already set, and a repeated option keeps its last value.
ParseOutcome parseOptions(const std::vector<std::string>& args, Options& out, std::ostream& err) {
  std::string program = args.empty() ? "quillmoss" : baseName(args[0]);
  auto bad = [&](const std::string& msg) {
    err << msg << "\n";
    printUsage(err, program);
    return ParseOutcome::bad;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option argument ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return bad("bad flag syntax: " + std::string(a));
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionDef* def = nullptr;
    for (const auto& o : kOptions)
      if (name == o.name) def = &o;
    if (!def) {
      if (name == "help" || name == "h") {
        printUsage(err, program);
        return ParseOutcome::help;
      }
      return bad("flag provided but not defined: -" + std::string(name));
    }
    // A flag takes a value only after "=": "-open false" sets open to true, and "false" then ends
    // the options.
    if (def->kind == Kind::flag) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return bad("invalid boolean value \"" + std::string(value) + "\" for -" + def->name +
                   ": parse error");
      // The last branch takes whichever flag is left, so a new flag in kOptions needs a branch of
      // its own or it would set version.
      if (name == "background") out.background = v;
      else if (name == "open") out.open = v;
      else out.version = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    if (def->kind == Kind::integer) {
      if (!parseInt(value, out.port))
        return bad("invalid value \"" + std::string(value) + "\" for flag -" + def->name +
                   ": parse error");
      // A port out of range would walk on to whatever low port the user may bind.
      if (out.port < 0 || out.port > 65535)
        return bad("invalid value \"" + std::string(value) + "\" for flag -" + def->name +
                   ": not a port number");
    } else {
      out.demo = std::string(value);
    }
  }
  return ParseOutcome::ok;
}

// Compares three parts as numbers, not text: "1.10.0" is newer than "1.9.3" because 10 > 9.
// Missing parts count as 0, so "1.2" equals "1.2.0", and a fourth part is ignored.
bool newer(const std::string& a, const std::string& b) {
  if (a == "dev") return false;
  auto part = [](const std::string& v, int idx) -> int64_t {
    size_t start = 0;
    for (int i = 0; i < idx; ++i) {
      size_t dot = v.find('.', start);
      if (dot == std::string::npos) return 0;
      start = dot + 1;
    }
    size_t end = v.find('.', start);
    std::string_view p = std::string_view(v).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A decimal integer with an optional sign; anything else (such as "0-beta") is 0.
    int64_t n = 0;
    std::string_view digits = p;
    // from_chars accepts a leading minus but not a plus.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    int64_t x = part(a, i), y = part(b, i);
    if (x != y) return x > y;
  }
  return false;
}

std::string loopbackURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

namespace {

// A request to the copy of the program that may serve `port` on this computer. It never
// goes through a proxy, and another account's program on the port is not our copy, whatever
// it answers: taking it for one would open its page as our dashboard, or give way to it at
// login.
HttpCall callToCopy(int port, std::string_view path) {
  HttpCall call;
  call.url = loopbackURL(port) + std::string(path);
  call.useProxy = false;
  call.acceptPeer = [](int socket) { return loopbackPeerUser(socket) != PeerUser::other; };
  return call;
}

}  // namespace

// A failed call, a body that is not the expected JSON and another program's answer all give the
// same default reply, so callers cannot tell them apart.
PingReply ping(int port) {
  HttpCall call = callToCopy(port, "/local/ping");
  call.timeout = std::chrono::milliseconds(1500);
  auto r = httpCall(call, CancelToken());
  if (!r) return {};
  auto j = parseJsonPrefix(r->body);
  if (!j || !j->is_object()) return {};
  std::string app, version;
  if (!JsonFields(*j, "ping").get("app", app).get("version", version).result()) return {};
  if (app != "quillmoss") return {};
  return {version, true};
}

void quitRunning(int port) {
  HttpCall call = callToCopy(port, "/local/quit");
  call.method = "POST";
  call.body = "{}";
  call.headers = {{"X-Quillmoss", "1"}, {"Content-Type", "application/json"}};
  call.timeout = std::chrono::seconds(5);
  (void)httpCall(call, CancelToken());
  // The reply to the POST is ignored; what counts is that ping stops answering. The 30 pauses add
  // up to 6 seconds, plus the time of the pings, and the function returns silently even if the
  // copy still answers.
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (!ping(port).running) return;
  }
}

// Returns false only while another holder keeps the lock and either `answers` says yes or `limit`
// has passed. If locking itself fails, it returns true with `held` untouched, so a folder that
// cannot be locked does not stop the program.
bool lockAgent(const std::string& dataDir, Fd& held, std::chrono::milliseconds limit,
               const std::function<bool()>& answers) {
  // flock belongs to the open file, which a child process would inherit; O_CLOEXEC keeps a
  // launched program from holding the lock after this one ends.
  Fd fd(::open(joinPath(dataDir, "agent.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // LOCK_NB makes each try return at once, which leaves room to ask `answers` and check the
  // deadline about every 100 ms.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    if (answers() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // What an earlier holder announced is no longer true.
  if (::ftruncate(fd.get(), 0) != 0) logf("agent.lock: {}", std::strerror(errno));
  // The lock lasts as long as this descriptor is open, so the caller must keep `held` while it
  // runs.
  held = std::move(fd);
  return true;
}

void announcePort(const Fd& held, int port) {
  if (held.get() < 0) return;
  std::string text = std::to_string(port) + "\n";
  // The newline ends the number: 80 written over 4848 leaves "80", a newline and a stray "8",
  // which announcedPort still reads as 80.
  if (::pwrite(held.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    logf("agent.lock: {}", std::strerror(errno));
}

// Reads without taking the lock, so the number may come from a copy that has ended; 0 means none,
// as when the file has been emptied but no port written yet.
int announcedPort(const std::string& dataDir) {
  auto text = readFile(joinPath(dataDir, "agent.lock"));
  if (!text) return 0;
  int port = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc() || end == text->data() || port <= 0 || port > 65535) return 0;
  return port;
}

Result<> listen(Config& cfg, HttpServer& server) {
  int configured = cfg.Snapshot().Port;
  Error last("listen: no port tried");
  // Tries twelve ports in a row, 4848 to 4859 for a configured 4848; if none can be bound, the
  // caller gets the error of the last one.
  for (int p = configured; p <= configured + 11; ++p) {
    if (p <= 0 || p > 65535) {
      last = Error("listen tcp 0.0.0.0:" + std::to_string(p) + ": invalid port");
      continue;
    }
    auto r = server.listen(static_cast<uint16_t>(p));
    if (!r) {
      last = r.error();
      continue;
    }
    // Records the port actually bound. A failed update is ignored because the server is already
    // listening.
    if (p != configured) (void)cfg.Update([p](Config& c) { c.Port = p; });
    return {};
  }
  return last;
}

}  // namespace quillmoss
