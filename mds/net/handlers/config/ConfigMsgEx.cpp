/*
 * Answers a get of one configuration key with text items: the value, a state word and, for some
 * keys, a run-time figure. The handler reaches the configuration through the thread's application
 * seen as a ConfigApp, so an application without that interface ends in the same DontExist reply
 * as an unknown key. Nothing is changed here; queues and engines are only sampled.
 */
#include "mds/net/handlers/config/ConfigMsgEx.h"

#include <mutex>
#include <shared_mutex>

#include "common/config/Config.h"
#include "common/threading/AbstractApp.h"
#include "common/threading/MultiWorkQueue.h"
#include "common/toolkit/Log.h"
#include "mds/net/handlers/config/ConfigApp.h"

ConfigApp* ConfigApp::Of(AbstractApp* app) { return dynamic_cast<ConfigApp*>(app); }

namespace {

uint64_t Backlog(MultiWorkQueue* queue) { return queue ? queue->indirect_work_list_size() : 0; }

}  // namespace

bool ConfigMsgEx::Process(RespCtx& ctx) {
  ORVU_LOG(LogTopic::kGeneral, op == kOpGet ? kLogDbg : kLogWarn, "Received ConfigMsg key={} op={} from={}", key, op,
           ctx.peer_name());
  if (op != kOpGet) return true;

  ConfigApp* app = ConfigApp::Of(Thread::CurrentApp());
  Config* cfg = app ? app->running_config() : nullptr;
  ConfigRespMsg resp;
  std::string value;
  bool changing = false;
  // This key is read from the config's own field under its shared lock instead of through the
  // registry. Its state is reported empty, since changing stays false on this branch.
  if (cfg != nullptr && key == "cidr_priority") {
    std::shared_lock lock(cfg->cidr_priority_lock);
    value = cfg->cidr_priority;
  } else {
    const ConfigItem* item = nullptr;
    if (cfg != nullptr) {
      auto it = cfg->registry().find(key);
      if (it != cfg->registry().end()) item = it->second;
    }
    // Also taken when there is no configuration at all, which is why app can be used unchecked
    // further down.
    if (item == nullptr) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to get config for key={} err=ENOENT", key);
      resp.result = OrvuErr::DontExist;
      ctx.SendResponse(resp);
      return true;
    }
    // A credential is never sent out, only its mask.
    value = cfg::IsCredentialKey(key) ? cfg::kCredentialMask : item->StrVal();
    changing = item->IsChanging();
  }

  resp.item_info[ConfigRespMsg::kConfigInfoValue] = value;
  resp.item_info[ConfigRespMsg::kConfigInfoState] = changing ? "setting" : "";
  if (key == "gc_work_pause") {
    // A queue that does not exist counts as 0, so 3 local items and no S3 queue give "3".
    uint64_t local = Backlog(app->gc_queue());
    uint64_t s3 = Backlog(app->s3_gc_queue());
    resp.item_info[ConfigRespMsg::kConfigInfoRuntime] = std::to_string(local + s3);
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Fetch worker localsize={} s3size={}", Backlog(app->gc_queue()),
             Backlog(app->s3_gc_queue()));
  } else if (key == "s3_flush_limit") {
    resp.item_info[ConfigRespMsg::kConfigInfoRuntime] = std::to_string(app->tiering_works_in_flight());
  } else if (key == "nr_bucketlink") {
    resp.item_info[ConfigRespMsg::kConfigInfoRuntime] = std::to_string(app->bucketlink_works_in_flight());
  }
  resp.result = OrvuErr::OK;
  // The flag goes with the filled item_info; the DontExist reply above carries neither.
  resp.set_feature_flags(ConfigRespMsg::kFlagItemInfo);
  ctx.SendResponse(resp);
  return true;
}
