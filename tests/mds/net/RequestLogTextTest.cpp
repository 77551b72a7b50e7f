#include "mds/net/RequestLogText.h"

#include <gtest/gtest.h>

#include "common/net/message/EntryInfo.h"
#include "common/net/message/MkDirMsg.h"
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
  SimpleMsg plain(1);
  EXPECT_EQ(RequestLogText(plain), "NoMsgDetails");
}

TEST(RequestLogText, ClientSuppliedNamesCannotBreakTheLine) {
  RenameMsg msg;
  msg.old_name = "a\nb";
  msg.new_name = "c\r\x1b[2Jd";
  msg.fe.path = "/x\ny";
  msg.type = DirEntryType::kRegularFile;
  std::string text = RequestLogText(msg);
  EXPECT_EQ(text.find_first_of("\n\r\x1b"), std::string::npos);
  EXPECT_NE(text.find("old_name=a\\x0ab new_name=c\\x0d\\x1b[2Jd type=2 fe=(path=/x\\x0ay pid=0"), std::string::npos)
      << text;

  MkDirMsg mkdir;
  mkdir.name = "dir\n[ERR] forged";
  EXPECT_EQ(RequestLogText(mkdir).rfind("(name=dir\\x0a[ERR] forged fe=", 0), 0u);
}

}  // namespace
