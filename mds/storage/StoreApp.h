// What the metadata store asks of the application: the database that receives the operation log
// of mirrored entries, the metadata directory, the local node's id and own mirror group id, the
// settings it reads, the recycle bins and the S3 buckets of rules and links. The server
// application implements it beside AbstractApp; the store finds it through the calling thread
// (OfCurrentThread). Every hook is the application's to implement: a server without one of those
// modules answers for it explicitly. Threads without an application get None().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"
#include "mds/kv/KvConstants.h"

class DirInode;
class ECMapper;
class EntryInfo;
struct S3BucketInfo;
class MetaKV;
class MetaStore;
class MirrorMapper;
class NodeStoreServers;
class PoolStore;

class StoreApp {
 public:
  virtual ~StoreApp() = default;

  // The StoreApp of the calling thread's application, or null.
  static StoreApp* OfCurrentThread();
  // The answers where no application is: no database, store or modules, default settings.
  static StoreApp& None();

  // The metadata database; null before it is opened (changes then go unreported).
  virtual MetaKV* meta_kv() = 0;
  // The metadata store through which entries are reached by their descriptor; null before it is made.
  virtual MetaStore* store_meta_store() = 0;
  // The metadata directory (also the working directory); empty: the working directory.
  virtual std::string meta_dir() = 0;
  // The local node's numeric id.
  virtual uint32_t local_node_id() = 0;
  // The local node's group in the metadata servers' mirror map, read under the map's reader lock;
  // 0 when the node is in no group.
  virtual uint16_t own_mirror_group_id() = 0;
  // This server's id as the owner of an entry: its mirror group for a mirrored entry.
  uint32_t LocalOwnerId(bool mirrored) { return mirrored ? own_mirror_group_id() : local_node_id(); }
  // The metadata servers' registry and mirror-group map, through which a request reaches the
  // server (or group master) that holds a rof inode; null while they are not built.
  virtual NodeStoreServers* mds_nodes() = 0;
  virtual MirrorMapper* mds_mirror_map() = 0;
  // The "support_standby" setting.
  virtual bool support_standby() = 0;

  // Whether the application marked this server full (space or inodes); a plain flag read.
  virtual bool mds_full() = 0;
  // The "space_full_ratio" and "inode_full_ratio" settings, as the full server's warning prints them.
  virtual double space_full_ratio() = 0;
  virtual double inode_full_ratio() = 0;
  // The "dir_threshold" setting, read at each use: entries a directory may hold; 0 means no limit.
  virtual uint32_t dir_threshold() = 0;
  // The storage pools and the erasure-coding group map of the storage targets; null while they
  // are not built (new files then get no stripe pattern).
  virtual PoolStore* pool_store() = 0;
  virtual ECMapper* ec_mapper() = 0;
  // True once the application began to stop (it joins its module threads); a plain flag read.
  virtual bool IsAppStopped() = 0;
  // The "meta_dir_cache_limit" setting, read at each use: directory inodes the cache may keep.
  virtual uint32_t meta_dir_cache_limit() = 0;
  // Renews the ctime of an entry's file inode (FileInode::SetCtime) through the metadata store's
  // reference to it; DontExist when the store has no such file or there is no store.
  virtual OrvuErr RenewFileCtime(EntryInfo* entry) = 0;

  // The "enable_client_acl" setting: new files take their parent's default ACL.
  virtual bool enable_client_acl() = 0;
  // Whether the root directory is buddy-mirrored (its owner names a mirror group).
  virtual bool IsRootMirrored() = 0;
  // The root directory the application keeps referenced from start-up on; null before.
  virtual std::shared_ptr<DirInode> root_dir() = 0;
  // The root directory when this server (or its mirror group) owns it; null otherwise.
  std::shared_ptr<DirInode> OwnedRootDir();
  // The recycle bin that takes files removed below `path`; 0 for none.
  virtual uint32_t GetRecycleIDByPath(const std::string& path) = 0;
  // The buckets of a tiering rule, from the S3 configuration store; false for an unknown rule.
  virtual bool GetBucketInfo(uint32_t tieringId, S3BucketInfo& out) = 0;
  // The bucket of a bucket link; false (the caller logs it) for an unknown link.
  virtual bool GetLinkBucketID(uint32_t linkId, uint32_t* bucketId) = 0;
  // Fetches the bucket, tiering and bucket-link configurations from the management node and
  // replaces those of the S3 configuration store; one synchronous request on the calling worker.
  // False when it could not be done (also without a management connection).
  virtual bool DownloadAndSyncS3Info() = 0;
  // A fall of a far rof inode's link count waits for its keeper (kv::FarFallRecord, kCounted):
  // the application asks the keeper again until it answers.
  virtual void OnFarFallOwed() {}
};

// The decode parameters of this server: the group id and node id that fill a record's missing
// owner, and the stripe pattern format the "support_standby" setting selects.
struct StoreDecodeParams {
  uint32_t group_id = 0;
  uint32_t node_id = 0;
  uint32_t pattern_format = 0;
};
StoreDecodeParams LocalDecodeParams();

// Reports a change of a file of the metadata tree to the calling thread's database; dropped (and
// logged) when there is none. The database handles its own failures, so there is no result.
void ReportFileChange(const std::string& path, kv::FileType type, bool removed);
