/*
 * Carries the extended attributes of one entry over a socket, as sender and as reader. StreamXattr
 * reads and sends one attribute at a time, then an end mark; the other side calls ReadNextXattr
 * until it answers something other than TryAgain. Both sides must agree on field widths and order,
 * since nothing in the stream marks where an item begins.
 */
#include "mds/storage/StreamXattrState.h"

#include <cstring>
#include <mutex>

#include "common/net/message/EntryInfo.h"
#include "common/net/sock/Socket.h"
#include "mds/storage/MdsXattr.h"
#include "mds/storage/StoreLog.h"
#include "mds/storage/XattrTk.h"

namespace xattr {

namespace {

using storelog::Esc;

// The flag limits the line to once per process, however many empty values pass; sender and reader
// hold separate flags, so neither silences the other.
void LogSkippedValue(std::once_flag& once, const char* fn, const std::string& name) {
  std::call_once(once, [&] { STORE_LOG(fn, kLogInfo, "Skip invalid xattr value name={}", Esc(name)); });
}

std::once_flag& SendSkipOnce() {
  static std::once_flag once;
  return once;
}
std::once_flag& ReadSkipOnce() {
  static std::once_flag once;
  return once;
}

// The type of `v` fixes the width on the wire, so callers cast: a bare size_t name length would
// take 8 bytes on a 64-bit build where the reader expects 4.
template <typename T>
void Put(std::vector<char>& buf, T v) {
  const size_t at = buf.size();
  buf.resize(at + sizeof(v));
  memcpy(buf.data() + at, &v, sizeof(v));
}

}  // namespace

OrvuErr StreamXattrState::StreamXattr(Socket* socket) const {
  std::vector<char> buf;
  for (const std::string& name : names) {
    ValueResult value = entry_info != nullptr ? MdsXattr::GetXattr(entry_info, name, kMaxValueLen)
                                              : GetXattr(path, kUserXattrPrefix + name, kMaxValueLen);
    // The value is read before any byte of its item goes out, so the failure mark lands where the
    // reader expects a name length. Attributes already sent stay sent; the receiver learns only
    // here that the set is incomplete.
    if (value.err != OrvuErr::OK) {
      const uint32_t failed = kSenderFailed;
      socket->Send(&failed, sizeof(failed), 0);
      return value.err;
    }
    const uint64_t len = value.value.size();
    if (len == 0) LogSkippedValue(SendSkipOnce(), "StreamXattr", name);
    buf.clear();
    Put(buf, static_cast<uint32_t>(name.size()));
    buf.insert(buf.end(), name.begin(), name.end());
    Put(buf, len);
    buf.insert(buf.end(), value.value.begin(), value.value.end());
    // One send per item: name "ab" with a 3-byte value makes 4 + 2 + 8 + 3 = 17 bytes.
    socket->Send(buf.data(), buf.size(), 0);
  }
  const uint32_t end = kEndOfStream;
  socket->Send(&end, sizeof(end), 0);
  ORVU_LOG(LogTopic::kGeneral, kLogDbg, "Sent names nr={} file={}", names.size(),
           entry_info != nullptr ? entry_info->str() : Esc(path));
  return OrvuErr::OK;
}

OrvuErr StreamXattrState::StreamXattrFn(Socket* socket, void* state) {
  return static_cast<const StreamXattrState*>(state)->StreamXattr(socket);
}

OrvuErr StreamXattrState::ReadNextXattr(Socket* socket, std::string& name, std::vector<char>& value) {
  uint32_t nameLen = 0;
  if (socket->RecvExactT(&nameLen, sizeof(nameLen), 0, kRecvTimeoutMs) != sizeof(nameLen)) {
    return OrvuErr::RpcSendFailed;
  }
  if (nameLen == kEndOfStream) return OrvuErr::OK;
  // Tested before the range check, as 0xFFFFFFFF also exceeds kMaxNameLen and would otherwise be
  // reported as a bad length.
  if (nameLen == kSenderFailed) return OrvuErr::RpcSendFailed;
  if (nameLen > kMaxNameLen) return OrvuErr::NumericalValueOutOfRange;
  name.resize(nameLen);
  if (socket->RecvExactT(name.data(), nameLen, 0, kRecvTimeoutMs) != static_cast<ssize_t>(nameLen)) {
    return OrvuErr::RpcSendFailed;
  }
  uint64_t valueLen = 0;
  if (socket->RecvExactT(&valueLen, sizeof(valueLen), 0, kRecvTimeoutMs) != sizeof(valueLen)) {
    return OrvuErr::RpcSendFailed;
  }
  // Lengths come from the peer, so they are bounded before they size a buffer. The value is left
  // unread here, so the stream cannot be continued after this error.
  if (valueLen > kMaxValueLen) return OrvuErr::NumericalValueOutOfRange;
  // Checked after the whole item is read, so the stream stays in step for a caller that goes on.
  const bool badName = name.find('\0') != std::string::npos;
  // No value bytes follow a zero length; clearing keeps the previous attribute's value from
  // showing through when the caller reuses the vector.
  if (valueLen == 0) {
    value.clear();
    if (badName) return OrvuErr::InvalidArgument;
    LogSkippedValue(ReadSkipOnce(), "ReadNextXattr", name);
    return OrvuErr::TryAgain;
  }
  value.resize(valueLen);
  if (socket->RecvExactT(value.data(), valueLen, 0, kRecvTimeoutMs) != static_cast<ssize_t>(valueLen)) {
    return OrvuErr::RpcSendFailed;
  }
  if (badName) return OrvuErr::InvalidArgument;
  return OrvuErr::TryAgain;
}

}  // namespace xattr
