// The requests the attribute model tests send, each framed as the server receives it, made by
// the server's factory and processed by its handler in this process, plus the ACL values they
// write and read back. A rig derives from Requests<Rig, node> and befriends it; it keeps its own
// app_, seeder_, dir_ and static Code(), and may declare its own Run/RunRaw (the helpers here call
// the rig's, so a rig that sends as some user keeps doing so).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "common/toolkit/Path.h"
#include "common/toolkit/StorageTk.h"
#include "mds/net/NetMessageFactory.h"
#include "mds/storage/PersistFS.h"
#include "mds/storage/PosixACL.h"
#include "tests/mds/net/handlers/migrate/CreateMigrateRig.h"
#include "tests/peers/ScriptedPeer.h"

namespace attrrequests {

inline std::string Oct(uint32_t m) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0%o", m);
  return buf;
}

// ---- ACL values, written and read here without the server's PosixACL ----

inline std::vector<char> EncodeAcl(const std::vector<ACLEntry>& entries, uint32_t version = 2) {
  std::vector<char> v;
  auto put = [&v](uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  };
  put(version, 4);
  for (const ACLEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return v;
}

// The entries of a value that reads whole; nothing for one that does not.
inline std::optional<std::vector<ACLEntry>> DecodeAcl(const std::vector<char>& v) {
  auto get = [&v](size_t at, int bytes) {
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i)
      x |= static_cast<uint64_t>(static_cast<unsigned char>(v[at + i])) << (8 * i);
    return x;
  };
  if (v.size() < 4 || get(0, 4) != 2 || (v.size() - 4) % 8 != 0) return std::nullopt;
  std::vector<ACLEntry> out;
  for (size_t at = 4; at < v.size(); at += 8) {
    out.push_back({static_cast<uint16_t>(get(at, 2)), static_cast<uint16_t>(get(at + 2, 2)),
                   static_cast<uint32_t>(get(at + 4, 4))});
  }
  return out;
}

template <class Rig, uint32_t kNode>
class Requests {
 protected:
  std::unique_ptr<testsupport::FileSeeder> Open() {
    std::string error;
    std::unique_ptr<testsupport::FileSeeder> seeder =
        testsupport::FileSeeder::Open(rig().dir_, kNode, 1, &error);
    EXPECT_NE(seeder, nullptr) << error;
    return seeder;
  }
  void Serve() {
    Rig& r = rig();
    r.app_.kv = &r.seeder_->kv();
    r.app_.store = &r.seeder_->store();
    Thread::SetCurrentApp(&r.app_);
    // The root the application keeps referenced, as the server does from its start.
    r.app_.root = r.seeder_->RefDir("root", false).dir;
    ASSERT_NE(r.app_.root, nullptr);
  }
  // The store and its database closed and opened again: nothing stays cached.
  void Reload() {
    Rig& r = rig();
    r.app_.root.reset();
    r.app_.store = nullptr;
    r.app_.kv = nullptr;
    r.seeder_.reset();
    r.seeder_ = Open();
    ASSERT_NE(r.seeder_, nullptr);
    ASSERT_NO_FATAL_FAILURE(Serve());
  }

  // The request as the server receives it: framed, made by the factory, processed in process;
  // the bytes of the reply.
  std::vector<char> Process(NetMessage& req, const testpeers::SendOpts& opts) {
    std::vector<char> wire = testpeers::TestClient::Encode(req, opts);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(wire.data(), wire.size());
    EXPECT_NE(msg, nullptr);
    if (!msg) return {};
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, nullptr, buf_.data(), static_cast<uint32_t>(buf_.size()), nullptr, 0,
                            nullptr, true);
    EXPECT_TRUE(msg->Process(ctx));
    return sink.sent;
  }
  std::vector<char> RunRaw(NetMessage& req, uint16_t features = 0) {
    testpeers::SendOpts opts;
    opts.feature_flags = features;
    return Process(req, opts);
  }
  testpeers::ClientReply Run(NetMessage& req, uint16_t features = 0) {
    return testpeers::TestClient::Decode(RunRaw(req, features));
  }

  // A mkdir's inode request, run by the server's factory and handler as the owner would run it,
  // on the peer's thread while the mkdir waits for its answer.
  testpeers::PeerAction MakeLocalDir(const testpeers::PeerMsg& m) {
    using testpeers::PeerAction;
    if (m.header.msg_type != MkLocalDirMsg::kMsgType) return PeerAction::None();
    Thread::SetCurrentApp(&rig().app_);
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg = factory.CreateMessage(m.bytes.data(), m.bytes.size());
    if (!msg) return PeerAction::Close();
    if (auto* req = dynamic_cast<MkLocalDirMsg*>(msg.get())) {
      // The hash directories of the new id, which start-up would have made.
      const std::string& id = req->ei.entry_id;
      for (const std::string& path :
           {PersistFS::CalcDirDentriesPath(id, false), PersistFS::CalcInodePath(id, false)}) {
        (void)StorageTk::CreatePathOnDisk(Path(path), true);
      }
    }
    statrig::Sink sink;
    NetMessage::RespCtx ctx(&sink, nullptr, peer_buf_.data(), static_cast<uint32_t>(peer_buf_.size()),
                            nullptr, 0, nullptr, true);
    msg->Process(ctx);
    return PeerAction::Raw(sink.sent);
  }

  // The entry a name holds now, as a lookup gives it to the client.
  EntryInfo Lookup(const std::string& dirId, const std::string& name, OrvuErr* err = nullptr) {
    DirRefOut ref = rig().seeder_->RefDir(dirId, false);
    if (!ref.dir) {
      if (err) *err = ref.err;
      return EntryInfo();
    }
    auto [e, info] = ref.dir->GetEntryInfo(name);
    if (err) *err = e;
    return e == OrvuErr::OK ? info : EntryInfo();
  }
  EntryInfo DirEi(const std::string& dirId) {
    if (dirId == "root") return EntryInfo(kNode, "", "root", "", DirEntryType::kDirectory, 0);
    DirRefOut ref = rig().seeder_->RefDir(dirId, false);
    std::string parent = "root";
    if (ref.dir) {
      uint32_t parentMds = 0;
      ref.dir->GetParentInfo(&parent, &parentMds);
    }
    return EntryInfo(kNode, parent, dirId, dirId, DirEntryType::kDirectory, 0);
  }

  // ---- requests ----

  int SetXattr(const EntryInfo& ei, const std::string& name, const std::vector<char>& value,
               uint32_t flags = 0) {
    SetXAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = ei;
    req.name = name;
    req.value = value;
    req.flags = flags;
    return Rig::Code(rig().Run(req));
  }
  int RemoveXattr(const EntryInfo& ei, const std::string& name) {
    RemoveXAttrMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.ei = ei;
    req.name = name;
    return Rig::Code(rig().Run(req));
  }
  // The value, or the error of the read.
  std::pair<OrvuErr, std::vector<char>> GetXattr(const EntryInfo& ei, const std::string& name) {
    GetXAttrMsg req;
    req.ei = ei;
    req.name = name;
    req.size = 65536;
    // Not in the test client's reply table: decoded here.
    const std::vector<char> b = rig().RunRaw(req);
    GetXAttrRespMsg resp;
    if (b.size() < kMsgHeaderLen) {
      ADD_FAILURE() << "no GetXAttr reply";
      return {OrvuErr::InternalError, {}};
    }
    resp.header() = NetMessageHeader::Parse(b.data(), b.size());
    if (resp.msg_type() != GetXAttrRespMsg::kMsgType ||
        !resp.DecodePayload(b.data() + kMsgHeaderLen, b.size() - kMsgHeaderLen)) {
      ADD_FAILURE() << "no GetXAttr reply of type " << resp.msg_type();
      return {OrvuErr::InternalError, {}};
    }
    return {resp.result, resp.value};
  }
  std::pair<OrvuErr, StatData> Stat(const EntryInfo& ei) {
    StatMsg req(ei);
    testpeers::ClientReply reply = rig().Run(req, StatMsg::kFlagTimeNs);
    const auto* resp = reply.template As<StatRespMsg>();
    if (resp == nullptr) {
      ADD_FAILURE() << "no Stat reply: " << reply.ToStr();
      return {OrvuErr::InternalError, {}};
    }
    return {resp->result, resp->stat};
  }
  // A file of one stripe per target, made through MkFileWithPattern.
  std::pair<OrvuErr, EntryInfo> MakeFile(const std::string& dirId, const std::string& name, uint32_t mode,
                                         uint32_t umask, uint32_t uid, uint32_t gid, uint16_t targets = 1,
                                         uint16_t features = 0) {
    MkFileWithPatternMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.name = name;
    req.uid = uid;
    req.gid = gid;
    req.mode = mode;
    req.mask = umask;
    req.pei = DirEi(dirId);
    req.pattern = StripePattern::Create(StripePatternType::kRaid0, 65536, 1, targets);
    testpeers::ClientReply reply = rig().Run(req, features);
    const auto* resp = reply.template As<MkFileWithPatternRespMsg>();
    if (resp == nullptr) {
      ADD_FAILURE() << "no MkFileWithPattern reply: " << reply.ToStr() << " " << reply.special_text;
      return {OrvuErr::InternalError, {}};
    }
    return {resp->result, resp->entry};
  }
  std::pair<OrvuErr, EntryInfo> MakeDir(const std::string& dirId, const std::string& name, uint32_t mode,
                                        uint32_t umask, uint32_t uid, uint32_t gid, uint16_t features = 0) {
    MkDirMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.u = uid;
    req.g = gid;
    req.m = mode;
    req.umask = umask;
    req.pei = DirEi(dirId);
    req.name = name;
    testpeers::ClientReply reply = rig().Run(req, features);
    const auto* resp = reply.template As<MkDirRespMsg>();
    if (resp == nullptr) {
      ADD_FAILURE() << "no MkDir reply: " << reply.ToStr() << " " << reply.special_text;
      return {OrvuErr::InternalError, {}};
    }
    return {resp->result, resp->entry};
  }

  // A second name for a file.
  int Link(const std::string& dirId, const std::string& from, const std::string& toDir,
           const std::string& to) {
    HardlinkMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.from = Lookup(dirId, from);
    // The hash directories of the rof area are made by start-up, which this store never ran.
    EXPECT_TRUE(StorageTk::CreatePathOnDisk(Path(PersistFS::CalcRofInodePath(req.from.entry_id)), true));
    req.from_dir = DirEi(dirId);
    req.from_name = from;
    req.to_dir = DirEi(toDir);
    req.to_name = to;
    return Rig::Code(rig().Run(req));
  }
  int Unlink(const std::string& dirId, const std::string& name) {
    UnlinkFileMsg req;
    req.header().compat_flags = kCompatFlagDefault;
    req.pei = DirEi(dirId);
    req.name = name;
    return Rig::Code(rig().Run(req));
  }

  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::vector<char> peer_buf_ = std::vector<char>(1 << 20);

 private:
  Rig& rig() { return static_cast<Rig&>(*this); }
};

}  // namespace attrrequests
