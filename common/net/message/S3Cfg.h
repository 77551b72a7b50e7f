// The S3 configuration records that the management node sends: buckets, tiering rules, bucket
// links, tiering resync states and tiering file statistics. Plain values; copies own their
// strings. Each wire form is given next to its record (Encode holds both directions).
//
// The credentials of a bucket travel in clear inside its record because the peers send them so.
// They are never part of a text form, and their memory is wiped when a record lets go of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <type_traits>

#include "common/net/message/EncDec.h"
#include "common/net/message/S3BucketInfo.h"

// A string whose bytes are wiped when it is released, reassigned or moved from.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) : s_(std::move(s)) {}
  SecretString(const SecretString& o) : s_(o.s_) {}
  SecretString(SecretString&& o) noexcept : s_(o.s_) { o.Wipe(); }
  SecretString& operator=(const SecretString& o);
  SecretString& operator=(SecretString&& o) noexcept;
  ~SecretString() { Wipe(); }

  void Assign(const std::string& s);
  const std::string& value() const { return s_; }
  bool empty() const { return s_.empty(); }
  bool operator==(const SecretString& o) const { return s_ == o.s_; }

  // String field of alignment 1.
  friend Encoder& operator%(Encoder& enc, const SecretString& f) { return enc % encdec::Str(f.s_, 1); }
  friend Decoder& operator%(Decoder& dec, SecretString& f);

 private:
  // Clears the whole allocation, the short-string buffer included.
  void Wipe() noexcept;

  std::string s_;
};

// One S3 bucket. Wire form (strings unpadded; state is not on the wire):
//   u32 ver, u32 bucket_id, string host, string bucket_name, u8 protocol, u8 uri,
//   string access, string secret, string token, string region, u8 type, u8 is_valid,
//   u64 sfile_size, u32 file_executor_nr, u64 sfile_buffer_size, u32 multi_executor_nr,
//   u32 client_max_connections, u32 opaque_u32_a, u32 opaque_u32_b
// 78 bytes with every string empty.
struct S3BucketCfg {
  static constexpr uint8_t kUnset = 0xFF;
  static constexpr uint32_t kEmptyWireLen = 78;

  uint32_t ver = 0;
  uint32_t bucket_id = 0;
  std::string host;  // endpoint host names, comma-separated
  std::string bucket_name;
  uint8_t protocol = kUnset;  // 0 HTTPS, otherwise HTTP
  uint8_t uri = kUnset;       // 0 virtual-hosted, otherwise path-style
  SecretString access;
  SecretString secret;
  SecretString token;
  std::string region;
  uint8_t type = kUnset;
  bool is_valid = false;  // the client settings below replace the node's defaults
  uint64_t sfile_size = 0;
  uint32_t file_executor_nr = 0;
  uint64_t sfile_buffer_size = 0;
  uint32_t multi_executor_nr = 0;
  uint32_t client_max_connections = 0;
  uint32_t opaque_u32_a = 0;
  uint32_t opaque_u32_b = 0;
  uint8_t state = S3BucketInfo::kUp;  // run-time state on this node

  // The S3 client pool keys its clients by this: type, the opaque words and state do not count.
  bool operator==(const S3BucketCfg& o) const;
  // The pool's hash: access key, secret key and bucket id, so equal records hash alike.
  size_t Hash() const;

  // Labels of the credentials only, never their values.
  std::string ToStr() const;
  friend void PrintTo(const S3BucketCfg& cfg, std::ostream* os);

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->ver % obj->bucket_id % encdec::Str(obj->host, 1) % encdec::Str(obj->bucket_name, 1) % obj->protocol %
        obj->uri % obj->access % obj->secret % obj->token % encdec::Str(obj->region, 1) % obj->type % obj->is_valid %
        obj->sfile_size % obj->file_executor_nr % obj->sfile_buffer_size % obj->multi_executor_nr %
        obj->client_max_connections % obj->opaque_u32_a % obj->opaque_u32_b;
    // A bucket read from a peer starts up on this node.
    if constexpr (!std::is_const_v<std::remove_pointer_t<This>>) obj->state = S3BucketInfo::kUp;
  }
};

constexpr int kTieringCfgShort = 0;
constexpr int kTieringCfgFull = 1;

// One tiering rule. Wire form (strings padded to 4), full form:
//   u32 runtime_word, u32 tid, string eid, string path, S3BucketInfo buckets, i64 cold,
//   string timer, string policy, u32 nr_threads_s3_put, u32 nr_threads_s3_scan
// The short form ends after policy. 66 bytes full and 58 short with every string empty.
struct S3TieringCfg {
  S3TieringCfg() { buckets.state = S3BucketInfo::kUp; }
  // A copy runs nowhere yet: run-now flag false, runtime_word 0.
  S3TieringCfg(const S3TieringCfg& o) { CopyFrom(o); }
  S3TieringCfg& operator=(const S3TieringCfg& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  std::atomic<bool> exec_now{false};
  int64_t cold = 0;
  std::string timer;
  uint32_t runtime_word = 0;
  uint32_t tid = 0;
  S3BucketInfo buckets;
  std::string eid;
  std::string path;
  bool local_active = true;  // local to this node
  std::string policy;        // up to five "size:cold" items, comma-separated
  uint32_t nr_threads_s3_put = 0;
  uint32_t nr_threads_s3_scan = 0;

  std::string ToStr() const;

  template <class This, class Ctx>
  static void EncodeFmt(int format, This obj, Ctx& ctx) {
    ctx % obj->runtime_word % obj->tid % encdec::Str(obj->eid, 4) % encdec::Str(obj->path, 4) % obj->buckets %
        obj->cold % encdec::Str(obj->timer, 4) % encdec::Str(obj->policy, 4);
    if (format == kTieringCfgFull) ctx % obj->nr_threads_s3_put % obj->nr_threads_s3_scan;
  }
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    EncodeFmt(kTieringCfgFull, obj, ctx);
  }

 private:
  void CopyFrom(const S3TieringCfg& o);
};

// One bucket link as the S3 store holds it. Wire form:
//   u64 opaque_u64, u32 link_id, S3BucketInfo buckets, i64 cold, string timer (padded to 4),
//   u8 etag_refresh
struct S3LinkCfg {
  S3LinkCfg() { buckets.state = S3BucketInfo::kUp; }
  S3LinkCfg(const S3LinkCfg& o) { CopyFrom(o); }
  S3LinkCfg& operator=(const S3LinkCfg& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  std::atomic<bool> exec_now{false};  // local
  int64_t cold = 0;
  std::string timer;
  uint64_t opaque_u64 = 0;
  uint32_t link_id = 0;
  S3BucketInfo buckets;
  bool etag_refresh = false;  // false: the ETag refresh of the link's files is not supported

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->opaque_u64 % obj->link_id % obj->buckets % obj->cold % encdec::Str(obj->timer, 4) % obj->etag_refresh;
  }

 private:
  void CopyFrom(const S3LinkCfg& o);
};

// One flush: a tiering rule or a bucket link; exactly one flag is set once the flush runs.
struct S3FlushJobInfo {
  S3TieringCfg tiering_cfg;
  S3LinkCfg link_cfg;
  bool is_tiering = false;
  bool is_link = false;
};

// What an export learned of one file.
struct S3Statistic {
  uint32_t valid = 0;  // 1 once filled
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t s3_size = 0;  // the object's size as read back
};

enum class TieringResyncStatus : uint32_t {
  kNotRunning = 0,
  kFinished = 1,
  kRunning = 2,
  kInterrupted = 3,
  kError = 4,
};
// "Not-running", "Finished", "Running", "Interrupted", "Error"; "Unknown" for other values.
const char* TieringResyncStatusToStr(TieringResyncStatus status);

// Resync state of one tiering id between the two metadata servers of a mirror group. Wire form:
//   u32 tieringid, u64 start_time, u64 end_time, u8 is_full, u32 status, u32 epoch,
//   u64 total, u64 error, u64 success
struct S3TieringResyncInfo {
  uint32_t tieringid = 0;
  uint64_t start_time = 0;
  uint64_t end_time = 0;
  bool is_full = false;
  TieringResyncStatus status = TieringResyncStatus::kNotRunning;
  uint32_t epoch = 0;
  uint64_t total = 0;
  uint64_t error = 0;
  uint64_t success = 0;

  bool operator==(const S3TieringResyncInfo&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tieringid % obj->start_time % obj->end_time % obj->is_full % obj->status % obj->epoch % obj->total %
        obj->error % obj->success;
  }
};

// One line of the file statistics of a tiering rule. Wire form, 28 bytes:
//   u32 tiering_id, i64 cold_time, i64 size (0 on the catch-all line), u64 nr_files
struct TieringFileStatisticCfg {
  static constexpr uint32_t kWireLen = 28;
  uint32_t tiering_id = 0;
  int64_t cold_time = 0;
  int64_t size = 0;
  uint64_t nr_files = 0;

  bool operator==(const TieringFileStatisticCfg&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->tiering_id % obj->cold_time % obj->size % obj->nr_files;
  }
};

template <>
struct std::hash<S3BucketCfg> {
  size_t operator()(const S3BucketCfg& cfg) const { return cfg.Hash(); }
};

namespace encdec {
template <>
struct MinWireSize<S3BucketCfg> {
  static constexpr uint32_t value = S3BucketCfg::kEmptyWireLen;
};
template <>
struct MinWireSize<S3LinkCfg> {
  static constexpr uint32_t value = 8 + 4 + S3BucketInfo::kWireLen + 8 + 8 + 1;
};
template <>
struct MinWireSize<TieringFileStatisticCfg> {
  static constexpr uint32_t value = TieringFileStatisticCfg::kWireLen;
};
}  // namespace encdec
