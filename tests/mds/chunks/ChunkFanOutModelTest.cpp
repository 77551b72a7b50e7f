// The chunk fan-out against a model, over random steps through the production helpers (close,
// unlink, attribute refresh, truncate) and the application's real node registry and connection
// pool. Files are striped over 1-4 storage targets, mirror groups (only their master is asked)
// or erasure-coding groups, a few with an id the cluster map does not know. Each step gives
// every target one answer: success, an error, "not found", "unknown target", a reply the
// message layer refuses, a dropped connection, a reply after the wait, or none. After every step
// the helper's result must be the one the fold of that operation gives for those answers (never
// success while a target that counts failed), each target got exactly its requests (one, two
// after a transport failure: the request client's retry) naming the file and its own pattern
// id, no other target got any, the inode's chunk records, size, failure flag and hot-size total
// are the model's, and the step ended within its waits. A reply given after the wait carries a
// version and size no other answer has, so taking it later as another request's answer shows.
// ORVU_CHUNK_MODEL_SEED=<n> replays one seed (parameter 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/net/message/CloseChunkMsg.h"
#include "common/net/message/GetChunkFileAttribsMsg.h"
#include "common/net/message/MirrorPingMsg.h"
#include "common/net/message/PoolRecord.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/TruncLocalFileMsg.h"
#include "common/net/message/UnlinkLocalFileMsg.h"
#include "common/nodes/MsgLib.h"
#include "mds/chunks/MsgHelperClose.h"
#include "mds/chunks/MsgHelperStat.h"
#include "mds/chunks/MsgHelperTrunc.h"
#include "mds/chunks/MsgHelperUnlink.h"
#include "tests/mds/chunks/ChunkWireFixture.h"
#include "tests/peers/ScriptedPeer.h"

namespace chunkmodel {

using chunkstest::ChunkWireTest;
using testpeers::OssAnswer;
using testpeers::OssRecord;

constexpr uint32_t kChunk = 65536;
// Short enough for many timed-out steps per case, long enough that a sanitizer build sharing two
// cores with the other test entries never misses a prompt reply.
constexpr int kRpcMs = 500;
// Past one wait and before the retry's wait ends: the first late reply meets a closed socket
// while the retry waits, the retry's reply arrives once the call has returned.
constexpr int kLateMs = kRpcMs + 60;
// The longest a connection pool waits for the peer's end when it closes a failed socket.
constexpr int kPoolCloseWaitMs = 500;
// Outside every reply's feature mask: the message layer refuses the reply.
constexpr uint16_t kRefusedFlags = 0x80;
constexpr uint16_t kUnknownTarget = 999;
constexpr uint16_t kUnknownGroup = 9;
constexpr uint64_t kLateVersion = 1000000;
constexpr int64_t kLateSize = 31415;

enum class Op { kClose, kUnlink, kRefresh, kTrunc };
enum class Kind { kOk, kError, kNotFound, kUnknown, kRefused, kDrop, kLate, kSilent };

const char* OpName(Op op) {
  switch (op) {
    case Op::kClose:
      return "close";
    case Op::kUnlink:
      return "unlink";
    case Op::kRefresh:
      return "refresh";
    case Op::kTrunc:
      return "trunc";
  }
  return "?";
}

const char* KindName(Kind k) {
  static const char* const names[] = {"ok", "error", "not-found", "unknown", "refused", "drop", "late", "silent"};
  return names[static_cast<int>(k)];
}

bool IsTransport(Kind k) { return k == Kind::kRefused || k == Kind::kDrop || k == Kind::kLate || k == Kind::kSilent; }
bool IsSlow(Kind k) { return k == Kind::kLate || k == Kind::kSilent; }

// One target's answer in a step; attrs is what a reply carries.
struct Answer {
  Kind kind = Kind::kOk;
  OrvuErr err = OrvuErr::OK;  // kError
  DynamicFileAttribs attrs;
};

struct Step {
  size_t file = 0;
  Op op = Op::kRefresh;
  int max_idx = 0;   // close: the highest target index the handle used
  long length = 0;   // trunc
  std::vector<Answer> answers;  // one per target index
};

// What the model keeps of one chunk record.
struct Rec {
  int64_t size = 0;
  uint64_t ver = 0;
  bool operator==(const Rec&) const = default;
};

struct ModelFile {
  std::string eid;
  StripePatternType type = StripePatternType::kRaid0;
  std::vector<uint16_t> ids;
  std::shared_ptr<FileInode> inode;
  std::vector<Rec> recs;
  bool last_failed = false;
  uint64_t hot = 0;
};

// The slot a helper fills for one target, as the model sees it.
struct Slot {
  bool asked = false;     // a request went out
  bool replied = false;   // a reply was taken (any result)
  OrvuErr value = OrvuErr::OK;  // the target's result: the reply's or the transport's
  DynamicFileAttribs attrs;
  bool failed = false;
  bool in_use = false;
};

uint64_t SeedOf(uint64_t param) {
  if (param != 0) return param;
  const char* v = std::getenv("ORVU_CHUNK_MODEL_SEED");
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : static_cast<uint64_t>(std::random_device{}());
}

OrvuErr MapStorage(OrvuErr e) {
  return e == OrvuErr::IoError || e == OrvuErr::ReadonlyFilesystem ? OrvuErr::RemoteFilesystemError : e;
}

bool IsUnknown(OrvuErr e) { return e == OrvuErr::UknownNode || e == OrvuErr::UnknownOsd; }

class ChunkFanOutModelTest : public ChunkWireTest {
 protected:
  ChunkFanOutModelTest() {
    maps_.AddOssGroup({3, 109, 110});
    maps_.AddOssGroup({4, 111, 112});
    std::list<ECGroup> groups;
    for (uint16_t m = 105; m <= 108; ++m) groups.push_back(ECGroup{2, 1, m, {m}});
    maps_.ec_groups.SyncECGroupMapFromLists({1, 2, 3, 4}, groups);
    app_.timeout = RpcTimeoutCfg::Exact(kRpcMs);
    app_.StartWorkers(4);
  }

  // The storage target a pattern id reaches: the id itself, or its group's master.
  static std::optional<uint16_t> Resolve(StripePatternType type, uint16_t id) {
    static const std::map<uint16_t, uint16_t> mirror = {{1, 101}, {2, 103}, {3, 109}, {4, 111}};
    static const std::map<uint16_t, uint16_t> ec = {{1, 105}, {2, 106}, {3, 107}, {4, 108}};
    const std::map<uint16_t, uint16_t>* groups = nullptr;
    if (type == StripePatternType::kMirror) groups = &mirror;
    if (type == StripePatternType::kEC) groups = &ec;
    if (!groups) return id == kUnknownTarget ? std::nullopt : std::optional<uint16_t>(id);
    auto it = groups->find(id);
    return it == groups->end() ? std::nullopt : std::optional<uint16_t>(it->second);
  }

  ModelFile MakeFile(const std::string& eid, StripePatternType type, const std::vector<uint16_t>& ids) {
    DiskFileInode rec(eid);
    std::shared_ptr<StripePattern> p = StripePattern::Create(type, kChunk, 1, static_cast<uint32_t>(ids.size()));
    p->MutableStripeOsds() = ids;
    rec.pattern = p;
    rec.orig_parent_uid = 1000;
    rec.orig_peid = "P" + eid;
    rec.stat.mode = 0100644;
    ModelFile f;
    f.eid = eid;
    f.type = type;
    f.ids = ids;
    f.inode = std::make_shared<FileInode>(eid, &rec, DirEntryType::kRegularFile, 0);
    f.recs.assign(ids.size(), Rec{});
    return f;
  }

  // Files of every shape: Raid0 over 1-4 targets (one naming a target the map lacks), mirror
  // groups 1-4 (one naming an unknown group) and erasure-coding groups 1-4.
  void MakeFiles(std::mt19937_64& rng) {
    std::vector<uint16_t> pool = {101, 102, 103, 104, 105, 106, 107, 108, 113, 114, 115, 116};
    for (int i = 0; i < 7; ++i) {
      const std::string eid = "F" + std::to_string(i);
      const size_t n = 1 + rng() % 4;
      std::vector<uint16_t> ids;
      StripePatternType type;
      switch (i % 3) {
        case 0: {
          type = StripePatternType::kRaid0;
          std::shuffle(pool.begin(), pool.end(), rng);
          ids.assign(pool.begin(), pool.begin() + static_cast<long>(n));
          if (i == 3) ids[rng() % n] = kUnknownTarget;
          break;
        }
        case 1: {
          type = StripePatternType::kMirror;
          std::vector<uint16_t> g = {1, 2, 3, 4};
          std::shuffle(g.begin(), g.end(), rng);
          ids.assign(g.begin(), g.begin() + static_cast<long>(n));
          if (i == 4) ids[rng() % n] = kUnknownGroup;
          break;
        }
        default: {
          type = StripePatternType::kEC;
          std::vector<uint16_t> g = {1, 2, 3, 4};
          std::shuffle(g.begin(), g.end(), rng);
          ids.assign(g.begin(), g.begin() + static_cast<long>(n));
          break;
        }
      }
      files_.push_back(MakeFile(eid, type, ids));
    }
  }

  Answer RandomAnswer(std::mt19937_64& rng, Op op, const Rec& rec) {
    // Weights: ok 12, error 3, not-found 1, unknown 1, refused 1, drop 1, late 1, silent 1.
    static const Kind table[] = {Kind::kOk,      Kind::kOk,      Kind::kOk,     Kind::kOk,    Kind::kOk,
                                 Kind::kOk,      Kind::kOk,      Kind::kOk,     Kind::kOk,    Kind::kOk,
                                 Kind::kOk,      Kind::kOk,      Kind::kError,  Kind::kError, Kind::kError,
                                 Kind::kNotFound, Kind::kUnknown, Kind::kRefused, Kind::kDrop, Kind::kLate,
                                 Kind::kSilent};
    Answer a;
    a.kind = table[rng() % std::size(table)];
    // An unlink reply is a bare result: there is no shape to break.
    if (a.kind == Kind::kRefused && op == Op::kUnlink) a.kind = Kind::kDrop;
    if (a.kind == Kind::kError) {
      std::vector<OrvuErr> errs = {OrvuErr::IoError, OrvuErr::ReadonlyFilesystem, OrvuErr::NoSpaceLeft};
      if (op == Op::kClose) errs.insert(errs.end(), {OrvuErr::InUse, OrvuErr::InUse, OrvuErr::InUse});
      if (op == Op::kTrunc) errs.push_back(OrvuErr::ArgumentTooLarge);
      if (op == Op::kUnlink) errs.push_back(OrvuErr::UknownNode);
      a.err = errs[rng() % errs.size()];
    }
    // A handle another client still holds: common where closes meet, rare in a uniform draw.
    if (op == Op::kClose && a.kind == Kind::kOk && rng() % 5 == 0) {
      a.kind = Kind::kError;
      a.err = OrvuErr::InUse;
    }
    // Now and then an older version than the record holds: it must not replace the record.
    a.attrs.ver = rec.ver > 1 && rng() % 6 == 0 ? rec.ver - 1 : ++version_;
    a.attrs.size = static_cast<int64_t>(rng() % (4 * kChunk + 1));
    a.attrs.blocks = static_cast<uint64_t>(a.attrs.size) / 512;
    a.attrs.mtime_s = 1000 + static_cast<int64_t>(version_);
    a.attrs.atime_s = 1000 + static_cast<int64_t>(version_);
    a.attrs.hot_size = static_cast<int64_t>(rng() % 1000);
    if (a.kind == Kind::kLate) {
      a.attrs.ver = kLateVersion + version_;
      a.attrs.size = kLateSize;
      a.attrs.hot_size = 777777;
    }
    return a;
  }

  Step RandomStep(std::mt19937_64& rng) {
    Step s;
    s.file = rng() % files_.size();
    const ModelFile& f = files_[s.file];
    const Op ops[] = {Op::kClose, Op::kUnlink, Op::kRefresh, Op::kTrunc};
    s.op = ops[rng() % 4];
    if (s.op == Op::kTrunc && f.type != StripePatternType::kEC) s.op = Op::kRefresh;
    s.max_idx = static_cast<int>(rng() % (f.ids.size() + 2)) - 1;  // -1 .. n
    s.length = static_cast<long>(rng() % (8 * kChunk + 1));
    for (const Rec& r : f.recs) s.answers.push_back(RandomAnswer(rng, s.op, r));
    return s;
  }

  static uint16_t ReqType(Op op) {
    switch (op) {
      case Op::kClose:
        return CloseChunkMsg::kMsgType;
      case Op::kUnlink:
        return UnlinkLocalFileMsg::kMsgType;
      case Op::kRefresh:
        return GetChunkFileAttribsMsg::kMsgType;
      case Op::kTrunc:
        return TruncLocalFileMsg::kMsgType;
    }
    return 0;
  }

  static uint16_t ReplyFlags(Op op) {
    switch (op) {
      case Op::kClose:
        return CloseChunkRespMsg::kFlagNsec | CloseChunkRespMsg::kFlagTrailingHotSize;
      case Op::kTrunc:
        return TruncLocalFileRespMsg::kFlagNsec | TruncLocalFileRespMsg::kFlagHotSize;
      case Op::kRefresh:
        return GetChunkFileAttribsRespMsg::kFlagNsec;
      case Op::kUnlink:
        return 0;
    }
    return 0;
  }

  // The standing answers of the step's targets: a retry meets the same answer.
  void Script(const Step& s) {
    oss_.ClearAnswers();
    const ModelFile& f = files_[s.file];
    const uint16_t type = ReqType(s.op);
    for (size_t i = 0; i < f.ids.size(); ++i) {
      std::optional<uint16_t> t = Resolve(f.type, f.ids[i]);
      if (!t) continue;
      const Answer& a = s.answers[i];
      OssAnswer o;
      o.attrs = a.attrs;
      o.reply_flags = ReplyFlags(s.op);
      switch (a.kind) {
        case Kind::kOk:
          break;
        case Kind::kError:
          o.result = a.err;
          break;
        case Kind::kNotFound:
          o.result = OrvuErr::DontExist;
          break;
        case Kind::kUnknown:
          o.result = OrvuErr::UnknownOsd;
          break;
        case Kind::kRefused:
          o.reply_flags = kRefusedFlags;
          break;
        case Kind::kDrop:
          o = OssAnswer::Drop();
          break;
        case Kind::kLate:
          o.delay_ms = kLateMs;
          break;
        case Kind::kSilent:
          o = OssAnswer::Silence();
          break;
      }
      oss_.SetAnswer(type, *t, o);
    }
  }

  // The target's slot before the helper's fold: what it asked and what came back.
  static std::vector<Slot> Exchanges(const ModelFile& f, const Step& s, size_t n) {
    std::vector<Slot> slots(f.ids.size());
    for (size_t i = 0; i < n; ++i) {
      Slot& slot = slots[i];
      if (!Resolve(f.type, f.ids[i])) {
        slot.value = OrvuErr::UnknownOsd;
        continue;
      }
      slot.asked = true;
      const Answer& a = s.answers[i];
      if (IsTransport(a.kind)) {
        slot.value = OrvuErr::RpcSendFailed;
        continue;
      }
      slot.replied = true;
      slot.attrs = a.attrs;
      slot.value = a.kind == Kind::kOk         ? OrvuErr::OK
                   : a.kind == Kind::kError    ? a.err
                   : a.kind == Kind::kNotFound ? OrvuErr::DontExist
                                               : OrvuErr::UnknownOsd;
    }
    return slots;
  }

  // FileInode::SetDynAttribs as the model sees it: newer reports of slots that did not fail (or
  // are only in use) replace the record; the failure flag says whether any slot failed.
  static void Merge(ModelFile& f, const std::vector<Slot>& slots) {
    bool failed = false;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (s.failed || s.in_use) failed = true;
      if (s.failed && !s.in_use) continue;
      if (s.attrs.ver > f.recs[i].ver) f.recs[i] = Rec{s.attrs.size, s.attrs.ver};
    }
    f.last_failed = failed;
  }

  // The model's answer to one step; updates the model file.
  OrvuErr Expect(ModelFile& f, const Step& s, std::vector<size_t>* asked) {
    const size_t all = f.ids.size();
    switch (s.op) {
      case Op::kClose: {
        if (s.max_idx < 0) return OrvuErr::OK;
        const size_t n = std::min<size_t>(static_cast<size_t>(s.max_idx) + 1, all);
        std::vector<Slot> slots = Exchanges(f, s, n);
        for (size_t i = 0; i < n; ++i) asked->push_back(i);
        OrvuErr result = OrvuErr::OK;
        uint64_t hot = 0;
        if (s.max_idx == 0 && f.type == StripePatternType::kRaid0) {
          // In the calling thread: a storage-side error other than "in use" is the result, "in
          // use" never; every failure marks its slot.
          for (size_t i = 0; i < n; ++i) {
            Slot& slot = slots[i];
            if (slot.value == OrvuErr::OK) {
              hot += static_cast<uint64_t>(slot.attrs.hot_size);
              continue;
            }
            slot.failed = true;
            if (!slot.replied) {
              if (result == OrvuErr::OK) result = slot.value;
            } else if (slot.value == OrvuErr::InUse) {
              slot.in_use = true;
            } else {
              result = slot.value;
            }
          }
        } else {
          // In target order: "in use" is noted and passed, the first other failure ends the
          // examination and is the result; slots past it keep what their reply brought.
          for (size_t i = 0; i < n; ++i) {
            Slot& slot = slots[i];
            result = slot.value;
            if (result == OrvuErr::OK) {
              hot += static_cast<uint64_t>(slot.attrs.hot_size);
              continue;
            }
            slot.failed = true;
            if (result != OrvuErr::InUse) break;
            slot.in_use = true;
          }
        }
        f.hot = hot;
        Merge(f, slots);
        return MapStorage(result);
      }
      case Op::kUnlink: {
        std::vector<Slot> slots = Exchanges(f, s, all);
        for (size_t i = 0; i < all; ++i) asked->push_back(i);
        const bool parallel = all > 1 || f.type != StripePatternType::kRaid0;
        for (const Slot& slot : slots) {
          if (slot.value == OrvuErr::OK) continue;
          // Unknown targets are done: in the calling thread only when the exchange says so.
          if (IsUnknown(slot.value) && (parallel || !slot.asked)) continue;
          return slot.value;
        }
        return OrvuErr::OK;
      }
      case Op::kRefresh:
      case Op::kTrunc: {
        std::vector<Slot> slots = Exchanges(f, s, all);
        for (size_t i = 0; i < all; ++i) asked->push_back(i);
        OrvuErr result = OrvuErr::OK;
        uint64_t hot = 0;
        for (Slot& slot : slots) {
          // A refresh takes no attributes from a failed target; a truncate keeps what any reply
          // brought, but the failure flag keeps it out of the record.
          if (s.op == Op::kRefresh && slot.value != OrvuErr::OK) slot.attrs = DynamicFileAttribs{};
          if (slot.value != OrvuErr::OK) {
            slot.failed = true;
            result = slot.value;
          } else {
            hot += static_cast<uint64_t>(slot.attrs.hot_size);
          }
        }
        if (s.op == Op::kTrunc) {
          f.hot = hot;
          result = MapStorage(result);
        }
        Merge(f, slots);
        return result;
      }
    }
    return OrvuErr::InternalError;
  }

  OrvuErr Run(ModelFile& f, const Step& s, std::vector<DynamicFileAttribs>& attrs) {
    switch (s.op) {
      case Op::kClose:
        return MsgHelperClose::closeChunkFile(7, FileS3Info::Empty(), "1A#" + f.eid, s.max_idx, f.inode, nullptr, 33,
                                              &attrs);
      case Op::kUnlink:
        return MsgHelperUnlink::unlinkChunkFilesInternal(f.inode, 0xFFFFFFFF, true, true, -1);
      case Op::kRefresh:
        // The form MsgHelperStat::refreshDynAttribs chooses by the number of targets.
        return f.ids.size() == 1 ? MsgHelperStat::refreshDynAttribsSequential(f.inode, f.eid, 44)
                                 : MsgHelperStat::refreshDynAttribsParallel(f.inode, f.eid, 44);
      case Op::kTrunc:
        return MsgHelperTrunc::truncChunkFile(f.inode, nullptr, s.length, false, false, 0, 55, FileS3Info::Empty(),
                                              attrs);
    }
    return OrvuErr::InternalError;
  }

  // The file size the inode derives from its records: L the most chunks any record holds, h the
  // last record holding L, size = chunk x (h x L + (n - 1 - h) x (L - 1)) + size of record h.
  static int64_t ModelSize(const ModelFile& f) {
    bool known = false;
    for (const Rec& r : f.recs) known = known || r.ver != 0;
    if (!known || f.recs.empty()) return 0;
    uint64_t best = 0;
    size_t last = 0;
    for (size_t j = 0; j < f.recs.size(); ++j) {
      const uint64_t chunks = (static_cast<uint64_t>(f.recs[j].size) + kChunk - 1) / kChunk;
      if (j == 0 || chunks >= best) {
        best = chunks;
        last = j;
      }
    }
    if (best == 0) return 0;
    const uint64_t n = f.recs.size();
    return static_cast<int64_t>(uint64_t{kChunk} * (last * best + (best - 1) * (n - 1 - last)) +
                                static_cast<uint64_t>(f.recs[last].size));
  }

  static std::string Describe(const ModelFile& f, const Step& s) {
    std::ostringstream out;
    out << OpName(s.op) << " " << f.eid << " " << StripePattern::TypeToStr(f.type) << " ids=";
    for (uint16_t id : f.ids) out << id << ",";
    if (s.op == Op::kClose) out << " max_idx=" << s.max_idx;
    if (s.op == Op::kTrunc) out << " length=" << s.length;
    out << " answers=";
    for (const Answer& a : s.answers) {
      out << KindName(a.kind);
      if (a.kind == Kind::kError) out << "(" << OrvuErrToStr(a.err) << ")";
      out << "/v" << a.attrs.ver << "/s" << a.attrs.size << " ";
    }
    return out.str();
  }

  // Requests of the step, per storage target: each asked target exactly its own, naming the
  // file and its pattern id; nobody else anything.
  void CheckRequests(const ModelFile& f, const Step& s, const std::vector<size_t>& asked) {
    const uint16_t type = ReqType(s.op);
    std::map<uint16_t, size_t> want;  // storage target -> requests
    std::map<uint16_t, uint16_t> pattern_id;
    std::map<uint16_t, int64_t> local_pos;
    for (size_t i : asked) {
      std::optional<uint16_t> t = Resolve(f.type, f.ids[i]);
      if (!t) continue;
      want[*t] = IsTransport(s.answers[i].kind) ? 2 : 1;
      pattern_id[*t] = f.ids[i];
    }
    std::map<uint16_t, size_t> got;
    for (const OssRecord& r : oss_.records()) {
      if (r.type() == MirrorPingMsg::kMsgType) continue;  // a pool's probe of a pair it marked down
      EXPECT_EQ(r.type(), type) << "request of another kind";
      ++got[r.target()];
      EXPECT_EQ(r.entry_id, f.eid) << "request to " << r.target() << " names another file";
      uint16_t payload_id = 0;
      const PathInfo* path = nullptr;
      if (const auto* m = r.As<CloseChunkMsg>()) {
        payload_id = m->target_id;
        path = &m->path;
      } else if (const auto* m = r.As<UnlinkLocalFileMsg>()) {
        payload_id = m->target_id;
        path = &m->path;
      } else if (const auto* m = r.As<GetChunkFileAttribsMsg>()) {
        payload_id = m->target_id;
        path = &m->path;
      } else if (const auto* m = r.As<TruncLocalFileMsg>()) {
        payload_id = m->target_id;
        path = &m->path;
        auto [it, fresh] = local_pos.emplace(r.target(), m->local_pos);
        if (!fresh) {
          EXPECT_EQ(it->second, m->local_pos) << "the retry to " << r.target() << " cut elsewhere";
        }
      } else {
        ADD_FAILURE() << "request to " << r.target() << " did not decode";
        continue;
      }
      auto pid = pattern_id.find(r.target());
      if (pid != pattern_id.end()) {
        EXPECT_EQ(payload_id, pid->second) << "target " << r.target();
      }
      ASSERT_NE(path, nullptr);
      EXPECT_EQ(*path, (PathInfo{1000, "P" + f.eid}));
    }
    EXPECT_EQ(got, want) << "requests per storage target (secondaries 102, 104, 110, 112 are never asked for a "
                            "mirror file)";
    if (s.op == Op::kTrunc && local_pos.size() == f.ids.size()) {
      int64_t sum = 0;
      for (const auto& [t, pos] : local_pos) sum += pos;
      EXPECT_EQ(sum, s.length) << "the local lengths add up to the new length";
    }
  }

  void CheckInode(const ModelFile& f) {
    std::vector<Rec> recs;
    {
      std::shared_lock lock(f.inode->inode_lock());
      for (const ChunkFileInfo& c : f.inode->chunk_infos()) recs.push_back(Rec{c.size, c.version});
      EXPECT_EQ(f.inode->disk_inode().hot_size, f.hot) << "hot-size total";
    }
    ASSERT_EQ(recs.size(), f.recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i], f.recs[i]) << "chunk record " << i << ": size " << recs[i].size << " ver " << recs[i].ver
                                    << ", model size " << f.recs[i].size << " ver " << f.recs[i].ver
                                    << (recs[i].ver >= kLateVersion ? " (a late reply was taken)" : "");
    }
    EXPECT_EQ(f.inode->last_update_failed(), f.last_failed) << "failure flag of the last merge";
    auto [err, st] = f.inode->GetStat(false);
    EXPECT_EQ(err, f.last_failed ? OrvuErr::AttrOutdated : OrvuErr::OK);
    EXPECT_EQ(st.size, ModelSize(f)) << "file size from the chunk records";
  }

  void DoStep(const Step& s) {
    ModelFile& f = files_[s.file];
    const std::string what = Describe(f, s);
    SCOPED_TRACE(what);
    oss_.ClearRecords();
    Script(s);

    std::vector<size_t> asked;
    const OrvuErr want = Expect(f, s, &asked);
    // Bounded: a slow target costs the reply wait and the pool's close of the socket (which
    // waits for the peer's end of it) twice, the retry's included; the calling thread asks at
    // most one target, the workers ask theirs side by side.
    bool slow = false;
    for (size_t i : asked) slow = slow || (Resolve(f.type, f.ids[i]) && IsSlow(s.answers[i].kind));
    // The slack is for a loaded machine: the bound catches a wait that never ends, not a slow one.
    const auto bound = std::chrono::milliseconds((slow ? 2 * (kRpcMs + kPoolCloseWaitMs) : 0) + 5000);

    std::vector<DynamicFileAttribs> attrs;
    const auto start = std::chrono::steady_clock::now();
    const OrvuErr got = Run(f, s, attrs);
    const auto took = std::chrono::steady_clock::now() - start;

    if (want != OrvuErr::OK && got == OrvuErr::OK) ADD_FAILURE() << "a failure reported as success";
    EXPECT_EQ(got, want) << "result " << OrvuErrToStr(got) << ", model " << OrvuErrToStr(want);
    EXPECT_LT(took, bound) << "the step took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    CheckRequests(f, s, asked);
    CheckInode(f);
  }

  std::vector<ModelFile> files_;
  uint64_t version_ = 100;
};

class ChunkFanOutSeedTest : public ChunkFanOutModelTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(ChunkFanOutSeedTest, ResultsRequestsAndRecordsFollowTheAnswers) {
  const uint64_t seed = SeedOf(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with ORVU_CHUNK_MODEL_SEED)");
  std::mt19937_64 rng(seed);
  MakeFiles(rng);
  for (int i = 0; i < 10 && !HasFailure(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    DoStep(RandomStep(rng));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChunkFanOutSeedTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 0));

// Replies the test oss cannot give, from a second storage node holding target 117: cut short
// (its length field says so), of another type, and announcing more bytes than ever come. Each
// fails that target only, within the bounded waits, and leaves no bytes behind that the next
// exchange with the node could take for its reply.
TEST_F(ChunkFanOutModelTest, BrokenRepliesFailTheirTargetOnly) {
  enum Mode { kGood, kCut, kOtherType, kAnnouncesMore };
  std::atomic<int> mode{kGood};
  std::atomic<uint64_t> good_ver{0};
  auto patch_len = [](std::vector<char>& buf, uint32_t len) {
    for (int i = 0; i < 4; ++i) buf[static_cast<size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
  };
  testpeers::ScriptedPeer peer(
      [&](const testpeers::PeerMsg& m) {
        if (m.header.msg_type != GetChunkFileAttribsMsg::kMsgType) return testpeers::PeerAction::None();
        GetChunkFileAttribsRespMsg resp;
        resp.set_feature_flags(GetChunkFileAttribsRespMsg::kFlagNsec);
        resp.size = 2000;
        resp.ver = good_ver.load();
        resp.mtime_s = resp.atime_s = 900;
        std::vector<char> buf = MsgLib::CreateMsgBuf(resp);
        switch (mode.load()) {
          case kCut:
            buf.resize(buf.size() - 12);
            patch_len(buf, static_cast<uint32_t>(buf.size()));
            break;
          case kOtherType:
            buf = MsgLib::CreateMsgBuf(CloseChunkRespMsg());
            break;
          case kAnnouncesMore:
            patch_len(buf, static_cast<uint32_t>(buf.size() + 64));
            break;
          default:
            break;
        }
        return testpeers::PeerAction::Raw(std::move(buf));
      },
      chunkstest::kOssIp);
  maps_.AddNode({NodeType::kOss, 11, chunkstest::kOssIp, peer.port(), 0});
  maps_.AddTarget({117, 11});
  files_.push_back(MakeFile("B", StripePatternType::kRaid0, {101, 117}));
  ModelFile& f = files_.back();

  const Mode broken[] = {kCut, kOtherType, kAnnouncesMore};
  for (Mode m : broken) {
    SCOPED_TRACE("mode " + std::to_string(m));
    DynamicFileAttribs a;
    a.ver = ++version_;
    a.size = 1000 + static_cast<int64_t>(version_);
    a.mtime_s = a.atime_s = 900;
    OssAnswer ok;
    ok.attrs = a;
    oss_.SetAnswer(GetChunkFileAttribsMsg::kMsgType, 101, ok);
    const size_t before = peer.received_types().size();
    mode = m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(f.inode, f.eid, 0), OrvuErr::RpcSendFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * (kRpcMs + kPoolCloseWaitMs) + 5000));
    size_t asked = 0;
    const std::vector<uint16_t> types = peer.received_types();
    for (size_t i = before; i < types.size(); ++i) asked += types[i] == GetChunkFileAttribsMsg::kMsgType ? 1 : 0;
    EXPECT_EQ(asked, 2u) << "one request and the request client's retry";
    f.recs[0] = Rec{a.size, a.ver};
    f.last_failed = true;
    CheckInode(f);

    // The next well-formed reply is the one taken.
    mode = kGood;
    good_ver = ++version_;
    a.ver = ++version_;
    ok.attrs = a;
    oss_.SetAnswer(GetChunkFileAttribsMsg::kMsgType, 101, ok);
    EXPECT_EQ(MsgHelperStat::refreshDynAttribsParallel(f.inode, f.eid, 0), OrvuErr::OK);
    f.recs[0] = Rec{a.size, a.ver};
    f.recs[1] = Rec{2000, good_ver.load()};
    f.last_failed = false;
    CheckInode(f);
  }
}

}  // namespace chunkmodel
