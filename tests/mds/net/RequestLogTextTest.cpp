/*
 * Fixes the exact text that RequestLogText gives for request messages, along with the entry
 * descriptor text embedded in it. The messages are filled field by field in memory, so no wire
 * decoding or connection is involved. The checks cover flag letters, messages left at their
 * defaults, control characters in names and fields printed with a sign. Changing a label, its
 * order or the spacing around it breaks these expectations.
 */
#include "mds/net/RequestLogText.h"

#include <gtest/gtest.h>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkFileMsg.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SimpleMsg.h"
#include "common/net/message/UnlinkFileMsg.h"

namespace {

TEST(RequestLogText, EntryDescriptorFlagLetters) {
  struct Case {
    uint32_t owner;
    DirEntryType type;
    uint32_t flags;
    const char* text;
  };
  // Letters follow the type number without a space, in the order i, m, u: flags 0 add none, the
  // mirrored flag alone gives "1m", and 7 sets all three for "1imu". The largest owner must print
  // unsigned, not as -1.
  const Case cases[] = {
      {7, DirEntryType::kRegularFile, 0, "(owner=7 peid=p eid=e f=n type=2)"},
      {7, DirEntryType::kDirectory, EntryInfo::kFlagMirrored, "(owner=7 peid=p eid=e f=n type=1m)"},
      {4294967295u, DirEntryType::kDirectory, 7, "(owner=4294967295 peid=p eid=e f=n type=1imu)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryInfo(c.owner, "p", "e", "n", c.type, c.flags).str(), c.text);
  EXPECT_EQ(EntryInfo().str(), "(owner=0 peid= eid= f= type=0)");
}

TEST(RequestLogText, UnfilledRequestPrintsItsLabels) {
  UnlinkFileMsg msg;
  EXPECT_EQ(RequestLogText(msg),
            "name= fe=(path= pid=0 uid= gid=) ei=(owner=0 peid= eid= f= type=0) pei=(owner=0 peid= eid= f= type=0)");
  // A message with no text of its own gets a fixed phrase, not an empty string.
  SimpleMsg plain(1);
  EXPECT_EQ(RequestLogText(plain), "NoMsgDetails");
}

TEST(RequestLogText, ClientSuppliedNamesCannotBreakTheLine) {
  RenameMsg msg;
  msg.old_name = "a\nb";
  // The hex escape ends at the bracket, so this holds a carriage return, an escape character and
  // the printable text "[2Jd".
  msg.new_name = "c\r\x1b[2Jd";
  msg.fe.path = "/x\ny";
  msg.type = DirEntryType::kRegularFile;
  std::string text = RequestLogText(msg);
  EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos);
  // Each control byte turns into a backslash, an x and two hex digits, so a newline reads \x0a.
  // Printable characters after it stay as they are.
  EXPECT_NE(text.find("old_name=a\\x0ab new_name=c\\x0d\\x1b[2Jd type=2 fe=(path=/x\\x0ay pid=0"), std::string::npos)
      << text;

  MkDirMsg mkdir;
  mkdir.name = "dir\n[ERR] forged";
  // rfind from position 0 compares at the start alone, so this is a prefix test.
  EXPECT_EQ(RequestLogText(mkdir).rfind("(name=dir\\x0a[ERR] forged fe=", 0), 0u);
}

// Fields the texts print as signed show their sign, even though the wire holds them unsigned.
TEST(RequestLogText, SignedFieldsPrintTheirSign) {
  TruncFileMsg trunc;
  // Wraps to 18446744073709551615 in the field, yet the text must say -1.
  trunc.size = static_cast<uint64_t>(-1);
  MkDirMsg mkdir;
  mkdir.m = static_cast<uint32_t>(-2);
  mkdir.umask = static_cast<uint32_t>(-18);
  MkLocalDirMsg mklocal;
  mklocal.m = static_cast<uint32_t>(-1);
  MkFileMsg mkfile;
  mkfile.mode = static_cast<uint32_t>(-3);
  mkfile.mask = static_cast<uint32_t>(-4);
  mkfile.link_fsize = static_cast<uint64_t>(-5);
  MkFileWithPatternMsg pattern;
  pattern.mode = static_cast<uint32_t>(-6);
  pattern.mask = static_cast<uint32_t>(-7);
  pattern.link_fsize = static_cast<uint64_t>(-8);
  SetAttrMsg setattr;
  setattr.valid_attrs = static_cast<uint32_t>(-9);
  LookupIntentMsg lookup;
  lookup.mode = static_cast<uint32_t>(-10);
  lookup.umask = static_cast<uint32_t>(-11);
  CloseFileMsg close;
  close.maxidx = -12;
  close.s3.s3size = static_cast<uint64_t>(-13);
  struct Case {
    const NetMessage* msg;
    const char* piece;
  } cases[] = {
      {&trunc, " size=-1)"},
      {&mkdir, " m=-2 umask=-18)"},
      {&mklocal, " m=-1 "},
      {&mkfile, " mode=-3 mask=-4 "},
      {&mkfile, " link.fsize=-5 "},
      {&pattern, " mode=-6 mask=-7 "},
      {&pattern, ".-8."},
      {&setattr, " valid_attrs=-9"},
      {&lookup, " m=-10 umask=-11 "},
      {&close, " maxidx=-12 "},
      {&close, " s3size=-13)"},
  };
  // The pieces carry the blanks or bracket around a field, so " m=-1 " cannot match a longer
  // number such as -18.
  for (const Case& c : cases) {
    std::string text = RequestLogText(*c.msg);
    EXPECT_NE(text.find(c.piece), std::string::npos) << text;
  }
}

}  // namespace
