// Handler of the node-information request: node name and id, processor model, count and clock,
// memory and the log file path, read afresh from cpuinfo and meminfo for every request. Counted
// as one "nodeinfo" operation after the reply, also when the reply could not be sent.
#pragma once

#include <string>

#include "common/net/message/MonitoringMsgs.h"

class GetNodeInfoMsgEx : public GetNodeInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // From <proc_dir>/cpuinfo; "" and zeros when it cannot be read. The last entry's model and
  // clock win; every line containing "processor" counts.
  static void getCPUInfo(const std::string& proc_dir, std::string* cpu_name, int* cpu_mhz, int* cpu_count);
  // From <proc_dir>/meminfo: the KiB figures divided by 1000; zeros when it cannot be read.
  static void getMemInfo(const std::string& proc_dir, int* mem_total, int* mem_free);
};
