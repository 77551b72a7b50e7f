// A namespace kept by path ("" the root, a directory of server 1) that the scripted metadata
// servers of a test answer from, with every request they were sent kept in arrival order. It
// answers the lookups, listings and removals alike for every test; a subclass adds the answers
// of its own and holds mutex_ around every use of the entries. Entry is a record with an
// EntryInfo `info`.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/nodes/MetaTools.h"
#include "tests/peers/ScriptedPeer.h"

namespace s3linktest {

// One received request and the scripted server that got it.
struct Seen {
  uint32_t server;
  testpeers::PeerMsg msg;
};

template <class Entry>
class PathNamespace {
 public:
  size_t page_cap = SIZE_MAX;  // the most names one listing page answers

  bool Has(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(path) != 0;
  }
  std::vector<Seen> Requests(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.msg.header.msg_type == type) out.push_back(s);
    }
    return out;
  }
  size_t RequestCount(uint16_t type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(
        seen_.begin(), seen_.end(), [type](const Seen& s) { return s.msg.header.msg_type == type; }));
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
  }

 protected:
  PathNamespace() {
    entries_[""].info = EntryInfo(1, "", MetaTools::kRootDirId, "", DirEntryType::kDirectory, 0);
  }

  static std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

  // The parent must be there; an entry at path is replaced but keeps its other fields.
  Entry& AddUnlocked(const std::string& path, DirEntryType type, uint32_t owner, uint32_t flags) {
    const EntryInfo& parent = entries_.at(Parent(path)).info;
    Entry& e = entries_[path];
    e.info = EntryInfo(owner, parent.entry_id, "e" + std::to_string(++next_id_),
                       path.substr(path.rfind('/') + 1), type, flags);
    return e;
  }
  const std::string* PathOf(const std::string& eid) const {
    for (const auto& [path, e] : entries_) {
      if (e.info.entry_id == eid) return &path;
    }
    return nullptr;
  }

  testpeers::PeerAction Locate(const LocateOwnerMDSMsg& req) const {
    std::string key;
    std::vector<std::string> parts = req.path.Elements();
    for (uint32_t i = 0; i < req.search_depth && i < parts.size(); ++i) key += "/" + parts[i];
    auto it = entries_.find(key);
    if (it == entries_.end())
      return testpeers::PeerAction::Reply(LocateOwnerMDSRespMsg(OrvuErr::DontExist, {}));
    return testpeers::PeerAction::Reply(
        LocateOwnerMDSRespMsg(OrvuErr::OK, EntryInfoWithDepth(it->second.info, req.search_depth)));
  }
  // The page of the directory's entries in path order, at most page_cap of them (as a server
  // cuts a page to its buffer or its listing_max_entries); sizes 10 and hot sizes 100 times the
  // entry's offset. A directory that is there answers result.
  testpeers::PeerAction List(const ListDirFromOffsetMsg& req, OrvuErr result) const {
    const std::string* dir = PathOf(req.ei.entry_id);
    std::vector<std::string> names, eids;
    std::vector<uint8_t> types;
    std::vector<int64_t> offsets, sizes, hot;
    int64_t index = 0, next = req.off;
    if (dir != nullptr) {
      for (const auto& [path, e] : entries_) {
        if (path.empty() || Parent(path) != *dir) continue;
        if (index++ < req.off || names.size() >= std::min<size_t>(req.max, page_cap)) continue;
        names.push_back(e.info.file_name);
        eids.push_back(e.info.entry_id);
        types.push_back(static_cast<uint8_t>(e.info.entry_type));
        offsets.push_back(index);
        sizes.push_back(index * 10);
        hot.push_back(index * 100);
        next = index;
      }
    }
    ListDirFromOffsetRespMsg reply;
    reply.result = dir == nullptr ? OrvuErr::DontExist : result;
    reply.new_offset = next;
    reply.names.PointTo(&names);
    reply.eids.PointTo(&eids);
    reply.types.PointTo(&types);
    reply.offsets.PointTo(&offsets);
    if (req.IsFeatureFlagSet(ListDirFromOffsetMsg::kFlagHotSize)) {
      reply.sizes.PointTo(&sizes);
      reply.hot_sizes.PointTo(&hot);
      reply.AddFeatureFlag(ListDirFromOffsetRespMsg::kFlagSizes);
    }
    return testpeers::PeerAction::Reply(reply);
  }
  // An unlink (dir false) or a directory removal of name in pei; only an empty directory goes.
  // With check_type, removing a directory as a file (or the reverse) is refused.
  OrvuErr Remove(const EntryInfo& pei, const std::string& name, bool dir, bool check_type) {
    const std::string* parent = PathOf(pei.entry_id);
    if (parent == nullptr) return OrvuErr::DontExist;
    std::string path = *parent + "/" + name;
    auto it = entries_.find(path);
    if (it == entries_.end()) return OrvuErr::DontExist;
    if (check_type) {
      const bool is_dir = it->second.info.entry_type == DirEntryType::kDirectory;
      if (dir != is_dir) return dir ? OrvuErr::NotDir : OrvuErr::InvalidArgument;
    }
    if (dir) {
      for (const auto& [p, e] : entries_) {
        if (!p.empty() && Parent(p) == path) return OrvuErr::NotEmpty;
      }
    }
    entries_.erase(it);
    return OrvuErr::OK;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::vector<Seen> seen_;
  unsigned next_id_ = 0;
};

}  // namespace s3linktest
