// The bucket-link file operation request (2189) and its reply (2190): byte layouts, the optional
// file entry, and short payloads.
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "tests/common/net/message/ReplyTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

using s3link::BucketLinkFileOpMsg;
using s3link::BucketLinkFileOpRespMsg;

namespace {

std::string EntryWire(const EntryInfo& e) {
  return WireBuilder()
      .u32(static_cast<uint32_t>(e.entry_type))
      .u32(e.flags)
      .str4(e.parent_entry_id)
      .str4(e.entry_id)
      .str4(e.file_name)
      .u32(e.owner_node_id)
      .u16(0)
      .bytes();
}

const EntryInfo kParent(3, "pp", "dir-1", "d", DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
const EntryInfo kFile(9, "dir-1", "file-7", "f.txt", DirEntryType::kRegularFile, 0);

TEST(BucketLinkFileOpMsgTest, LayoutWithAndWithoutTheFileEntry) {
  BucketLinkFileOpMsg msg;
  msg.op = BucketLinkFileOpMsg::kOpCheckFileUnused;
  msg.name = "f.txt";
  msg.parent = kParent;
  const std::string head = WireBuilder().u32(2).u8(0).str4("f.txt").raw(EntryWire(kParent)).bytes();
  EXPECT_EQ(PayloadOf(msg), head);
  EXPECT_EQ(msg.ToStr(), "(pei=" + kParent.str() + " f=f.txt)");

  // The repeat after RofFile: the flag byte and the file's own entry.
  msg.use_file_ei = true;
  msg.file = kFile;
  msg.AddFeatureFlag(BucketLinkFileOpMsg::kFlagFileEntry);
  const std::string full = WireBuilder().u32(2).u8(1).str4("f.txt").raw(EntryWire(kParent)).raw(EntryWire(kFile)).bytes();
  EXPECT_EQ(PayloadOf(msg), full);

  BucketLinkFileOpMsg in;
  ASSERT_TRUE(DecodeInto(in, full, BucketLinkFileOpMsg::kFlagFileEntry));
  EXPECT_EQ(in.op, 2u);
  EXPECT_TRUE(in.use_file_ei);
  EXPECT_EQ(in.name, "f.txt");
  EXPECT_EQ(in.parent, kParent);
  EXPECT_EQ(in.file, kFile);

  // Without the flag the entry is not read; what follows the parent is left alone.
  BucketLinkFileOpMsg plain;
  ASSERT_TRUE(DecodeInto(plain, head, 0));
  EXPECT_EQ(plain.file, EntryInfo());
}

TEST(BucketLinkFileOpMsgTest, ShortPayloadsAreRefused) {
  const std::string parent = EntryWire(kParent);
  struct Bad {
    const char* what;
    std::string payload;
    uint16_t flags;
  };
  const Bad bad[] = {
      {"empty", "", 0},
      {"op only", WireBuilder().u32(1).bytes(), 0},
      {"name longer than the rest", WireBuilder().u32(1).u8(0).u32(1000).raw("ab").bytes(), 0},
      {"no parent", WireBuilder().u32(1).u8(0).str4("f").bytes(), 0},
      {"half a parent", WireBuilder().u32(1).u8(0).str4("f").raw(parent.substr(0, 10)).bytes(), 0},
      {"flagged entry missing", WireBuilder().u32(2).u8(1).str4("f").raw(parent).bytes(), 1},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    BucketLinkFileOpMsg in;
    EXPECT_FALSE(DecodeInto(in, b.payload, b.flags));
  }
}

TEST(BucketLinkFileOpRespMsgTest, ResultAndTheRelocatedEntry) {
  BucketLinkFileOpRespMsg reply;
  reply.result = OrvuErr::InUse;
  reply.msg = "busy";
  EXPECT_EQ(PayloadOf(reply), WireBuilder().u32(9).bytes());
  EXPECT_EQ(reply.ToStr(), "(err=" + std::string(OrvuErrToStr(OrvuErr::InUse)) + " msg=busy)");

  reply.result = OrvuErr::RofFile;
  reply.file = kFile;
  reply.AddFeatureFlag(BucketLinkFileOpRespMsg::kFlagFileEntry);
  const std::string wire = WireBuilder().u32(55).raw(EntryWire(kFile)).bytes();
  EXPECT_EQ(PayloadOf(reply), wire);

  BucketLinkFileOpRespMsg in;
  ASSERT_TRUE(DecodeInto(in, wire, BucketLinkFileOpRespMsg::kFlagFileEntry));
  EXPECT_EQ(in.result, OrvuErr::RofFile);
  EXPECT_EQ(in.file, kFile);
  BucketLinkFileOpRespMsg cut;
  EXPECT_FALSE(DecodeInto(cut, wire.substr(0, 20), BucketLinkFileOpRespMsg::kFlagFileEntry));
  EXPECT_FALSE(DecodeInto(cut, "", 0));
}

}  // namespace
