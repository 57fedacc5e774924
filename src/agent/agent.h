#pragma once
// The running agent: the composition root that owns the configuration's parts (store,
// previews, mover, cloud client, account, relay), hands each route family and the relay
// the narrow view it needs, and runs the background loop and the scans.
// Thread-safe: shared values are atomic or guarded as noted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account.h"
#include "account/cloud.h"
#include "account/relay.h"
#include "agent/live.h"
#include "api/context.h"
#include "config/config.h"
#include "files/mover.h"
#include "http/message.h"
#include "http/server.h"
#include "preview/thumbs.h"
#include "scan/duplicates.h"
#include "scan/scan.h"
#include "store/store.h"
#include "util/cancel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace quillmoss {

class Platform;

// Where the watcher's position is kept between runs (macOS), in `meta`.
inline constexpr const char* kWatchPositionKey = "watch_event_id";
// Fingerprints of a refresh's new files; the hourly scan finishes what this leaves.
inline constexpr std::chrono::seconds kLiveHashBudget{10};

// Parts that tests replace; left empty, each is the product's own.
struct AgentSeams {
  std::optional<ThumbRenderers> renderers;
  MoverHooks moverHooks;
  WatchOptions watch;
};

class Agent {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ~Agent();

  const std::string Version;

  // The parts, for the program's entry, the tests and the benchmarks.
  quillmoss::Store& store() const { return *store_; }
  // The preview cache in the data folder's "previews".
  quillmoss::Thumbs& thumbs() const { return *thumbs_; }
  // Moves between the home folder and "Quillmoss Bin"; shared by every route that moves files.
  quillmoss::Mover& mover() const { return *mover_; }
  CloudClient& cloud() const { return *cloud_; }
  CloudAccount& account() const { return *account_; }
  const quillmoss::Progress& progress() const { return progress_; }
  // The phone API as the LAN and the relay serve it.
  const http::Handler& phoneAPI() const { return phoneAPI_; }
  // What the routes see of this agent.
  LocalContext& routes() const { return *routes_; }
  // What a relay of this agent is given; Run starts one of its own.
  RelayHost relayHost();
  // Whether the relay's tunnel is up; reported in the status.
  bool relayConnected() const { return relayConnected_.load(); }
  // The newest version the cloud service offers; "" until known.
  AtomicText& newestVersion() { return newestVersion_; }

  // Raised once when the program is to end (a request of the dashboard or a newer copy).
  CancelSource Quit;
  // The agent's context: cancelled at shutdown; background work and scans observe it.
  CancelSource Context;
  // Held while a scan runs.
  std::mutex scanMu;
  // The watching of the scanned folders; null when the system offers none.
  LiveFolders* live() const { return live_.get(); }
  // When the last scan finished, in Unix seconds; 0 before the first.
  std::atomic<int64_t> lastScan{0};
  // The addresses offered for LAN pairing; the interfaces' (LANAddresses) unless a test
  // replaces it.
  std::function<std::vector<Address>()> lanAddresses;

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
  // thread is joined by Close or the destructor, never left running past the store. A scan
  // under way is followed by one more.
  void startScan();
  // Finds duplicates (samples, then a byte comparison of files whose samples meet) until
  // none is left to read or the budget is spent.
  // Unless `wait`, returns at once while another pass runs, leaving this one owed by it.
  void hashDuplicates(std::chrono::seconds budget, bool wait = true);

 private:
  friend Result<std::unique_ptr<Agent>> New(Config& cfg, Platform& platform, std::string version,
                                            AgentSeams seams);
  Agent(std::string version, Config& cfg, Platform& platform, std::unique_ptr<quillmoss::Store> st);
  void loop(const CancelToken& ctx);
  void startWatching(WatchOptions options);
  void scanOnce();
  // The walk's inputs for the configuration `snap` at `scanTime`.
  ScanInputs scanInputs(const Config& snap, int64_t scanTime);
  void releaseScanMemory();

  Config& cfg_;
  Platform& platform_;
  Clock now_;
  // Declared in the order they are built; each may use the ones before it, so they are
  // taken down in the opposite order.
  std::unique_ptr<quillmoss::Store> store_;
  std::unique_ptr<quillmoss::Thumbs> thumbs_;
  std::unique_ptr<quillmoss::Mover> mover_;
  std::unique_ptr<CloudClient> cloud_;
  std::unique_ptr<CloudAccount> account_;
  quillmoss::Progress progress_;
  std::atomic<bool> relayConnected_{false};
  AtomicText newestVersion_;
  std::unique_ptr<LocalContext> routes_;
  http::Handler phoneAPI_;
  // The tunnel to the cloud service; Run keeps it going for the agent's whole life.
  std::unique_ptr<Relay> relay_;

  std::once_flag quitOnce_;
  mutable std::mutex relaunchMu_;
  std::string relaunchPath_;
  // Set by a finished scan, cleared when its memory has been given back.
  std::atomic<bool> trimDue_{false};
  // Held while the store is synchronised with the disk, by a scan or by live folders.
  std::mutex syncMu_;
  // A scan was asked for by startScan and is not yet under way.
  std::atomic<bool> scanOwed_{false};
  // Held while duplicates are fingerprinted; a pass asked for meanwhile is owed after it.
  std::mutex hashMu_;
  std::atomic<bool> hashAgain_{false};
  // Where the last comparisons of duplicates stopped; used under hashMu_ only.
  ComparePoints comparePoints_;
  std::unique_ptr<LiveFolders> live_;

  // Times of the loop's last report and version check; the zero time makes the first tick
  // do both.
  std::chrono::system_clock::time_point lastReport_{}, lastVersionCheck_{};
  // Scans started by requests and delayed quits: joined before the store closes.
  TaskGroup tasks_;
};

Result<std::unique_ptr<Agent>> New(Config& cfg, Platform& platform, std::string version,
                                   AgentSeams seams = {});

}  // namespace quillmoss
