// Fetching a node's run-time configuration from the master management node. It needs the request
// client, so it lives here rather than with the key checks in common/config (same namespace).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/toolkit/NodeType.h"

class Node;

namespace ConfigTk {

// Answers a shared reference to the master management node, or null while none is known.
using MasterMgrRef = std::function<std::shared_ptr<Node>()>;

// Asks the master mgr for the run-time configuration of node (type, id). True when it answered
// with success: out then holds exactly the received map (empty when the reply carries none).
// False on any failure, with one warning line; out is then unchanged. Blocks until the reply or
// the time-out (at least two minutes).
bool DownloadConfigMap(const MasterMgrRef& ref_master, NodeType type, unsigned id,
                       std::map<std::string, std::string>& out);

}  // namespace ConfigTk
