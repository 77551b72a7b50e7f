/*
 * Creates a file whose stripe pattern comes with the request, choosing the targets itself when the
 * pattern lists none. Process refuses unfit requests, fills in the mode and owner from the parent
 * when asked to, and then enters the base class. From there ExecuteLocal calls MakeFile for the
 * directory's rules and bookkeeping, and MakeFile calls MakeMetaFile to check the pattern and
 * store the file. They leave out_inode_ and parent_times_ behind for ExecuteSlave, which builds a
 * separate MkFileMsg from them, so the secondary's work is done by the handler of that message.
 */
#include "mds/net/handlers/create/MkFileWithPatternMsgEx.h"

#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/cluster/ECMapper.h"
#include "common/cluster/MirrorMapper.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/OsdCapacityPools.h"
#include "common/cluster/OsdMapper.h"
#include "common/cluster/Pool.h"
#include "common/cluster/PoolStore.h"
#include "common/cluster/StandbyMapper.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StorageTk.h"
#include "mds/chunks/ChunkApp.h"
#include "mds/kv/MetaKV.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/CreateApp.h"
#include "mds/net/handlers/create/FileOps.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr uint32_t kMinChunkSize = 65536;
// The regular-file type put in place of the directory's type bits.
constexpr uint32_t kTypeBitsCleared = 0xC000;
constexpr uint32_t kRegularFileType = 0x8000;
constexpr int kBlockedLinkTable = 1;

const bool kReplyInstalled = [] {
  outcome::ReplySender<MkFileWithPatternMsgEx::Outcome>::fn = [](const MkFileWithPatternMsgEx::Outcome& o,
                                                                 NetMessage::RespCtx& ctx) {
    ctx.SendResponse(MkFileWithPatternRespMsg(o.GetResult(), o.entry()));
  };
  return true;
}();

// Whether id names a member of its kind's map; each lookup takes the map's own lock.
bool IsKnownMember(chunks::ChunkApp* app, StripePatternType type, uint16_t id) {
  // Zero is the maps' mark for an absent member: an id counts as known only when its node id or
  // its group's master is not 0. A missing map makes each id of that kind unknown.
  if (app == nullptr) return false;
  switch (type) {
    case StripePatternType::kRaid0: {
      OsdMapper* map = app->osd_map();
      return map != nullptr && map->GetNodeID(id) != 0;
    }
    case StripePatternType::kMirror: {
      MirrorMapper* map = app->osd_mirror_groups();
      return map != nullptr && map->GetGroup(id).master != 0;
    }
    case StripePatternType::kStandby: {
      StandbyMapper* map = app->standby_groups();
      OsdGroup group;
      // The order of the tests matters: group is filled by GetGroup and may be read only after
      // that call returned true.
      return map != nullptr && map->GetGroup(id, group) && group.master != 0;
    }
    case StripePatternType::kEC: {
      ECMapper* map = app->ec_groups();
      return map != nullptr && map->GetECGroup(id).master_osd != 0;
    }
  }
  // The type comes with the request's pattern, so a value outside the four cases ends here and is
  // refused as unknown.
  return false;
}

// Each text must keep exactly one placeholder: it is passed through fmt::runtime with the id as
// its single argument, so the compiler does not check the match.
const char* UnknownMemberText(StripePatternType type) {
  switch (type) {
    case StripePatternType::kMirror:
      return "Unknown mirror group osds defined. osd_id={}";
    case StripePatternType::kStandby:
      return "Unknown standby group osds defined. osd_id={}";
    case StripePatternType::kEC:
      return "Unknown ec group osds defined. osd_id={}";
    default:
      return "Unknown oss osds defined. osd_id={}";
  }
}

// The pointer still belongs to the pool, so the caller must hold its shared_ptr to the pool while
// using it; it can be null, and the caller tests for that.
CapacityPoolsBase* LayersOf(Pool& pool, StripePatternType type) {
  switch (type) {
    case StripePatternType::kMirror:
      return pool.mirror_layers.get();
    case StripePatternType::kStandby:
      return pool.standby_layers.get();
    case StripePatternType::kEC:
      return pool.ec_layers.get();
    default:
      return pool.osd_layers.get();
  }
}

}  // namespace

MkFileWithPatternMsgEx::MkFileWithPatternMsgEx() { (void)kReplyInstalled; }

bool MkFileWithPatternMsgEx::Process(NetMessage::RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received MkFileWithPatternMsg={} from={}", ToStr(), ctx.peer_name());
  // The bucket-link file-system client runs inside the cluster: only metadata servers send this.
  if (!mirror_tk::IsFromMetaServer(ctx)) {
    SenderCheck::LogRefused("MkFileWithPatternMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(MkFileWithPatternRespMsg(OrvuErr::PermissionDenied, EntryInfo()));
    return true;
  }
  // The id names the directory's files and the name becomes one of them.
  const OrvuErr bad_name = removal_tk::CheckName(name);
  // When both the id and the name are bad, the name's own error is answered; a bad id alone gives
  // InvalidArgument.
  if (!removal_tk::IsPlainId(pei.entry_id) || bad_name != OrvuErr::OK) {
    ctx.SendResponse(MkFileWithPatternRespMsg(bad_name != OrvuErr::OK ? bad_name : OrvuErr::InvalidArgument,
                                              EntryInfo()));
    return true;
  }
  // A master forwards an MkFileMsg instead; a forwarded copy of this request carries none of the
  // master's choices, so the secondary could only invent its own.
  if (IsForwarded()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Refused forwarded MkFileWithPatternMsg={} from={}", ToStr(),
             ctx.peer_name());
    ctx.SendResponse(MkFileWithPatternRespMsg(OrvuErr::NotSupported, EntryInfo()));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) {
    ctx.SendResponse(MkFileWithPatternRespMsg(OrvuErr::InternalError, EntryInfo()));
    return true;
  }
  // Must come before the base class runs, because Lock and ExecuteLocal both read entry_id_. An
  // unmirrored parent leaves it empty.
  if (pei.IsMirrored()) entry_id_ = StorageTk::GenerateEntryID(app->local_node_id());

  DirRefOut ref = store->RefDir(pei.entry_id, pei.IsMirrored(), true, false);
  if (!ref.dir) {
    // A missing directory must never be answered with OK, so an OK that comes without a directory
    // becomes InternalError.
    ctx.SendResponse(MkFileWithPatternRespMsg(ref.err != OrvuErr::OK ? ref.err : OrvuErr::InternalError, EntryInfo()));
    return true;
  }
  // These assignments overwrite the request's own fields, so they must be finished before
  // ExecuteLocal copies the fields into its CreateFileInfo.
  if (IsFeatureFlagSet(kFlagModeFromParent)) {
    {
      std::shared_lock lock(ref.dir->lock());
      // A directory of mode 0x41ED (octal 040755) loses its type bits and becomes 0x01ED, then
      // gains the regular-file type: 0x81ED, octal 0100755.
      mode = (ref.dir->disk_inode().stat.mode & ~kTypeBitsCleared) | kRegularFileType;
    }
    {
      std::shared_lock lock(ref.dir->lock());
      uid = ref.dir->disk_inode().stat.uid;
    }
    {
      std::shared_lock lock(ref.dir->lock());
      gid = ref.dir->disk_inode().stat.gid;
    }
    // The parent's permission bits are to arrive unchanged; a umask of 022 would turn an inherited
    // 0775 into 0755.
    mask = 0;
  }
  // The framework locks only a mirrored primary; a name made in an unmirrored directory needs the
  // same order against a rename or unlink of that name, which would otherwise replace it unseen.
  if (!ctx.in_process()) LockUnmirrored();
  MirroredMessage::Process(ctx);
  return true;
}

std::tuple<DirIDLock, ParentNameLock, FileIDLock> MkFileWithPatternMsgEx::Lock(EntryLockStore& store) {
  // The same order as in MkFileMsgEx::Lock, and it has to stay so: both handlers compete for the
  // same directories and names.
  DirIDLock dir(&store, pei.entry_id, true);
  ParentNameLock name_lock(&store, pei.entry_id, name);
  // An unmirrored create gets its id from the store: nobody else can know it yet.
  FileIDLock file = entry_id_.empty() ? FileIDLock() : FileIDLock(&store, entry_id_);
  return {std::move(dir), std::move(name_lock), std::move(file)};
}

std::unique_ptr<MirroredMsgOutcome> MkFileWithPatternMsgEx::ExecuteLocal(NetMessage::RespCtx& ctx,
                                                                        bool is_secondary) {
  struct timespec now {};
  // The time is always this server's, since Process turns forwarded copies away. The secondary
  // later gets the seconds from the btime of the created inode.
  clock_gettime(CLOCK_REALTIME, &now);
  CreateFileInfo info;
  info.name = name;
  info.eid = entry_id_;
  info.uid = uid;
  info.gid = gid;
  info.mode = static_cast<int32_t>(mode);
  info.umask = mask;
  info.create_time = StatTime{static_cast<int64_t>(now.tv_sec), static_cast<int64_t>(now.tv_nsec)};
  info.link_key = link_key;
  info.link_id = link_id;
  info.link_file_size = link_fsize;
  info.etag = etag;
  info.link_preload = IsFeatureFlagSet(kFlagCreateOption1);
  info.link_mixed = IsFeatureFlagSet(kFlagCreateOption2) ? 1 : 0;
  info.path = IsFeatureFlagSet(kFlagFileEvent) ? fe.path : std::string();
  info.s3_size = static_cast<int64_t>(link_fsize);

  EntryInfo created;
  // Cleared first because ExecuteSlave takes a pattern in out_inode_ as the sign that there is a
  // created file to forward.
  out_inode_ = DiskFileInode();
  const OrvuErr result = MakeFile(&pei, info, &created, out_inode_);
  if (!is_secondary) {
    StatsApp* stats = StatsApp::OfCurrentThread();
    if (MetaNodeOpStats* ops = stats ? stats->node_op_stats() : nullptr) {
      ops->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_CreateFile, user_id());
    }
  }
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to mkfile err={} msg={}", OrvuErrToStr(result), ToStr());
  }
  return std::make_unique<Outcome>(result, created);
}

OrvuErr MkFileWithPatternMsgEx::MakeFile(const EntryInfo* parent, CreateFileInfo& info, EntryInfo* newEntryInfo,
                                         DiskFileInode& newInode) {
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  DirRefOut ref = store->RefDir(parent->entry_id, parent->IsMirrored(), true, false);
  if (!ref.dir) return ref.err != OrvuErr::OK ? ref.err : OrvuErr::InternalError;

  uint32_t dir_link = 0;
  {
    std::shared_lock lock(ref.dir->lock());
    dir_link = ref.dir->disk_inode().s3link_id;
  }
  CreateApp* create = CreateApp::OfCurrentThread();
  // Tested before anything is created, so a refusal leaves nothing to undo.
  if (dir_link != 0 && create != nullptr && create->IsBlockedLinkInTable(dir_link, kBlockedLinkTable)) {
    ORVU_LOG(LogTopic::kS3, kLogInfo, "Blocked io link={} msg={}", dir_link, ToStr());
    return OrvuErr::PermissionDenied;
  }

  const OrvuErr result = MakeMetaFile(ref.dir, info, newEntryInfo, newInode);
  if (result == OrvuErr::OK) {
    uint64_t project = 0;
    {
      std::shared_lock lock(ref.dir->lock());
      project = ref.dir->disk_inode().project_id;
    }
    // Reached only once the file exists. The result of the count is dropped, so a failure here
    // does not turn a finished create into an error.
    MetaKV* kv = app->meta_kv();
    if (project != 0 && kv != nullptr) {
      (void)kv->AddProjectQuotaUsed(project, 'f', CallContext{"MakeFile", "101." + newEntryInfo->entry_id});
    }
    // Taken after the create, so that the secondary's directory gets the times this create left;
    // an unmirrored parent has nobody to send them to.
    if (IsMirrored()) parent_times_ = FileOps::ReadTimestamps(*ref.dir);
  }
  return result;
}

OrvuErr MkFileWithPatternMsgEx::MakeMetaFile(std::shared_ptr<DirInode>& dir, CreateFileInfo& info,
                                             EntryInfo* newEntryInfo, DiskFileInode& newInode) {
  if (!pattern) return OrvuErr::InternalError;
  // Targets are filled in on the clone, and the request's pattern stays as it was sent. ids refers
  // to the list inside the clone, so adding to ids changes the pattern that is stored.
  std::unique_ptr<StripePattern> clone(pattern->clone());
  const StripePatternType type = clone->type();
  std::vector<uint16_t>& ids = clone->MutableStripeOsds();

  // Only an empty list is filled. A list that is merely too short is not topped up: one id where
  // MinNrOsds() is 2 fails the size test below.
  if (ids.empty()) {
    StoreApp* app = StoreApp::OfCurrentThread();
    PoolStore* pools = app ? app->pool_store() : nullptr;
    std::shared_ptr<Pool> pool = pools ? pools->GetPool(clone->pool_id()) : nullptr;
    if (!pool) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Absent pool={} f={}", clone->pool_id(), ToStr());
      return OrvuErr::InternalError;
    }
    if (CapacityPoolsBase* layers = LayersOf(*pool, type)) {
      // The choice may yield fewer targets than asked for, or none when the pool has no layers for
      // this type; the size test that follows covers both, as well as lists given by the
      // requester.
      layers->ChooseOsds(clone->default_nr_osds(), nullptr, &ids, clone->min_num_osds());
    }
  }
  if (ids.size() < clone->MinNrOsds()) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Not enough osds numosds={} expected_min={} f={}", ids.size(),
             clone->MinNrOsds(), ToStr());
    return OrvuErr::InternalError;
  }
  chunks::ChunkApp* maps = chunks::ChunkApp::OfCurrentThread();
  // Chosen ids are checked in the same way as given ones, and a single unknown id refuses the
  // whole create before anything is stored.
  for (uint16_t id : ids) {
    if (IsKnownMember(maps, type, id)) continue;
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, fmt::runtime(UnknownMemberText(type)), id);
    return OrvuErr::UnknownOsd;
  }
  const uint32_t chunk = clone->chunk_size();
  // A power of two shares no bit with the number below it: 65536 & 65535 is 0, while 98304 & 98303
  // is 65536 and is refused. Zero passes this test too and is caught by the minimum below.
  if ((chunk & (chunk - 1)) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Invalid strip size={} not a power of two", chunk);
    return OrvuErr::InternalError;
  }
  // 32768 is a power of two but is refused here; 65536 is the smallest size accepted.
  if (chunk < kMinChunkSize) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Invalid strip size={} min={}", chunk, kMinChunkSize);
    return OrvuErr::InternalError;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* store = app ? app->store_meta_store() : nullptr;
  if (store == nullptr) return OrvuErr::InternalError;
  // The clone is given away here, so ids must not be used after this call. newInode receives the
  // inode whose pattern and btime the forward needs.
  return store->MakeFile(dir, &info, std::move(clone), newEntryInfo, &newInode);
}

bool MkFileWithPatternMsgEx::ExecuteSlave(NetMessage::RespCtx& ctx) {
  // Without a pattern nothing is sent and false is returned: the secondary would have no targets
  // to copy.
  if (!out_inode_.pattern) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "No pattern to forward msg={}", ToStr());
    return false;
  }
  // The pattern is taken from the created inode and not from the request, whose target list may
  // have been empty; this way the targets chosen here reach the secondary. entry_id_ is the id
  // Process generated, under which the file was created.
  std::unique_ptr<MkFileMsg> fwd = BuildMkFileMsg(entry_id_, *out_inode_.pattern);
  // Only the path of the event travels; the secondary writes its own audit line from it.
  fwd->fe = FileEvent();
  fwd->fe.SetType(FileEventType::kCreate, false);
  fwd->fe.path = fe.path;
  // MkFileMsgEx on the secondary saves its directory with these times and takes the file's
  // creation time from create_sec.
  fwd->parent_timestamps = parent_times_;
  fwd->create_sec = static_cast<uint64_t>(out_inode_.stat.btime.sec);
  return SendToSlave(ctx, *fwd, MkFileMsg::kRespMsgType, OrvuErr::OK);
}

OrvuErr MkFileWithPatternMsgEx::ProcessSlaveResponse(NetMessage& reply) {
  // The forward went out as an MkFileMsg, so its answer is an MkFileRespMsg and not this request's
  // own reply type; a reply of any other type counts as InternalError.
  auto* resp = dynamic_cast<MkFileRespMsg*>(&reply);
  return resp != nullptr ? resp->result : OrvuErr::InternalError;
}
