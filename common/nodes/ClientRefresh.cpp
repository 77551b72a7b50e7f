/*
 * Holds a reference to the master mgr, downloads the list into a local vector and only then passes
 * it to the registry. The caller gets the fetched list itself; the added and removed ids from
 * SyncNodes serve just the debug line.
 */
#include "common/nodes/ClientRefresh.h"

#include <list>

#include "common/nodes/Node.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodesApp.h"
#include "common/nodes/NodesTk.h"
#include "common/toolkit/Log.h"

namespace NodesTk {

std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession(NodesApp& app, NodeStoreClients& clients) {
  std::shared_ptr<Node> master = app.RefMasterMgr();
  if (!master) return {};
  std::vector<std::shared_ptr<Node>> fetched;
  const OrvuErr err = FetchClientNodesOffset(*master, true, fetched, true, true, true);
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Failed to fetch client nodes. err={}", OrvuErrToStr(err));
    // Whatever fetched holds at this point is dropped, so a partial list reaches neither the
    // registry nor the caller.
    return {};
  }
  if (!fetched.empty()) {
    std::list<uint32_t> added;
    std::list<uint32_t> removed;
    clients.SyncNodes(fetched, &added, &removed, true, app.local_node());
    if (!added.empty() || !removed.empty()) {
      ORVU_LOG(LogTopic::kStates, kLogDbg, "Nodes added={} removed={} type=client", added.size(), removed.size());
    }
  }
  return fetched;
}

}  // namespace NodesTk
