// Feeds arbitrary bytes, as a peer's stream or a damaged store could hold them, to the readers of
// the records metadata servers send each other outside the request factory: a move record, a
// resync key-value batch, an rmdir redo-log value, a session store image (client and server
// kinds), a client-list packet and an ACL value. What a reader accepts must write back to the
// same bytes where the format has one form, and never claim more than the input held.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/net/message/Encoder.h"
#include "common/net/sock/NicAddress.h"
#include "common/nodes/ClientListPacket.h"
#include "common/nodes/Node.h"
#include "common/toolkit/NodeType.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RedoRmDirEntry.h"
#include "mds/net/handlers/rename/DirMoveIntent.h"
#include "mds/resync/KvBatchPacket.h"
#include "mds/session/SessionFileOps.h"
#include "mds/session/SessionStore.h"
#include "mds/storage/PosixACL.h"

namespace {

void PeerRecordCheck(bool condition) {
  if (!condition) __builtin_trap();
}

// Session images name files; none exists here, so every re-link and lock restore finds none.
class PeerRecordNoFiles : public SessionFileOps {
 public:
  OrvuErr OpenFile(OpenContext&) override { return OrvuErr::DontExist; }
  OrvuErr CloseFile(std::shared_ptr<FileInode>&, EntryInfo*, unsigned, unsigned, bool, bool) override {
    return OrvuErr::OK;
  }
  LockState* LockStateOf(FileInode&) override { return nullptr; }
  OrvuErr RefLockInode(EntryInfo&, bool, std::shared_ptr<FileInode>&) override { return OrvuErr::DontExist; }
  void ReleaseLockInode(EntryInfo&, std::shared_ptr<FileInode>&) override {}
};

void FuzzMoveIntent(const std::vector<char>& bytes) {
  rename_dir::MoveIntent intent;
  if (!intent.Decode(bytes)) return;
  PeerRecordCheck(intent.Encode() == bytes);
  (void)rename_dir::IsSoundPeerRecord(intent);
}

void FuzzKvBatch(const std::vector<char>& bytes) {
  resynckv::KeyValueList pairs;
  if (!resynckv::DecodeBatch(bytes.data(), bytes.size(), &pairs)) return;
  // Each pair takes at least its two length words and two NULs.
  PeerRecordCheck(pairs.size() * 10 <= bytes.size());
  Encoder measure;
  resynckv::EncodeBatch(measure, pairs);
  PeerRecordCheck(measure.position() <= bytes.size());
}

void FuzzRedoValue(const std::vector<char>& bytes) {
  RedoRmDirEntry entry;
  const std::string value(bytes.begin(), bytes.end());
  if (!MetaKV::ParseRedoLogRmDirValue(value, entry)) return;
  PeerRecordCheck(entry.peid.size() + entry.eid.size() + entry.dir.size() + entry.dir_path.size() <= value.size());
}

void FuzzSessionImage(const std::vector<char>& bytes, bool client) {
  PeerRecordNoFiles files;
  SessionStore store(&files);
  (void)store.DecodeFromBuf(bytes.data(), bytes.size(), client ? NodeType::kClient : NodeType::kMds);
  // Whatever was taken in must write out again.
  auto [image, len] = store.EncodeToBuf(client ? NodeType::kClient : NodeType::kMds);
  PeerRecordCheck(len == 0 || image != nullptr);
}

void FuzzClientList(const std::vector<char>& bytes, bool with_kept) {
  std::vector<std::shared_ptr<Node>> nodes;
  std::list<uint32_t> kept;
  if (!clientlist::DecodeBody(bytes.data(), static_cast<uint32_t>(bytes.size()), with_kept, nodes, kept)) {
    PeerRecordCheck(nodes.empty() && kept.empty());
    return;
  }
  PeerRecordCheck(nodes.size() * 8 <= bytes.size() && kept.size() * 4 <= bytes.size());
  for (const std::shared_ptr<Node>& node : nodes) PeerRecordCheck(node != nullptr);
}

void FuzzAcl(const std::vector<char>& bytes) {
  PosixACL acl;
  const bool ok = acl.decodeXAttr(bytes);
  // A refused value keeps the entry it cut short: one entry per started eight bytes at most.
  PeerRecordCheck(acl.entries().size() * PosixACL::kEntryLen < bytes.size() + PosixACL::kEntryLen);
  if (!ok) return;
  std::vector<char> again;
  acl.encodeXAttr(again);
  PeerRecordCheck(again == bytes);
  int mode = 0755;
  bool needs = false;
  (void)acl.modifyModeBits(mode, needs);
  (void)acl.ToStr();
}

// A valid record of each reader, to damage, so that the fuzzer reaches past the heads of the
// longer forms (session images, node records) without having to find them whole first.
std::vector<char> ValidPeerRecord(unsigned kind) {
  switch (kind) {
    case 0: {
      rename_dir::MoveIntent intent;
      intent.moved_id = "1A2B0001C";
      intent.from_id = "tesk";
      intent.old_name = "a";
      intent.to_id = "3C4D0002E";
      intent.new_name = "b";
      intent.moved_owner = 2;
      intent.from_owner = 1;
      intent.to_owner = 3;
      intent.flags = rename_dir::MoveIntent::kFromMirrored | rename_dir::MoveIntent::kDecidedUndo;
      return intent.Encode();
    }
    case 1: {
      const resynckv::KeyValueList pairs{{"rmdir:P1:E1", std::string("v\0w", 3)}, {"k", ""}};
      Encoder measure;
      resynckv::EncodeBatch(measure, pairs);
      std::vector<char> out(measure.position());
      Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
      resynckv::EncodeBatch(enc, pairs);
      return out;
    }
    case 2: {
      const RedoRmDirEntry entry{"P1", "E1", "d", true, 1700000000, "/x/d"};
      Encoder measure;
      RedoRmDirEntry::Encode(&entry, measure);
      std::vector<char> out(measure.position());
      Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
      RedoRmDirEntry::Encode(&entry, enc);
      return out;
    }
    case 3:
    case 4: {
      PeerRecordNoFiles files;
      SessionStore store(&files);
      const NodeType type = kind == 3 ? NodeType::kClient : NodeType::kMds;
      for (uint32_t id : {5u, 9u}) {
        Session* session = kind == 3 ? store.RefSession(id, true) : store.RefMdsSession((3ull << 48) | id, true);
        if (session != nullptr) store.UnrefSession(session);
      }
      auto [image, len] = store.EncodeToBuf(type);
      return image ? std::vector<char>(image.get(), image.get() + len) : std::vector<char>();
    }
    case 5:
    case 6: {
      NicAddress nic;
      nic.type = NICADDRTYPE_STANDARD;
      nic.set_name("eth0");
      std::vector<std::shared_ptr<Node>> nodes{std::make_shared<Node>("c1", 7, 8003, 8004, std::list<NicAddress>{nic}, nullptr)};
      Encoder measure;
      clientlist::EncodeBody(nodes, {4, 5}, measure);
      std::vector<char> out(measure.position());
      Encoder enc(out.data(), static_cast<uint32_t>(out.size()));
      clientlist::EncodeBody(nodes, {4, 5}, enc);
      return out;
    }
    default: {
      PosixACL acl;
      acl.entries() = {{ACLEntry::kUserObj, 7, 0}, {ACLEntry::kUser, 7, 1234}, {ACLEntry::kMask, 5, 0}};
      std::vector<char> out;
      acl.encodeXAttr(out);
      return out;
    }
  }
}

}  // namespace

// First byte: which reader (bits 0-2), and whether the rest is the record itself or, with bit 7,
// damage to a valid record: its first byte the length to cut to (0: no cut), then (offset,
// value) pairs to overwrite.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<char> bytes(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(data + size));
  const unsigned kind = data[0] % 8;
  if ((data[0] & 0x80) != 0) {
    static const std::vector<std::vector<char>> kValid = [] {
      std::vector<std::vector<char>> all;
      for (unsigned k = 0; k < 8; ++k) all.push_back(ValidPeerRecord(k));
      return all;
    }();
    std::vector<char> damaged = kValid[kind];
    if (!damaged.empty()) {
      for (size_t i = 1; i + 1 < bytes.size(); i += 2) {
        damaged[static_cast<uint8_t>(bytes[i]) % damaged.size()] = bytes[i + 1];
      }
      if (!bytes.empty() && bytes[0] != 0) damaged.resize(static_cast<uint8_t>(bytes[0]) % damaged.size());
    }
    bytes = std::move(damaged);
  }
  switch (kind) {
    case 0: FuzzMoveIntent(bytes); break;
    case 1: FuzzKvBatch(bytes); break;
    case 2: FuzzRedoValue(bytes); break;
    case 3: FuzzSessionImage(bytes, true); break;
    case 4: FuzzSessionImage(bytes, false); break;
    case 5: FuzzClientList(bytes, false); break;
    case 6: FuzzClientList(bytes, true); break;
    default: FuzzAcl(bytes); break;
  }
  return 0;
}
