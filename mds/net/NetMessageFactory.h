// The server's message factory: a received message type becomes a new, empty object of the class
// that handles (for a request) or carries (for a reply) that type, ready for its payload. The reply
// table of the base is asked first, then the node-list replies, then the request table of this
// server; any other type gives a SimpleMsg of type 0, which the readers refuse as invalid.
// Stateless: every thread may call it at once. The caller owns the result.
#pragma once

#include <memory>
#include <vector>

#include "common/net/message/AbstractNetMessageFactory.h"

class NetMessageFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;

  // Never null.
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override;

  // The types of the request table, ascending.
  static std::vector<unsigned short> RequestTypes();
};
