#pragma once
// Watching folders for changes to their entries, so that a file that lands in Downloads
// reaches the decks in about a second instead of waiting for the next rescan.
//
// Linux watches each folder on its own (inotify): the caller adds every folder it wants to
// hear about. macOS watches a root with everything below it (FSEvents): the caller adds only
// the roots, and events name the folders below them. Either way an event only says which
// folder's entries changed; the caller reads the folder again to learn what changed.
// Thread safety: add/remove/removeAll from one thread at a time; wait() from one thread;
// wake() from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace quillmoss {

struct WatchEvent {
  enum class Type {
    // The entries of `folder` changed: one was created, deleted, renamed, written or had
    // its attributes changed, or `folder` itself went away or was moved.
    changed,
    // Events were lost (the system's queue overflowed, or the history could not be
    // replayed): nothing can be known about what changed anywhere.
    overflow,
  };
  Type type = Type::changed;
  std::string folder;  // changed: an absolute path without a trailing slash
};

struct WatchOptions {
  // Most folders this watcher will watch at once; 0 for the system's own limit alone. Past
  // it add() fails as it would at the system's limit, so tests can reach the limit.
  size_t maxWatches = 0;
  // macOS: the position (see FolderWatcher::position) from which to replay the changes
  // made while the program was not running; "" to start from now. Ignored elsewhere.
  std::string resumeFrom;
};

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Whether one add() covers a whole tree (macOS), rather than one folder's entries (Linux).
  virtual bool recursive() const = 0;
  // Starts watching `folder`, never through a symbolic link (a link in its place is refused).
  // Adding a folder watched already succeeds. Errc::watch_limit when no more watches are
  // allowed; any other failure names its cause.
  virtual Result<> add(const std::string& folder) = 0;
  // Stops watching `folder`; nothing when it is not watched.
  virtual void remove(const std::string& folder) = 0;
  // Stops every watch; after it no event of an earlier watch is reported.
  virtual void removeAll() = 0;
  // How many watches are held.
  virtual size_t size() const = 0;

  // Waits up to `timeout` for events and returns them (empty on time-out or wake()). The
  // same folder may appear more than once.
  virtual std::vector<WatchEvent> wait(std::chrono::milliseconds timeout) = 0;
  // Makes a wait() under way, or the next one, return at once.
  virtual void wake() = 0;

  // macOS: where the events delivered so far end, for WatchOptions::resumeFrom at the next
  // start; "" where the system keeps no history.
  virtual std::string position() const { return {}; }
};

// The watcher of the system we were built for; an error when it cannot be made (the cause
// is logged by the caller, and folders are then only rescanned).
Result<std::unique_ptr<FolderWatcher>> makeFolderWatcher(WatchOptions options = {});

}  // namespace quillmoss
