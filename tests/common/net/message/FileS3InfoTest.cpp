/*
 * Pins how a FileS3Info record travels and prints: expected bytes are put together by hand with
 * WireBuilder and compared with what EncodeFmt and EncodeShort write. Sample supplies one filled
 * record and Write encodes it in a chosen format. The same two functions then run with a Decoder
 * to read the bytes back, and damaged copies of the format 4 bytes must leave that Decoder in a
 * failed state.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/net/message/FileS3Info.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

FileS3Info Sample() {
  FileS3Info s;
  s.buckets.default_bucket_id = 1;
  s.buckets.backup_bucket_id = 2;
  s.buckets.state = S3BucketInfo::kUp;
  s.buckets.consistency = S3BucketInfo::kClean;
  s.ons3 = 1;
  s.link_id = 7;
  s.strip = 65536;
  s.key = "obj/k";
  s.etag = "e1";
  s.s3size = 4096;
  return s;
}

std::string Write(const FileS3Info& s, uint32_t format) {
  return EncodeExact([&](Encoder& enc) { FileS3Info::EncodeFmt(format, &s, enc); });
}

// The four forms, by the first bit of 4, 2, 1 that the format value has.
TEST(FileS3InfoTest, FormatValuesPickTheForms) {
  const FileS3Info s = Sample();
  WireBuilder form0;
  form0.u32(1).u32(2).u32(1).u32(7).u32(65536).str4("obj/k");
  WireBuilder form1;
  form1.u32(1).u32(2).u8(3).u8(0).u32(1).u32(7).u32(65536).str4("obj/k");
  WireBuilder form2 = form1;
  form2.str4("e1");
  WireBuilder form4 = form2;
  form4.i64(4096);

  // Higher bits win over lower ones: 3 has bits 2 and 1 and takes form 2, while 5 has bits 4 and 1
  // and takes form 4. The value 8 has none of the three and falls back to form 0.
  const std::pair<uint32_t, const WireBuilder*> cases[] = {
      {0, &form0}, {8, &form0}, {1, &form1}, {2, &form2}, {3, &form2},
      {4, &form4}, {5, &form4}, {6, &form4}, {7, &form4},
  };
  for (auto [format, want] : cases) {
    std::string bytes = Write(s, format);
    EXPECT_EQ(bytes, want->bytes()) << format;

    // Read back in the same format: what travelled comes back, the rest stays as it was.
    FileS3Info back;
    // Values that Sample never uses, so a field the format leaves out can be told apart from one
    // that was read.
    back.buckets.state = 9;
    back.buckets.consistency = 8;
    back.etag = "old";
    back.s3size = -1;
    Decoder dec(bytes.data(), bytes.size());
    FileS3Info::EncodeFmt(format, &back, dec);
    ASSERT_TRUE(dec.Good()) << format;
    EXPECT_EQ(dec.position(), bytes.size()) << format;
    EXPECT_EQ(back.key, "obj/k");
    EXPECT_EQ(back.strip, 65536u);
    const bool hasBucketState = (format & 7) != 0;
    EXPECT_EQ(back.buckets.state, hasBucketState ? 3 : 9) << format;
    EXPECT_EQ(back.buckets.consistency, hasBucketState ? 0 : 8) << format;
    EXPECT_EQ(back.etag, (format & 6) ? "e1" : "old") << format;
    EXPECT_EQ(back.s3size, (format & 4) ? 4096 : -1) << format;
  }

  // Form 0 with an empty key: five u32 and an 8-byte empty string.
  EXPECT_EQ(Write(FileS3Info(), 0).size(), 28u);
}

TEST(FileS3InfoTest, ShortFormCarriesPlacementOnly) {
  const FileS3Info s = Sample();
  std::string bytes = EncodeExact([&](Encoder& enc) { FileS3Info::EncodeShort(&s, enc); });
  WireBuilder want;
  // 14 bytes in all, 4 + 4 + 1 + 1 + 4; link_id, key and s3size are not sent and must keep their
  // defaults on the reading side.
  want.u32(1).u32(2).u8(3).u8(0).u32(1);
  EXPECT_EQ(bytes, want.bytes());

  FileS3Info back;
  Decoder dec(bytes.data(), bytes.size());
  FileS3Info::EncodeShort(&back, dec);
  ASSERT_TRUE(dec.Good());
  EXPECT_EQ(back.buckets, s.buckets);
  EXPECT_EQ(back.ons3, 1u);
  EXPECT_EQ(back.link_id, 0u);
  EXPECT_TRUE(back.key.empty());
  EXPECT_EQ(back.s3size, -1);
}

// A cut block or a string without its NUL fails the reader.
TEST(FileS3InfoTest, DamagedBlocksFailTheReader) {
  const std::string full = Write(Sample(), 4);
  // The last field is the 8-byte s3size, so even a cut of one byte leaves a field incomplete.
  for (size_t len = 0; len < full.size(); ++len) {
    FileS3Info back;
    Decoder dec(full.data(), len);
    FileS3Info::EncodeFmt(4, &back, dec);
    EXPECT_FALSE(dec.Good()) << len;
  }
  std::string noNul = full;
  // The key starts at 22, after 10 bytes of buckets and three u32; its length takes 4 bytes and
  // its text 5, which puts the NUL at 31.
  noNul[10 + 12 + 4 + 5] = 'x';  // the byte after the key's bytes
  FileS3Info back;
  Decoder dec(noNul.data(), noNul.size());
  FileS3Info::EncodeFmt(4, &back, dec);
  EXPECT_FALSE(dec.Good());

  std::string hugeKey = full;
  // Index 25 is the top byte of the little-endian key length, so 5 becomes 0x7f000005.
  hugeKey[10 + 12 + 3] = 0x7f;  // key length far past the buffer
  Decoder dec2(hugeKey.data(), hugeKey.size());
  FileS3Info::EncodeFmt(4, &back, dec2);
  EXPECT_FALSE(dec2.Good());
}

TEST(FileS3InfoTest, LogText) {
  FileS3Info s = Sample();
  EXPECT_EQ(s.ToStr(), "(buckets=(1=up/clean 2) ons3=1 link=7 key=obj/k strip=65536 etag=e1 s3size=4096)");
  FileS3Info unknown;
  unknown.buckets.state = 0;
  unknown.buckets.consistency = 2;
  unknown.ons3 = 0xFFFFFFFF;
  EXPECT_EQ(unknown.ToStr(), "(buckets=(0=unknown/rebuild 0) ons3=4294967295 link=0 key= strip=0 etag= s3size=-1)");
  unknown.buckets.state = S3BucketInfo::kManuallyDown;
  unknown.buckets.consistency = 4;
  EXPECT_EQ(unknown.buckets.ToStr(), "(0=ManuallyDown/unknown 0)");
}

}  // namespace
