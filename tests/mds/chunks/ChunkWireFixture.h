// A test storage server on the loopback address holding targets 101..116 (node 10), target
// mirror groups 1 {101, 102} and 2 {103, 104}, the maps that route to it, and file inodes made in
// memory over a pattern of those ids.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/net/message/StripePattern.h"
#include "mds/storage/FileInode.h"
#include "tests/mds/chunks/ChunkTestApp.h"
#include "tests/peers/TestOss.h"
#include "tests/support/ClusterMapFixture.h"

namespace chunkstest {

constexpr const char* kOssIp = "127.0.0.1";
constexpr uint32_t kOssNode = 10;

class ChunkWireTest : public ::testing::Test {
 protected:
  ChunkWireTest() {
    app_.maps = &maps_;
    maps_.AddNode({NodeType::kOss, kOssNode, kOssIp, oss_.port(), 0});
    for (uint16_t id = 101; id <= 116; ++id) maps_.AddTarget({id, kOssNode});
    maps_.AddOssGroup({1, 101, 102});
    maps_.AddOssGroup({2, 103, 104});
  }

  // A regular file "E" with PathInfo (1000, "P") over ids; sizes are its recorded chunk sizes.
  static std::shared_ptr<FileInode> MakeInode(StripePatternType type, const std::vector<uint16_t>& ids,
                                              uint32_t chunk = 65536, const std::vector<int64_t>& sizes = {}) {
    DiskFileInode rec("E");
    std::shared_ptr<StripePattern> p = StripePattern::Create(type, chunk, 1, static_cast<uint32_t>(ids.size()));
    p->MutableStripeOsds() = ids;
    rec.pattern = p;
    rec.orig_parent_uid = 1000;
    rec.orig_peid = "P";
    rec.stat.mode = 0100644;
    auto inode = std::make_shared<FileInode>("E", &rec, DirEntryType::kRegularFile, 0);
    for (size_t i = 0; i < sizes.size() && i < inode->chunk_infos().size(); ++i) inode->chunk_infos()[i].size = sizes[i];
    return inode;
  }

  LogCapture log_;
  ChunkTestApp app_;
  testsupport::ClusterMapFixture maps_{1};
  testpeers::TestOss oss_{kOssIp};
};

}  // namespace chunkstest
