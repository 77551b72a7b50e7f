// The storage-pool download: the master management node's pool list, each record made a Pool.
// Lives beside Pool because the node helpers below this library cannot know it.
#pragma once

#include <memory>
#include <vector>

class Node;
class Pool;

namespace NodesTk {

// True on success; then the pools are swapped into pools. A record whose layer lists are damaged
// fails the whole download, so a half list never replaces the pool store.
bool FetchPool(Node& node, std::vector<std::shared_ptr<Pool>>& pools, bool quiet);

}  // namespace NodesTk
