// The client's change of mode, owner or times of one entry (SetAttrMsg, 2025; reply
// SetAttrRespMsg, 2026). A directory is changed under its exclusive directory-id lock, anything
// else under its file-id lock, held from before the change to after the saved outcome (also for
// an unmirrored entry, which the framework itself does not lock). On the node that drives the
// storage servers (every node but the secondary of a mirrored entry) a times change reaches the
// file's chunk files first and the metadata only after they all took it; an owner change with
// feature 0x01 is checked against the exceeded-quota stores of the file's targets first and
// reaches the chunk files after the metadata. The primary of a mirrored entry forwards the times
// it left, which the secondary copies. A request object belongs to the worker that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "common/net/message/SetAttrMsg.h"
#include "mds/net/MirroredMessage.h"
#include "mds/net/outcomes/MirroredMsgOutcomes.h"
#include "mds/storage/SettableFileAttribs.h"

class FileInode;

class SetAttrMsgEx : public MirroredMessage<SetAttrMsg, std::tuple<FileIDLock, DirIDLock>> {
 public:
  using Locks = std::tuple<FileIDLock, DirIDLock>;
  using Outcome = ErrCodeOutcome<SetAttrRespMsg, SetAttrMsg::kMsgType>;
  static constexpr uint32_t kTierLayerNoChunks = 2;  // data only in S3: no chunk file to change
  static constexpr uint32_t kTierLayerBoth = 3;

  SetAttrMsgEx() = default;
  bool Process(NetMessage::RespCtx& ctx) override;

  // Both times convert to local calendar time.
  bool IsAttrTimeValid() const;

 protected:
  Locks Lock(EntryLockStore& store) override;
  std::unique_ptr<MirroredMsgOutcome> ExecuteLocal(NetMessage::RespCtx& ctx, bool is_secondary) override;
  bool ExecuteSlave(NetMessage::RespCtx& ctx) override;
  OrvuErr ProcessSlaveResponse(NetMessage& reply) override;
  bool IsMirrored() override { return ei.IsMirrored(); }

 private:
  OrvuErr ChangeDir(const std::string& from);
  OrvuErr ChangeFile(NetMessage::RespCtx& ctx, bool drives_osds, const std::string& from);
  OrvuErr setAttrRoot();
  // OK when no target of the file reports the request's uid or gid over a quota.
  OrvuErr CheckQuota(FileInode& file);

  // The chunk files of every target; keepAttribs records what the storage servers report.
  OrvuErr setChunkFileAttribs(std::shared_ptr<FileInode>& file, bool keepAttribs);
  OrvuErr setChunkFileAttribsSequential(std::shared_ptr<FileInode>& file, bool keepAttribs);
  OrvuErr setChunkFileAttribsParallel(std::shared_ptr<FileInode>& file, bool keepAttribs);

  void WriteAudit(OrvuErr result, const std::string& from);
  SettableFileAttribs Attribs() const;

  bool is_secondary_ = false;
  SettableFileAttribs attribs_;
};
