/*
 * Replaces the configured management address list with a pushed one once three tests have passed:
 * the sender, the form of each part, and the length against the current list. The first two run
 * before the configuration lock is taken.
 */
#include "mds/net/handlers/sync/GetAllMgrIpRespMsgEx.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/config/ICommonConfig.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"
#include "common/toolkit/IpAddr.h"
#include "common/toolkit/SocketTk.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/sync/PushedUpdate.h"

namespace {

// Every non-empty comma-separated part must be an address: the list is what mgr discovery sends to.
bool AllPartsAreAddresses(const std::string& list) {
  // In a text of 18 characters with commas at 8 and 9, the parts are 0 to 7, an empty one at 9,
  // and 10 to 17; start then becomes 19 and the loop ends.
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    IpAddr addr;
    // Empty parts are skipped by every reader of the list.
    if (end > start && !SocketTk::IpstrToAddr(list.substr(start, end - start).c_str(), &addr)) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool GetAllMgrIpRespMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Received a GetAllMgrIpResp from={} allip={}", ctx.peer_name(), addresses);
  if (!pushed::FromMgr(*this, ctx)) return true;
  if (!AllPartsAreAddresses(addresses)) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Ignored mgr address list with a part that is no address. allip={}",
             addresses);
    return true;
  }
  AbstractApp* app = Thread::CurrentApp();
  ICommonConfig* config = app != nullptr ? app->common_config() : nullptr;
  if (config == nullptr) return true;
  // The exclusive lock covers both the comparison and the assignment, so the list cannot change
  // between them.
  std::unique_lock<std::shared_mutex> lock(config->cluster_addr_lock);
  std::string& current = config->cluster_addr.value;
  // Length is counted in characters, not addresses: a different list of equal length also replaces
  // the current one.
  if (addresses.size() >= current.size() && addresses != current) current = addresses;
  return true;
}
