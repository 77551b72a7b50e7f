// How the resolvers of unfinished moves and far links learn that what they wait for is back: a
// connection pool that reaches a pair it had marked unreachable calls PeerReachableAgain, and
// while anything waits, a watch tries the marked pairs of the other servers; the state loop
// calls OnLocalStateClean once this server's own state allows its group's requests again. So
// the back-off of the resolvers (up to a minute) does not decide when they go on.
#include <exception>
#include <list>
#include <memory>

#include "common/net/sock/NicAddress.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/TimerQueue.h"
#include "mds/app/App.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/create/LinkFarTk.h"
#include "mds/net/handlers/rename/RenameMsgEx.h"

namespace {

bool ResolversWait() { return RenameMsgEx::DirMoveRecoveryPending() || link_far::Pending(); }

// On the timer's thread: the callers are a connecting request and the state loop, which must
// not run them themselves.
void WakeWaitingResolvers(TimerQueue* queue) {
  if (queue == nullptr || !ResolversWait()) return;
  queue->Enqueue(0, [] {
    if (RenameMsgEx::DirMoveRecoveryPending()) RenameMsgEx::ScheduleDirMoveRecovery(true);
    if (link_far::Pending()) link_far::Schedule(true);
  });
}

}  // namespace

void App::PeerReachableAgain(NodeType type, uint32_t node_id) {
  if (type != NodeType::kMds || node_id == local_node_id_) return;
  WakeWaitingResolvers(timer_queue_.get());
}

// A master that started dirty refuses its group's requests, its resolvers' included, until its
// state is clean (a minute or more): their back-off would then keep a move half done for up to
// another minute.
void App::OnLocalStateClean() {
  // Clean again (resynced from the group's master): the names a lost forward left here are gone.
  mirror_tk::ForgetUnkeptInserts();
  WakeWaitingResolvers(timer_queue_.get());
}

void App::WatchAwaitedPeers() {
  TimerQueue* queue = timer_queue_.get();
  if (queue == nullptr || module_failed_.load()) return;
  NodeStoreServers* nodes = mds_nodes_.get();
  Node* local = local_node();
  std::shared_ptr<std::list<NicAddress>> local_nics = local_nic_list_ptr();
  if (ResolversWait() && nodes != nullptr && local != nullptr && local_nics) {
    for (const NodeRef& node : nodes->RefAllNodes()) {
      if (!node || node->num_id() == local_node_id_) continue;
      NodeConnPool* pool = node->conn_pool();
      // Only a marked pair whose back-off is due is tried; its success calls PeerReachableAgain.
      if (pool == nullptr || pool->pair_retry().size() == 0) continue;
      try {
        if (Socket* sock = pool->AcquireSocket(local, *local_nics, false)) pool->ReleaseSocket(sock);
      } catch (const std::exception&) {
        // Still down: the pool marked the pair again.
      }
    }
  }
  queue->Enqueue(kPeerWatchMs, [this] { WatchAwaitedPeers(); });
}
