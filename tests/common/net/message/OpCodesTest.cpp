/*
 * Checks the names given to message type numbers, with the plain decimal text as the answer for
 * numbers that have none, and lookups from several threads at once.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/message/OpCodes.h"

namespace {

TEST(OpCodes, Names) {
  struct Case {
    int type;
    const char* name;
  } cases[] = {{0, "Invalid"},        {2012, "UnlinkLocalFileResp"}, {2008, "UnlinkFileResp"},
               {1144, "GetLastPingPerrResp"}, {4009, "SpecialResp"}, {6005, "RequestMdsDataResp"},
               {2061, "2061"},        {-17, "-17"},                  {65535, "65535"}};
  for (const Case& c : cases) EXPECT_EQ(OpCodes::ToStr(c.type), c.name) << c.type;
}

TEST(OpCodes, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> names(8);
  // The vector has its full size beforehand and each thread writes its own element, so the result
  // strings need no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&names, i] { names[i] = OpCodes::ToStr(3001); });
  for (auto& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, "OpenFile");
}

}  // namespace
