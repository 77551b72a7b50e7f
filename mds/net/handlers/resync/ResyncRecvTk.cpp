/*
 * Guards the receiving side of a resync stream: who may send it, how a packet is read, and what a
 * copied rmdir record must look like. The functions keep no state of their own and fetch the
 * application objects through the calling thread. A receiver is expected to call the sender check
 * before its first read, because the packet reader itself trusts its socket.
 */
#include "mds/net/handlers/resync/ResyncRecvTk.h"

#include <new>

#include "common/cluster/MirrorMapper.h"
#include "common/net/sock/Socket.h"
#include "common/nodes/NodeStoreServers.h"
#include "common/threading/Thread.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/MirroredMessageTk.h"
#include "mds/net/handlers/mkfs/MakeFileSystemMsgEx.h"
#include "mds/net/handlers/removal/RemovalTk.h"
#include "mds/resync/ResyncApp.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/StoreApp.h"

namespace resync_rx {

namespace {
constexpr int kRoleSecondary = 2;
}  // namespace

// A missing application object, resync state or mirror map gives false, so a half-started server
// accepts no stream.
bool IsFromAcceptedMaster(NetMessage::RespCtx& ctx) {
  StoreApp* store = StoreApp::OfCurrentThread();
  ResyncApp* rapp = ResyncApp::OfCurrentThread();
  SecondaryResyncState* state = rapp != nullptr ? rapp->secondary_resync_state() : nullptr;
  MirrorMapper* map = store != nullptr ? store->mds_mirror_map() : nullptr;
  if (state == nullptr || map == nullptr) return false;
  uint16_t master = 0;
  const int role = map->peer_state(static_cast<uint16_t>(store->local_node_id()), &master);
  const uint32_t accepted = state->accepted_master.load();
  // Zero means no accepted master; without that test an accepted value of 0 would equal a master
  // left at 0.
  return role == kRoleSecondary && accepted != 0 && accepted == master && mirror_tk::IsFromMirrorBuddy(ctx);
}

bool WorkerTerminating() {
  Thread* self = Thread::CurrentThread();
  return self != nullptr && self->IsTerminating();
}

// On a refusal *len keeps the announced length while *body stays empty. With max 1048576, a length
// of 1048577 returns InvalidArgument and its bytes are still in the socket, so the caller cannot
// read another length from there.
OrvuErr RecvPacket(Socket& sock, uint32_t max, uint32_t* len, std::unique_ptr<char[]>* body) {
  *len = 0;
  body->reset();
  sock.RecvExactT(len, sizeof(*len), 0, kRecvTimeoutMs);
  if (*len == 0) return OrvuErr::OK;
  if (*len > max) return OrvuErr::InvalidArgument;
  body->reset(new (std::nothrow) char[*len]);
  if (!*body) return OrvuErr::OutOfMemory;
  sock.RecvExactT(body->get(), *len, 0, kRecvTimeoutMs);
  return OrvuErr::OK;
}

// SetMirroring is the only source of an error here.
OrvuErr MirrorRootIfOwned() {
  StoreApp* store = StoreApp::OfCurrentThread();
  if (store == nullptr) return OrvuErr::OK;
  MirrorMapper* map = store->mds_mirror_map();
  NodeStoreServers* nodes = store->mds_nodes();
  std::shared_ptr<DirInode> root = store->root_dir();
  const uint16_t group = map != nullptr ? map->group_id(static_cast<uint16_t>(store->local_node_id())) : 0;
  if (nodes == nullptr || !root || group == 0 || nodes->root_node_id() != group || root->IsMirrored()) {
    return OrvuErr::OK;
  }
  MakeFileSystemMsgEx mkfs;
  return mkfs.SetMirroring();
}

// Parsing comes first because the later tests read *entry; after false it may hold a refused
// record.
bool IsGroupRmDirRecord(const std::string& key, const std::string& val, RedoRmDirEntry* entry) {
  return MetaKV::ParseRedoLogRmDirValue(val, *entry) && entry->mirrored &&
         removal_tk::IsPlainId(entry->peid) && removal_tk::IsPlainId(entry->eid) &&
         removal_tk::CheckName(entry->dir) == OrvuErr::OK &&
         key == MetaKV::GenRedoLogRmDirKey(entry->peid, entry->eid);
}

}  // namespace resync_rx
