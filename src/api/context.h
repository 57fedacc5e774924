#pragma once
// What the routes use of the running agent: the parts they read and change and the few
// actions they start. The agent fills these in and outlives every route that holds them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/cloud.h"
#include "config/config.h"
#include "files/mover.h"
#include "platform/platform.h"
#include "preview/thumbs.h"
#include "scan/scan.h"
#include "store/store.h"
#include "util/tasks.h"

namespace quillmoss {

// An IPv4 address a phone on the same network (or Tailscale) can reach this computer at.
struct Address {
  std::string IP;     // dotted form
  std::string Label;  // "Same Wi-Fi" or "Tailscale"
};

// The phone API's view: the same for the LAN and the relay.
struct PhoneContext {
  std::string version;
  Config& cfg;
  Platform& platform;
  Store& store;
  Thumbs& thumbs;
  Mover& mover;
  CloudClient& cloud;
  const Progress& progress;
  // Set by the relay while its tunnel is up.
  const std::atomic<bool>& relayConnected;
  std::function<int64_t()> nowUnix;
  // Starts a scan in the background; nothing when one runs.
  std::function<void()> startScan;
};

// The local routes' view, which the dashboard and a newly started copy use: the phone's,
// and the account, the update notice and the program's own life.
struct LocalContext : PhoneContext {
  CloudAccount& account;
  // The newest version the cloud service offers; "" until known.
  const AtomicText& newestVersion;
  // The addresses offered for LAN pairing.
  std::function<std::vector<Address>()> lanAddresses;
  // Ends the program after `d`, so that the reply reaches its caller first.
  std::function<void(std::chrono::milliseconds d)> quitAfter;
  // What the program starts after it has ended (a freshly installed copy).
  std::function<void(std::string path)> setRelaunchPath;
};

}  // namespace quillmoss
