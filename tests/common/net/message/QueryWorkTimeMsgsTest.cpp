/*
 * Checks the byte layout of a work time reply and the decoder's refusal of row lists whose head
 * does not match their contents. Two local builders assemble the expected bytes without using the
 * message's own encoder, so a change on the encoding side shows up as a mismatch. The first test
 * compares these bytes with a sample reply and sends it through the shared round-trip check. The
 * second places hand-made list heads after a correct column block and compares the decoder's
 * verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/net/message/QueryWorkTimeMsgs.h"
#include "tests/common/net/message/PayloadTestUtil.h"
#include "tests/common/net/message/WireBuilder.h"

namespace {

// A string vector block: total length, count, each string with its NUL.
std::string StrVec(std::initializer_list<std::string> strings) {
  // The total counts its own 8-byte head: {"a"} has an area of 2 bytes, so the block starts with
  // 10 and then 1.
  std::string area;
  for (const std::string& s : strings) area += s + std::string(1, '\0');
  return WireBuilder().u32(static_cast<uint32_t>(8 + area.size())).u32(static_cast<uint32_t>(strings.size())).raw(area).bytes();
}

// Total and count come from the caller unchecked, so a test can pass values that contradict the
// rows.
std::string RowList(uint32_t total, uint32_t count, const std::string& rows) {
  return WireBuilder().u32(total).u32(count).raw(rows).bytes();
}

QueryWorkTimeRespMsg Sample() {
  QueryWorkTimeRespMsg m;
  m.columns = {"start_time", "name", "op_type", "used_ms", "details", "from"};
  m.rows.push_back({"Dec15 11:00:00.000", "w0-1", "Stat", "250", "NoMsgDetails", "client.7.10.0.0.5"});
  // The two empty cells at the end take one NUL byte each and must still come back as cells.
  m.rows.push_back({"Dec15 11:00:00.100", "cw0-0", "QueryWorkTime", "0", "", ""});
  return m;
}

TEST(QueryWorkTimeRespMsg, LayoutIsColumnsThenALengthCheckedRowList) {
  QueryWorkTimeRespMsg m = Sample();
  std::string rows = StrVec({"Dec15 11:00:00.000", "w0-1", "Stat", "250", "NoMsgDetails", "client.7.10.0.0.5"}) +
                     StrVec({"Dec15 11:00:00.100", "cw0-0", "QueryWorkTime", "0", "", ""});
  std::string expected = StrVec({"start_time", "name", "op_type", "used_ms", "details", "from"}) +
                         RowList(static_cast<uint32_t>(8 + rows.size()), 2, rows);
  EXPECT_EQ(PayloadOf(m), expected);
  auto back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->columns, m.columns);
  EXPECT_EQ(back->rows, m.rows);

  // With the leading word, the payload starts with it.
  m.header().compat_flags = kCompatFlagLeadingWord;
  m.set_compat_word(0xA1B2C3D4);
  back = CheckRoundTrip(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->compat_word(), 0xA1B2C3D4u);
  EXPECT_EQ(back->rows.size(), 2u);

  // Columns with no rows give a bare list head, which is still a valid reply.
  QueryWorkTimeRespMsg none;
  none.columns = m.columns;
  back = CheckRoundTrip(none);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->rows.empty());
}

// The row is 12 bytes long, so the agreeing head says 20. The case that says 21 also appends a
// byte, so it is refused for the mismatch and not for running out of data.
TEST(QueryWorkTimeRespMsg, ListHeadThatDisagreesWithItsRowsIsRefused) {
  const std::string cols = StrVec({"a"});
  const std::string row = StrVec({"x", "y"});
  struct Case {
    const char* what;
    std::string list;
    bool ok;
  } cases[] = {
      {"agreeing head", RowList(static_cast<uint32_t>(8 + row.size()), 1, row), true},
      {"length too large", RowList(static_cast<uint32_t>(9 + row.size()), 1, row + "\x01"), false},
      {"length too small", RowList(static_cast<uint32_t>(7 + row.size()), 1, row), false},
      {"count above the rows", RowList(static_cast<uint32_t>(8 + row.size()), 2, row), false},
      {"count beyond the data", RowList(8, 0x7FFFFFFF, ""), false},
      {"row length lies", RowList(20, 1, WireBuilder().u32(200).u32(2).raw(std::string("x\0y\0", 4)).bytes()), false},
  };
  for (const Case& c : cases) {
    QueryWorkTimeRespMsg m;
    // This old row must be gone after a successful decode, which has to replace the rows and not
    // append to them.
    m.rows.push_back({"stale"});
    std::string payload = cols + c.list;
    EXPECT_EQ(m.DecodePayload(payload.data(), payload.size()), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(m.rows, (worktime::Rows{{"x", "y"}}));
    }
  }
}

}  // namespace
