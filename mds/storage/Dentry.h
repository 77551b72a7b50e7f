// One directory entry in memory: name, entry id, type, owner, dentry feature flags, bucket-link
// id, the rof mark and, for a file whose inode is inlined, the file-inode record itself. It turns
// itself into its dentry record and back and reaches the disk only through PersistFS, always
// relative to the dentries directory of its parent, which every operation takes first.
//
// Handed out by shared reference (DentryCache); the object never keeps files open. CreateSelf,
// UnlinkSelf and RemoveBusyFile hold the dentry's own lock exclusively for their whole run; the
// other operations take none: the caller owns a fresh dentry or holds the directory's lock and
// the request's entry locks. Records are built in a 4096-byte buffer: a larger one can be neither
// written nor read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/net/message/EntryInfo.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/storage/DiskDentryAndFileInode.h"
#include "mds/storage/DiskFileInode.h"
#include "mds/storage/PersistFS.h"

class DirInode;
class FileInode;

class Dentry {
 public:
  // Share-access counters of a file: per access mode and per share mode.
  using CountMap = std::map<uint32_t, uint32_t>;

  static constexpr uint32_t kRecordBufLen = 4096;
  static constexpr uint32_t kUnlinkEidFile = PersistFS::kUnlinkEidFile;
  static constexpr uint32_t kUnlinkName = PersistFS::kUnlinkName;

  // An empty dentry, to be filled by a load or a decode.
  Dentry() = default;
  Dentry(DirEntryType type, std::string name, std::string eid, uint32_t owner);
  Dentry(const Dentry&) = delete;
  Dentry& operator=(const Dentry&) = delete;

  // The entry's address below parent_id; flags "i" from the inlined bit, "m" from the mirrored bit.
  EntryInfo FetchEi(const std::string& parent_id) const;

  // Decodes a dentry record (from another server, in a move) into this dentry; either map may
  // be null. NotSupported for unknown feature bits, the decoder's other codes as it gives them.
  OrvuErr DecodeToSelf(const char* buf, uint32_t len, CountMap* access_counts, CountMap* share_counts);
  // Reads the record of the name file; on success the dentry carries that name. Either map may
  // be null.
  OrvuErr LoadFromDentryName(const std::string& dentries_path, const std::string& name,
                             CountMap* access_counts = nullptr, CountMap* share_counts = nullptr);
  OrvuErr LoadFromDentryEid(const std::string& dentries_path, const std::string& eid, CountMap* access_counts,
                            CountMap* share_counts);
  // The dentry's record as it is stored (without share-access counters), for a copy to the
  // mirror secondary: {OK, length}, or {InternalError, 0} when it does not fit len bytes.
  std::pair<OrvuErr, uint32_t> EncodeDentry(char* buf, unsigned len);

  // Loads the entry's dentry by entry id and builds its inlined file inode (the caller owns it);
  // success without an inode when the inode is not inlined.
  std::pair<OrvuErr, FileInode*> NewFileInode(const std::string& dentries_path, EntryInfo* entry);
  // The file inode this inlined record holds (the caller owns it), as NewFileInode builds it.
  FileInode* InlinedFileInode(const EntryInfo& entry, const CountMap& access_counts,
                              const CountMap& share_counts) const;
  // Writes the dentry's files: entry-id file linked under the name (a directory keeps only the
  // name file; with rof one standalone name file). AlreadyExist when the name is taken.
  OrvuErr CreateSelf(const std::string& dentries_path, bool rof);
  // Rewrites the record through the name file; reported only with log_name on a mirrored dentry.
  OrvuErr Save(const std::string& dentries_path, bool log_name);
  // Rewrites the record through the entry-id file, with the given counters; InodeNotInlined
  // without writing when the inode is not inlined.
  OrvuErr SaveAsInlined(const std::string& dentries_path, CountMap* access_counts, CountMap* share_counts);
  // With name_only the name file whatever the flags; else the files unlink_flags name.
  OrvuErr UnlinkSelf(const std::string& dentries_path, uint32_t unlink_flags, bool name_only);
  // Removes an open file: the name file (its failure stops), and the entry-id file moves with its
  // record to the separate inode path until the inode is finally removed.
  OrvuErr RemoveBusyFile(const std::string& dentries_path, const std::string& eid, const std::string& name,
                         uint32_t unlink_flags);

  const std::string& name() const { return name_; }
  const std::string& eid() const { return disk_.eid; }
  DirEntryType type() const { return disk_.entry_type; }
  uint32_t owner() const { return disk_.owner_node_id; }
  uint16_t feature_flags() const { return disk_.feature_flags; }
  uint32_t link_id() const { return disk_.s3link_id; }
  bool rof() const { return disk_.is_rof; }
  bool IsMirrored() const { return (disk_.feature_flags & DiskDentry::kFlagMirrored) != 0; }
  bool IsInlined() const { return (disk_.feature_flags & DiskDentry::kFlagInlined) != 0; }
  const DiskFileInode& inode() const { return inode_; }

  void set_name(std::string name) { name_ = std::move(name); }
  void set_owner(uint32_t owner) { disk_.owner_node_id = owner; }
  void set_feature_flags(uint16_t flags) { disk_.feature_flags = flags; }
  void set_link_id(uint32_t id) { disk_.s3link_id = id; }
  void set_rof(bool rof) { disk_.is_rof = rof; }
  DiskFileInode& mutable_inode() { return inode_; }

 private:
  // The record in buf; {error, 0} when it does not fit.
  std::pair<OrvuErr, uint32_t> Encode(char* buf, CountMap* access_counts, CountMap* share_counts);
  // Decodes with the local node's decode parameters.
  // `failed`, when given, names what made a refused record fail (DentryDecodeResult::failed).
  OrvuErr Decode(const char* buf, uint32_t len, CountMap* access_counts, CountMap* share_counts,
                 const char** failed = nullptr);
  OrvuErr Load(PersistFS::Context& ctx, const std::string& key, bool by_name, CountMap* access_counts,
               CountMap* share_counts);

  std::shared_mutex lock_;
  std::string name_;
  DiskDentry disk_;  // entry id, type, owner, feature flags, link id, rof mark
  DiskFileInode inode_;
};

// A file's record as a request read it through its name before it held the file's lock, with its
// share-access counters and the departure count of dir's inode cache taken before the read
// (FileInodeCache::departures): that cache takes it as the file's record when the count shows
// that no object of the file was in memory since.
struct NameRecord {
  std::shared_ptr<DirInode> dir;  // held, so that the count stays its cache's
  std::shared_ptr<Dentry> dentry;
  Dentry::CountMap access_counts;
  Dentry::CountMap share_counts;
  uint64_t departures = 0;
};
