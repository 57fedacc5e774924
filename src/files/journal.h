#pragma once
// Moves of the user's files that survive a crash. A decision moves the file first and writes
// its record second; a process killed between the two would leave a file in the bin with no
// way back, or a file restored home while its "binned" record still stands. So each move is
// noted in the store right before the file takes its new name, and the note is dropped in
// the same transaction as the record. At the next start the notes left over are checked
// against the disk: a move that happened gets its record (and its line in the move log), a
// move that did not is forgotten.

#include <optional>
#include <string>

#include "files/mover.h"
#include "store/store.h"

namespace quillmoss {

// The note of one move, kept up to date with the name the mover is about to give the file.
class MoveNote {
 public:
  // The move of the file at `from` for an item's decision `op` ("binned" or "filed", with the
  // `dest` asked for) or for the undo ("undo") of action `actionID`; `at` is the decision's time.
  MoveNote(Store& s, int64_t itemID, std::string op, std::string from, int64_t at,
           std::string dest = {}, int64_t actionID = 0);
  // For the mover: notes each target before the rename that may give it.
  Mover::BeforePlace hook();
  // The note's row, 0 until the mover named a target.
  int64_t id() const { return m_.ID; }
  // The move did not happen, or was reversed: nothing is left to mend.
  void drop();

 private:
  Store& s_;
  PendingMove m_;
};

// Who a file is, as far as a later start can tell: volume, inode, type, size, change time and,
// where the file system keeps one, birth time.
std::string fileIdent(const std::string& path);
// Whether the entry at `path` (not following a link) is the one `ident` describes: the same
// volume, inode, type and birth time (where both are known). Size and modification time may
// have changed: the user may edit a filed file.
bool sameFileAs(const std::string& ident, const std::string& path);

// What a move's record keeps of the file at its new place: who it is there, for undo and
// emptying to recognise it, and a regular file's size as it is now (the scan's may be old).
struct Landing {
  std::string ident;
  std::optional<int64_t> size;
};
Landing landingOf(const std::string& path);

// Settles every note left by an earlier process; run before anything else touches the store.
// Returns how many moves were completed.
int recoverMoves(Store& store, Mover& mover);

}  // namespace quillmoss
