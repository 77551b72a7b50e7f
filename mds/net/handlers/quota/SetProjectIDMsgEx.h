// The quota project id of one directory or file (SetProjectIDMsg, 2173; reply SetProjectIDRespMsg,
// 2174). The owner of the entry stores the id in the inode (which moves the entry's inode count
// between the projects' counters); for a regular file it then tells every stripe target of the
// file's chunk files the new id, or, for a file whose data lives on S3, moves the file's S3 size
// to the new project. A failure of that file step shows in chunk_result only: the id stays set.
//
// Only header user id 0 may ask, checked before any lock. The lock is the one on file_eid as
// sent (the exclusive directory-id lock for a directory, else the file-id lock), also for an
// unmirrored entry; a name that resolves to another entry than the lock covers is refused. A
// request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/SetProjectIDMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"

class FileInode;

class SetProjectIDMsgEx : public MirroredMessage<SetProjectIDMsg, std::tuple<FileIDLock, DirIDLock>> {
 public:
  using Locks = std::tuple<FileIDLock, DirIDLock>;
  // A file whose data lies on the storage targets.
  static constexpr uint32_t kTierLayerChunks = 1;

  SetProjectIDMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // The entry of name in directory parentId; RofFile (with out filled) for a renamed open file,
  // whose inode lives in the global inode area. On a failed reference out is left alone; on a
  // failed dentry read it is emptied.
  OrvuErr lookup(const std::string& parentId, const std::string& name, bool mirrored, EntryInfo* out);
  // The root directory this application keeps (eid only names it in the log); NotOwner when
  // neither this server nor its mirror group owns it.
  OrvuErr setRootProjectID(const std::string& eid);
  // One request per stripe id of the file's pattern; the first failure other than DontExist
  // decides, DontExist only when nothing else failed.
  OrvuErr setChunkFileProjectID(FileInode& file);
  OrvuErr setChunkFileProjectIDSequential(FileInode& file);
  OrvuErr setChunkFileProjectIDParallel(FileInode& file);

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return parent_entry_info.IsMirrored(); }

 private:
  // InvalidArgument for ids or a name that could address another path; OK otherwise.
  OrvuErr CheckRequest() const;
  // FileInode::SetProjectId through a reference of entry; *previous gets the id it had before.
  OrvuErr SetFileProjectId(EntryInfo& entry, bool rofFirst, uint64_t* previous);
  // The chunk files or the S3 usage of the file whose id changed from previous.
  OrvuErr FileStep(EntryInfo& target, uint64_t previous, OrvuErr* chunkResult);
};
