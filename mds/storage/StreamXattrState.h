// The attribute stream: every extended attribute of one entry, sent after a request to another
// metadata server (mirror resync, moving a file, restoring one from the recycle bin), and its
// reader. One direction, integers in the sender's native (little-endian) order:
//
//   u32 name length    1..255; 0 ends the stream; 0xFFFFFFFF: the sender failed and stopped
//   name               that many bytes, the name without the local prefix, no terminator
//   u64 value length   0..65536; 0 is an empty value (skipped by the users)
//   value              that many bytes
//
// repeated once per attribute in the order of the state's name list, then a u32 0.
//
// The state borrows entry_info (it must outlive the streaming; null: path names the local file)
// and owns its name list and path. Not synchronised: one thread per state and socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/toolkit/OrvuErr.h"

class EntryInfo;
class Socket;

namespace xattr {

class StreamXattrState {
 public:
  static constexpr uint32_t kEndOfStream = 0;
  static constexpr uint32_t kSenderFailed = 0xFFFFFFFF;
  static constexpr uint32_t kMaxNameLen = 255;
  static constexpr uint64_t kMaxValueLen = 65536;
  static constexpr int kRecvTimeoutMs = 30000;

  StreamXattrState() = default;
  StreamXattrState(const StreamXattrState&) = delete;
  StreamXattrState& operator=(const StreamXattrState&) = delete;

  // Sends the stream; a value that cannot be read sends kSenderFailed and answers that error.
  // A failed send throws the socket's exception.
  OrvuErr StreamXattr(Socket* socket) const;
  // The same for the senders that stream extra data after their request; state is the
  // StreamXattrState.
  static OrvuErr StreamXattrFn(Socket* socket, void* state);
  // One attribute: TryAgain with name and value (the value may be empty), OK at the end of the
  // stream; anything else is a failure of the transfer (RpcSendFailed for a failed sender or a
  // short stream, NumericalValueOutOfRange for a length above the limits, InvalidArgument for a
  // name holding a NUL byte). Time-outs and disconnects throw the socket's exception.
  static OrvuErr ReadNextXattr(Socket* socket, std::string& name, std::vector<char>& value);

  EntryInfo* entry_info = nullptr;
  std::string path;
  std::vector<std::string> names;
};

}  // namespace xattr
