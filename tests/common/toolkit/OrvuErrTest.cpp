/*
 * Pins the texts for error codes, node types and exception classes, so that a renumbered or
 * reworded entry fails here. Lookups are plain calls without shared state, and numbers outside the
 * tables are checked along with the known ones.
 */
#include <gtest/gtest.h>

#include "common/toolkit/NamedException.h"
#include "common/toolkit/NodeType.h"
#include "common/toolkit/OrvuErr.h"

TEST(OrvuErrTest, NamesOfAllCodes) {
  // Texts are compared character by character, so a changed spelling on either side fails.
  const std::pair<int, const char*> table[] = {
      {0, "OK"}, {1, "InternalError"}, {2, "Interrupted"}, {3, "RpcSendFailed"}, {4, "RpcTimedout"},
      {5, "UknownNode"}, {6, "NotOwner"}, {7, "AlreadyExist"}, {8, "DontExist"}, {9, "InUse"},
      {10, "AttrOutdated"}, {11, "RedirtyData"}, {12, "NotDir"}, {13, "NotEmpty"}, {14, "NoSpaceLeft"},
      {15, "UnknownOsd"}, {16, "WouldBlock"}, {17, "InodeNotInlined"}, {18, "SaveError"},
      {19, "ArgumentTooLarge"}, {20, "InvalidArgument"}, {21, "BadAddress"}, {22, "TryAgain"},
      {23, "PossibleServerCrashed"}, {24, "PermissionDenied"}, {25, "QuotaExceeded"},
      {26, "OutOfMemory"}, {27, "NumericalValueOutOfRange"}, {28, "NoDataAvailable"},
      {29, "NotSupported"}, {30, "UnknownPool"}, {31, "IoError"}, {32, "ReadonlyFilesystem"},
      {33, "CompressFailed"}, {34, "S3Error"}, {35, "MgrNotMaster"}, {36, "S3WorkerBusy"},
      {37, "QuantityExceeded"}, {38, "FatalError"}, {39, "ShareViolation"},
      {40, "RemoteFilesystemError"}, {41, "ArgumentListTooLong"}, {42, "RemoteChanged"},
      {43, "Abort"}, {44, "Ignore"}, {51, "NameTooLong"}, {54, "NewSeqNoBase"}, {55, "RofFile"},
  };
  // Codes 0 to 44 are 45 rows, and 51, 54 and 55 make 48; a row dropped from the table is noticed
  // here.
  EXPECT_EQ(std::size(table), 48u);
  for (auto& [code, name] : table) EXPECT_STREQ(OrvuErrToStr(code), name) << code;
  // Holes between known codes, numbers past the end and negative ones share one fallback text.
  for (int gap : {45, 46, 50, 52, 53, 56, 999, -1}) EXPECT_STREQ(OrvuErrToStr(gap), "UNEXPECTED ERR") << gap;
}

TEST(NodeTypeTest, NamesAndNumbers) {
  EXPECT_EQ(NodeTypeToStr(NodeType::kMds), "mds");
  EXPECT_EQ(NodeTypeToStr(NodeType::kOss), "oss");
  EXPECT_EQ(NodeTypeToStr(NodeType::kClient), "client");
  EXPECT_EQ(NodeTypeToStr(NodeType::kMgr), "mgr");
  EXPECT_EQ(NodeTypeToStr(NodeType::kAgent), "agent");
  // A value outside the enum prints as its number.
  EXPECT_EQ(NodeTypeToStr(static_cast<NodeType>(9)), "9");
}

TEST(NamedExceptionTest, NameAndMessage) {
  ModuleInitException e("listener failed");
  EXPECT_STREQ(e.what(), "listener failed");
  EXPECT_EQ(e.name(), "ModuleInitException");
  EXPECT_EQ(InvalidConfigException("x").name(), "InvalidConfigException");
  EXPECT_EQ(SignalException("Bus error").name(), "SignalException");
  // A null message gives a fixed placeholder, so what() still returns a readable string.
  EXPECT_STREQ(NamedException("N", static_cast<const char*>(nullptr)).what(), "<unexpected nullptr>");
}
