// Thread base of the master's resync streamers, and the writer of the resync packet.
//
// A resync stream is one request on a connection to the mirror secondary, then on the same
// connection a sequence of packets, each acknowledged by the secondary before the next is sent,
// then the end-of-stream packet, then the secondary's final reply. A packet, little-endian and
// without padding:
//   u32 pack_size   bytes that follow, not counting these 4; 0 alone ends the stream (no ack)
//   fields          the fields of the packet's tuple in tuple order:
//     enumeration (kv::FileType, kv::LogType, kv::KvOpType)   one byte, the value's low 8 bits
//     bool                                                    one byte, 0 or 1
//     std::string                                             u32 length n, n bytes, one NUL
//     std::vector<char>                                       u32 length n, n bytes
//     name list (std::vector<std::string>)                    u32 total (from this word to the
//                                                             end), u32 count, each name + NUL
//     record (DisposalEntry, recycle::RecycleKv)              the record's own Encode form
// The raw-inode packet written by StreamInode is (kv::FileType pack_type, string path,
// vector<char> content, bool isdel): 11 bytes plus the path and the content.
//
// The packets of a raw-tree stream (2115) by their leading kind byte, with the fields after it:
//   0 kRawKindInode        string name, bytes record ("user.orvu"), u8 delete 0      11 + n + m
//   1 kRawKindDentry       string name, u8 hardlink, bytes dentry record, u8 0       12 + n + m
//                          (hardlink 1: the name is a link of its entry's rof inode file, and
//                          the bytes are that file's whole record)
//   2 kRawKindDir          string name, bytes (empty), u8 delete 0                  11 + n
//   3 kRawKindInlinedDentry string name, string entry id, bytes record              15 + n + e + m
//   4 kRawKindDentryDirs   name list of dentries directories (at most 1000)         1 + list
// Kinds 0, 2 and 3 are followed by the file's user xattr stream when the request has has_xattrs.
//
// The streamer's base path ("replica/" + the directory of the current raw-inode stream) is used
// only by its own thread: StreamInode is meaningful only inside the stream callback of ResyncAt.
// Paths are relative to the metadata directory, the process's working directory.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/net/message/EncDec.h"
#include "common/net/sock/Socket.h"
#include "common/threading/Thread.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/OrvuErr.h"
#include "common/toolkit/Path.h"
#include "mds/kv/KvConstants.h"
#include "mds/resync/TreeDir.h"

namespace resyncpkt {

// One resync packet's block: exactly the length word plus the fields.
using PacketAllocFn = char* (*)(size_t len);
// The allocator of packet blocks; the default is a non-throwing new[]. Tests install one that
// fails; whatever it returns must be freed with delete[]. Returns the former one.
PacketAllocFn SetPacketAllocator(PacketAllocFn fn);
char* AllocPacket(size_t len);
// How long one acknowledgement may take to arrive.
inline constexpr int kAckWaitMs = 120000;
// Replaces the acknowledgement wait of every stream (tests shorten it); returns the former one.
int SetAckWaitMs(int ms);
int AckWaitMs();
// Waits (AckWaitMs, 120 s) for one reply of respType, an integer reply, and returns its result:
// InternalError when nothing usable arrived, RpcSendFailed for any other type (a control reply
// included). Time-outs and disconnects are the socket's exceptions.
OrvuErr RecvIntAck(Socket& sock, unsigned respType);

inline constexpr kv::FileType kRawKindInode = kv::FileType::kEntryIdOrInode;
inline constexpr kv::FileType kRawKindDentry = kv::FileType::kDentryName;
inline constexpr kv::FileType kRawKindDir = kv::FileType::kDirectory;
inline constexpr kv::FileType kRawKindInlinedDentry = static_cast<kv::FileType>(3);
inline constexpr kv::FileType kRawKindDentryDirs = static_cast<kv::FileType>(4);

template <class T>
concept PacketEnum = std::is_same_v<T, kv::FileType> || std::is_same_v<T, kv::LogType> ||
                     std::is_same_v<T, kv::KvOpType>;

template <PacketEnum T>
void PutField(Encoder& enc, T value) {
  enc.Put<uint8_t>(static_cast<uint8_t>(static_cast<uint32_t>(value) & 0xFF));
}
inline void PutField(Encoder& enc, bool value) { enc.Put<uint8_t>(value ? 1 : 0); }
inline void PutField(Encoder& enc, const std::string& s) { enc % encdec::Str(s, 1); }
inline void PutField(Encoder& enc, const std::vector<char>& bytes) {
  enc.Put<uint32_t>(static_cast<uint32_t>(bytes.size()));
  enc.PutBlock(bytes.data(), bytes.size());
}
template <encdec::StringCollection C>
void PutField(Encoder& enc, const C& names) {
  encdec::operator%(enc, names);
}
template <encdec::EncodableRecord T>
  requires(!encdec::Scalar<T>)
void PutField(Encoder& enc, const T& record) {
  T::Encode(&record, enc);
}

template <class Tuple>
void PutFields(Encoder& enc, const Tuple& fields) {
  std::apply([&enc](const auto&... f) { (PutField(enc, f), ...); }, fields);
}

// The size of the fields, measured without a buffer; 64 bits so that an oversized packet shows.
template <class Tuple>
uint64_t MeasureFields(const Tuple& fields) {
  if constexpr (std::is_same_v<Tuple, std::tuple<kv::FileType, std::string, std::vector<char>, bool>>) {
    return static_cast<uint64_t>(std::get<1>(fields).size()) + std::get<2>(fields).size() + 11;
  } else {
    // The one-byte leading enumeration is counted up front; the rest is measured.
    Encoder measure;
    uint64_t size = 0;
    std::apply(
        [&](const auto& first, const auto&... rest) {
          if constexpr (PacketEnum<std::remove_cvref_t<decltype(first)>>) {
            size = 1;
          } else {
            PutField(measure, first);
          }
          (PutField(measure, rest), ...);
        },
        fields);
    // A measured size that saturated reads as "too large for a packet".
    if (measure.position() == UINT32_MAX) return UINT64_MAX;
    return size + measure.position();
  }
}

}  // namespace resyncpkt

class SyncSlaveBase : public Thread {
 public:
  using StreamFn = OrvuErr (*)(Socket*, void*);

  SyncSlaveBase(std::string name, uint32_t secondaryNodeId);
  ~SyncSlaveBase() override;

  // Encodes the fields as one packet and sends it with one Send. OutOfMemory when the block
  // cannot be allocated, InternalError when the fields do not fit a packet; nothing is sent
  // then. A transport failure is the socket's exception and passes through.
  template <class... Fields>
  static OrvuErr SendResyncPacket(Socket& sock, const std::tuple<Fields...>& fields);
  // The end-of-stream packet (the four bytes 0).
  static OrvuErr SendEndOfStream(Socket& sock);
  // Sends the request of ResyncAt now if it still waits for the stream's first bytes: before a
  // wait for an entry lock, which may be long, so that the secondary sees its stream begun.
  static void SendHeldRequest(Socket& sock);

  // Opens a raw-inode stream for dir (relative to "replica") on the secondary, lets streamFn
  // write its packets and returns the stream's result.
  OrvuErr ResyncAt(TreeDirType dirType, const Path& dir, bool wholeDir, bool isCasefold, StreamFn streamFn,
                   void* arg);
  // Streams the metadata file name (relative to the base path) as one packet, then its user
  // xattrs, then waits for the acknowledgement. OK without sending when the file is gone.
  OrvuErr StreamInode(Socket& sock, std::string name, bool isDir);
  // Waits for one ResyncRawInodesRespMsg and returns its result.
  static OrvuErr RecvAck(Socket& sock);
  static uint32_t ConvertToResyncFlag(TreeDirType t);

  void Run() override;

  bool running();
  void set_only_terminate_if_idle(bool on);
  bool only_terminate_if_idle();
  uint32_t secondary_node_id() const { return secondary_node_id_; }
  const Path& base_path() const { return base_path_; }

 protected:
  virtual void syncLoop() = 0;

 private:
  Path base_path_;
  const uint32_t secondary_node_id_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool running_ = false;
  bool only_terminate_if_idle_ = false;
};

template <class... Fields>
OrvuErr SyncSlaveBase::SendResyncPacket(Socket& sock, const std::tuple<Fields...>& fields) {
  const uint64_t measured = resyncpkt::MeasureFields(fields);
  // A block must be addressable by the u32 positions of the encoder, length word included.
  const uint64_t total64 = measured > UINT32_MAX - 4u ? 0 : measured + 4;
  const uint32_t packSize = static_cast<uint32_t>(total64 == 0 ? UINT32_MAX : measured);
  if (total64 == 0) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to encode pack_size={} total_size={} size={}", packSize, 0, measured);
    return OrvuErr::InternalError;
  }
  const uint32_t total = static_cast<uint32_t>(total64);
  std::unique_ptr<char[]> block(resyncpkt::AllocPacket(total));
  if (!block) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to allocate memory for resync packet");
    return OrvuErr::OutOfMemory;
  }
  Encoder enc(block.get(), total);
  enc.Put<uint32_t>(packSize);
  resyncpkt::PutFields(enc, fields);
  if (!enc.Ok() || enc.position() != total) {
    ORVU_LOG(LogTopic::kMirroring, kLogErr, "Failed to encode pack_size={} total_size={} size={}", packSize, total,
             enc.position());
    return OrvuErr::InternalError;
  }
  sock.Send(block.get(), total, 0);
  return OrvuErr::OK;
}
