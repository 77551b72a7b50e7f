/*
 * Runs on the secondary of a mirror group to bring its copy of a file in line with a tiering
 * change made by the master. Process checks the sender first, then the ids, and only then looks
 * the file up in the thread's metadata store and hands it to the tiering state machine. Refusals
 * and failures travel in the reply's result, and Process returns true in each case.
 */
#include "mds/net/handlers/tiering/UpdateInodeDiskDataMsgEx.h"

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"
#include "mds/tiering/TieringFileFSM.h"

bool UpdateInodeDiskDataMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kS3, kLogDbg, "Received a upd inode data msg. from={}", ctx.peer_name());
  // Anyone else could switch this node's files to S3 and have it account sizes for them.
  if (!mirror_tk::IsFromOwnMaster(ctx)) {
    SenderCheck::LogRefused("UpdateInodeDiskDataMsg", ctx.peer(), ctx.sock());
    ctx.SendResponse(UpdateInodeDiskDataRespMsg(static_cast<uint32_t>(OrvuErr::PermissionDenied)));
    return true;
  }
  // The parent id may be empty, but one that is given must pass the same test as the entry id.
  if (!removal_tk::IsPlainId(entry.entry_id) || !(entry.parent_entry_id.empty() || removal_tk::IsPlainId(entry.parent_entry_id))) {
    ctx.SendResponse(UpdateInodeDiskDataRespMsg(static_cast<uint32_t>(OrvuErr::InvalidArgument)));
    return true;
  }
  StoreApp* app = StoreApp::OfCurrentThread();
  MetaStore* meta = app != nullptr ? app->store_meta_store() : nullptr;
  // Stays the answer when this thread has no app or no metadata store.
  OrvuErr result = OrvuErr::InternalError;
  if (meta != nullptr) {
    FileRefOut ref = meta->RefFile(&entry, true, false, true, false, false);
    if (!ref.file) {
      // A lookup can yield no file and still report OK; passing that on would tell the master the
      // update was applied.
      result = ref.err != OrvuErr::OK ? ref.err : OrvuErr::DontExist;
    } else {
      result = tiering::TieringFileFSM::UpdateInodeAndS3Stat(ref.file, entry, layer, project_id, old_s3size,
                                                              file_size);
      if (result != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to update inode disk data on local node. err={}",
                 OrvuErrToStr(result));
      }
    }
  }
  ctx.SendResponse(UpdateInodeDiskDataRespMsg(static_cast<uint32_t>(result)));
  return true;
}
