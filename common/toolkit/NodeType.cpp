/*
 * Names node types through one switch; a value without a case, kInvalid included, comes out as a
 * number, such as "0".
 */
#include "common/toolkit/NodeType.h"

std::string NodeTypeToStr(NodeType type) {
  switch (type) {
    case NodeType::kMds: return "mds";
    case NodeType::kOss: return "oss";
    case NodeType::kClient: return "client";
    case NodeType::kMgr: return "mgr";
    case NodeType::kAgent: return "agent";
    default: return std::to_string(static_cast<int32_t>(type));
  }
}
