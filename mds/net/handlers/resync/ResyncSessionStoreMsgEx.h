// The secondary's handler of ResyncSessionStoreMsg (2113): replaces the mirrored session store's
// sessions of one node type (3 clients, 1 metadata-server peers) with the store the master
// sends right after the request. Taken only from the group master whose resync start (2087) was
// accepted last, at its registered addresses (PermissionDenied otherwise, nothing read). Another
// type, or a store over kMaxStoreLen, is refused with InvalidArgument before anything is read or
// touched; buflen 0 or a buffer that cannot be had answers OutOfMemory; those refusals close the
// connection, whose store bytes stay unread. Each receive waits at most kRecvTimeoutMs. A store
// of a type being applied already answers NotSupported; a store that cannot be cleared or
// decoded answers InternalError (the old sessions of that type are gone then).
#pragma once

#include <cstdint>
#include <memory>

#include "common/net/message/ResyncSessionStoreMsg.h"
#include "common/toolkit/OrvuErr.h"

class ResyncSessionStoreMsgEx : public ResyncSessionStoreMsg {
 public:
  static constexpr uint64_t kMaxStoreLen = 4ull << 30;
  static constexpr int kRecvTimeoutMs = 30000;

  bool Process(RespCtx& ctx) override;
  // Receives the buflen bytes that follow the request into the message's own buffer.
  OrvuErr RecvExtraData(Socket* sock);

 private:
  std::unique_ptr<char[]> store_;
};
