// The record of one bucket link (a directory tied to an S3 bucket) as the master management node
// keeps it and the link operation message carries it, with its configurations, progress and the
// current run. The codec and the text form take no lock: a caller that encodes or prints a
// record that workers update holds link_lock or works on a copy.
//
// Binary form, little-endian, no padding; a string is a u32 byte count, the bytes and one NUL.
// The fields marked [vN] are present only when the record's own ver (the first field) is at
// least N, so a record always decodes as the version it was written with, and fields that an
// older version lacks keep the values the target record had before the read:
//   u32 ver, u32 id, string dir, u8 state, u8 owned_by_agent, u32 agent,
//   import: u32 bid, u8 scope, string prefix, string pattern, u8 preload, [v6] u8 import_all,
//   export: u32 bid, u8 scope, string prefix, string pattern, u8 name, string suffix,
//           [v6] u8 etag_scope,
//   subscribe: u8 subscribed, u8 sub_word (the low bytes), string sub_text1, u8 subscribe_byte1,
//              u8 subscribe_byte2,
//   import progress: u64 objects_counted, u64 files_created, u64 files_preloaded,
//                    string marker, [v3] u64 filter_time,
//   export progress: u64 export_total, u64 exported,
//   subscribe progress: u64 subscribe_count1, u64 subscribe_count2,
//   [v2] history (LinkHistory form), [v4] clean: i64 cold_time, string timer,
//   [v6] u8 subject_to_s3.
// Not encoded: link_lock, threads and strips, sub_text2 and sub_text3, import_error and
// export_error. A new record (version 6) encodes to 215 bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "common/net/message/EncDec.h"

namespace s3link {

constexpr uint32_t kBucketLinkRecordVersion = 6;

// The state byte of a link record, its names and the rules by which it may change. A plain
// one-byte value that reads and assigns like its byte; it takes no lock (the record's owner
// serialises every change).
class BucketLinkState {
 public:
  static constexpr uint8_t kInvalid = 0;
  static constexpr uint8_t kNew = 1;
  static constexpr uint8_t kImporting = 2;
  static constexpr uint8_t kImported = 3;
  static constexpr uint8_t kImported2 = 4;  // a second "Imported": counts as 3, never entered
  static constexpr uint8_t kExporting = 5;
  static constexpr uint8_t kExported = 6;
  static constexpr uint8_t kDeleting = 7;
  static constexpr uint8_t kDeleted = 8;
  static constexpr uint8_t kImportFailed = 9;
  static constexpr uint8_t kExportFailed = 10;

  BucketLinkState(uint8_t state = kInvalid) : value_(state) {}  // NOLINT: reads like its byte
  operator uint8_t() const { return value_; }                   // NOLINT

  // Whether the held state may change to new_state (force also restarts a running import or
  // export from itself and lets deletion start anywhere); stores it unless dry_run. Logs the
  // verdict on every call and "Changed state" only when it stores.
  bool ChangeTo(uint8_t new_state, bool dry_run, bool force);

  // "Unexpected" for 11 and above.
  static std::string StateToStr(uint8_t state);
  std::string ToStr() const { return StateToStr(value_); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_;
  }

 private:
  uint8_t value_;
};

namespace detail {
template <class Ctx>
inline constexpr bool kWritingLink = std::is_same_v<Ctx, Encoder>;
}  // namespace detail

struct ImportConfig {
  uint32_t bid = 0;
  uint8_t scope = 1;  // 1 All, 2 Pattern, 3 Prefix, 4 None
  std::string prefix;
  std::string pattern;
  uint8_t preload = 1;  // 1 Meta, 2 Meta+Data, 3 DataAsync
  bool import_all = false;
  uint32_t threads = 0;  // 0: the number of online CPUs
  uint32_t strips = 16;
};

struct ExportConfig {
  uint32_t bid = 0;
  uint8_t scope = 3;  // 1 None, 2 All, 3 DirtyOnly, 4 Pattern, 5 Prefix, 6 DirtyWithPattern, 7 DirtyWithPrefix
  std::string prefix;
  std::string pattern;
  uint8_t name = 1;  // 1 Same, 2 Suffix
  std::string suffix;
  uint8_t etag_scope = 0;  // 0 DontCheckETag, 1 CheckETag
  uint32_t threads = 0;
  uint32_t strips = 16;
};

struct SubscribeConfig {
  std::string sub_text1;
  uint32_t subscribed = 0;
  uint32_t sub_word = 0;
  std::string sub_text2;  // carried only by the subscribe request
  std::string sub_text3;  // likewise
  uint8_t subscribe_byte1 = 0;
  uint8_t subscribe_byte2 = 2;
};

struct ImportProgress {
  uint64_t objects_counted = 0;
  uint64_t files_created = 0;
  uint64_t files_preloaded = 0;
  std::string marker;
  uint64_t filter_time = 0;  // ms since the epoch; older objects count as imported
  uint32_t import_error = 0;
};

struct ExportProgress {
  uint64_t export_total = 0;
  uint64_t exported = 0;
  uint32_t export_error = 0;
};

struct SubscribeProgress {
  uint64_t subscribe_count1 = 0;
  uint64_t subscribe_count2 = 0;
};

struct CleanConfig {
  int64_t cold_time = 0;  // seconds
  std::string timer;
};

// One run of a link; times are local wall-clock texts "%Y-%m-%d %H:%M:%S", "--" while running.
// Form (63 bytes with two empty strings): u8 state, string start_time, string end_time,
// u64 listed, created, create_failed, preloaded, preload_failed, existing, u32 agent.
struct LinkHistory {
  static constexpr uint32_t kMinWireLen = 63;

  uint8_t state = 0;
  std::string start_time;
  std::string end_time = "--";
  uint64_t listed = 0;
  uint64_t created = 0;
  uint64_t create_failed = 0;
  uint64_t preloaded = 0;
  uint64_t preload_failed = 0;
  uint64_t existing = 0;
  uint32_t agent = 0;

  bool operator==(const LinkHistory&) const = default;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->state % encdec::Str(obj->start_time, 1) % encdec::Str(obj->end_time, 1) % obj->listed % obj->created %
        obj->create_failed % obj->preloaded % obj->preload_failed % obj->existing % obj->agent;
  }
};

using LinkHistoryList = std::deque<LinkHistory>;

struct BucketLinkOp;

class BucketLink {
 public:
  BucketLink() = default;
  // Copies every field from id on; the copy has its own unlocked link_lock and the version of a
  // new record.
  BucketLink(const BucketLink& other);
  // Takes every field from id on; keeps this record's link_lock and ver.
  BucketLink& operator=(const BucketLink& other);

  // Merges into this record the part of src that op names (see BucketLink.cpp); any other op,
  // the heartbeat included, changes nothing and is logged. id, dir, agent and ver never change.
  void Update(const BucketLink& src, const BucketLinkOp& op);
  // agent 0 is a caller's error: noted by Assert and stored all the same.
  void SetWorkingAgent(uint32_t agent_id);
  void UnsetWorkingAgent() { agent = 0; }

  // "(ver={} id={} dir={} state={} agent={} icfg={} ecfg={} iprog={} eprog={} clean={} subject_to_s3={})"
  std::string ToStr() const;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx);

  mutable std::shared_mutex link_lock;  // held for writing while a run updates the counters
  uint32_t ver = kBucketLinkRecordVersion;
  uint32_t id = 0;
  std::string dir;
  BucketLinkState state;
  bool owned_by_agent = false;
  uint32_t agent = 0;
  ImportConfig import_cfg;
  ExportConfig export_cfg;
  SubscribeConfig subscribe_cfg;
  ImportProgress import_progress;
  ExportProgress export_progress;
  SubscribeProgress subscribe_progress;
  LinkHistory history;
  CleanConfig clean_cfg;
  bool subject_to_s3 = false;
};

template <class This, class Ctx>
void BucketLink::Encode(This obj, Ctx& ctx) {
  using encdec::Str;
  ctx % obj->ver % obj->id % Str(obj->dir, 1) % obj->state % obj->owned_by_agent % obj->agent;

  auto& icfg = obj->import_cfg;
  ctx % icfg.bid % icfg.scope % Str(icfg.prefix, 1) % Str(icfg.pattern, 1) % icfg.preload;
  if (obj->ver >= 6) ctx % icfg.import_all;

  auto& ecfg = obj->export_cfg;
  ctx % ecfg.bid % ecfg.scope % Str(ecfg.prefix, 1) % Str(ecfg.pattern, 1) % ecfg.name % Str(ecfg.suffix, 1);
  if (obj->ver >= 6) ctx % ecfg.etag_scope;

  // subscribed and sub_word travel as their low bytes.
  auto& scfg = obj->subscribe_cfg;
  if constexpr (detail::kWritingLink<Ctx>) {
    ctx % static_cast<uint8_t>(scfg.subscribed) % static_cast<uint8_t>(scfg.sub_word);
  } else {
    uint8_t subscribed = 0;
    uint8_t sub_word = 0;
    ctx % subscribed % sub_word;
    scfg.subscribed = subscribed;
    scfg.sub_word = sub_word;
  }
  ctx % Str(scfg.sub_text1, 1) % scfg.subscribe_byte1 % scfg.subscribe_byte2;

  auto& iprog = obj->import_progress;
  ctx % iprog.objects_counted % iprog.files_created % iprog.files_preloaded % Str(iprog.marker, 1);
  if (obj->ver >= 3) ctx % iprog.filter_time;
  ctx % obj->export_progress.export_total % obj->export_progress.exported;
  ctx % obj->subscribe_progress.subscribe_count1 % obj->subscribe_progress.subscribe_count2;
  if (obj->ver >= 2) LinkHistory::Encode(&obj->history, ctx);
  if (obj->ver >= 4) ctx % obj->clean_cfg.cold_time % Str(obj->clean_cfg.timer, 1);
  if (obj->ver >= 6) ctx % obj->subject_to_s3;
}

}  // namespace s3link

template <>
struct encdec::MinWireSize<s3link::LinkHistory> {
  static constexpr uint32_t value = s3link::LinkHistory::kMinWireLen;
};
