/*
 * Parses two proc text files line by line and sends their figures together with the local node's
 * identity. Process lets getCPUInfo and getMemInfo fill a GeneralNodeInfo, adds the log path and
 * the node's name and id, replies, and only then updates the operation counter. A missing
 * application, configuration or node leaves its fields at their defaults, and the reply still goes
 * out.
 */
#include "mds/net/handlers/stats/GetNodeInfoMsgEx.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>

#include "common/config/ICommonConfig.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/Node.h"
#include "common/threading/AbstractApp.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/StringTk.h"
#include "mds/stats/MetaNodeOpStats.h"
#include "mds/stats/StatsApp.h"

namespace {

std::string AfterColon(const std::string& line) {
  size_t colon = line.find(':');
  // Only the first colon cuts, so later ones stay in the value; a line without a colon comes back
  // whole.
  return colon == std::string::npos ? line : line.substr(colon + 1);
}

// Figures of 2 TiB and more would overflow the 32-bit field: they are read in 64 bits and capped.
int KibToField(const std::string& line) {
  int64_t kib = StringTk::StrToInt64(AfterColon(line));
  kib = std::clamp<int64_t>(kib, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  // The cap comes before the division, so the largest result is 2147483: a figure of 3000000000 is
  // first cut to 2147483647. A figure of 16384000 gives 16384.
  return static_cast<int>(kib / 1000);
}

}  // namespace

void GetNodeInfoMsgEx::getCPUInfo(const std::string& proc_dir, std::string* cpu_name, int* cpu_mhz, int* cpu_count) {
  *cpu_name = "";
  *cpu_mhz = 0;
  *cpu_count = 0;
  std::ifstream in(proc_dir + "/cpuinfo");
  std::string line;
  // A file that did not open fails in.good(), so the outputs keep the values set above.
  while (in.good() && std::getline(in, line)) {
    if (line.find("model name") != std::string::npos) *cpu_name = StringTk::trim(AfterColon(line));
    if (line.find("cpu MHz") != std::string::npos) *cpu_mhz = StringTk::StrToInt(AfterColon(line));
    // The search is case-sensitive: "Processor" inside a model name does not count.
    if (line.find("processor") != std::string::npos) ++*cpu_count;
  }
}

void GetNodeInfoMsgEx::getMemInfo(const std::string& proc_dir, int* mem_total, int* mem_free) {
  *mem_total = 0;
  *mem_free = 0;
  std::ifstream in(proc_dir + "/meminfo");
  std::string line;
  while (in.good() && std::getline(in, line)) {
    if (line.find("MemTotal") != std::string::npos) *mem_total = KibToField(line);
    if (line.find("MemFree") != std::string::npos) *mem_free = KibToField(line);
  }
}

bool GetNodeInfoMsgEx::Process(RespCtx& ctx) {
  if (ORVU_LOG_ENABLED(LogTopic::kStates, kLogDbg)) {
    ORVU_LOG(LogTopic::kStates, kLogDbg, "Received a get node info msg. from={}", ctx.peer_name());
  }
  StatsApp* app = StatsApp::OfCurrentThread();
  const std::string proc_dir = app != nullptr ? app->proc_dir() : std::string(StatsApp::kProcDir);
  GeneralNodeInfo info;
  getCPUInfo(proc_dir, &info.cpu_name, &info.cpu_mhz, &info.cpu_count);
  getMemInfo(proc_dir, &info.mem_total, &info.mem_free);
  AbstractApp* base = Thread::CurrentApp();
  if (ICommonConfig* cfg = base != nullptr ? base->common_config() : nullptr) info.log_file_path = cfg->log_file.Val();

  std::string name;
  uint32_t id = 0;
  // The shared_ptr keeps the node alive while its name and id are read.
  if (std::shared_ptr<Node> local = app != nullptr ? app->local_node_ref() : nullptr) {
    name = local->name();
    id = local->num_id();
  }
  GetNodeInfoRespMsg reply(std::move(name), id, std::move(info));
  ctx.SendResponse(reply);
  if (MetaNodeOpStats* stats = app != nullptr ? app->node_op_stats() : nullptr) {
    stats->updateNodeOp(dynamic_cast<Socket*>(ctx.sock()), MetaOpCounter_NodeInfo, user_id());
  }
  return true;
}
