// The request that carries one whole session store from the group master to its secondary
// (2113, reply ResyncSessionStoreRespMsg 2114). One codec serves both ends: the master's
// SessionStoreResyncer fills and sends it, the secondary's handler decodes it. Payload, after the
// compat word when kCompatFlagLeadingWord:
//   u32 type     NodeType of the sessions: 3 client sessions, 1 metadata-server peer sessions
//   u64 buflen   length of the encoded store that follows the request on the connection
// The store itself travels unframed right after the request (StreamFn on the master). The sender's
// object points at that store (not owned); no feature bit is used.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/NetMessageFamilies.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

class Socket;

class ResyncSessionStoreMsg : public NetMessageEncDec<ResyncSessionStoreMsg> {
 public:
  static constexpr uint16_t kMsgType = 2113;
  static constexpr uint16_t kRespMsgType = 2114;

  ResyncSessionStoreMsg() : NetMessageEncDec(kMsgType) {}
  ResyncSessionStoreMsg(NodeType nodeType, const char* store, uint64_t storeLen)
      : NetMessageEncDec(kMsgType), type(static_cast<uint32_t>(nodeType)), buflen(storeLen), buf_(store) {}

  // "type={} buflen={}", the type by its name.
  std::string ToStr() const override;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->type % obj->buflen;
  }

  // The stream callback run right after the request was sent: the buflen store bytes in one send
  // (a failing send is the socket's exception). Defined beside its caller, the session-store
  // resyncer, since this layer does not reach the sockets.
  static OrvuErr StreamFn(Socket* sock, void* msg);
  const char* store_data() const { return buf_; }

  uint32_t type = 0;
  uint64_t buflen = 0;

 private:
  const char* buf_ = nullptr;  // the sender's store; not owned
};
