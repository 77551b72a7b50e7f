// Feeds arbitrary bytes to the server's request factory, as whole messages and as the payload of
// every request type it knows, in each flag form a peer can set. Accepted requests must
// re-encode to the size that was measured.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "common/net/message/NetMessageHeader.h"
#include "mds/net/NetMessageFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NetMessageFactory factory;
  static const std::vector<unsigned short> types = NetMessageFactory::RequestTypes();
  const char* buf = reinterpret_cast<const char*>(data);

  std::unique_ptr<NetMessage> whole = factory.CreateMessage(buf, size);
  if (whole->msg_type() != 0) CheckReencode(*whole);

  // Header choices from the first four bytes: request type, message flags (bits 0-2) and compat
  // flags (bits 3-7: with bit value 2 the payload opens with the compat word), feature flags.
  if (size >= 4 && !types.empty()) {
    NetMessageHeader h;
    h.msg_type = types[data[0] % types.size()];
    h.msg_flags = data[1] & 0x7;
    h.feature_flags = static_cast<uint16_t>(data[2] | (data[3] << 8));
    h.compat_flags = static_cast<uint8_t>(data[1] >> 3);
    std::unique_ptr<NetMessage> m = factory.CreateMessage(&h, buf + 4, size - 4);
    if (m->msg_type() != 0) CheckReencode(*m);
  }
  return 0;
}
