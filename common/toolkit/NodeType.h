// Kind of a cluster node; travels on the wire as u32.
#pragma once

#include <cstdint>
#include <string>

enum class NodeType : uint32_t {
  kInvalid = 0,
  kMds = 1,
  kOss = 2,
  kClient = 3,
  kMgr = 4,
  kAgent = 5,
};

// "mds", "oss", "client", "mgr", "agent"; any other value as its decimal number.
std::string NodeTypeToStr(NodeType type);
