// The request retry sender of the bucket-link code: one object serves one reply type. Each
// attempt finds its target anew from a ClusterMap (so a change of master between attempts is
// followed), sends through MsgLib::SendReq, keeps the reply, classifies its result and repeats
// TryAgain, RpcSendFailed and, towards the management node, MgrNotMaster, with pauses of
// min(attempts so far, max_sleep_s) seconds: with the defaults at most 16 attempts and 105 s
// of pauses. The pauses go through the process-wide RetrySleep hook.
//
// A sender is used by one thread at a time and blocks it for the whole call, pauses included;
// it never runs on a listener. The request stays the caller's and goes out unchanged in every
// attempt. After a call returned OK, resp points at the reply of its last attempt until the next
// call on the object or its destruction. Every outcome is a returned OrvuErr; nothing throws
// for network or peer failures. Log lines are WARN on topic "s3".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "common/net/message/NetMessage.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"
#include "mds/s3link/ClusterMap.h"

// The pause between attempts; tests install their own.
class RetrySleep {
 public:
  virtual ~RetrySleep() = default;
  virtual void Sleep(unsigned seconds) = 0;
};
// Installs sleep for every later pause (null: a real sleep that resumes after a signal for the
// time that is left); returns the former one.
RetrySleep* SetRetrySleep(RetrySleep* sleep);
void PauseBeforeRetry(unsigned seconds);

// The management node's reply to a link operation carries a Linux errno number: 0 to 130 by the
// sender's table, every unlisted or other value InternalError.
OrvuErr LinkOpErrToOrvuErr(int32_t err);

namespace rpc_detail {

inline OrvuErr ResultOf(const s3link::BucketLinkOpRespMsg& reply) { return LinkOpErrToOrvuErr(reply.err); }
inline OrvuErr ResultOf(const SimpleIntMsg& reply) { return static_cast<OrvuErr>(reply.value()); }
template <class R>
  requires requires(const R& r) { r.result; }
OrvuErr ResultOf(const R& reply) {
  return static_cast<OrvuErr>(reply.result);
}

inline bool Repeatable(OrvuErr r, NodeType type) {
  return r == OrvuErr::TryAgain || r == OrvuErr::RpcSendFailed || (r == OrvuErr::MgrNotMaster && type == NodeType::kMgr);
}

}  // namespace rpc_detail

template <class RespMsg>
class RPC {
 public:
  RPC(const ClusterMap& map, int resp_type_in) : cluster_map(map), resp_type(static_cast<uint32_t>(resp_type_in)) {}
  RPC(const RPC&) = delete;
  RPC& operator=(const RPC&) = delete;

  // The exchange with target resolution and retries. mirrored matters for mds targets (id is a
  // mirror-group id), by_osd for oss targets (id is a storage target, else an erasure-coding
  // group); mgr targets ignore id.
  template <class ReqMsg>
  OrvuErr SendWithRetry(ReqMsg& msg, NodeType type, unsigned id, bool mirrored, bool by_osd) {
    int32_t retries = 0;
    OrvuErr result = OrvuErr::RpcSendFailed;  // stays when no attempt reaches a node
    for (;;) {
      std::shared_ptr<Node> node = cluster_map.RefNode(type, id, mirrored, by_osd);
      if (!node) {
        ORVU_LOG(LogTopic::kS3, kLogWarn, "Node is invalid when send msg={} type={} id={}", msg.ToStr(),
                 static_cast<uint32_t>(type), id);
      } else {
        result = Attempt(*node, msg);
        if (!rpc_detail::Repeatable(result, type)) return result;
      }
      PauseBeforeRetry(static_cast<unsigned>(std::max<int32_t>(0, std::min(retries, max_sleep_s))));
      ++retries;
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Send failed msg={} retries={}/{}", resp_type, retries, max_retries);
      if (!retry_enabled || retries >= max_retries) return result;
    }
  }

  // One attempt to a node the caller holds, classified and logged like one of SendWithRetry.
  template <class ReqMsg>
  OrvuErr SendOp(std::shared_ptr<Node> node, ReqMsg& msg) {
    if (!node) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Node is invalid when send msg={} type={} id={}", msg.ToStr(), 0, 0);
      return OrvuErr::RpcSendFailed;
    }
    return Attempt(*node, msg);
  }

  ClusterMap cluster_map;
  bool retry_enabled = true;
  int32_t max_retries = 16;
  int32_t max_sleep_s = 10;
  bool warn_dont_exist = true;
  bool warn_not_empty = true;
  RpcTimeoutCfg timeout = RpcTimeoutCfg::Min(0);  // at least 120000 ms per reply
  std::unique_ptr<char, MsgLib::FreeDeleter> resp_buf;
  std::unique_ptr<NetMessage> resp_msg;
  uint32_t resp_type;
  RespMsg* resp = nullptr;  // view of resp_msg

 private:
  template <class ReqMsg>
  OrvuErr Attempt(Node& node, ReqMsg& msg) {
    MsgLib::RpcCtx ctx = MsgLib::SendReq(node, &msg, resp_type, timeout);
    RespMsg* reply = ctx.err == OrvuErr::OK ? dynamic_cast<RespMsg*>(ctx.resp_msg) : nullptr;
    if (reply == nullptr) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Failed to rpc with {} rsptype={}", node.ToStr(), resp_type);
      return OrvuErr::RpcSendFailed;
    }
    // The new reply replaces (and releases) the one kept from an earlier attempt.
    resp = nullptr;
    resp_msg.reset(ctx.resp_msg);
    resp_buf.reset(ctx.resp_buf);
    ctx.resp_msg = nullptr;
    ctx.resp_buf = nullptr;
    resp = reply;

    OrvuErr result = rpc_detail::ResultOf(*reply);
    bool quiet = result == OrvuErr::OK || (result == OrvuErr::DontExist && !warn_dont_exist) ||
                 (result == OrvuErr::NotEmpty && !warn_not_empty);
    if (!quiet) {
      ORVU_LOG(LogTopic::kS3, kLogWarn, "Result has err={} rsptype={} node={}", OrvuErrToStr(result), resp_type,
               node.ToStr());
    }
    return result;
  }
};
