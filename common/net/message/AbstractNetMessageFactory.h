// Turns a received buffer into a typed message object. The object is never missing: a message
// that must not be processed comes back with msg_type 0 (and one log line saying why). Stateless;
// any thread may call it. The caller owns the result. String views in the payload point into
// the given buffer, which must outlive the message.
//
// A subclass that overrides CreateMessage(unsigned short) hides the parsing overloads by name;
// call them through this base class or add `using AbstractNetMessageFactory::CreateMessage;`.
#pragma once

#include <cstddef>
#include <memory>

#include "common/net/message/NetMessage.h"

class AbstractNetMessageFactory {
 public:
  virtual ~AbstractNetMessageFactory() = default;
  // A new object of the class registered for the type; an unknown type gives a message of type 0.
  virtual std::unique_ptr<NetMessage> CreateMessage(unsigned short type) = 0;
  // The reply classes this node can receive; null for any other type.
  virtual std::unique_ptr<NetMessage> CreateResponseMessage(unsigned short type);

  // A whole message: 40-byte header and payload in len bytes.
  std::unique_ptr<NetMessage> CreateMessage(const char* buf, size_t len);
  // A header already parsed, with the payload that followed it.
  std::unique_ptr<NetMessage> CreateMessage(const NetMessageHeader* header, const char* payload, size_t len);
};
