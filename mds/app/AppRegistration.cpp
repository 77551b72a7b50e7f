// Registration with the management node: the search for the master mgr, the reference to it,
// the node-id reservation, the local node record and the start-up download of the cluster state.
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "common/cluster/CapacityPoolType.h"
#include "common/cluster/NodeCapacityPools.h"
#include "common/cluster/PoolStore.h"
#include "common/config/Config.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/sock/SocketException.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/LocalNodeConnPool.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/nodes/NodesTk.h"
#include "common/nodes/RegisterNodeMsg.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/Time.h"
#include "mds/app/App.h"
#include "mds/app/LocalFeatures.h"
#include "mds/sync/CoreSync.h"

namespace {

// Finds the master mgr, reserves a node id with it, builds the local node record and fetches the
// cluster state. UpdateMgrNodes fills mgr_nodes_ from heartbeats, RefMasterMgr takes the first
// node of that store and falls back to the search, and preregisterNode sends its request to the
// node it gets. initLocalNode publishes the record under the id it is given, and downloadMgmtInfo
// hands the list from DownloadSteps to a loop. While udp_server_ does not exist, a temporary
// server on the configured port does the receiving. The search and the reservation both end when
// TerminateAsked turns true.
constexpr uint32_t kVersionCode = 0x04070300;
constexpr unsigned kMgrRoundMs = 3000;
constexpr unsigned kMgrPauseMs = 1000;
// Counted from zero: failed rounds 0, 5 and 10 warn, those between log at debug level. If each
// round takes its full 3000 ms plus the 1000 ms pause, that is a warning about every 20 seconds.
constexpr int kWarnEveryRounds = 5;

// The registration socket takes the server's UDP port before any module does, so a port in use
// ends the start here: the failure names the port, as the modules' socket failures do.
std::unique_ptr<RegistrationUDPServer> MakeRegistrationServer(NetApp* app, AddrFilter* filter,
                                                              const std::list<NicAddress>& nics,
                                                              AckCache* acks, uint16_t port) {
  try {
    return std::make_unique<RegistrationUDPServer>(app, filter, nics, acks, port, 0);
  } catch (const ModuleInitException& e) {
    // Thrown again as the same type, so a handler for ModuleInitException still catches it, now
    // with the port in the text.
    throw ModuleInitException(fmt::format("{} (UDP port {}, conn_mds_port_udp)", e.what(), port));
  }
}

}  // namespace

// Milliseconds of a monotonic clock, so setting the wall clock does not disturb the retry delays;
// 5 s and 250000000 ns give 5250. The value is good for differences, not as a date. A hook in
// host_env_ replaces the clock, and should then agree with the wait hooks, because preregisterNode
// compares this time with the delay it waits.
uint64_t App::NowMs() {
  if (host_env_.now_ms) return host_env_.now_ms();
  struct timespec ts {};
  Time::ReadClock(CLOCK_MONOTONIC_COARSE, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// The plain sleep does not end early on termination, so it suits short pauses; WaitTerminateMs is
// the one for long delays.
void App::SleepMs(unsigned ms) {
  if (host_env_.sleep_ms) {
    host_env_.sleep_ms(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// True is taken by preregisterNode as a request to terminate, false as the time having run out. A
// hook in host_env_ must keep that meaning.
bool App::WaitTerminateMs(unsigned ms) {
  if (host_env_.wait_terminate_ms) return host_env_.wait_terminate_ms(ms);
  return WaitForTerminate(std::chrono::milliseconds(ms));
}

bool App::TerminateAsked() { return IsTerminating(); }

// Blocks until a master is known or termination is asked; there is no limit on the rounds. The
// port matters only while udp_server_ is not there, since the temporary server then has to be
// bound to it. Returns true if a master was found.
bool App::UpdateMgrNodes(int port) {
  AbstractUDPServer* udp = udp_server_.get();
  std::unique_ptr<RegistrationUDPServer> temporary;
  if (udp == nullptr) {
    if (port == 0) ORVU_LOG(LogTopic::kGeneral, kLogErr, "Unexpected condition {}", "");
    std::shared_ptr<std::list<NicAddress>> nics = local_nic_list_ptr();
    const std::list<NicAddress> none;
    temporary = MakeRegistrationServer(this, net_filter_.get(), nics ? *nics : none, ack_store_.get(),
                                       static_cast<uint16_t>(port));
    temporary->Start();
    udp = temporary.get();
  }

  bool found = false;
  for (int failed = 0;; ++failed) {
    if (TerminateAsked()) break;
    std::string addresses;
    {
      // The address is copied under the lock and the lock dropped before the wait, so a writer is
      // not held up for a whole round. Reading it anew each round lets a changed address take
      // effect without a restart.
      std::shared_lock<std::shared_mutex> lock(config_->cluster_addr_lock);
      addresses = config_->cluster_addr.Val();
    }
    const uint16_t mgr_port = static_cast<uint16_t>(config_->conn_mgr_port_udp.Val());
    try {
      NodesTk::WaitForMgrHeartbeats(this, udp, mgr_nodes_.get(), addresses, mgr_port, kMgrRoundMs);
    } catch (const SocketException& e) {
      // A socket error costs one round, not the search: the store is still looked at below, then
      // the loop pauses and tries again.
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Exception: {}", e.what());
    }
    if (std::shared_ptr<Node> master = mgr_nodes_->RefFirstNode()) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Found master mgr={}", master->name());
      found = true;
      // Left with break, as on termination, so that the temporary server below is stopped on both
      // ways out.
      break;
    }
    ORVU_LOG(LogTopic::kGeneral, failed % kWarnEveryRounds == 0 ? kLogWarn : kLogDbg,
             "Cant find master mgr from={} nr={}", addresses, mgr_nodes_->GetSize());
    SleepMs(kMgrPauseMs);
  }

  if (temporary) {
    // The server is told to stop and joined before its owner goes out of scope, so its thread no
    // longer runs when the object is destroyed and the port can be taken again.
    temporary->TerminateSelf();
    temporary->Join();
  }
  return found;
}

// Can block for as long as UpdateMgrNodes does when no master is known yet. Port 0 stands for the
// configured UDP port. The result may be null, without mgr_nodes_ or after a search ended by
// termination, so callers have to test it.
std::shared_ptr<Node> App::RefMasterMgr(int udp_port) {
  if (!mgr_nodes_) return nullptr;
  if (udp_port == 0 && config_) udp_port = static_cast<int>(config_->conn_mds_port_udp.Val());
  if (std::shared_ptr<Node> master = mgr_nodes_->RefFirstNode()) return master;
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to ref master mgr and do UpdateMgrNodes retry");
  UpdateMgrNodes(udp_port);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Ref master mgr again after UpdateMgrNodes");
  std::shared_ptr<Node> master = mgr_nodes_->RefFirstNode();
  if (!master) ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to ref master mgr at last");
  return master;
}

// Fills in id and returns true once the mgr has given one. An id that is not 0 on entry is kept,
// and the loop returns before anything is sent. A failed exchange is repeated with a growing time
// base for the delay; a rejection, a missing mgr or termination returns false.
bool App::preregisterNode(std::string& name, unsigned& id) {
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "register node info");
  std::shared_ptr<std::list<NicAddress>> nics = local_nic_list_ptr();
  std::shared_ptr<std::list<NicAddress>> sync = sync_nic_list_ptr();

  RegisterNodeMsg msg;
  msg.set_feature_flags(RegisterNodeMsg::kFlagIpv6 | RegisterNodeMsg::kFlagSyncNics | RegisterNodeMsg::kFlagVersion);
  NodesApp::ConvertFeaturesToBitStore(kMdsFeatureBits, static_cast<unsigned>(std::size(kMdsFeatureBits)),
                                      &msg.feature_bits);
  msg.node_name = name;
  if (nics) msg.nic_list = *nics;
  msg.node_type = NodeType::kMds;
  // The same version number and feature bits go into the local record in initLocalNode, so the mgr
  // and this node's own record tell the same story.
  msg.version_code = kVersionCode;
  msg.version = ORVU_VERSION;
  msg.node_id = id;
  msg.root_id = mds_nodes_->root_node_id();
  msg.root_mirrored = false;
  msg.port_udp = static_cast<uint16_t>(config_->conn_mds_port_udp.Val());
  msg.port_tcp = static_cast<uint16_t>(config_->conn_mds_port.Val());
  if (sync) {
    msg.sync_nic_list = *sync;
  } else {
    // Without a separate sync list the ordinary NICs are sent in reverse order, so [a, b] is
    // announced as [b, a] and the last ordinary NIC comes first.
    msg.sync_nic_list.assign(msg.nic_list.rbegin(), msg.nic_list.rend());
  }

  const uint64_t start = NowMs();
  uint64_t last_attempt = start;
  // Zero makes the first pass skip the wait, since no elapsed time is less than 0.
  uint64_t retry_delay = 0;
  for (;;) {
    if (id != 0) return true;
    if (TerminateAsked()) return false;
    // If part of the delay has already gone by, the full delay is still waited; if all of it has,
    // the request goes out at once.
    if (NowMs() - last_attempt < retry_delay && WaitTerminateMs(static_cast<unsigned>(retry_delay))) return false;

    std::shared_ptr<Node> mgr = RefMasterMgr(0);
    if (!mgr) {
      ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to reference master mgr");
      return false;
    }
    RpcTimeoutCfg timeout;
    timeout.timeout_ms = 0;
    timeout.min_timeout = true;
    MsgLib::RpcCtx reply = MsgLib::SendReq(*mgr, &msg, RegisterNodeRespMsg::kMsgType, timeout);
    // Both a failed call and a reply of another type leave resp null and lead to the retry below.
    auto* resp = reply.err == OrvuErr::OK ? dynamic_cast<RegisterNodeRespMsg*>(reply.resp_msg) : nullptr;
    if (resp != nullptr) {
      id = resp->node_id;
      // Id 0 is the mgr's refusal. It is final here, as asking again is kept for requests that got
      // no usable reply.
      if (id == 0) {
        ORVU_LOG(LogTopic::kGeneral, kLogErr, "ID reservation request was rejected by mgr, node={}", mgr->ToStr());
        return false;
      }
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Node ID reservation successful");
      return true;
    }
    // The flag is a member, so the error is logged once for this App, even if the method is called
    // again.
    if (!reservation_failure_logged_) {
      reservation_failure_logged_ = true;
      ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to reservate node id. maybe mgr is down, retry again.");
    }
    last_attempt = NowMs();
    const uint64_t spent = last_attempt - start;
    // The delay is derived from the time since the first attempt, not from the last one. It is
    // capped first because the function takes an int: above 2147483647 ms, some 24.8 days, the
    // cast would no longer hold the value.
    retry_delay = static_cast<uint64_t>(NodesTk::GetRetryDelayMS(spent > INT32_MAX ? INT32_MAX : static_cast<int>(spent)));
  }
}

void App::initLocalNode(const std::string& name, unsigned id) {
  std::shared_ptr<std::list<NicAddress>> nics = local_nic_list_ptr();
  std::shared_ptr<std::list<NicAddress>> sync = sync_nic_list_ptr();
  const std::list<NicAddress> none;
  const std::list<NicAddress>& local_nics = nics ? *nics : none;
  // Both references point into lists kept alive by the shared pointers above or by the empty list,
  // so nics, sync and none must stay in scope until the pools are built. Without a sync list, both
  // pools get the ordinary NICs.
  const std::list<NicAddress>& sync_nics = sync ? *sync : local_nics;

  auto local = std::make_shared<LocalNode>(name, id, static_cast<uint16_t>(config_->conn_mds_port_udp.Val()),
                                           static_cast<uint16_t>(config_->conn_mds_port.Val()));
  local->SetPools(std::make_unique<LocalNodeConnPool>(*local, local_nics),
                  std::make_unique<LocalNodeConnPool>(*local, sync_nics));
  local_node_ = local;
  local->set_node_type(NodeType::kMds);
  local->SetVersion(kVersionCode, ORVU_VERSION);  // both under the record's own mutex
  BitStore features;
  NodesApp::ConvertFeaturesToBitStore(kMdsFeatureBits, static_cast<unsigned>(std::size(kMdsFeatureBits)), &features);
  local->SetFeatureFlags(&features);

  // Handed to the store after pools, type, version and features are set, so whoever finds the node
  // there sees a complete record.
  mds_nodes_->SetLocalNode(local);
  if (mds_capacity_pools_) mds_capacity_pools_->AddIfNotExists(static_cast<uint16_t>(id), CapacityPoolType::kLow);
  ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Inited local node name={} id={}", name, id);
}

// The steps keep references to state and start and run later, so both must outlive the returned
// list. All steps that take start share the one object.
std::vector<startup::DownloadStep> App::DownloadSteps(OsdConsistencyState& state, Time& start) {
  std::vector<startup::DownloadStep> steps = {
      {"config", [this] { return DownloadAndUpdateConfig(); }},
      {"nodes", [] { return CoreSync::DownloadAndSyncNodes(); }},
      {"osd mappings", [] { return CoreSync::DownloadAndSyncOsdMappings(); }},
      {"pools", [] { return CoreSync::DownloadAndSyncPool(); }},
      {"osd states", [&start] { return CoreSync::DownloadAndSyncOsdStatesAndMirrorGroups(start); }},
      {"standby groups", [&start] { return CoreSync::DownloadAndSyncStandbyGroups(start); }},
      {"ec groups", [&start] { return CoreSync::DownloadAndSyncECGroups(start); }},
      {"meta capacity pools", [] { return CoreSync::UpdateMetaCapacityPools(); }},
      {"meta mirror capacity pools", [] { return CoreSync::UpdateMetaMirrorCapacityPools(); }},
      {"meta states", [&state, &start] { return CoreSync::UpdateMetaStatesAndMirrorGroups(state, false, start, false); }},
      // No client session exists before the sessions are restored: the run fills the client
      // registry and, on a group's master, hands the list on. Its result is not consulted.
      {"clients",
       [] {
         SyncClientsContext ctx;
         ctx.live = true;
         CoreSync::DownloadAndSyncClients(ctx, nullptr, nullptr);
         return true;
       }},
      {"exceeded quota", [this] { return CoreSync::DownloadExceedQuotaLists(pool_store_->GetPoolAsVec()); }},
      {"s3 info", [] { return CoreSync::DownloadAndSyncS3Info(); }},
      {"block link ids", [] { return CoreSync::DownLoadBlockLinkIDs(); }},
      {"recycle info", [] { return CoreSync::DownloadAndSyncRecycleInfo(); }},
  };
  return steps;
}

// Needs the configured UDP port to be free, as it binds a server of its own for the registration.
// The loop runs inside this call, which is what keeps the references to state, start and
// registration in its callbacks valid.
bool App::downloadMgmtInfo(OsdConsistencyState& state) {
  Time start;
  std::shared_ptr<std::list<NicAddress>> nics = local_nic_list_ptr();
  const std::list<NicAddress> none;
  std::unique_ptr<RegistrationUDPServer> registration =
      MakeRegistrationServer(this, net_filter_.get(), nics ? *nics : none, ack_store_.get(),
                             static_cast<uint16_t>(config_->conn_mds_port_udp.Val()));
  registration->Start();

  startup::DownloadLoopEnv env;
  env.register_node = [&registration] { return CoreSync::RegisterNode(registration.get()); };
  env.steps = DownloadSteps(state, start);
  env.terminating = [this] { return TerminateAsked(); };
  env.sleep_ms = [this](unsigned ms) { SleepMs(ms); };
  env.wait_terminate_ms = [this](unsigned ms) { return WaitTerminateMs(ms); };
  const bool ok = startup::RunDownloadLoop(env);

  // Reached whether the loop succeeded or not, so the port is given back in both cases before the
  // caller goes on.
  registration->TerminateSelf();
  registration->Join();
  if (ok) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Register and fetch all information successfully.");
  return ok;
}
