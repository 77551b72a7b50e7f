// Seeded mutations of well-formed namespace request payloads: whatever a peer sends, a decoder
// either refuses it or yields a message that encodes again cleanly; it never reads out of bounds
// (the sanitizer build checks) or trusts a forged length.
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/ReMkFileFromRecyclingMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/RmLocalDirMsg.h"
#include "common/net/message/SyncRedoLogMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"

namespace {

// One entry shared by the samples; its ids and name are non-empty, so mutations can hit real
// string bytes as well as length words.
const EntryInfo kEntry(5, "1-ABC-5", "9-F-5", "name", DirEntryType::kRegularFile, EntryInfo::kFlagMirrored);

// Built with a second path, so the samples that carry an event also expose that optional string to
// mutation.
FileEvent Event() {
  FileEvent fe;
  fe.SetType(FileEventType::kRename, true);
  fe.path = "/a";
  fe.has_second_path = true;
  fe.second_path = "/b";
  fe.uid = "1";
  fe.gid = "2";
  fe.comm = "c";
  return fe;
}

// The pattern lists three targets, giving the mutations a counted list inside a nested object. The
// caller takes ownership and hands it to the message's pattern field.
std::unique_ptr<StripePattern> Ec() {
  auto p = std::make_unique<ECPattern>(0x80000, 1, 3);
  p->MutableStripeOsds() = {1, 2, 3};
  return p;
}

// Marks a message as a forwarded copy, so its origin is encoded after the fields and can be
// mutated too. The message flags are replaced as a whole, not added to. The feature value decides
// which optional fields are encoded, so it has to be set before the sample is encoded.
template <class M>
void Forward(M& m, uint16_t features) {
  m.set_feature_flags(features);
  m.set_msg_flags(kMsgFlagForwarded | kMsgFlagSeqNo);
  m.SetOrigin(NodeType::kMds, 9);
}

// The two factories must build the same class: the bytes made from one are decoded into the other.
// They are functions rather than stored messages so that each mutation round can decode into a new
// object, with nothing left over from the round before.
struct Sample {
  const char* name;
  std::function<std::unique_ptr<NetMessage>()> make;  // full sample
  std::function<std::unique_ptr<NetMessage>()> fresh;
};

// Wraps the default constructor of M in the common factory type, so that messages of unrelated
// classes fit in one list.
template <class M>
std::function<std::unique_ptr<NetMessage>()> Fresh() {
  return [] { return std::make_unique<M>(); };
}

// Builds the list of request classes under test. A class is covered only if it has a row here, and
// a field is exposed only if its row fills it or turns on the feature bit it depends on.
std::vector<Sample> Samples() {
  std::vector<Sample> s;
  s.push_back({"MkFile",
               [] {
                 auto m = std::make_unique<MkFileMsg>();
                 m->pei = kEntry;
                 m->name = "n";
                 m->new_eid = "e";
                 m->pattern = Ec();
                 m->preferred_targets = {1, 2};
                 m->fe = Event();
                 m->link_key = "k";
                 m->etag = "t";
                 // Gives 0x77F: bits 0 to 10 without bit 7.
                 Forward(*m, 0x7FF & ~0x80);
                 return m;
               },
               Fresh<MkFileMsg>()});
  s.push_back({"MkFileWithPattern",
               [] {
                 auto m = std::make_unique<MkFileWithPatternMsg>();
                 m->pei = kEntry;
                 m->pattern = Ec();
                 m->fe = Event();
                 Forward(*m, 0x3F);
                 return m;
               },
               Fresh<MkFileWithPatternMsg>()});
  s.push_back({"MkDir",
               [] {
                 auto m = std::make_unique<MkDirMsg>();
                 m->pei = kEntry;
                 m->new_dir = kEntry;
                 m->preferred_nodes = {4};
                 m->fe = Event();
                 // 0x1FD is bits 0 to 8 without bit 1.
                 Forward(*m, 0x1FD);
                 return m;
               },
               Fresh<MkDirMsg>()});
  s.push_back({"MkLocalDir",
               [] {
                 auto m = std::make_unique<MkLocalDirMsg>();
                 m->ei = kEntry;
                 m->pattern = Ec();
                 m->default_acl = {'a', 'b'};
                 m->access_acl = {'c'};
                 Forward(*m, 0x1F);
                 return m;
               },
               Fresh<MkLocalDirMsg>()});
  s.push_back({"Hardlink",
               [] {
                 auto m = std::make_unique<HardlinkMsg>();
                 // One entry fills all three fields; nothing here compares them, so they need not
                 // differ.
                 m->from = m->to_dir = m->from_dir = kEntry;
                 m->fe = Event();
                 // 0x1E is bits 1 to 4; bit 0 stays off.
                 Forward(*m, 0x1E);
                 return m;
               },
               Fresh<HardlinkMsg>()});
  s.push_back({"ReMkFile",
               [] {
                 auto m = std::make_unique<ReMkFileFromRecyclingMsg>();
                 m->ei = kEntry;
                 m->inode = {'x', 'y'};
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<ReMkFileFromRecyclingMsg>()});
  s.push_back({"Unlink",
               [] {
                 auto m = std::make_unique<UnlinkFileMsg>();
                 m->pei = m->ei = kEntry;
                 m->fe = Event();
                 // 0xDF is bits 0 to 7 without bit 5.
                 Forward(*m, 0xDF);
                 return m;
               },
               Fresh<UnlinkFileMsg>()});
  s.push_back({"RmDir",
               [] {
                 auto m = std::make_unique<RmDirMsg>();
                 m->pei = kEntry;
                 m->fe = Event();
                 Forward(*m, 0x3F);
                 return m;
               },
               Fresh<RmDirMsg>()});
  s.push_back({"RmLocalDir",
               [] {
                 auto m = std::make_unique<RmLocalDirMsg>();
                 m->ei = kEntry;
                 m->client = 7;
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<RmLocalDirMsg>()});
  s.push_back({"SyncRedoLog",
               [] {
                 // Not passed through Forward, so neither an origin nor feature bits are set on
                 // this sample.
                 auto m = std::make_unique<SyncRedoLogMsg>();
                 m->op = SyncRedoLogMsg::kOpDelete;
                 m->key = "rmdir:P:D";
                 // The explicit length 4 keeps the embedded NUL and the two letters after it;
                 // built from the literal alone, the string would end after "v".
                 m->val = std::string("v\0al", 4);
                 return m;
               },
               Fresh<SyncRedoLogMsg>()});
  s.push_back({"Rename",
               [] {
                 auto m = std::make_unique<RenameMsg>();
                 m->from = m->to = kEntry;
                 m->fe = Event();
                 // The first item holds one inner pair and the second holds none, so both a filled
                 // and an empty inner list are in the sample.
                 m->session_files = {{1, {{2, 3}}}, {4, {}}};
                 m->inode = {'i'};
                 Forward(*m, 0x7FF);
                 return m;
               },
               Fresh<RenameMsg>()});
  s.push_back({"MovingFileInsert",
               [] {
                 auto m = std::make_unique<MovingFileInsertMsg>();
                 m->from_ei = m->to_dir = kEntry;
                 m->serialized_file = {'s', 'f'};
                 m->session_files = {{1, {{2, 3}}}};
                 Forward(*m, 0x1FF);
                 return m;
               },
               Fresh<MovingFileInsertMsg>()});
  s.push_back({"MovingDentryInsert",
               [] {
                 auto m = std::make_unique<MovingDentryInsertMsg>();
                 m->from_ei = m->to_dir = kEntry;
                 m->serialized_dentry = {'d'};
                 Forward(*m, 0xFF);
                 return m;
               },
               Fresh<MovingDentryInsertMsg>()});
  s.push_back({"DeleteDisposalEntries",
               [] {
                 auto m = std::make_unique<DeleteDisposalEntriesMsg>();
                 m->targets = {1, 2};
                 // Only the feature bits are set here; the message is not marked as forwarded.
                 m->set_feature_flags(0x1);
                 return m;
               },
               Fresh<DeleteDisposalEntriesMsg>()});
  s.push_back({"SetAttr",
               [] {
                 auto m = std::make_unique<SetAttrMsg>();
                 m->ei = kEntry;
                 m->fe = Event();
                 // 0x1D is bits 0 to 4 without bit 1.
                 Forward(*m, 0x1D);
                 return m;
               },
               Fresh<SetAttrMsg>()});
  s.push_back({"SetXAttr",
               [] {
                 auto m = std::make_unique<SetXAttrMsg>();
                 m->ei = kEntry;
                 m->value = {'v'};
                 m->fe = Event();
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<SetXAttrMsg>()});
  s.push_back({"RemoveXAttr",
               [] {
                 auto m = std::make_unique<RemoveXAttrMsg>();
                 m->ei = kEntry;
                 // No event is filled in, so whatever these feature bits add is encoded from
                 // default values.
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<RemoveXAttrMsg>()});
  s.push_back({"RefreshEntryInfo",
               [] {
                 auto m = std::make_unique<RefreshEntryInfoMsg>();
                 m->ei = kEntry;
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<RefreshEntryInfoMsg>()});
  s.push_back({"SetProjectID",
               [] {
                 auto m = std::make_unique<SetProjectIDMsg>();
                 m->parent_entry_info = m->file_ei = kEntry;
                 m->fe = Event();
                 Forward(*m, 0x3);
                 return m;
               },
               Fresh<SetProjectIDMsg>()});
  return s;
}

// Covers the payload alone, without the message header; a failed encode shows up as the text
// "<encode failed>", which the test compares against.
std::string Encode(const NetMessage& m) {
  return EncodeExact([&](Encoder& enc) { m.EncodePayload(enc); });
}

TEST(HostilePayloadTest, MutatedPayloadsAreRefusedOrReencodeCleanly) {
  // The fixed seed makes a failure repeatable with the same standard library. The generator is
  // shared by all samples, so adding a row or changing the number of rounds alters the mutations
  // of the rows that come after.
  std::mt19937 rng(20261215);
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    std::unique_ptr<NetMessage> original = sample.make();
    std::string good = Encode(*original);
    // Stops early if the sample itself cannot be encoded; otherwise the rounds would mutate the
    // marker text instead of a payload.
    ASSERT_NE(good, "<encode failed>");
    for (int round = 0; round < 400; ++round) {
      std::string bytes = good;
      // Both ends are included, so the upper bound is the last valid index. This needs a payload
      // of at least one byte, since size() - 1 would wrap on an empty one.
      std::uniform_int_distribution<size_t> pos(0, bytes.size() - 1);
      // The 400 rounds are split evenly, 100 for each kind of damage.
      switch (round % 4) {
        case 0:  // one random byte
          bytes[pos(rng)] = static_cast<char>(rng());
          break;
        case 1: {  // a forged length or count word
          size_t at = pos(rng);
          // This case sees rounds 1, 5, 9, 13 and so on. Bit 3 is clear in 1 and 5 and set in 9
          // and 13, so half of the forged words are small, 0 to 4095, and half are the largest
          // u32.
          uint32_t forged = (round & 8) ? 0xFFFFFFFFu : static_cast<uint32_t>(rng() % 4096);
          // Written low byte first, as the wire stores integers. Near the end only the bytes that
          // fit are written: at size - 2 just two of the four.
          for (int i = 0; i < 4 && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(forged >> (8 * i));
          break;
        }
        case 2:  // several bytes
          // Positions may repeat and a new value may equal the old one, so between zero and six
          // bytes really change.
          for (int i = 0; i < 6; ++i) bytes[pos(rng)] = static_cast<char>(rng());
          break;
        default:  // truncated
          // The new size is at most size - 1, so the payload always gets shorter, and it may
          // become empty.
          bytes.resize(pos(rng));
          break;
      }
      std::unique_ptr<NetMessage> decoded = sample.fresh();
      // The flags in the header tell the decoder which optional fields and which trailer to
      // expect. Without the copy it would read the bytes under a different layout from the one
      // they were written in.
      decoded->header() = original->header();
      // A refusal is a good outcome, so the round ends here without a failure.
      if (!decoded->DecodePayload(bytes.data(), bytes.size())) continue;
      // The new bytes are not compared with the mutated ones; it is enough that an accepted
      // message can be written again.
      EXPECT_NE(Encode(*decoded), "<encode failed>");
      // The text is thrown away; the call is there to run the formatting code over whatever values
      // the mutation left.
      decoded->ToStr();
    }
  }
}

}  // namespace
