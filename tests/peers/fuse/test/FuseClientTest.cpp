// The FUSE test client's requests against a scripted metadata server in the namespace: the root
// entry it starts from, the intents of lookup and create, the inode table, the retry of control
// replies, the errno table, the close that names the highest stripe position written, sizes of
// every pattern, entries of the renamed-open store and the set-id bits a write clears.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/StripePattern.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "tests/peers/ScriptedPeer.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/fuse/ChunkData.h"
#include "tests/peers/fuse/FuseClient.h"

namespace {

using fusetest::Caller;
using fusetest::FuseClient;
using testpeers::PeerAction;
using testpeers::PeerMsg;
using testpeers::ScriptedPeer;

constexpr const char* kServerIp = "10.250.0.1";
constexpr uint32_t kClientId = 41;
constexpr uint32_t kChunk = 65536;

template <class M>
bool DecodeRequest(const PeerMsg& m, M& out) {
  out.header() = m.header;
  return out.DecodePayload(m.bytes.data() + kMsgHeaderLen, m.bytes.size() - kMsgHeaderLen);
}

StatData FileStat(int64_t size, uint32_t nlink) {
  StatData s;
  s.mode = S_IFREG | 0640;
  s.size = size;
  s.nlink = nlink;
  s.uid = 7;
  s.gid = 8;
  s.mtime = {1700000000, 123456789};
  s.atime = {1700000001, 5};
  s.ctime = {1700000002, 6};
  return s;
}

// A metadata server that knows the root and a few names in it: "a" and "b" are two names of
// one file, "c" another file; it answers every other name DontExist. Creates answer the result
// the test puts into create_result. Stat requests get stat_special control replies first.
class FakeMds {
 public:
  PeerAction Answer(const PeerMsg& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (m.header.msg_type) {
      case LocateOwnerMDSMsg::kMsgType: {
        LocateOwnerMDSMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        depths.push_back({req.search_depth, req.curr_depth});
        EntryInfo root(1, "", "tesk", "/", DirEntryType::kDirectory, 0);
        return PeerAction::Reply(LocateOwnerMDSRespMsg(OrvuErr::OK, EntryInfoWithDepth(root, 0)));
      }
      case LookupIntentMsg::kMsgType: {
        auto req = std::make_shared<LookupIntentMsg>();
        if (!DecodeRequest(m, *req)) return PeerAction::Close();
        lookups.push_back(req);
        return PeerAction::Reply(*LookupReply(*req));
      }
      case StatMsg::kMsgType: {
        ++stats;
        if (stat_special > 0) {
          --stat_special;
          return PeerAction::Reply(SpecialRespMsg(1, "Rpc with osds need retry"));
        }
        StatData stat = FileStat(5, 1);
        stat.mode = stat_mode;
        return PeerAction::Reply(StatRespMsg(OrvuErr::OK, stat), stat_delay_ms);
      }
      case OpenFileMsg::kMsgType: {
        OpenFileRespMsg resp;
        resp.fh = "1A#" + std::string("F1");
        resp.path_info = open_path;
        std::unique_ptr<StripePattern> pattern;
        if (open_coded) {
          pattern = std::make_unique<ECPattern>(open_chunk, 1, 3);
        } else {
          pattern = std::make_unique<Raid0Pattern>(open_chunk, 1, 3);
        }
        pattern->MutableStripeOsds() = open_targets;
        resp.pattern = std::move(pattern);
        OpenFileMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        opens.push_back(req.ei.entry_id + " flags=" + std::to_string(req.flags));
        return PeerAction::Reply(resp);
      }
      case SetAttrMsg::kMsgType: {
        SetAttrMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        changes.push_back("2025 features=" + std::to_string(m.header.feature_flags) +
                          " valid=" + std::to_string(req.valid_attrs) + " mode=" + std::to_string(req.mode) +
                          " uid=" + std::to_string(req.uid) + " gid=" + std::to_string(req.gid) +
                          " mtime=" + std::to_string(req.mtime_sec) + "." + std::to_string(req.mtime_nsec) +
                          " atime=" + std::to_string(req.atime_sec) + "." + std::to_string(req.atime_nsec));
        return PeerAction::Reply(SetAttrRespMsg(0));
      }
      case TruncFileMsg::kMsgType: {
        TruncFileMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        changes.push_back("2019 size=" + std::to_string(req.size) + " eid=" + req.ei.entry_id);
        return PeerAction::Reply(TruncFileRespMsg(static_cast<uint32_t>(trunc_result)));
      }
      case CloseFileMsg::kMsgType: {
        CloseFileMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        closes.push_back({req.fh, req.maxidx});
        return PeerAction::Reply(CloseFileRespMsg(OrvuErr::OK));
      }
      case UnlinkFileMsg::kMsgType: {
        UnlinkFileMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        changes.push_back("2007 " + req.pei.entry_id + "/" + req.name);
        return PeerAction::Reply(UnlinkFileRespMsg(0));
      }
      case HardlinkMsg::kMsgType: {
        HardlinkMsg req;
        if (!DecodeRequest(m, req)) return PeerAction::Close();
        changes.push_back("2071 " + req.from_dir.entry_id + "/" + req.from_name + " -> " + req.to_dir.entry_id + "/" +
                          req.to_name);
        return PeerAction::Reply(HardlinkRespMsg(0));
      }
      default: return PeerAction::None();
    }
  }

  std::unique_ptr<LookupIntentRespMsg> LookupReply(const LookupIntentMsg& req) {
    auto resp = std::make_unique<LookupIntentRespMsg>();
    const std::map<std::string, std::string> names = {{"a", "F1"}, {"b", "F1"}, {"c", "F2"}};
    if (req.name == "r") {
      // A file of the renamed-open store: the entry without inline flag, no stat, no open.
      resp->flags = req.HasCreate() ? LookupIntentRespMsg::kCreate : 0;
      resp->create_result = req.HasCreate() && (req.intent & LookupIntentMsg::kIntentExclusive) ? OrvuErr::AlreadyExist
                                                                                                 : OrvuErr::OK;
      resp->lookup_result = OrvuErr::RofFile;
      resp->ei = EntryInfo(1, req.pei.entry_id, "F3", req.name, DirEntryType::kRegularFile, 0);
      return resp;
    }
    if (req.HasCreate()) {
      resp->flags = LookupIntentRespMsg::kCreate;
      resp->create_result = create_result;
      resp->lookup_result = OrvuErr::DontExist;
      if (create_result != OrvuErr::OK) return resp;
      resp->ei = EntryInfo(1, req.pei.entry_id, "F9", req.name, DirEntryType::kRegularFile, EntryInfo::kFlagInlined);
      resp->flags |= LookupIntentRespMsg::kStatNanos | LookupIntentRespMsg::kOpen;
      resp->stat_result = OrvuErr::OK;
      resp->stat = FileStat(0, 1);
      resp->open_result = OrvuErr::OK;
      resp->fh = "2B#F9";
      resp->pattern = std::make_unique<Raid0Pattern>(kChunk, 1, 1);
      resp->pattern->MutableStripeOsds() = {101};
      return resp;
    }
    auto it = names.find(req.name);
    if (it == names.end()) {
      resp->lookup_result = OrvuErr::DontExist;
      return resp;
    }
    resp->lookup_result = OrvuErr::OK;
    resp->ei = EntryInfo(1, req.pei.entry_id, it->second, req.name, DirEntryType::kRegularFile, 0);
    resp->flags = LookupIntentRespMsg::kStatNanos;
    resp->stat_result = OrvuErr::OK;
    resp->stat = FileStat(it->second == "F1" ? 5 : 9, it->second == "F1" ? 2 : 1);
    return resp;
  }

  std::mutex mutex_;
  std::vector<std::pair<uint32_t, uint32_t>> depths;
  std::vector<std::shared_ptr<LookupIntentMsg>> lookups;
  std::vector<std::pair<std::string, int32_t>> closes;
  int stats = 0;
  int stat_special = 0;
  std::vector<std::string> changes;  // the attribute requests, as text
  OrvuErr trunc_result = OrvuErr::OK;
  PathInfo open_path{1000, "D1"};
  uint32_t open_chunk = kChunk;
  std::vector<uint16_t> open_targets = {101, 102, 103};
  bool open_coded = false;
  std::vector<std::string> opens;  // "<entry id> flags=<access flags>" of each open
  uint32_t stat_mode = S_IFREG | 0640;
  int stat_delay_ms = 0;
  OrvuErr create_result = OrvuErr::OK;
};

class FuseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvu-fuseclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    chunks_ = tmpl;
    FuseClient::Options options;
    options.addr = kServerIp;
    options.port = peer_.port();
    options.client_id = kClientId;
    options.chunk_dir = chunks_;
    options.timeout_ms = 5000;
    client_ = std::make_unique<FuseClient>(options);
    client_->set_sleep([](int) {});
    ASSERT_EQ(client_->Start(), 0);
  }
  void TearDown() override {
    client_.reset();
    if (!chunks_.empty()) std::filesystem::remove_all(chunks_);
  }

  FakeMds mds_;
  ScriptedPeer peer_{[this](const PeerMsg& m) { return mds_.Answer(m); }, kServerIp};
  std::string chunks_;
  std::unique_ptr<FuseClient> client_;
};

TEST(FuseClientErrnoTest, ResultsMapByOneTable) {
  const std::pair<OrvuErr, int> cases[] = {
      {OrvuErr::OK, 0},
      {OrvuErr::DontExist, ENOENT},
      {OrvuErr::AlreadyExist, EEXIST},
      {OrvuErr::NotEmpty, ENOTEMPTY},
      {OrvuErr::NotDir, ENOTDIR},
      {OrvuErr::PermissionDenied, EPERM},
      {OrvuErr::NumericalValueOutOfRange, ERANGE},
      {OrvuErr::NoDataAvailable, ENODATA},
      {OrvuErr::NotSupported, EOPNOTSUPP},
      {OrvuErr::NameTooLong, ENAMETOOLONG},
      {OrvuErr::NoSpaceLeft, ENOSPC},
      {OrvuErr::QuotaExceeded, EDQUOT},
      {OrvuErr::ReadonlyFilesystem, EROFS},
      {OrvuErr::InvalidArgument, EINVAL},
      {OrvuErr::ArgumentTooLarge, EFBIG},
      {OrvuErr::InternalError, EIO},
      {OrvuErr::RpcSendFailed, EIO},
      {OrvuErr::TryAgain, EIO},
      {static_cast<OrvuErr>(9999), EIO},
  };
  for (const auto& [result, expected] : cases) {
    EXPECT_EQ(fusetest::ErrnoOf(result), expected) << static_cast<int>(result);
  }
  const std::pair<int, uint32_t> access[] = {
      {O_RDONLY, 1}, {O_WRONLY, 2}, {O_RDWR, 4}, {O_WRONLY | O_TRUNC, 0x12}, {O_RDWR | O_TRUNC | O_APPEND, 0x14},
  };
  for (const auto& [flags, expected] : access) EXPECT_EQ(fusetest::AccessFlagsOf(flags), expected) << flags;
}

TEST_F(FuseClientTest, StartsFromTheRootAtDepthZeroAndKeepsOneNumberPerEntry) {
  ASSERT_EQ(mds_.depths.size(), 1u);
  EXPECT_EQ(mds_.depths[0], (std::pair<uint32_t, uint32_t>{0, 0}));
  ASSERT_TRUE(client_->Entry(FuseClient::kRootIno).has_value());
  EXPECT_EQ(client_->Entry(FuseClient::kRootIno)->entry_id, "tesk");

  uint64_t a = 0, b = 0, c = 0, again = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  // Every field of the server's stat reaches the kernel's; no device number is kept.
  EXPECT_EQ(st.st_ino, a);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 8u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
  EXPECT_EQ(st.st_ctim.tv_sec, 1700000002);
  EXPECT_EQ(st.st_rdev, 0u);
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "b", &b, &st), 0);
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "c", &c, &st), 0);
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &again, &st), 0);
  EXPECT_EQ(a, b) << "two names of one entry";
  EXPECT_EQ(a, again);
  EXPECT_NE(a, c);
  EXPECT_NE(a, FuseClient::kRootIno);
  uint64_t none = 0;
  EXPECT_EQ(client_->Lookup(FuseClient::kRootIno, "missing", &none, &st), -ENOENT);
  // A lookup of a name in a file is no request.
  const size_t sent = mds_.lookups.size();
  EXPECT_EQ(client_->Lookup(a, "x", &none, &st), -ENOTDIR);
  EXPECT_EQ(client_->Lookup(12345, "x", &none, &st), -ENOENT);
  EXPECT_EQ(mds_.lookups.size(), sent);

  for (const auto& req : mds_.lookups) {
    EXPECT_EQ(req->intent, LookupIntentMsg::kIntentStatNanos) << req->name;
    EXPECT_EQ(req->pei.entry_id, "tesk");
  }
}

TEST_F(FuseClientTest, CreateAsksForCreateOpenAndStatAndExclusiveOnlyWithOExcl) {
  struct Case {
    int flags;
    uint32_t intent;
    uint32_t access;
    OrvuErr result;
    int expected;
  };
  constexpr uint32_t kBase =
      LookupIntentMsg::kIntentCreate | LookupIntentMsg::kIntentOpen | LookupIntentMsg::kIntentStatNanos;
  const Case cases[] = {
      {O_WRONLY | O_CREAT | O_EXCL, kBase | LookupIntentMsg::kIntentExclusive, 2, OrvuErr::OK, 0},
      // Truncation is not the server's to do on open: the client cuts an existing file itself.
      {O_RDWR | O_CREAT | O_TRUNC, kBase, 4, OrvuErr::OK, 0},
      {O_WRONLY | O_CREAT | O_EXCL, kBase | LookupIntentMsg::kIntentExclusive, 2, OrvuErr::AlreadyExist, -EEXIST},
      {O_WRONLY | O_CREAT, kBase, 2, OrvuErr::NoSpaceLeft, -ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    mds_.create_result = c.result;
    uint64_t ino = 0, fh = 0;
    struct stat st {};
    EXPECT_EQ(client_->Create(FuseClient::kRootIno, "new", c.flags, 0640, Caller{1000, 100, 022}, &ino, &st, &fh),
              c.expected);
    ASSERT_FALSE(mds_.lookups.empty());
    const LookupIntentMsg& req = *mds_.lookups.back();
    EXPECT_EQ(req.intent, c.intent);
    EXPECT_EQ(req.flag, c.access);
    EXPECT_EQ(req.mode, S_IFREG | 0640u);
    EXPECT_EQ(req.uid, 1000u);
    EXPECT_EQ(req.gid, 100u);
    EXPECT_EQ(req.umask, 022u);
    EXPECT_EQ(req.client, kClientId);
    if (c.expected == 0) {
      EXPECT_EQ(st.st_ino, ino);
      EXPECT_EQ(client_->Release(fh), 0);
    }
  }
  // Each successful create was opened and closed once, with nothing written (-1).
  ASSERT_EQ(mds_.closes.size(), 2u);
  for (const auto& [fh, maxidx] : mds_.closes) {
    EXPECT_EQ(fh, "2B#F9");
    EXPECT_EQ(maxidx, -1);
  }
}

TEST_F(FuseClientTest, ControlRepliesAreSentAgainThreeTimesThenFail) {
  uint64_t a = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  struct Case {
    int special;
    int sent;
    int expected;
  };
  const Case cases[] = {{0, 1, 0}, {3, 4, 0}, {4, 4, -EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.special);
    mds_.stats = 0;
    mds_.stat_special = c.special;
    EXPECT_EQ(client_->GetAttr(a, &st), c.expected);
    EXPECT_EQ(mds_.stats, c.sent);
  }
}

TEST_F(FuseClientTest, CloseNamesTheHighestStripePositionWritten) {
  uint64_t a = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  struct Case {
    std::vector<int64_t> offsets;  // 10 bytes written at each
    int32_t maxidx;
  };
  const Case cases[] = {
      {{}, -1},
      {{0}, 0},
      {{kChunk + 5}, 1},
      {{2 * kChunk, kChunk}, 2},
      // Chunk 3 wraps to the first target again; a write over a chunk edge reaches the next.
      {{3 * kChunk}, 0},
      {{kChunk - 5}, 1},
  };
  for (const Case& c : cases) {
    uint64_t fh = 0;
    ASSERT_EQ(client_->Open(a, O_RDWR, &fh), 0);
    for (int64_t off : c.offsets) ASSERT_EQ(client_->Write(fh, off, "0123456789", 10), 10);
    ASSERT_EQ(client_->Release(fh), 0);
    ASSERT_FALSE(mds_.closes.empty());
    EXPECT_EQ(mds_.closes.back().second, c.maxidx) << (c.offsets.empty() ? -1 : c.offsets[0]);
  }
  EXPECT_EQ(client_->open_count(), 0u);
  EXPECT_EQ(client_->Release(99), -EBADF);
  EXPECT_EQ(client_->Write(99, 0, "x", 1), -EBADF);
}

// An open reply whose layout cannot be right (no usable chunk size, no targets, ids that would
// lead out of the chunk directory) fails the open or the data calls, and nothing is written.
TEST_F(FuseClientTest, AnUnusableLayoutFailsTheDataCalls) {
  uint64_t a = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  struct Case {
    const char* what;
    PathInfo path;
    uint32_t chunk;
    std::vector<uint16_t> targets;
  };
  const Case cases[] = {
      {"chunk size 0", {1000, "D1"}, 0, {101}},
      {"chunk size no power of two", {1000, "D1"}, 3000, {101}},
      {"no targets", {1000, "D1"}, kChunk, {}},
      {"parent id leading out", {1000, ".."}, kChunk, {101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mds_.open_path = c.path;
    mds_.open_chunk = c.chunk;
    mds_.open_targets = c.targets;
    uint64_t fh = 0;
    const int opened = client_->Open(a, O_RDWR, &fh);
    if (opened != 0) {
      // A reply the codec already refuses.
      EXPECT_EQ(opened, -EIO);
      continue;
    }
    EXPECT_EQ(client_->Write(fh, 0, "0123456789", 10), -EIO);
    std::vector<char> out;
    EXPECT_LE(client_->Read(fh, 0, 10, &out), 0);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(client_->Release(fh), 0);
    EXPECT_EQ(mds_.closes.back().second, -1);
  }
  EXPECT_TRUE(std::filesystem::is_empty(chunks_));
}

// A size goes first, under an open of the client's own: an erasure-coded file by the server's
// truncation, any other by cutting its chunk files to their local lengths and a close that names
// every target; modes, owners and times then by one attribute change with nanoseconds, never
// handed to the storage targets (feature 0x1). A refused size changes nothing else.
TEST_F(FuseClientTest, SetAttrSetsTheSizeForEveryPatternThenOneAttributeChange) {
  uint64_t a = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "c", &a, &st), 0);
  struct stat attr {};
  attr.st_mode = S_IFREG | 0751;
  attr.st_uid = 12;
  attr.st_gid = 34;
  attr.st_mtim = {1600000100, 222};
  attr.st_atim = {1600000000, 111};
  constexpr int kAll = FuseClient::kSetSize | FuseClient::kSetMode | FuseClient::kSetUid | FuseClient::kSetGid |
                       FuseClient::kSetMtime | FuseClient::kSetAtime;
  const std::string kChange = "2025 features=8 valid=31 mode=33257 uid=12 gid=34 mtime=1600000100.222 atime=1600000000.111";
  constexpr int64_t kHuge = 999999999999999;
  struct Case {
    const char* what;
    bool coded;
    int to_set;
    int64_t size;
    OrvuErr trunc;
    int expected;
    std::vector<std::string> sent;
    std::vector<int64_t> chunk_lengths;  // per target after the call (-1: no file); empty: unchecked
    int32_t close_maxidx;                // of the client's own open; -2: no open
  };
  const Case cases[] = {
      {"coded: the server cuts", true, FuseClient::kSetSize, 3, OrvuErr::OK, 0, {"2019 size=3 eid=F2"}, {}, -1},
      {"coded: refused", true, FuseClient::kSetSize | FuseClient::kSetMode, 3, OrvuErr::NotSupported, -EOPNOTSUPP,
       {"2019 size=3 eid=F2"}, {}, -1},
      {"coded: too large", true, FuseClient::kSetSize, kHuge, OrvuErr::ArgumentTooLarge, -EFBIG,
       {"2019 size=999999999999999 eid=F2"}, {}, -1},
      {"coded: all", true, kAll, 3, OrvuErr::OK, 0, {"2019 size=3 eid=F2", kChange}, {}, -1},
      {"raid0: cut to local lengths", false, kAll, 2 * kChunk + 5, OrvuErr::OK, 0, {kChange},
       {kChunk, kChunk, 5}, 2},
      {"raid0: shorter", false, FuseClient::kSetSize, 3, OrvuErr::OK, 0, {}, {3, 0, 0}, 2},
      {"raid0: longer than a target holds", false, kAll, kHuge, OrvuErr::OK, -EFBIG, {}, {3, 0, 0}, 2},
      {"raid0: negative", false, FuseClient::kSetSize, -1, OrvuErr::OK, -EINVAL, {}, {3, 0, 0}, -2},
      {"mode only", false, FuseClient::kSetMode, 0, OrvuErr::OK, 0,
       {"2025 features=8 valid=1 mode=33257 uid=0 gid=0 mtime=0.0 atime=0.0"}, {3, 0, 0}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mds_.changes.clear();
    mds_.closes.clear();
    mds_.opens.clear();
    mds_.trunc_result = c.trunc;
    mds_.open_coded = c.coded;
    attr.st_size = c.size;
    EXPECT_EQ(client_->SetAttr(a, attr, c.to_set, &st), c.expected);
    EXPECT_EQ(mds_.changes, c.sent);
    if (c.close_maxidx == -2) {
      EXPECT_TRUE(mds_.opens.empty());
    } else {
      EXPECT_EQ(mds_.opens, (std::vector<std::string>{"F2 flags=2"}));
      ASSERT_EQ(mds_.closes.size(), 1u);
      EXPECT_EQ(mds_.closes[0].second, c.close_maxidx);
    }
    for (size_t i = 0; i < c.chunk_lengths.size(); ++i) {
      const std::string file = fusetest::ChunkFilePath(chunks_, mds_.open_targets[i], mds_.open_path, "F2");
      struct stat cst {};
      const int64_t len = stat(file.c_str(), &cst) == 0 ? cst.st_size : -1;
      EXPECT_EQ(len, c.chunk_lengths[i]) << "target " << mds_.open_targets[i];
    }
  }
  EXPECT_EQ(client_->open_count(), 0u);
  // Only regular files have a size to set.
  mds_.changes.clear();
  EXPECT_EQ(client_->SetAttr(FuseClient::kRootIno, attr, FuseClient::kSetSize, &st), -EINVAL);
  EXPECT_TRUE(mds_.changes.empty());
}

// An open with O_TRUNC is cut the same way, after an open that does not ask the server to cut.
TEST_F(FuseClientTest, OpenWithTruncationCutsEveryPattern) {
  uint64_t c = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "c", &c, &st), 0);
  for (bool coded : {false, true}) {
    SCOPED_TRACE(coded);
    mds_.open_coded = coded;
    mds_.changes.clear();
    mds_.opens.clear();
    uint64_t fh = 0;
    ASSERT_EQ(client_->Open(c, O_WRONLY | O_TRUNC, &fh), 0);
    EXPECT_EQ(mds_.opens, (std::vector<std::string>{"F2 flags=2", "F2 flags=2"}));
    EXPECT_EQ(mds_.changes, coded ? std::vector<std::string>{"2019 size=0 eid=F2"} : std::vector<std::string>{});
    EXPECT_EQ(client_->open_count(), 1u);
    ASSERT_EQ(client_->Release(fh), 0);
  }
}

// A name whose inode the renamed-open store keeps answers RofFile with its entry and no stat: it
// is stated on its own, keeps one number, and a create without O_EXCL opens it by an open
// request.
TEST_F(FuseClientTest, RenamedOpenStoreEntriesAreStatedAndOpenedOnTheirOwn) {
  uint64_t r = 0, again = 0;
  struct stat st {};
  mds_.stats = 0;
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "r", &r, &st), 0);
  EXPECT_EQ(mds_.stats, 1);
  EXPECT_EQ(st.st_ino, r);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_TRUE(client_->Entry(r).has_value());
  EXPECT_EQ(client_->Entry(r)->entry_id, "F3");
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "r", &again, &st), 0);
  EXPECT_EQ(again, r);

  uint64_t ino = 0, fh = 0;
  mds_.opens.clear();
  ASSERT_EQ(client_->Create(FuseClient::kRootIno, "r", O_RDWR | O_CREAT, 0640, Caller{}, &ino, &st, &fh), 0);
  EXPECT_EQ(ino, r);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(mds_.opens, (std::vector<std::string>{"F3 flags=4"}));
  ASSERT_EQ(client_->Release(fh), 0);
  EXPECT_EQ(client_->Create(FuseClient::kRootIno, "r", O_RDWR | O_CREAT | O_EXCL, 0640, Caller{}, &ino, &st, &fh),
            -EEXIST);
  EXPECT_EQ(client_->open_count(), 0u);
}

// A write the kernel flags clears the set-id bits first, as the kernel would: set-user-id always,
// set-group-id only with group execution; a mode without them sends no change.
TEST_F(FuseClientTest, FlaggedWritesClearTheSetIdBits) {
  uint64_t a = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  struct Case {
    uint32_t mode;
    bool flagged;
    std::vector<std::string> sent;
  };
  const auto change = [](uint32_t mode) {
    return "2025 features=8 valid=1 mode=" + std::to_string(S_IFREG | mode) + " uid=0 gid=0 mtime=0.0 atime=0.0";
  };
  const Case cases[] = {
      {06755, true, {change(0755)}},
      {04700, true, {change(0700)}},
      {02775, true, {change(0775)}},
      {02745, true, {}},  // set-group-id without group execution stays
      {0755, true, {}},
      {06755, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.flagged ? " flagged" : ""));
    mds_.stat_mode = S_IFREG | c.mode;
    mds_.changes.clear();
    uint64_t fh = 0;
    ASSERT_EQ(client_->Open(a, O_WRONLY, &fh), 0);
    EXPECT_EQ(client_->Write(fh, 0, "xyz", 3, c.flagged), 3);
    ASSERT_EQ(client_->Release(fh), 0);
    EXPECT_EQ(mds_.changes, c.sent);
  }
}

// Calls at once each take a connection of their own (an idle one, or a new one while none is
// idle); a connection the server closed is dropped, and the call after it gets a new one.
TEST_F(FuseClientTest, CallsAtOnceTakeConnectionsOfTheirOwn) {
  uint64_t a = 0, c = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "c", &c, &st), 0);
  ASSERT_EQ(peer_.accepted(), 1u);
  constexpr int kThreads = 4;
  mds_.stat_delay_ms = 50;
  std::vector<std::thread> threads;
  std::vector<int> results(kThreads, -1);
  std::vector<uint64_t> inos(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct stat mine {};
      results[static_cast<size_t>(t)] = client_->GetAttr(t % 2 ? a : c, &mine);
      inos[static_cast<size_t>(t)] = mine.st_ino;
    });
  }
  for (std::thread& th : threads) th.join();
  mds_.stat_delay_ms = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[static_cast<size_t>(t)], 0) << t;
    EXPECT_EQ(inos[static_cast<size_t>(t)], t % 2 ? a : c) << t;
  }
  const unsigned made = peer_.accepted();
  EXPECT_GT(made, 1u);
  EXPECT_LE(made, 1u + kThreads);
  // The idle connections are used again.
  EXPECT_EQ(client_->GetAttr(a, &st), 0);
  EXPECT_EQ(peer_.accepted(), made);

  // The peer drops them from its own thread: calls may still succeed before, then each dropped
  // connection fails one call, and the next call gets a new connection.
  peer_.DropConnections();
  int failed = 0, r = 0;
  for (int i = 0; i < 200 && !(failed > 0 && r == 0); ++i) {
    r = client_->GetAttr(a, &st);
    if (r != 0) ++failed;
    if (failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(failed, 0);
  EXPECT_LE(failed, static_cast<int>(made)) << "each dropped connection fails one call at most";
  EXPECT_EQ(r, 0);
  EXPECT_GT(peer_.accepted(), made);
}

// A link request names a name of the file that still exists: after the name seen last is
// unlinked, another one the file was seen under.
TEST_F(FuseClientTest, LinksNameANameThatStillExists) {
  uint64_t a = 0, b = 0, out = 0;
  struct stat st {};
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "a", &a, &st), 0);
  ASSERT_EQ(client_->Lookup(FuseClient::kRootIno, "b", &b, &st), 0);
  ASSERT_EQ(a, b);
  ASSERT_EQ(client_->Unlink(FuseClient::kRootIno, "b"), 0);
  mds_.changes.clear();
  ASSERT_EQ(client_->Link(a, FuseClient::kRootIno, "c", &out, &st), 0);
  EXPECT_EQ(mds_.changes, (std::vector<std::string>{"2071 tesk/a -> tesk/c"}));
}

TEST_F(FuseClientTest, RenameFlagsAreRefusedWithoutARequest) {
  const size_t sent = peer_.received().size();
  EXPECT_EQ(client_->Rename(FuseClient::kRootIno, "a", FuseClient::kRootIno, "z", 1 /* RENAME_NOREPLACE */), -EINVAL);
  EXPECT_EQ(client_->Rename(FuseClient::kRootIno, "a", FuseClient::kRootIno, "z", 2 /* RENAME_EXCHANGE */), -EINVAL);
  EXPECT_EQ(peer_.received().size(), sent);
}

}  // namespace
