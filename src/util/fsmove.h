#pragma once
// Moving files without ever replacing anything. A name taken by another program between our
// look and the rename is never clobbered: the rename refuses to replace, and a move that may
// step on takes the next free name. Across volumes the item is copied under a temporary name
// beside its target and renamed into place whole, and the source removed only then.
// Thread-safe: nothing here keeps state.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillmoss {

// How many names `uniquePath` tries before it gives up (a folder that cannot be searched
// reports every name as taken).
inline constexpr int kMaxFreeNameTries = 10000;

// Test seams of the file-system steps; the defaults are the real steps.
struct FsHooks {
  // Called right before each rename that would put an item under its final name: the window
  // in which another program may take that name.
  std::function<void(const std::string& from, const std::string& to)> beforeRename;
  // Consulted before each file-system step of a move ("rename", "mkdir", "open", "create",
  // "write", "sync", "times", "mode", "readlink", "symlink", "list", "remove"); a non-zero
  // errno makes that step fail with it.
  std::function<int(std::string_view step, const std::string& path)> fault;
};

// Told each name a move is about to use, before the step that may give it; an error stops
// the move there. `temp`: the temporary copy of a move across volumes, before it is
// created. `target`: the final name, right before each rename that may give it (a taken name
// is followed by another call).
enum class Placing { temp, target };
using BeforePlace = std::function<Result<>(Placing step, const std::string& path)>;

// A folder opened when it was checked, and its path. A move whose targets lie directly in it
// renames (and makes its temporary copy) through the handle, so that a link swapped in on the
// way since cannot lead the item anywhere else. fd -1: paths are taken as they are.
struct FolderHandle {
  int fd = -1;
  std::string path;
};

// Who a folder or file is on the disk (links followed).
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
bool statId(const std::string& path, FileId* id);

// `target` when nothing is there, else the first free "stem (n)ext" for n = 2, 3, …; an
// error after kMaxFreeNameTries taken names.
Result<std::string> uniquePath(const std::string& target);

// The n-th name (n >= 2) that `uniquePath` tries for `name`: "stem (n)ext", the extension
// being the text from the last "."; n = 1 is the name itself. Where the result would pass
// `limit` bytes the stem is cut short (never inside a character), the extension kept unless
// it alone is most of the room.
std::string numberedName(std::string_view name, int n, size_t limit = SIZE_MAX);

// Moves `from` to the first free name after `want` (uniquePath), stepping on past a name
// taken meanwhile; returns the path it ended up at.
Result<std::string> moveToFreeName(const std::string& from, const std::string& want,
                                   const FsHooks& hooks = {}, const BeforePlace& before = {},
                                   FolderHandle folder = {});
// Moves `from` to exactly `target`; fails, with `*taken` set, when something lies there.
// Without `mayCopy` only a rename is tried: across volumes it fails with `*otherVolume` set.
Result<> moveNoReplace(const std::string& from, const std::string& target, bool* taken = nullptr,
                       bool mayCopy = true, bool* otherVolume = nullptr,
                       const FsHooks& hooks = {}, const BeforePlace& before = {});

// Removes a file, a link or a whole folder without following links; read-only folders are
// opened up first, since everything in them is going.
Result<> removeTree(const std::string& path, const FsHooks& hooks = {});

// Whether `name` is one of the temporary names a copy across volumes waits under
// (".quillmoss-" with twelve hex digits and ".part").
bool isTempName(std::string_view name);

}  // namespace quillmoss
