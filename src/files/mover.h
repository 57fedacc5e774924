#pragma once
// The only code that moves the user's files: into the bin folder, into folders the user
// names, and back again. Nothing is ever overwritten: a taken name is stepped over, even when
// it is taken between the check and the rename. Every move is appended to `_moved.csv`.
// Thread safety: a Mover may be shared by any number of threads; moves and restores run one
// at a time under its lock, so two moves never pick the same free name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/fsmove.h"
#include "util/result.h"

namespace quillmoss {

// The message of Errc::bad_destination.
inline constexpr std::string_view kBadDestination =
    "destination must be a normal folder inside your home folder";
// Restore never renames what it returns: this is its answer when the old place is taken.
inline constexpr std::string_view kOriginalOccupied =
    "a file already exists at the original location";

inline constexpr std::string_view kBinName = "Quillmoss Bin";
inline constexpr std::string_view kMoveLogName = "_moved.csv";
// Longest element a destination may have, in bytes.
inline constexpr size_t kMaxDestElement = 120;
// Test seams; the defaults are the product's behaviour: those of the file-system steps, and
// the clock of the move log.
struct MoverHooks : FsHooks {
  std::function<std::chrono::system_clock::time_point()> now;
};

class Mover {
 public:
  // `data` is the program's data folder, which filing must never reach either.
  Mover(std::string home, std::string bin, MoverHooks hooks = {}, std::string data = {});
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  const std::string Home;
  const std::string Bin;
  const std::string Data;

  // How a move tells its caller each name it is about to use (util/fsmove.h).
  using Placing = quillmoss::Placing;
  using BeforePlace = quillmoss::BeforePlace;

  // Moves the item into the bin folder under a free name; returns its new path.
  Result<std::string> ToBin(const std::string& path, const BeforePlace& before = {});

  // A destination as typed by the user or proposed by the AI, as an absolute folder inside
  // the home folder; every refusal is Errc::bad_destination. The rules hold for where the
  // text leads as well as for the text: through the user's own links it may not leave the
  // home folder, nor reach a hidden, system or program folder. Only reads file information.
  Result<std::string> ResolveDest(std::string_view dest) const;

  // Moves the item into the destination folder under a free name and returns its new path;
  // returns the item's own path, moving and logging nothing, when it already lies there.
  Result<std::string> File(const std::string& path, std::string_view dest,
                           const BeforePlace& before = {});

  // Moves the item from `current` back to `original`, under exactly that name; answers
  // kOriginalOccupied when something lies there.
  Result<> Restore(const std::string& current, const std::string& original,
                   const BeforePlace& before = {});

  // Ends a move across volumes that was cut short after its copy took its place: removes
  // what is left of the source.
  Result<> FinishCopy(const std::string& from);
  // Removes the temporary copy of a move across volumes whose process ended during the
  // copy. Only a name of the kind the mover gives its copies is touched.
  Result<> RemoveTemp(const std::string& temp);
  // Runs `f` while no move or restore is under way or can start: for work in the bin that
  // must not interleave with a move choosing a free name there.
  template <class F>
  decltype(auto) exclusive(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }
  // Appends the record of a move to the log unless the log already holds it; for moves
  // whose process ended before it could write the record itself.
  void EnsureLogged(std::string_view action, const std::string& from, const std::string& to);

  std::string LogPath() const;

 private:
  // A destination resolved: the folder as the text names it, the nearest existing folder on
  // its way as a real path, and the folders still to be made below that one.
  struct Target {
    std::string candidate;
    std::string realBase;
    std::vector<std::string> missing;
  };
  Result<Target> resolve(std::string_view dest) const;
  // Whether filing may go into the real folder `real` (a path without links).
  bool allowedRealFolder(const std::string& real) const;
  // The destination folder, made: its real path and a handle opened on it (the caller's to
  // close).
  struct Made {
    std::string real;
    int fd = -1;
  };
  // Makes the missing folders of `t` without following a link on the way.
  Result<Made> makeBelow(const Target& t) const;
  // `folderFd`, when given, is a handle on the folder of `want`: the move goes through it.
  Result<std::string> move(const std::string& from, const std::string& want,
                           std::string_view action, const BeforePlace& before,
                           int folderFd = -1);
  void appendLog(std::string_view action, const std::string& from, const std::string& to);

  MoverHooks hooks_;
  std::mutex mu_;
};

// Whether two paths name one folder. When both exist, the disk decides (device and inode,
// links followed): letter case is then as significant as the volume makes it. A folder
// that exists is never the same as one that does not; when neither exists their cleaned
// texts are compared ignoring case.
bool sameFolder(const std::string& a, const std::string& b);

// One record of the move log with its line feed, each field quoted only when a reader
// would otherwise misread it.
std::string csvRecord(std::initializer_list<std::string_view> fields);

}  // namespace quillmoss
