#pragma once
// The central object of a running agent: owns the configuration, the store and the other
// subsystems, and carries the run-time state that the HTTP handlers, the relay and the
// background loop share. Thread-safe: shared values are atomic or guarded as noted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/cloud.h"
#include "config/config.h"
#include "http/server.h"
#include "api/local_api.h"
#include "files/mover.h"
#include "store/store.h"
#include "preview/thumbs.h"
#include "util/cancel.h"
#include "http/message.h"
#include "util/result.h"
#include "util/tasks.h"

namespace quillmoss {

class Platform;
class Relay;

// A text that is replaced as a whole and read without tearing.
class AtomicText {
 public:
  std::string load() const {
    std::lock_guard lk(mu_);
    return v_;
  }
  void store(std::string v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

struct Progress {
  std::atomic<bool> Running{false};
  std::atomic<int64_t> Files{0};
  AtomicText Root;
};

struct LinkState {
  std::string status;  // "idle", "waiting", "linked", "error"
  std::string verify_url;
  std::string user_code;
  std::string error;

  // "status" always; the other members only when they are not empty.
  Json toJson() const;
};

class Agent {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ~Agent();

  const std::string Version;
  Config& Cfg;
  Platform& platform;
  std::unique_ptr<quillmoss::Store> Store;
  // The preview cache in the data folder's "previews".
  std::unique_ptr<quillmoss::Thumbs> Thumbs;
  // Moves between the home folder and "Quillmoss Bin"; shared by every route that moves files.
  std::unique_ptr<quillmoss::Mover> Mover;
  std::unique_ptr<CloudClient> Cloud;
  // The tunnel to the cloud service; Run keeps it going for the agent's whole life.
  std::unique_ptr<quillmoss::Relay> relay;
  quillmoss::Progress Progress;
  std::mutex scanMu;
  std::atomic<int64_t> lastScan{0};
  http::Handler phoneAPI;
  // Set by the relay tunnel while it is connected; reported in the status.
  std::atomic<bool> relayConnected{false};
  AtomicText latest;
  CancelSource Quit;
  // The agent's context: cancelled at shutdown; background work and scans observe it.
  CancelSource Context;
  Clock now;
  // The addresses offered for LAN pairing; LANAddresses unless a test replaces it.
  std::function<std::vector<Address>()> lanAddresses = LANAddresses;

  // Runs the background work until `ctx` is cancelled, then waits for it to end.
  void Run(const CancelToken& ctx);
  // The loop's work at one tick; exposed so that tests drive time themselves.
  void tick(const CancelToken& ctx, std::chrono::system_clock::time_point now);
  // Raises Quit once; later calls do nothing.
  void requestQuit();
  // requestQuit after `d`, unless the agent is shutting down already; lets a reply reach
  // its caller before the server stops.
  void quitAfter(std::chrono::milliseconds d);
  // Closes the store; the last step of the shutdown.
  Result<> Close();

  LinkState link() const;
  void setLink(LinkState s);
  // Opens a link request at the cloud service and polls it in the background; on failure
  // the link state shows the error and the error is returned.
  Result<LinkState> StartLink(const CancelToken& ctx);
  // Tells the service, then forgets the link whatever it answered.
  void Unlink(const CancelToken& ctx);
  void forgetLink();

  // Sends the unreported daily rows and the backlog; nothing while not linked.
  void report(const CancelToken& ctx);
  // The daily reminder, once a day from the chosen time on.
  void maybeNudge(const CancelToken& ctx, std::chrono::system_clock::time_point now);

  std::string RelaunchPath() const;
  void setRelaunchPath(std::string p);

  int64_t nowUnix() const;
  // The top-level HTTP handler for the socket server.
  http::Handler Handler();
  // The access checks of Handler, for the socket server to apply before reading a body.
  quillmoss::Screen Screen();

  // One complete scan; returns at once when another scan runs.
  void Scan();
  // Scan on a thread of the agent's own, so that a request need not wait for it; the
  // thread is joined by Close or the destructor, never left running past the store.
  void startScan();
  // Fingerprints duplicate candidates until none is left or the budget is spent.
  void hashDuplicates(std::chrono::seconds budget);

 private:
  friend Result<std::unique_ptr<Agent>> New(Config& cfg, Platform& platform, std::string version);
  Agent(std::string version, Config& cfg, Platform& platform, std::unique_ptr<quillmoss::Store> st);
  void loop(const CancelToken& ctx);

  mutable std::mutex linkMu;
  LinkState link_;
  std::once_flag quitMu;
  mutable std::mutex relaunchMu_;
  std::string relaunchPath_;

  void pollLink(LinkStart start);
  void releaseScanMemory();
  // Set by a finished scan, cleared when its memory has been given back.
  std::atomic<bool> trimDue_{false};

  // Times of the loop's last report and version check; the zero time makes the first tick
  // do both.
  std::chrono::system_clock::time_point lastReport_{}, lastVersionCheck_{};
  // Scans started by requests, link polls and the report after a link: joined before the
  // store closes.
  TaskGroup tasks_;
};

// "HH:MM" with hours 0-23 and minutes 0-59; a sign or a leading zero is accepted.
std::optional<std::pair<int, int>> parseHHMM(std::string_view text);

Result<std::unique_ptr<Agent>> New(Config& cfg, Platform& platform, std::string version);

}  // namespace quillmoss
