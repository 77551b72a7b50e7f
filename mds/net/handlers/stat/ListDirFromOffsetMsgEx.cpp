/*
 * Lists part of a directory, starting at an offset the client sends, and returns the entries as
 * parallel columns with the offset to continue from. Process limits the entry count, lets the
 * directory fill the columns, points the reply at them and shortens them if the reply would exceed
 * the send buffer. The columns must stay alive and in place until the response is sent, since the
 * reply only refers to them.
 */
#include "mds/net/handlers/stat/ListDirFromOffsetMsgEx.h"

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/config/MetaConfig.h"
#include "common/net/sock/Socket.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/PeerLogLimiter.h"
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
  // One index means the same entry in each filled column, so columns must be shortened together.
  // Owners and entry_flags stay empty unless the client asked for them.
  std::vector<std::string> names;
  std::vector<uint8_t> types;
  std::vector<std::string> eids;
  std::vector<uint32_t> owners;
  std::vector<uint32_t> entry_flags;
  std::vector<int64_t> sizes;
  std::vector<int64_t> hot_sizes;
  std::vector<int64_t> offsets;
};

// The most entries one listing returns (listing_max_entries); a larger max is served in batches
// of this many. It bounds the time the directory's reader lock is held and the columns built for
// one reply.
constexpr uint32_t kMaxEntriesPerListing = 4096;

uint32_t MaxEntriesPerListing() {
  AbstractApp* app = Thread::CurrentApp();
  auto* cfg = app != nullptr ? dynamic_cast<MetaConfig*>(app->common_config()) : nullptr;
  // A configured 0 is raised to 1, so that a listing can still move forward; the constant serves
  // only when the thread has no application or no metadata configuration.
  return cfg != nullptr ? std::max(1u, cfg->listing_max_entries.Val()) : kMaxEntriesPerListing;
}

void KeepFirst(const Columns& all, size_t n, Columns* out) {
  // The bound by v.size() lets a column that was not filled stay empty instead of being read past
  // its end. The decay turns the const reference type of v into a plain vector type that can be
  // built.
  auto prefix = [n](const auto& v) { return std::decay_t<decltype(v)>(v.begin(), v.begin() + std::min(n, v.size())); };
  out->names = prefix(all.names);
  out->types = prefix(all.types);
  out->eids = prefix(all.eids);
  out->owners = prefix(all.owners);
  out->entry_flags = prefix(all.entry_flags);
  out->sizes = prefix(all.sizes);
  out->hot_sizes = prefix(all.hot_sizes);
  out->offsets = prefix(all.offsets);
}

// A reply larger than the send buffer would never leave: it keeps the longest run of entries that
// fits, and the position after the last one kept, from which the client continues.
void FitIntoBuffer(ListDirFromOffsetRespMsg& reply, Columns& cols, uint32_t bufLen, const std::string& dir) {
  if (reply.Serialize(nullptr, 0, nullptr) <= bufLen) return;
  // The search overwrites cols, which the reply points at, so each attempt has to be cut from an
  // untouched copy.
  const Columns all = cols;
  size_t lo = 0;
  size_t hi = all.offsets.size();
  // Binary search for the largest count that fits. With 10 entries and room for 6 it tries 5
  // (fits), 8 (too large), 6 (fits) and 7 (too large), ending with lo = hi = 6. The middle is
  // rounded up on purpose: at lo = 5, hi = 6, rounding down would try 5 again and never end.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    KeepFirst(all, mid, &cols);
    if (reply.Serialize(nullptr, 0, nullptr) <= bufLen) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  // The last attempt may have been one that did not fit, such as the 7 above, so the columns are
  // cut once more to the count found.
  KeepFirst(all, lo, &cols);
  // Not even one entry fits. The client gets an error instead of an empty page that looks like
  // success, and back() is not called on an empty column.
  if (lo == 0) {
    reply.result = OrvuErr::ArgumentTooLarge;
  } else {
    reply.new_offset = cols.offsets.back();
  }
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Listing cut to fit the reply buffer kept={} of={} buflen={} dir={}", lo,
           all.offsets.size(), bufLen, dir);
}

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
  // The reply of a huge max would not fit the send buffer, and the listing would hold the
  // directory's reader lock all the while.
  in.max_entries = std::min(max, MaxEntriesPerListing());
  in.entry_type = type_filter;
  in.filter_dots = filter_dots;
  in.invert_type = invert_type_filter;
  in.min_hot_size = hotsize;
  in.cold_seconds = cold;
  Columns cols;
  // Starts at the requested offset, so an answer sent without a listing, for example NotDir,
  // returns the client's own position.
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

  // Remains the answer when there is no store or the directory cannot be referenced.
  OrvuErr result = OrvuErr::DontExist;
  DirRefOut ref;
  if (ei.entry_type != DirEntryType::kDirectory) {
    result = OrvuErr::NotDir;
  } else {
    StoreApp* app = StoreApp::OfCurrentThread();
    MetaStore* store = app ? app->store_meta_store() : nullptr;
    if (store) ref = store->RefDir(ei.entry_id, ei.IsMirrored(), true, false);
    if (ref.dir) {
      // The policy limits are passed only when the request's flag is set; otherwise the null
      // pointer means the listing gets no policy at all.
      result = ref.dir->List(in, out, IsFeatureFlagSet(kFlagMigratePolicy) ? &policy : nullptr);
      if (result != OrvuErr::OK) {
        ORVU_LOG_FAILED_REQ(ctx, result, LogTopic::kGeneral, kLogWarn, "Failed to list dir err={} ei={}",
                            OrvuErrToStr(result), ei.str());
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
    // Sizes are collected for each listing but attached only on request; the flag tells the client
    // that both columns are there.
    if (want_sizes) {
      reply.sizes.PointTo(&cols.sizes);
      reply.hot_sizes.PointTo(&cols.hot_sizes);
      reply.AddFeatureFlag(ListDirFromOffsetRespMsg::kFlagSizes);
    }
    // Must follow the attaching of columns and flags, because it measures the reply as it stands;
    // a column added later would not be counted.
    FitIntoBuffer(reply, cols, ctx.buf_len(), ei.str());
    ctx.SendResponse(reply);
  }

  StatsApp* stats_app = StatsApp::OfCurrentThread();
  // Listings that failed or were refused for a disk error are counted here as well.
  if (MetaNodeOpStats* stats = stats_app ? stats_app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_ReadDir, user_id());
  }
  return true;
}
