// Base of every request and reply: the header fields, the compat word and the virtual
// operations that the parser, the dispatcher and the reply writer call. A message's payload
// codec comes from its family (NetMessageFamilies.h); its layout is given next to each class.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "common/net/message/NetMessageHeader.h"

class Encoder;
class MsgSink;
struct HighResolutionStats;

class NetMessage {
 public:
  class RespCtx;

  virtual ~NetMessage() = default;
  // False: the request could not be handled and the connection is closed.
  virtual bool Process(RespCtx& ctx);
  virtual std::string ToStr() const;
  virtual bool IgnoreWarning();
  // The encoded request carries credentials: senders wipe its buffer once it is sent.
  virtual bool HoldsSecrets() const { return false; }
  // The feature_flags bits this class understands; a received message with any other bit is
  // refused before its payload is looked at.
  virtual uint16_t GetFeatureMask() const;
  virtual bool IsSupportMirroring() const;
  virtual bool IsSupportsOriginalClientID() const;
  virtual void RemoveIpv6Flag();
  virtual void RemoveSyncNicFlag();
  virtual void RemoveVersionInfo();
  virtual void EncodePayload(Encoder& enc) const = 0;
  // True when the payload was read whole and well-formed. String views taken by a payload point
  // into buf, which must then outlive the message.
  virtual bool DecodePayload(const char* buf, size_t len) = 0;

  const NetMessageHeader& header() const { return header_; }
  NetMessageHeader& header() { return header_; }

  uint16_t msg_type() const { return header_.msg_type; }
  void set_msg_type(uint16_t type) { header_.msg_type = type; }
  uint32_t msg_len() const { return header_.msg_len; }
  void set_msg_len(uint32_t len) { header_.msg_len = len; }
  uint16_t feature_flags() const { return header_.feature_flags; }
  void set_feature_flags(uint16_t flags) { header_.feature_flags = flags; }
  void AddFeatureFlag(uint16_t flag) { header_.feature_flags = static_cast<uint16_t>(header_.feature_flags | flag); }
  void ClearFeatureFlag(uint16_t flag) { header_.feature_flags = static_cast<uint16_t>(header_.feature_flags & ~flag); }
  bool IsFeatureFlagSet(uint16_t flag) const { return (header_.feature_flags & flag) != 0; }
  uint8_t compat_flags() const { return header_.compat_flags; }
  uint8_t msg_flags() const { return header_.msg_flags; }
  void set_msg_flags(uint8_t flags) { header_.msg_flags = flags; }
  void AddMsgFlag(uint8_t flag) { header_.msg_flags = static_cast<uint8_t>(header_.msg_flags | flag); }
  void ClearMsgFlag(uint8_t flag) { header_.msg_flags = static_cast<uint8_t>(header_.msg_flags & ~flag); }
  bool IsMsgFlagSet(uint8_t flag) const { return (header_.msg_flags & flag) != 0; }
  uint16_t target_id() const { return header_.target_id; }
  void set_target_id(uint16_t id) { header_.target_id = id; }
  uint32_t user_id() const { return header_.user_id; }
  void set_user_id(uint32_t id) { header_.user_id = id; }
  uint64_t seqno() const { return header_.seqno; }
  void set_seqno(uint64_t n) { header_.seqno = n; }
  uint64_t seqdone() const { return header_.seqdone; }
  void set_seqdone(uint64_t n) { header_.seqdone = n; }

  uint32_t compat_word() const { return compat_word_; }
  void set_compat_word(uint32_t w) { compat_word_ = w; }
  // While true the dispatcher gives the connection back after Process; cleared by whoever hands
  // it back early, so it is never released twice.
  bool release_sock() const { return release_sock_; }
  void set_release_sock(bool v) { release_sock_ = v; }
  // The client network (a CIDR text) on which the message arrived; set by the datagram servers.
  const std::string& net_name() const { return net_name_; }
  void set_net_name(std::string name) { net_name_ = std::move(name); }

  // Writes header and payload into buf; the first four bytes get the final length when they fit.
  // Returns the encoder's final position; ok tells whether everything fitted.
  uint32_t Serialize(char* buf, uint32_t bufLen, bool* ok) const;

 protected:
  explicit NetMessage(uint16_t type) { header_.msg_type = type; }
  NetMessage(const NetMessage&) = default;
  NetMessage& operator=(const NetMessage&) = default;

 private:
  uint32_t compat_word_ = 0;
  NetMessageHeader header_;
  bool release_sock_ = true;
  std::string net_name_;
};

// The reply context of one received request: the connection it came on, the datagram sender (null
// for a stream), and the buffer replies are encoded into. It does not own any of them.
class NetMessage::RespCtx {
 public:
  // Coarse monotonic milliseconds; replaceable so that send timing can be tested.
  using ClockMs = uint64_t (*)();

  RespCtx(MsgSink* sock, const struct sockaddr* peer, char* buf, uint32_t bufLen)
      : sock_(sock), peer_(peer), buf_(buf), buf_len_(bufLen) {}
  // The worker's extra buffer (null, 0 when it has none), the request's per-network statistics
  // record (null when the request is counted nowhere) and whether the server sent the request
  // to itself over its in-process connection.
  RespCtx(MsgSink* sock, const struct sockaddr* peer, char* buf, uint32_t bufLen, char* extraBuf,
          uint32_t extraBufLen, HighResolutionStats* stats, bool inProcess)
      : sock_(sock), peer_(peer), buf_(buf), buf_len_(bufLen), extra_buf_(extraBuf),
        extra_buf_len_(extraBufLen), stats_(stats), in_process_(inProcess) {}

  // Encodes the reply with its header into the reply buffer and sends it. A reply that does not
  // fit is logged and not sent (the buffer is never grown). Socket failures propagate.
  void SendResponse(const NetMessage& reply) const;
  std::string peer_name() const;

  MsgSink* sock() const { return sock_; }
  const struct sockaddr* peer() const { return peer_; }
  char* buf() const { return buf_; }
  uint32_t buf_len() const { return buf_len_; }
  char* extra_buf() const { return extra_buf_; }
  uint32_t extra_buf_len() const { return extra_buf_len_; }
  HighResolutionStats* stats() const { return stats_; }
  bool in_process() const { return in_process_; }
  void set_clock(ClockMs clock) { clock_ = clock; }

 private:
  MsgSink* sock_;
  const struct sockaddr* peer_;
  char* buf_;
  uint32_t buf_len_;
  char* extra_buf_ = nullptr;
  uint32_t extra_buf_len_ = 0;
  HighResolutionStats* stats_ = nullptr;
  bool in_process_ = false;
  ClockMs clock_ = nullptr;
};
