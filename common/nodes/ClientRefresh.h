// The run-time refresh of the client registry from the master mgr, without touching sessions:
// what the application answers for AbstractApp::DownloadAndSyncClientsWithoutSyncSession. Any
// thread; the registry locks itself.
#pragma once

#include <memory>
#include <vector>

class Node;
class NodesApp;
class NodeStoreClients;

namespace NodesTk {

// Fetches the client list from app's master mgr page by page and brings clients in line with
// it (existing records updated, the local node handed on). Returns the fetched list; empty
// without a master mgr (nothing logged) or when the download fails ("Failed to fetch client
// nodes. err={}" at WARN, registry unchanged). An empty list changes nothing either, so a mgr
// that answers no clients never empties the registry.
std::vector<std::shared_ptr<Node>> DownloadAndSyncClientsWithoutSyncSession(NodesApp& app, NodeStoreClients& clients);

}  // namespace NodesTk
