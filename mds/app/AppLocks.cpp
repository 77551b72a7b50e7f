// The application's side of the lock-grant notifications (LockNotifyEnv) and the notifier itself.
#include <time.h>

#include "common/config/Config.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/sock/AbstractUDPServer.h"
#include "common/net/sock/UDPServer.h"
#include "common/nodes/MsgLib.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeDatagramTarget.h"
#include "common/nodes/NodeStoreClients.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/cluster/MirrorMapper.h"
#include "mds/app/App.h"
#include "mds/chunks/LockNotificationWorks.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/FileInode.h"
#include "mds/storage/MetaStore.h"

LockingNotifier* App::locking_notifier() { return lock_notifier_.get(); }

unsigned App::GrantNrRetries() { return config_ ? config_->lock_grant_nr_retries.Val() : 15; }

unsigned App::GrantWaitMs() { return config_ ? config_->lock_grant_wait_ms.Val() : 333; }

// The stop sequence sets the terminate flag in its last step but the stopping flag much earlier,
// so testing both notices a shutdown sooner.
bool App::AppTerminating() { return IsTerminating() || stopping(); }

uint32_t App::WallClockSecs() { return static_cast<uint32_t>(::time(nullptr)); }

std::shared_ptr<DatagramNode> App::RefGrantClient(uint32_t clientId) {
  if (!client_nodes_) return nullptr;
  std::shared_ptr<Node> node = client_nodes_->RefNode(clientId);
  if (!node) return nullptr;
  // The target takes over the node reference, so the node stays valid while the target is in use.
  return std::make_shared<NodeDatagramTarget>(std::move(node));
}

// Without a UDP server the datagram is dropped silently, and the caller learns nothing of a failed
// send.
void App::SendGrantDatagram(DatagramNode& node, const char* buf, size_t len) {
  if (udp_server_) udp_server_->SendBufToNode(node, buf, len);
}

std::shared_ptr<FileInode> App::RefLockedFile(const std::string& parentEntryId, const std::string& entryId,
                                              bool mirrored) {
  if (!meta_store_) return nullptr;
  // Not counted as a use: the unlock does not keep the file open.
  return meta_store_->RefFile(parentEntryId, entryId, mirrored, false).file;
}

EntryLockStore* App::GrantEntryLocks() {
  return mirrored_sessions_ ? mirrored_sessions_->GetEntryLockStore() : nullptr;
}

// The default reply means no partner was found. Once has_buddy is set, transport tells whether the
// exchange worked, and result holds the partner's answer only if it did.
LockNotifyEnv::BuddyReply App::SendToMirrorBuddy(NetMessage& req, unsigned respType) {
  BuddyReply reply;
  uint32_t peer = 0;
  bool is_master = false;
  if (!MirrorPeer(&peer, &is_master) || !mds_nodes_) return reply;
  std::shared_ptr<Node> buddy = mds_nodes_->RefNode(peer);
  if (!buddy) return reply;
  reply.has_buddy = true;
  reply.buddy_id = peer;
  MsgLib::RpcCtx rpc = MsgLib::SendReq(*buddy, &req, respType, RpcTimeoutCfg::Min(0));
  reply.transport = rpc.err;
  if (rpc.err == OrvuErr::OK) {
    auto* result = dynamic_cast<SimpleIntMsg*>(rpc.resp_msg);
    // A reply of an unexpected type makes the cast give null, which is reported as an internal
    // error instead of passing for an answer.
    reply.result = result != nullptr ? result->value() : static_cast<uint32_t>(OrvuErr::InternalError);
  }
  return reply;
}
