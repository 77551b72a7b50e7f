/*
 * Gives messages their default answers and carries a reply from object to socket. SendResponse has
 * Serialize encode the reply into the context's buffer, header first and payload after it, then
 * passes the bytes to the sink. When encoding fails, a short SpecialRespMsg is built in the same
 * buffer and sent instead. That buffer is shared by successive calls, so each one overwrites the
 * bytes of the last.
 */
#include "common/net/message/NetMessage.h"

#include <time.h>

#include "common/net/message/Encoder.h"
#include "common/net/message/MsgSink.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/SocketTk.h"

bool NetMessage::Process(RespCtx&) { return false; }
std::string NetMessage::ToStr() const { return "NoMsgDetails"; }
bool NetMessage::IgnoreWarning() { return false; }
// With no bits in the mask, a class that does not override this accepts no feature flag at all, as
// with MigrateFileMsg.
uint16_t NetMessage::GetFeatureMask() const { return 0; }
bool NetMessage::IsSupportMirroring() const { return false; }
bool NetMessage::IsSupportsOriginalClientID() const { return false; }
void NetMessage::RemoveIpv6Flag() {}
void NetMessage::RemoveSyncNicFlag() {}
void NetMessage::RemoveVersionInfo() {}

uint32_t NetMessage::Serialize(char* buf, uint32_t bufLen, bool* ok) const {
  // Below four bytes not even the length word fits: fail at once rather than write a fragment.
  Encoder enc = (buf == nullptr || bufLen < 4) ? Encoder() : Encoder(buf, bufLen);
  header_.Encode(enc);
  EncodePayload(enc);
  // The length is known only after the payload is encoded, so it replaces the msg_len the header
  // wrote, low byte first: 300 becomes 2C 01 00 00. header_ itself keeps its old value.
  if (buf != nullptr && bufLen >= 4) {
    uint32_t len = enc.position();
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(len >> (8 * i));
  }
  if (ok != nullptr) *ok = enc.Ok();
  return enc.position();
}

namespace {

uint64_t CoarseMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  // For example, 12 s and 345678901 ns give 12345; the fraction of a millisecond is dropped.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

}  // namespace

void NetMessage::RespCtx::SendResponse(const NetMessage& reply) const {
  bool ok = false;
  uint32_t len = reply.Serialize(buf_, buf_len_, &ok);
  if (!ok) {
    ORVU_LOG(LogTopic::kGeneral, kLogErr, "Failed to encode msg={} len={} buflen={} peer={}",
             OpCodes::ToStr(reply.msg_type()), reply.Serialize(nullptr, 0, nullptr), buf_len_, peer_name());
    // The requester is told instead of waiting for a reply that never comes.
    if (reply.msg_type() == SpecialRespMsg::kMsgType) return;
    // A refusal that itself did not fit has already returned above, so this cannot repeat. From
    // here ok and len describe the refusal.
    SpecialRespMsg refusal(static_cast<uint32_t>(OrvuErr::ArgumentTooLarge), "Reply too large");
    len = refusal.Serialize(buf_, buf_len_, &ok);
    if (!ok || sock_ == nullptr) return;
    socklen_t addrLen = (peer_ != nullptr && peer_->sa_family == AF_INET6) ? 28 : 16;
    sock_->Sendto(buf_, len, 0, peer_, addrLen);
    return;
  }
  if (sock_ == nullptr) return;
  ClockMs clock = clock_ != nullptr ? clock_ : CoarseMonotonicMs;
  // 28 and 16 are the sizes of the IPv6 and IPv4 socket addresses.
  socklen_t addrLen = (peer_ != nullptr && peer_->sa_family == AF_INET6) ? 28 : 16;
  // Only the send is timed, not the encoding. Exactly 1000 ms stays silent, 1001 is logged.
  uint64_t start = clock();
  sock_->Sendto(buf_, len, 0, peer_, addrLen);
  uint64_t used = clock() - start;
  if (used > 1000) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Sendto used={}ms peer={} msg={} msg_len={}", used, peer_name(),
             OpCodes::ToStr(reply.msg_type()), len);
  }
}

std::string NetMessage::RespCtx::peer_name() const {
  if (peer_ != nullptr) return SocketTk::SockaddrToStr(peer_);
  if (sock_ != nullptr) return sock_->ToStr();
  return "";
}
