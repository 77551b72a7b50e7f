#include "mds/net/handlers/stat/ListDirFromOffsetMsgEx.h"

#include <memory>
#include <string>
#include <vector>

#include "common/net/sock/Socket.h"
#include "common/toolkit/Log.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/StoreApp.h"

namespace {

constexpr const char* kTextDiskError = "Handling disk error";

// The columns of one batch; the reply points at them while it is sent.
struct Columns {
  std::vector<std::string> names;
  std::vector<uint8_t> types;
  std::vector<std::string> eids;
  std::vector<uint32_t> owners;
  std::vector<uint32_t> entry_flags;
  std::vector<int64_t> sizes;
  std::vector<int64_t> hot_sizes;
  std::vector<int64_t> offsets;
};

}  // namespace

bool ListDirFromOffsetMsgEx::Process(NetMessage::RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogDbg)) {
    ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Received ListDirFromOffsetMsg={} from={}", ToStr(), ctx.peer_name());
  }
  if (!QueryMessage<ListDirFromOffsetMsg>::Process(ctx)) return true;

  const bool want_owners = IsFeatureFlagSet(kFlagOwnersAndFlags);
  const bool want_sizes = IsFeatureFlagSet(kFlagHotSize);
  ListInArgs in;
  in.offset = off;
  in.max_entries = max;
  in.entry_type = type_filter;
  in.filter_dots = filter_dots;
  in.invert_type = invert_type_filter;
  in.min_hot_size = hotsize;
  in.cold_seconds = cold;
  Columns cols;
  int64_t new_offset = off;
  ListOutArgs out;
  out.names = &cols.names;
  out.entry_types = &cols.types;
  out.entry_ids = &cols.eids;
  out.owners = want_owners ? &cols.owners : nullptr;
  out.entry_flags = want_owners ? &cols.entry_flags : nullptr;
  out.sizes = &cols.sizes;
  out.hot_sizes = &cols.hot_sizes;
  out.offsets = &cols.offsets;
  out.last_offset = &new_offset;
  MigratePolicyArgs policy{min_size, min_age};

  OrvuErr result = OrvuErr::DontExist;
  DirRefOut ref;
  if (ei.entry_type != DirEntryType::kDirectory) {
    result = OrvuErr::NotDir;
  } else {
    StoreApp* app = StoreApp::OfCurrentThread();
    MetaStore* store = app ? app->store_meta_store() : nullptr;
    if (store) ref = store->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
    if (ref.dir) {
      result = ref.dir->List(in, out, IsFeatureFlagSet(kFlagMigratePolicy) ? &policy : nullptr);
      if (result != OrvuErr::OK) {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to list dir err={} ei={}", OrvuErrToStr(result), ei.str());
      }
    }
  }

  if (mirror_tk::ReportReadDiskError(result, true)) {
    mirror_tk::Refuse(ctx, 0, kTextDiskError);
  } else {
    ListDirFromOffsetRespMsg reply;
    reply.result = result;
    reply.new_offset = new_offset;
    reply.names.PointTo(&cols.names);
    reply.types.PointTo(&cols.types);
    reply.eids.PointTo(&cols.eids);
    reply.offsets.PointTo(&cols.offsets);
    if (want_owners) {
      reply.owners.PointTo(&cols.owners);
      reply.entry_flags.PointTo(&cols.entry_flags);
      reply.AddFeatureFlag(ListDirFromOffsetRespMsg::kFlagOwnersAndFlags);
    }
    if (want_sizes) {
      reply.sizes.PointTo(&cols.sizes);
      reply.hot_sizes.PointTo(&cols.hot_sizes);
      reply.AddFeatureFlag(ListDirFromOffsetRespMsg::kFlagSizes);
    }
    ctx.SendResponse(reply);
  }

  StatsApp* stats_app = StatsApp::OfCurrentThread();
  if (MetaNodeOpStats* stats = stats_app ? stats_app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_ReadDir, user_id());
  }
  return true;
}
