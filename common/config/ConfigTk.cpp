/*
 * Decides whether a key, and for a set its value, is acceptable for a given kind of node, and
 * words the refusal. CheckKeyValueValid picks the path by node kind: mds, oss and agent go through
 * TableCheck, which asks that kind's key table first and applies the ranges of RangeTable
 * afterwards, while mgr goes straight to the ranges. The result travels back as a code and message
 * pair.
 */
#include "common/config/ConfigTk.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/config/AbstractConfig.h"
#include "common/config/AgentConfig.h"
#include "common/config/MetaConfig.h"
#include "common/config/StorageConfig.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/UnitTools.h"

namespace ConfigTk {
namespace {

OrvuErr UIntRange(const std::string& value, unsigned int min, unsigned int max, std::string& msg) {
  return RangeCheck<unsigned int>(StringTk::StrToUInt(value), min, max, msg);
}

// Masking goes by the key, so a refused credential is not echoed in the error text.
std::string Shown(const std::string& key, const std::string& value) {
  return cfg::IsCredentialKey(key) ? cfg::kCredentialMask : value;
}

// Builds the node kind's key table with its defaults only and asks it about the key.
template <typename Table>
std::pair<OrvuErr, std::string> TableCheck(const std::string& key, std::string& value, bool for_set) {
  OrvuErr err;
  {
    // The table may rewrite value, so it must run before RangeTable, which parses the rewritten
    // text. The block destroys the table before any message is built.
    Table table;
    err = table.DynamicCheck(key, value, for_set);
  }
  if (err != OrvuErr::OK) {
    return {err, fmt::format("Invalid config: key={}, value={}, err={}", key, Shown(key, value), OrvuErrToStr(err))};
  }
  if (!for_set) return {OrvuErr::OK, std::string()};
  std::string msg;
  // RangeCheck writes msg on failure alone, so a pass returns it empty.
  err = RangeTable(key, value, msg);
  return {err, msg};
}

std::pair<OrvuErr, std::string> UnsupportedSet(const std::string& key, const char* type) {
  return {OrvuErr::NotSupported, fmt::format("Unsupport set key={} type={}", key, type)};
}

}  // namespace

OrvuErr RangeTable(const std::string& key, const std::string& value, std::string& msg) {
  if (key == "log_level") {
    // Parsed as signed, then cast: -1 becomes 4294967295, which is above 5 and refused.
    return RangeCheck<unsigned int>(static_cast<unsigned int>(StringTk::StrToInt(value)), 0, 5, msg);
  }
  if (key == "resync_qos_iops") return UIntRange(value, 1, std::numeric_limits<uint32_t>::max(), msg);
  if (key == "resync_qos_bw") {
    return RangeCheck<int64_t>(UnitTools::HumanStrToInt64(value), 1, std::numeric_limits<int64_t>::max(), msg);
  }
  if (key == "resync_timeout_sec") return UIntRange(value, 120, 2147483, msg);
  // A resync batch is half of it; below 2 a batch would be empty and the stream never end.
  if (key == "sync_batch_size") {
    return RangeCheck<int64_t>(StringTk::StrToInt64(value), 2, std::numeric_limits<int64_t>::max(), msg);
  }
  if (key == "inode_full_ratio" || key == "space_full_ratio") {
    // The ratio is a fraction: 0.8 passes, 80 does not. Text without a number makes strtod return
    // 0, which falls below the minimum and is refused too.
    return RangeCheck<double>(std::strtod(value.c_str(), nullptr), 0.001, 1.0, msg);
  }
  if (key == "nr_conn_socks_pernode") return UIntRange(value, 1, 1024, msg);
  if (key == "nr_conn_listeners") return UIntRange(value, 1, 64, msg);
  if (key == "nr_workers") return UIntRange(value, 0, 512, msg);
  if (key == "rdma_timeout_ms") return UIntRange(value, 100, 5000, msg);
  if (key == "rdma_conn_timeout_ms") return UIntRange(value, 1000, 5000, msg);
  if (key == "rdma_submit_size_kb") {
    // 0 switches batching off; otherwise a batch must be a sensible size.
    if (StringTk::StrToUInt(value) == 0) return OrvuErr::OK;
    // With 0 accepted above, the values 1 to 15 are the gap: 8 is refused, 16 passes.
    return UIntRange(value, 16, 256, msg);
  }
  if (key == "tiering_task_limit" || key == "bucketlink_task_limit") return UIntRange(value, 1, 4, msg);
  return OrvuErr::OK;
}

std::pair<OrvuErr, std::string> CheckKeyValueValid(NodeType type, const std::string& key, std::string& value,
                                                   bool for_set) {
  switch (type) {
    case NodeType::kMds:
      if (key == "cidr_priority") {
        // The key is recognised but cannot be set, so it is answered before the table is asked.
        return for_set ? UnsupportedSet(key, "mds") : std::pair<OrvuErr, std::string>{OrvuErr::OK, {}};
      }
      // Tested on the text as given, ahead of any rewriting by the table; 0 and negative numbers
      // stop here.
      if (key == "resync_oplog_check_interval_nr" && for_set && StringTk::StrToInt64(value) <= 0) {
        return {OrvuErr::InvalidArgument,
                fmt::format("set key={} value={} value must greater than 0", key, value)};
      }
      return TableCheck<MetaConfig>(key, value, for_set);
    case NodeType::kOss:
      if (key == "cidr_priority") {
        return for_set ? UnsupportedSet(key, "oss") : std::pair<OrvuErr, std::string>{OrvuErr::OK, {}};
      }
      return TableCheck<StorageConfig>(key, value, for_set);
    case NodeType::kAgent:
      return TableCheck<AgentConfig>(key, value, for_set);
    case NodeType::kMgr: {
      // No key table is consulted for this kind, so a question about the key alone succeeds.
      if (!for_set) return {OrvuErr::OK, std::string()};
      std::string msg;
      OrvuErr err = RangeTable(key, value, msg);
      return {err, msg};
    }
    default:
      return {OrvuErr::NotSupported, fmt::format("Unsupport node type. type={}", NodeTypeToStr(type))};
  }
}

}  // namespace ConfigTk
