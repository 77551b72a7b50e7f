// The destination's note of a file (2041) or a directory (2043) that another server moved here
// and whose move that server has not told it the end of: the source owns the move's outcome
// (DirMoveIntent.h), and until it has settled, the source name may still be there beside this
// one, both holding the file's data (or naming the directory). What this server makes of the
// new name meanwhile (an unlink, a rename of it or over it, an insert over it, an rmdir of a
// moved directory) could then dispose of data the old name still reaches, or let the source's
// recovery keep the old name beside a renamed copy or on a removed directory. So such a change
// asks the source first (a stat of the file under its old name, a lookup of the directory's old
// name): the old name gone means the move committed and the note goes; still there, or no
// answer, is TryAgain with nothing done.
//
// The note is written (synced) before the insert is stored and answered, so a kill between the
// two leaves a note whose name does not hold the file, which the next look drops. A note lives
// until the next change of its name looks at it or the source takes the name back (2057): at
// most one per name of the directory, the names a move brought here and nothing changed since. Kept in the
// database's default family under "move_in/<dir id>/<name>"; value, fields separated by one NUL
// byte: "1" (the version), the moved entry id, the source directory id, the old name, the source
// directory's owner (decimal; a group id when mirrored), the flags (decimal; kFromMirrored,
// kMovedDir).
#pragma once

#include <cstdint>
#include <string>

#include "common/toolkit/OrvuErr.h"
#include "mds/kv/KvConstants.h"

class DirInode;
class MetaKV;

namespace rename_dir {

class MovePeers;

struct MoveArrival {
  static constexpr uint32_t kFromMirrored = 0x1;
  // The entry is a directory: the source is asked by a lookup of the old name, not a file stat.
  // Only an insert that names its source (MovingDirInsertMsg.h) leaves such a note.
  static constexpr uint32_t kMovedDir = 0x2;
  inline static const std::string kPrefix = kv::kMoveArrivalPrefix;

  std::string dir_id;  // where it arrived, here
  std::string name;
  std::string eid;
  std::string from_id;  // where it came from, at from_owner
  std::string old_name;
  uint32_t from_owner = 0;
  uint32_t flags = 0;

  std::string Key() const { return kPrefix + dir_id + "/" + name; }
  std::string Encode() const;
  // False on a value that is not a version-1 note; dir_id and name come from the key.
  bool Decode(const std::string& value);
};

// Durable when OK.
OrvuErr RecordArrival(MetaKV& kv, const MoveArrival& arrival);
// The note of (dir_id, name): false when there is none or it does not parse.
bool FindArrival(MetaKV& kv, const std::string& dir_id, const std::string& name, MoveArrival* out);
// The note of (dir_id, name), if any, goes.
void DropArrival(MetaKV& kv, const std::string& dir_id, const std::string& name);

// Before a change ends or replaces the name (dir_id, name), which holds the entry eid_now ("" for
// none): OK when no unsettled move of that entry arrived there (a note of another entry, or of a
// move whose old name is gone at its source, goes); TryAgain while the source still holds the
// old name or does not answer. A note that does not parse is left and logged, and stops nothing.
OrvuErr SettleArrival(MetaKV& kv, MovePeers& peers, const std::string& dir_id, const std::string& name,
                      const std::string& eid_now);

// SettleArrival with the server's own database and peers, for the entry the name holds in dir
// (referenced) now. OK without a database (a bare store: no move arrives). *noted (when given)
// is set when the name has a note.
OrvuErr SettleArrivalHere(DirInode& dir, const std::string& name, bool* noted = nullptr);

}  // namespace rename_dir
