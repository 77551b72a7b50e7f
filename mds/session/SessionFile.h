// One open file of a session: the inodes the open referenced, the access flags and share access
// it reserved, its id within the session's file store, and where the file went when a rename
// moved it to another metadata server. A session file in a live store is changed only under the
// store's exclusive lock; a holder of a reference may read it without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"

class DirInode;
class FileInode;
class SessionFileOps;

struct RenameOpenedInfo {
  bool support = false;  // the client can follow a redirect after a rename of its open file
  bool renamed = false;  // moved away; the fields below say where
  uint32_t new_owner_id = 0;
  uint32_t new_sfid = 0;
  std::string new_peid;
  std::string new_aux;

  // "(renamed={} support={} new_owner_id={} new_peid={} new_sfid={})"
  std::string ToStr() const;
  bool operator==(const RenameOpenedInfo&) const = default;
};

// Field set of a session-file record, a bit set.
enum SessionFileFormat : uint32_t {
  kSessionFileFmtBase = 0,           // af, id, ei, remove_pending
  kSessionFileFmtShareAccess = 1,    // sa
  kSessionFileFmtShareCleaned = 2,   // sac
  kSessionFileFmtRenameInfo = 4,     // rof
  kSessionFileFmtNewest = 7,
};

// The list versions written so far: 1 added sa, 2 sac, 3 the rename information. Unknown
// versions are read with the fields every version has.
constexpr uint32_t kSessionFileListVersion = 3;
uint32_t SessionFileFormatOfVersion(uint32_t version);

class SessionFile {
 public:
  // What an open creates; id 0 until the store assigns one.
  SessionFile(EntryInfo entry, std::shared_ptr<DirInode> dir, std::shared_ptr<FileInode> inode,
              uint32_t accessFlags, uint32_t shareAccess, bool rofSupport);
  // What a decoder starts from: every field zero or empty except sa 1 and support true.
  SessionFile();
  SessionFile(const SessionFile&) = delete;
  SessionFile& operator=(const SessionFile&) = delete;

  // "(id={:x} eid={} af={} sa={} sac={} rof={} fptr={} dptr={})"
  std::string ToStr() const;

  // Re-opens the inode for this handle and points dptr and fptr at what the open found; a
  // failure leaves both as they were. The second lookup is allowed unless ei says the inode is
  // inlined in its dentry.
  bool RelinkFileHandle(SessionFileOps& ops);
  // The open itself, without log lines.
  OrvuErr Reopen(SessionFileOps& ops, bool allowSecondLookup);

  // One session-file record with the fields of the format; the inode references are never
  // part of it. Writers pass kSessionFileFmtNewest.
  static void EncodeFmt(uint32_t format, const SessionFile* obj, Encoder& enc);
  static void EncodeFmt(uint32_t format, SessionFile* obj, Decoder& dec);

  EntryInfo ei;                     // the file's entry
  std::shared_ptr<DirInode> dptr;   // empty when opened without its parent, after a rename away, after a decode
  std::shared_ptr<FileInode> fptr;  // empty after a rename away and after a decode
  uint32_t af = 0;                  // access flags of the open
  uint32_t sa = 1;                  // share access reserved on the inode
  bool sac = false;                 // share access already withdrawn (cleanup of the handle)
  uint32_t id = 0;                  // equals the file's key in its store
  bool remove_pending = false;      // the last release closes and frees the file
  RenameOpenedInfo rof;
};
