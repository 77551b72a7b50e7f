/*
 * Sends one get request to the master mgr and lets the map through only after three checks: there
 * is a node to ask, a reply of the expected type came back, and that reply reports success.
 */
#include "common/nodes/ConfigDownload.h"

#include "common/net/message/ConfigMsgs.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/toolkit/Log.h"

namespace ConfigTk {

bool DownloadConfigMap(const MasterMgrRef& ref_master, NodeType type, unsigned id,
                       std::map<std::string, std::string>& out) {
  std::shared_ptr<Node> mgr = ref_master ? ref_master() : nullptr;
  if (!mgr) {
    ORVU_LOG(LogTopic::kStates, kLogWarn, "Failed to reference master mgr");
    return false;
  }
  ConfigMsg req;
  req.op = ConfigMsg::kOpGet;
  req.node_type = type;
  req.node_id = id;
  req.set_feature_flags(ConfigRespMsg::kFlagItemInfo);

  MsgLib::RpcCtx ctx = MsgLib::SendReq(*mgr, &req, ConfigRespMsg::kMsgType, RpcTimeoutCfg::Min(0));
  // dynamic_cast also yields null for a null pointer, so the test below covers both a missing
  // reply and one of another class.
  auto* resp = dynamic_cast<ConfigRespMsg*>(ctx.resp_msg);
  if (ctx.err != OrvuErr::OK || resp == nullptr) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to connect mgr");
    return false;
  }
  if (resp->result != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fetch config from mgr");
    return false;
  }
  // Replaces the whole map, so keys from an earlier download do not linger.
  out = std::move(resp->key_values);
  return true;
}

}  // namespace ConfigTk
