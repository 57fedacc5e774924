#include "agent/agent.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "api/handler.h"
#include "api/local_api.h"
#include "api/phone_api.h"
#include "files/journal.h"
#include "platform/platform.h"
#include "util/log.h"
#include "util/paths.h"

namespace quillmoss {

namespace {
constexpr auto kTick = std::chrono::seconds(60);
constexpr int64_t kRescanAfter = 3600;
constexpr auto kReportEvery = std::chrono::seconds(600);
constexpr auto kVersionCheckEvery = std::chrono::hours(6);
}  // namespace

Agent::Agent(std::string version, Config& cfg, Platform& p, std::unique_ptr<quillmoss::Store> st)
    : Version(std::move(version)),
      cfg_(cfg),
      platform_(p),
      now_([] { return std::chrono::system_clock::now(); }),
      store_(std::move(st)) {
  lanAddresses = LANAddresses;
}

Agent::~Agent() {
  // Background work must not outlive the store and progress it writes to.
  Context.cancel();
  tasks_.joinAll();
  if (live_) live_->close();
  if (account_) account_->close();
}

void Agent::startScan() {
  // A scan under way may have passed what this one is for (new folders, lost events).
  scanOwed_ = true;
  tasks_.spawn([this] { Scan(); });
}

Result<std::unique_ptr<Agent>> New(Config& cfg, Platform& platform, std::string version,
                                   AgentSeams seams) {
  auto st = OpenStore(joinPath(cfg.DataDir, "state.db"));
  if (!st) return st.error();
  std::unique_ptr<Agent> a(new Agent(std::move(version), cfg, platform, std::move(*st)));
  const std::string previews = joinPath(cfg.DataDir, "previews");
  a->thumbs_ = seams.renderers ? std::make_unique<Thumbs>(previews, std::move(*seams.renderers))
                               : NewThumbs(previews, platform);
  a->mover_ = std::make_unique<Mover>(cfg.Home, cfg.BinDir(), std::move(seams.moverHooks),
                                      cfg.DataDir);
  recoverMoves(*a->store_, *a->mover_);
  a->cloud_ = std::make_unique<CloudClient>(cfg, a->Version, std::string(platform.osName()));
  a->account_ = std::make_unique<CloudAccount>(cfg, *a->store_, *a->cloud_, platform, a->now_);

  Agent* self = a.get();
  a->routes_.reset(new LocalContext{
      {a->Version, cfg, platform, *a->store_, *a->thumbs_, *a->mover_, *a->cloud_, a->progress_,
       a->relayConnected_, [self] { return self->nowUnix(); }, [self] { self->startScan(); }},
      *a->account_,
      a->newestVersion_,
      [self] { return self->lanAddresses(); },
      [self](std::chrono::milliseconds d) { self->quitAfter(d); },
      [self](std::string path) { self->setRelaunchPath(std::move(path)); }});
  // A fault in a handler is answered by whoever called: the socket server for the network,
  // the relay for its tunnel.
  auto phone = std::make_shared<Mux>(phoneMux(*a->routes_));
  a->phoneAPI_ = [phone](const http::Request& q, http::Response& r) { phone->serve(q, r); };
  a->relay_ = std::make_unique<Relay>(a->relayHost());
  a->startWatching(std::move(seams.watch));
  // A changed link ends the tunnel of the old one and has the relay look again at once.
  a->account_->onLinkChange([self] { self->relay_->Restart(); });
  return a;
}

void Agent::startWatching(WatchOptions options) {
  options.resumeFrom = store_->Meta(kWatchPositionKey);
  auto watcher = makeFolderWatcher(std::move(options));
  if (!watcher) {
    logf("watch: {}; changes wait for the hourly rescan", watcher.error().message);
    return;
  }
  LiveFolders::Host host{
      *store_,
      syncMu_,
      [this] { return scanInputs(cfg_.Snapshot(), nowUnix()); },
      [this] { startScan(); },
      [this] { hashDuplicates(kLiveHashBudget, false); },
      [this](const std::string& p) { (void)store_->SetMeta(kWatchPositionKey, p); }};
  live_ = std::make_unique<LiveFolders>(std::move(host), std::move(*watcher));
}

RelayHost Agent::relayHost() {
  return RelayHost{cfg_,
                   Version,
                   cloud_->osName(),
                   phoneAPI_,
                   [this] { account_->forgetLink(); },
                   [this](bool up) { relayConnected_.store(up); }};
}

http::Handler Agent::Handler() {
  return topHandler(*routes_, phoneAPI_);
}

quillmoss::Screen Agent::Screen() {
  return accessScreen(cfg_);
}

void Agent::Run(const CancelToken& ctx) {
  std::thread scanAndLoop([this, ctx] {
    Scan();
    loop(ctx);
  });
  // Beside the loop rather than in it: a connection lives for hours, and the loop's ticks
  // must not wait for it.
  std::thread tunnel([this, ctx] { relay_->Run(ctx); });
  std::thread watching([this, ctx] {
    if (live_) live_->run(ctx);
  });
  ctx.wait();
  scanAndLoop.join();
  tunnel.join();
  watching.join();
}

void Agent::loop(const CancelToken& ctx) {
  // A ticker: each tick is due one period after the previous one was due, so a slow tick
  // does not shift the ones after it.
  auto next = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    if (wait > std::chrono::steady_clock::duration::zero() && ctx.waitFor(wait)) return;
    if (ctx.cancelled()) return;
    next += kTick;
    auto late = std::chrono::steady_clock::now();
    while (next <= late) next += kTick;  // ticks missed while busy are dropped
    tick(ctx, now_());
  }
}

void Agent::tick(const CancelToken& ctx, std::chrono::system_clock::time_point t) {
  int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (unix - lastScan.load() > kRescanAfter) Scan();
  if (t - lastReport_ > kReportEvery) {
    account_->report(ctx);
    lastReport_ = t;
  }
  if (t - lastVersionCheck_ > kVersionCheckEvery) {
    // A failure is not retried before the next check is due.
    if (auto v = cloud_->LatestVersion(ctx)) newestVersion_.store(*v);
    lastVersionCheck_ = t;
  }
  account_->maybeNudge(ctx, t);
  releaseScanMemory();
}

void Agent::releaseScanMemory() {
  // A scan of a large home folder frees a few hundred megabytes of findings, which the
  // allocator would keep from the rest of the machine until the next scan. Giving them back
  // walks the whole heap under the allocator's locks and stalls every request for a moment,
  // so it waits for the loop's next tick, and for the end of any scans that followed.
  std::unique_lock scanning(scanMu, std::try_to_lock);
  if (!scanning || !trimDue_.exchange(false)) return;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void Agent::requestQuit() {
  std::call_once(quitOnce_, [this] { Quit.cancel(); });
}

void Agent::quitAfter(std::chrono::milliseconds d) {
  tasks_.spawn([this, d] {
    if (!Context.token().waitFor(d)) requestQuit();
  });
}

Result<> Agent::Close() {
  Context.cancel();
  tasks_.joinAll();
  if (live_) live_->close();
  account_->close();
  store_->Close();
  return {};
}

std::string Agent::RelaunchPath() const {
  std::lock_guard lk(relaunchMu_);
  return relaunchPath_;
}

void Agent::setRelaunchPath(std::string p) {
  std::lock_guard lk(relaunchMu_);
  relaunchPath_ = std::move(p);
}

int64_t Agent::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

}  // namespace quillmoss
