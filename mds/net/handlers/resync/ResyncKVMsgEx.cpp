/*
 * Takes a stream of length-prefixed packets off the request's own connection and writes it into
 * this node's metadata: pairs of one column family, or move records when the feature flag is set.
 * Process checks the sender, then runs ResyncKVStream, which calls ApplySyncBatch for as long as
 * it returns TryAgain, or MoveRecordsStream, which has its own loop. A batch that decodes gets its
 * own reply, and Process sends one more for the stream as a whole. desynced_ starts true and is
 * cleared only at the zero-length end marker, so a stream that stops elsewhere makes Process
 * return false.
 */
#include "mds/net/handlers/resync/ResyncKVMsgEx.h"

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/sock/SenderCheck.h"
#include "common/net/sock/Socket.h"
#include "common/toolkit/AuditLog.h"
#include "common/toolkit/Log.h"
#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/net/handlers/resync/ResyncRecvTk.h"
#include "mds/resync/GroupIntentRecords.h"
#include "mds/resync/KvBatchPacket.h"
#include "mds/resync/MoveRecordsResyncer.h"
#include "mds/storage/StoreApp.h"

namespace {

// Below it: this node's own sequence reservation and operation log, never copied.
constexpr int32_t kFirstCopiedCf = 2;

// "dir_prev_parent:m:<id>" -> "<holder>:<parent id>", ids plain, the holder a node id.
bool IsPrevParentNote(const std::string& key, const std::string& value) {
  // The size and prefix tests come first, so the substr below cannot run past a short key.
  const std::string prefix = kv::kPrevParentMirroredPrefix;
  if (key.size() > 1024 || value.size() > 1024 || key.compare(0, prefix.size(), prefix) != 0) return false;
  if (!removal_tk::IsPlainId(key.substr(prefix.size()))) return false;
  const size_t colon = value.find(':');
  // The holder must have one to five digits: ":x" has none and "123456:x" has too many, so both
  // are refused here.
  if (colon == 0 || colon == std::string::npos || colon > 5) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  // The length and digit checks above keep std::stoul from throwing or overflowing. Five digits
  // can still exceed a 16-bit node id: 65535 passes, 70000 does not.
  if (std::stoul(value.substr(0, colon)) > 0xFFFF) return false;
  return removal_tk::IsPlainId(value.substr(colon + 1));
}

// The cast goes through int32_t so that a negative code keeps its bit pattern on the wire; -1
// would travel as 0xFFFFFFFF.
void SendResult(NetMessage::RespCtx& ctx, OrvuErr err) {
  ctx.SendResponse(ResyncKVRespMsg(static_cast<uint32_t>(static_cast<int32_t>(err))));
}

}  // namespace

bool ResyncKVMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kKv, kLogDbg, "Received ResyncKVMsg cf={} from={}", cf, ctx.peer_name());
  sock_ = dynamic_cast<Socket*>(ctx.sock());
  if (sock_ == nullptr || !resync_rx::IsFromAcceptedMaster(ctx)) {
    SenderCheck::LogRefused("ResyncKVMsg", ctx.peer(), ctx.sock());
    SendResult(ctx, OrvuErr::PermissionDenied);
    return false;  // the batches that follow are not read
  }
  StoreApp* store = StoreApp::OfCurrentThread();
  // Move records do not go through the database, so this branch comes before kv_ is looked up and
  // ignores cf.
  if (IsFeatureFlagSet(kFlagMoveRecords)) {
    const OrvuErr result = MoveRecordsStream(ctx, store);
    if (result != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to resync move records from={} err={}", ctx.peer_name(),
               OrvuErrToStr(result));
    }
    SendResult(ctx, result);
    return result == OrvuErr::OK && !desynced_;
  }
  kv_ = store != nullptr ? store->meta_kv() : nullptr;
  const OrvuErr result = ResyncKVStream(ctx);
  if (result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Failed to resync kv stream cf={} err={}", cf, OrvuErrToStr(result));
  }
  SendResult(ctx, result);
  return result == OrvuErr::OK && !desynced_;
}

OrvuErr ResyncKVMsgEx::ResyncKVStream(RespCtx& ctx) {
  // The default family is let through although the lower bound may cover it, because
  // ApplySyncBatch filters its pairs one by one. The other families below 2 are refused before a
  // packet is read.
  if ((cf < kFirstCopiedCf && cf != kv::kCfDefault) || cf >= kv::kMdsCfCount) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Refused to resync cf={}", cf);
    return OrvuErr::InvalidArgument;
  }
  if (kv_ == nullptr) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Resync kv stream without its database cf={}", cf);
    return OrvuErr::InternalError;
  }
  for (;;) {
    // Termination is looked at between batches, so a batch already being received is still written
    // and acknowledged in full.
    if (resync_rx::WorkerTerminating()) {
      ORVU_LOG(LogTopic::kKv, kLogWarn, "Abort reysnc kv because of teminating worker");
      return OrvuErr::InvalidArgument;
    }
    const OrvuErr err = ApplySyncBatch(ctx);
    // ApplySyncBatch returns OK for the end marker alone; a written batch gives TryAgain. Clearing
    // the flag on OK therefore means that the connection now stands just behind the stream.
    if (err == OrvuErr::OK) desynced_ = false;
    if (err != OrvuErr::TryAgain) return err;
  }
}

OrvuErr ResyncKVMsgEx::ApplySyncBatch(RespCtx& ctx) {
  uint32_t len = 0;
  std::unique_ptr<char[]> body;
  if (OrvuErr err = resync_rx::RecvPacket(*sock_, kMaxBatchLen, &len, &body); err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Refused a batch cf={} packlen={} err={}", cf, len, OrvuErrToStr(err));
    return err;
  }
  if (len == 0) return OrvuErr::OK;
  resynckv::KeyValueList pairs;
  if (!resynckv::DecodeBatch(body.get(), len, &pairs)) {
    ORVU_LOG(LogTopic::kKv, kLogErr, "Received bad data cf={} packlen={}", cf, len);
    return OrvuErr::InternalError;
  }
  // A packet may be as large as 1 GiB, so the raw bytes are released before the pairs are copied
  // into the write list.
  body.reset();
  ORVU_LOG(LogTopic::kKv, kLogCtx, "Received data successfully cf={} packlen={}", cf, len);
  OrvuErr result = OrvuErr::OK;
  if (!pairs.empty()) {
    std::vector<std::tuple<int, std::string, std::string>> puts;
    puts.reserve(pairs.size());
    size_t left_out = 0;
    for (auto& [key, value] : pairs) {
      // Of the default family only the mirrored directories' previous-parent notes and the
      // group's open intents and far-step records (checked against this node's tree, which the
      // job made the master's before it sends them).
      std::string why;
      // One pair that fails both checks refuses the whole batch. Nothing of it has been written by
      // then, since the puts reach the database after the loop; batches acknowledged earlier stay.
      if (cf == kv::kCfDefault && !IsPrevParentNote(key, value) &&
          !resync::IsGroupIntentRecord(key, value, resync::HasMirroredDentries, &why)) {
        ORVU_LOG(LogTopic::kKv, kLogErr, "Refused a default-family pair key={} len={} failed={}",
                 EscapeAuditText(key.substr(0, 256)), value.size(), why);
        SendResult(ctx, OrvuErr::InvalidArgument);
        return OrvuErr::InvalidArgument;
      }
      RedoRmDirEntry entry;
      // The master's redo records of its own plain directories are none of this node's to settle.
      if (cf == kv::kCfRedoLog && !resync_rx::IsGroupRmDirRecord(key, value, &entry)) {
        // Leaving a record out is not an error: a batch of five with two such records writes three
        // and is acknowledged with OK.
        ++left_out;
        continue;
      }
      puts.emplace_back(cf, std::move(key), std::move(value));
    }
    pairs.clear();
    if (left_out != 0) {
      ORVU_LOG(LogTopic::kKv, kLogDbg, "Left out redo records that are not the group's count={}", left_out);
    }
    // When filtering left nothing, the write is skipped and result stays OK, so the master still
    // gets its acknowledgement and goes on.
    if (!puts.empty()) result = kv_->WriteBatch(puts);
  }
  // This reply belongs to the batch. After a failed write the master gets it first and then the
  // final reply from Process with the same code.
  SendResult(ctx, result);
  return result == OrvuErr::OK ? OrvuErr::TryAgain : result;
}

namespace {

// One decoded move record: done tells which of the two tags its key carried, and id is the key
// without that tag.
struct SentRecord {
  bool done = false;
  std::string id;
  rename_dir::MoveIntent intent;
};

// One pair of a move-record batch as the master sent it, checked; InvalidArgument (logged) when
// it is not a record of a move out of one of group's mirrored directories.
OrvuErr CheckRecord(const std::pair<std::string, std::string>& pair, uint32_t group, SentRecord* out) {
  const std::string& key = pair.first;
  // The first character of the key is the tag and the rest is the id, so a key of kDoneTag
  // followed by "abc" gives done = true and id = "abc". An empty key counts as untagged.
  const bool tagged =
      !key.empty() && (key[0] == MoveRecordsResyncer::kOpenTag || key[0] == MoveRecordsResyncer::kDoneTag);
  if (tagged) {
    out->done = key[0] == MoveRecordsResyncer::kDoneTag;
    out->id = key.substr(1);
  }
  const std::vector<char> bytes(pair.second.begin(), pair.second.end());
  // The order matters: an untagged key is refused before its value is decoded, and the group check
  // needs the decoded intent. On refusal *out may be half filled, so callers must not use it.
  if (!tagged || !out->intent.Decode(bytes) || !rename_dir::IsGroupPeerRecord(out->id, out->intent, group)) {
    ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a resynced move record key={} len={}",
             EscapeAuditText(key), pair.second.size());
    return OrvuErr::InvalidArgument;
  }
  return OrvuErr::OK;
}

}  // namespace

OrvuErr ResyncKVMsgEx::MoveRecordsStream(RespCtx& ctx, StoreApp* store) {
  // Group 0 stands for no group, and a missing store is treated the same way, so store can be used
  // without a null check below.
  const uint32_t group = store != nullptr ? store->own_mirror_group_id() : 0;
  if (group == 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Move records resynced to a node in no group");
    return OrvuErr::InternalError;
  }
  rename_dir::MoveIntentStore records(store->meta_dir());
  // Ids stored so far in this stream. They serve to find repeats, to count against kMaxRecords,
  // and at the end to tell DropUnsent what to keep.
  std::set<std::string> sent[2];  // open, done
  for (;;) {
    if (resync_rx::WorkerTerminating()) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Abort move record resync because of terminating worker");
      return OrvuErr::InvalidArgument;
    }
    uint32_t len = 0;
    std::unique_ptr<char[]> body;
    if (OrvuErr err = resync_rx::RecvPacket(*sock_, MoveRecordsResyncer::kMaxPacketLen, &len, &body);
        err != OrvuErr::OK) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Refused a move record batch packlen={} err={}", len,
               OrvuErrToStr(err));
      return err;
    }
    if (len == 0) break;
    resynckv::KeyValueList pairs;
    if (!resynckv::DecodeBatch(body.get(), len, &pairs)) {
      ORVU_LOG(LogTopic::kMirroring, kLogErr, "Received bad move record data packlen={}", len);
      return OrvuErr::InternalError;
    }
    body.reset();
    // Both limits are tested before a record is looked at. The second counts open and done records
    // together: if kMaxRecords were 100, a batch of 11 after 90 stored ones would be refused.
    if (pairs.size() > MoveRecordsResyncer::kBatchRecords ||
        sent[0].size() + sent[1].size() + pairs.size() > MoveRecordsResyncer::kMaxRecords) {
      ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused move records batch={} after={}", pairs.size(),
               sent[0].size() + sent[1].size());
      SendResult(ctx, OrvuErr::InvalidArgument);
      return OrvuErr::InvalidArgument;
    }
    OrvuErr result = OrvuErr::OK;
    // The batch is handled in two passes, first checking every record and then storing them, so a
    // bad last record keeps the ones before it from being stored.
    std::vector<SentRecord> batch(pairs.size());
    std::set<std::string> ids;
    for (size_t i = 0; i < pairs.size() && result == OrvuErr::OK; ++i) {
      result = CheckRecord(pairs[i], group, &batch[i]);
      const std::string& id = batch[i].id;
      // ids catches a repeat within the batch and sent one from an earlier batch. An id sent once
      // as open and once as done is a repeat too.
      if (result == OrvuErr::OK &&
          (!ids.insert(id).second || sent[0].count(id) != 0 || sent[1].count(id) != 0)) {
        ORVU_LOG(LogTopic::kMirroring, kLogWarn, "Refused a move record sent twice id={}", id);
        result = OrvuErr::InvalidArgument;
      }
    }
    // A failed store ends this pass midway: the records before it remain on this node, and the
    // stream ends without DropUnsent.
    for (size_t i = 0; i < batch.size() && result == OrvuErr::OK; ++i) {
      result = records.PutResynced(batch[i].id, batch[i].done, batch[i].intent);
      if (result == OrvuErr::OK) sent[batch[i].done ? 1 : 0].insert(batch[i].id);
    }
    SendResult(ctx, result);
    if (result != OrvuErr::OK) return result;
  }
  desynced_ = false;
  // Dropping has to wait until the sets are complete, or records still to come would count as
  // unsent. A stream holding nothing but the end marker passes two empty sets, meaning the master
  // has no such records.
  const OrvuErr dropped = records.DropUnsent(group, sent[0], sent[1]);
  ORVU_LOG(LogTopic::kMirroring, dropped == OrvuErr::OK ? kLogInfo : kLogWarn,
           "Resynced move records open={} done={} err={}", sent[0].size(), sent[1].size(),
           OrvuErrToStr(dropped));
  return dropped;
}
