// A mirror resync while clients keep changing the master: servers 1 (master) and 2 (secondary)
// hold mirror group 1 with the mirrored directories SM and SN. Client threads build a tree of a
// few hundred entries (files, directories, hard links, attributes), part of it while the secondary
// is down; the secondary returns marked for a full or an incremental resync, and while the job
// runs (held open at its start, its tree streams slowed) the same threads go on with random
// creates, unlinks, renames within and between directories, mkdirs, rmdirs, mode and attribute
// changes and hard links at the master, each kept in the thread's model of its own subtree: an
// answered success changes the model, an error leaves it, an unanswered request makes the names
// it touches uncertain until they are read back. Reads in the window must agree with the model.
// After the job: the master serves the model, the secondary's replica tree equals the master's,
// and once the secondary is master it serves every acknowledged entry. Runs inside
// scripts/netns-run; skips elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/message/HardlinkMsg.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkDirMsg.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/SetAttrMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/UnlinkFileMsg.h"
#include "common/net/message/XAttrMsgs.h"
#include "mds/resync/MirrorResyncJob.h"
#include "tests/e2e/MdsCluster.h"
#include "tests/e2e/MirrorThreeServers.h"
#include "tests/e2e/ReplicaTrees.h"
#include "tests/e2e/Steps.h"
#include "tests/peers/TestClient.h"
#include "tests/peers/TestMgr.h"

namespace resync_under_load {

using e2e::mirror3::MirroredSM;
using e2e::mirror3::MirroredSN;
using e2e::mirror3::SetMdsState;
using testpeers::ClientReply;
using testpeers::TestClient;

constexpr uint32_t kFirstClientId = 300;

// One thread's subtree as the master acknowledged it.
struct FileM {
  EntryInfo ei;  // as created; parent and name are set per name when used
  uint32_t nlink = 1;
  uint32_t perm = 0644;
  std::map<std::string, std::string> xattrs;
  bool uncertain = false;  // a change of it went unanswered: read back later
};
struct NameM {
  std::string eid;
  bool dir = false;
};
struct DirM {
  EntryInfo ei;
  std::map<std::string, NameM> names;
  int depth = 0;
};

class Model {
 public:
  std::map<std::string, DirM> dirs;    // by directory id
  std::map<std::string, FileM> files;  // by entry id
  std::set<std::pair<std::string, std::string>> uncertain;  // (dir id, name)
  uint32_t file_flags = EntryInfo::kFlagMirrored | EntryInfo::kFlagInlined;

  EntryInfo FileAt(const std::string& dir, const std::string& name) const {
    const std::string& eid = dirs.at(dir).names.at(name).eid;
    EntryInfo ei = files.at(eid).ei;
    ei.parent_entry_id = dir;
    ei.file_name = name;
    // A file named in two directories lives in the rof area, inlined in neither.
    if (NamedInDirs(eid) > 1) ei.flags &= ~EntryInfo::kFlagInlined;
    return ei;
  }
  size_t NamedInDirs(const std::string& eid) const {
    size_t n = 0;
    for (const auto& [id, d] : dirs) {
      for (const auto& [name, e] : d.names) {
        if (e.eid == eid) {
          ++n;
          break;
        }
      }
    }
    return n;
  }
  // Every (dir, name) of a file, for a random pick.
  std::vector<std::pair<std::string, std::string>> FileNames(bool single_link_only = false) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [id, d] : dirs) {
      for (const auto& [name, n] : d.names) {
        if (n.dir || uncertain.count({id, name}) != 0) continue;
        const FileM& f = files.at(n.eid);
        if (f.uncertain || (single_link_only && f.nlink != 1)) continue;
        out.emplace_back(id, name);
      }
    }
    return out;
  }
};

// What a server serves of a directory: name -> (entry id, is a directory); *error set when it
// was not served.
std::map<std::string, NameM> ServedListing(TestClient& client, const EntryInfo& dir, std::string* error) {
  std::map<std::string, NameM> out;
  ListDirFromOffsetMsg list;
  list.ei = dir;
  list.max = 1000;
  list.filter_dots = true;
  const ClientReply reply = client.Request(list);
  const auto* r = reply.As<ListDirFromOffsetRespMsg>();
  if (r == nullptr || r->result != OrvuErr::OK) {
    *error = "listing " + dir.entry_id + ": " + reply.ToStr() +
             (r != nullptr ? " result=" + std::to_string(static_cast<int>(r->result)) : "");
    return out;
  }
  for (size_t k = 0; k < r->names.get().size(); ++k) {
    NameM n;
    n.eid = k < r->eids.get().size() ? r->eids.get()[k] : "?";
    n.dir = k < r->types.get().size() && r->types.get()[k] == static_cast<int>(DirEntryType::kDirectory);
    out[r->names.get()[k]] = n;
  }
  return out;
}

bool ServedStat(TestClient& client, const EntryInfo& ei, StatData* st, std::string* error) {
  StatMsg req(ei);
  ClientReply reply = client.Request(req);
  const StatRespMsg* r = reply.As<StatRespMsg>();
  if (r != nullptr && r->result == OrvuErr::DontExist) {
    // A file whose names went back into one directory may or may not have left the rof area.
    EntryInfo other = ei;
    other.flags ^= EntryInfo::kFlagInlined;
    StatMsg again(other);
    ClientReply second = client.Request(again);
    const auto* r2 = second.As<StatRespMsg>();
    if (r2 != nullptr && r2->result == OrvuErr::OK) {
      *st = r2->stat;
      return true;
    }
  }
  if (r == nullptr || r->result != OrvuErr::OK) {
    *error = "stat " + ei.parent_entry_id + "/" + ei.file_name + ": " + reply.ToStr() +
             (r != nullptr ? " result=" + std::to_string(static_cast<int>(r->result)) : "");
    return false;
  }
  *st = r->stat;
  return true;
}

// The value served for name; *found false when the server answered it has none, false (with
// *error) when it did not answer.
bool ServedXattr(TestClient& client, const EntryInfo& ei, const std::string& name, std::string* value, bool* found,
                 std::string* error) {
  GetXAttrMsg req;
  req.ei = ei;
  req.name = name;
  req.size = 4096;
  const ClientReply reply = client.Request(req);
  // The response table reads 2104 as another class.
  GetXAttrRespMsg r;
  if (!reply.DecodeAs(r)) {
    *error = "getxattr " + ei.file_name + " " + name + ": " + reply.ToStr();
    return false;
  }
  *found = r.result == OrvuErr::OK;
  if (*found) value->assign(r.value.begin(), r.value.end());
  return true;
}

// Differences between what server n serves and the model, at most a few dozen lines; with
// adopt, the model first takes what the server serves for every uncertain name and file.
std::string CompareServed(TestClient& client, Model& m, bool adopt) {
  std::string out;
  auto note = [&out](const std::string& s) {
    if (out.size() < 6000) out += s + "\n";
  };
  // Directories are walked from the thread's root, so one the model lost sight of is found too.
  std::vector<std::string> todo;
  for (const auto& [id, d] : m.dirs) {
    if (d.depth == 0) todo.push_back(id);
  }
  std::set<std::string> seen_files;
  while (!todo.empty()) {
    const std::string id = todo.back();
    todo.pop_back();
    DirM& d = m.dirs.at(id);
    std::string err;
    const std::map<std::string, NameM> served = ServedListing(client, d.ei, &err);
    if (!err.empty()) {
      note(err);
      continue;
    }
    if (adopt) {
      for (auto it = m.uncertain.begin(); it != m.uncertain.end();) {
        if (it->first != id) {
          ++it;
          continue;
        }
        const auto s = served.find(it->second);
        d.names.erase(it->second);
        if (s != served.end()) {
          d.names[it->second] = s->second;
          if (s->second.dir && m.dirs.count(s->second.eid) == 0) {
            DirM nd;
            nd.ei = EntryInfo(1, id, s->second.eid, it->second, DirEntryType::kDirectory, EntryInfo::kFlagMirrored);
            nd.depth = d.depth + 1;
            m.dirs[s->second.eid] = nd;
          } else if (!s->second.dir && m.files.count(s->second.eid) == 0) {
            FileM f;
            f.ei = EntryInfo(1, id, s->second.eid, it->second, DirEntryType::kRegularFile, m.file_flags);
            f.uncertain = true;
            m.files[s->second.eid] = f;
          }
        }
        it = m.uncertain.erase(it);
      }
    }
    for (const auto& [name, n] : d.names) {
      const auto s = served.find(name);
      if (s == served.end()) {
        note("missing " + id + "/" + name + " (" + n.eid + ")");
      } else if (s->second.eid != n.eid || s->second.dir != n.dir) {
        note("other entry at " + id + "/" + name + ": served " + s->second.eid + " model " + n.eid);
      }
    }
    for (const auto& [name, n] : served) {
      if (d.names.count(name) == 0) note("extra " + id + "/" + name + " (" + n.eid + ")");
    }
    for (const auto& [name, n] : d.names) {
      if (n.dir) {
        if (m.dirs.count(n.eid) != 0) todo.push_back(n.eid);
        continue;
      }
      if (!seen_files.insert(n.eid).second || served.count(name) == 0) continue;
      FileM& f = m.files.at(n.eid);
      const EntryInfo ei = m.FileAt(id, name);
      StatData st;
      if (!ServedStat(client, ei, &st, &err)) {
        note(err);
        continue;
      }
      std::map<std::string, std::string> xattrs;
      for (const auto& [k, v] : f.xattrs) {
        std::string value;
        bool found = false;
        if (!ServedXattr(client, ei, k, &value, &found, &err)) {
          note(err);
        } else if (found) {
          xattrs[k] = value;
        }
      }
      if (adopt && f.uncertain) {
        f.nlink = st.nlink;
        f.perm = st.mode & 07777;
        f.xattrs = xattrs;
        f.uncertain = false;
      }
      if (st.nlink != f.nlink) {
        note("link count of " + n.eid + ": served " + std::to_string(st.nlink) + " model " + std::to_string(f.nlink));
      }
      if ((st.mode & 07777) != f.perm) {
        note("mode of " + n.eid + ": served " + std::to_string(st.mode & 07777) + " model " + std::to_string(f.perm));
      }
      if (xattrs != f.xattrs) note("attributes of " + n.eid + " differ");
    }
  }
  // A file's names in the model must match its count (a lost unlink or link shows here too).
  std::map<std::string, uint32_t> names;
  for (const auto& [id, d] : m.dirs) {
    for (const auto& [name, n] : d.names) {
      if (!n.dir) ++names[n.eid];
    }
  }
  for (const auto& [eid, count] : names) {
    const FileM& f = m.files.at(eid);
    if (!f.uncertain && f.nlink != count) {
      note("model of " + eid + ": " + std::to_string(count) + " names, count " + std::to_string(f.nlink));
    }
  }
  return out;
}

// One client thread: its own client id, its own subtree below SM or SN.
class Worker {
 public:
  Worker(e2e::MdsCluster& cluster, unsigned index, uint32_t seed, bool cross_links)
      : cluster_(cluster), index_(index), rng_(seed * 7919u + index), cross_links_(cross_links) {
    copts_.node_id = kFirstClientId + index;
    copts_.timeout_ms = 15000;
    cluster.mgr().ListClient(copts_.node_id, e2e::MdsCluster::kMgrAddr);
    Connect();
  }

  Model& model() { return model_; }
  const std::vector<std::string>& findings() const { return findings_; }
  unsigned ops() const { return ops_.load(); }
  unsigned unanswered() const { return unanswered_; }
  unsigned window_reads() const { return window_reads_; }
  // Per kind of change: answered done, answered refused, unanswered.
  const std::map<std::string, std::array<unsigned, 3>>& tally() const { return tally_; }
  const std::vector<std::string>& refusals() const { return refusals_; }

  // The thread's root directory, below SM (even threads) or SN.
  bool MakeRoot(std::string* error) {
    const EntryInfo parent = index_ % 2 == 0 ? MirroredSM() : MirroredSN();
    MkDirMsg mk = e2e::mirror3::MkDirIn("t" + std::to_string(index_), parent);
    const ClientReply reply = client_->RequestInSession(mk);
    EntryInfo made;
    if (e2e::mirror3::Result(reply, &made) != 0) {
      *error = "root of thread " + std::to_string(index_) + ": " + reply.ToStr();
      return false;
    }
    DirM d;
    d.ei = made;
    model_.dirs[made.entry_id] = d;
    return true;
  }

  // steps random changes; with reads, every few of them a read checked against the model.
  // Stops early once stop is set.
  void Run(unsigned steps, bool build, bool reads, const std::atomic<bool>* stop,
           std::chrono::steady_clock::time_point deadline) {
    for (unsigned i = 0; i < steps; ++i) {
      if ((stop != nullptr && stop->load()) || std::chrono::steady_clock::now() > deadline) return;
      Step(build);
      ++ops_;
      if (reads && i % 4 == 3) CheckRead();
    }
  }

 private:
  void Connect() { client_ = std::make_unique<TestClient>(cluster_.addr(1), cluster_.tcp_port(1), copts_); }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string RandomDir(int max_depth = 99) {
    std::vector<std::string> ids;
    for (const auto& [id, d] : model_.dirs) {
      if (d.depth <= max_depth) ids.push_back(id);
    }
    return ids[Pick(ids.size())];
  }
  std::string NewName(const char* kind) { return kind + std::to_string(index_) + "_" + std::to_string(next_++); }

  // What an answer means for the model: 1 done, 0 not done, -1 unknown (the client reconnects).
  int Classify(const char* kind, const ClientReply& reply, int result) {
    auto& tally = tally_[kind];
    if (reply.status == ClientReply::kTimeout || reply.status == ClientReply::kClosed) {
      ++unanswered_;
      ++tally[2];
      Connect();
      return -1;
    }
    ++tally[result == 0 ? 0 : 1];
    if (result != 0 && refusals_.size() < 5) {
      refusals_.push_back(std::string(kind) + " result=" + std::to_string(result) + " " + reply.ToStr());
    }
    return result == 0 ? 1 : 0;
  }

  void Step(bool build) {
    // Building is mostly creates, links and attributes; the load mixes everything.
    const int roll = static_cast<int>(Pick(100));
    const auto files = model_.FileNames();
    if (build ? roll < 55 : roll < 22) return Create();
    if (files.empty()) return Create();
    if (build ? roll < 65 : roll < 32) return MkDir();
    if (build ? roll < 78 : roll < 44) return Link(files[Pick(files.size())]);
    if (build ? roll < 92 : roll < 56) return SetXattr(files[Pick(files.size())]);
    if (build) return SetMode(files[Pick(files.size())]);
    if (roll < 64) return SetMode(files[Pick(files.size())]);
    if (roll < 76) return Unlink(files[Pick(files.size())]);
    if (roll < 84) return RenameWithin(files[Pick(files.size())]);
    if (roll < 94) {
      const auto single = model_.FileNames(true);
      if (!single.empty()) return RenameBetween(single[Pick(single.size())]);
      return Create();
    }
    return RmDir();
  }

  void Create() {
    const std::string dir = RandomDir();
    const std::string name = NewName("f");
    const ClientReply reply = e2e::mirror3::MkFile(*client_, model_.dirs.at(dir).ei, name);
    EntryInfo made;
    const int done = Classify("create", reply, e2e::mirror3::Result(reply, &made));
    if (done < 0) {
      model_.uncertain.insert({dir, name});
    } else if (done > 0) {
      FileM f;
      f.ei = made;
      model_.file_flags = made.flags;
      model_.files[made.entry_id] = f;
      model_.dirs.at(dir).names[name] = NameM{made.entry_id, false};
    }
  }

  void MkDir() {
    const std::string dir = RandomDir(2);
    const std::string name = NewName("d");
    MkDirMsg mk = e2e::mirror3::MkDirIn(name, model_.dirs.at(dir).ei);
    const ClientReply reply = client_->RequestInSession(mk);
    EntryInfo made;
    const int done = Classify("mkdir", reply, e2e::mirror3::Result(reply, &made));
    if (done < 0) {
      model_.uncertain.insert({dir, name});
    } else if (done > 0) {
      DirM d;
      d.ei = made;
      d.depth = model_.dirs.at(dir).depth + 1;
      model_.dirs[made.entry_id] = d;
      model_.dirs.at(dir).names[name] = NameM{made.entry_id, true};
    }
  }

  void RmDir() {
    std::vector<std::pair<std::string, std::string>> empty;
    for (const auto& [id, d] : model_.dirs) {
      for (const auto& [name, n] : d.names) {
        if (!n.dir || model_.uncertain.count({id, name}) != 0 || model_.dirs.count(n.eid) == 0) continue;
        bool has_uncertain = false;
        for (const auto& u : model_.uncertain) has_uncertain = has_uncertain || u.first == n.eid;
        if (model_.dirs.at(n.eid).names.empty() && !has_uncertain) empty.emplace_back(id, name);
      }
    }
    if (empty.empty()) return MkDir();
    const auto [dir, name] = empty[Pick(empty.size())];
    RmDirMsg rm;
    rm.pei = model_.dirs.at(dir).ei;
    rm.name = name;
    const ClientReply reply = client_->RequestInSession(rm);
    const int done = Classify("rmdir", reply, e2e::mirror3::Result(reply, nullptr));
    const std::string eid = model_.dirs.at(dir).names.at(name).eid;
    if (done < 0) {
      // Read back later; the directory stays known so that a kept one is walked.
      model_.uncertain.insert({dir, name});
    } else if (done > 0) {
      model_.dirs.at(dir).names.erase(name);
      model_.dirs.erase(eid);
    }
  }

  void Unlink(const std::pair<std::string, std::string>& at) {
    const auto& [dir, name] = at;
    const std::string eid = model_.dirs.at(dir).names.at(name).eid;
    UnlinkFileMsg req;
    req.pei = model_.dirs.at(dir).ei;
    req.name = name;
    testpeers::SendOpts opts;
    opts.feature_flags = UnlinkFileMsg::kFlagLinkAware;
    const ClientReply reply = client_->RequestInSession(req, opts);
    const int done = Classify("unlink", reply, e2e::mirror3::Result(reply, nullptr));
    if (done < 0) {
      model_.uncertain.insert({dir, name});
      model_.files.at(eid).uncertain = true;
    } else if (done > 0) {
      model_.dirs.at(dir).names.erase(name);
      if (--model_.files.at(eid).nlink == 0) model_.files.erase(eid);
    }
  }

  void Rename(const std::string& from, const std::string& name, const std::string& to) {
    const std::string new_name = NewName("r");
    const std::string eid = model_.dirs.at(from).names.at(name).eid;
    const ClientReply reply = e2e::mirror3::MoveFile(*client_, model_.dirs.at(from).ei, name,
                                                     model_.dirs.at(to).ei, new_name, e2e::mirror3::kRenameLinkAware);
    const int result = e2e::mirror3::Result(reply, nullptr);
    const int done = Classify("rename", reply, e2e::mirror3::MoveAnswered(result) ? 0 : result);
    if (done < 0) {
      model_.uncertain.insert({from, name});
      model_.uncertain.insert({to, new_name});
      model_.files.at(eid).uncertain = true;
    } else if (done > 0) {
      model_.dirs.at(from).names.erase(name);
      model_.dirs.at(to).names[new_name] = NameM{eid, false};
    }
  }
  void RenameWithin(const std::pair<std::string, std::string>& at) { Rename(at.first, at.second, at.first); }
  void RenameBetween(const std::pair<std::string, std::string>& at) {
    std::string to = RandomDir();
    for (int i = 0; i < 4 && to == at.first; ++i) to = RandomDir();
    Rename(at.first, at.second, to);
  }

  // A link in the name's directory, or (cross_links) in any of the thread's directories, which
  // moves the inode into the rof area.
  void Link(const std::pair<std::string, std::string>& at) {
    const auto& [dir, name] = at;
    const std::string eid = model_.dirs.at(dir).names.at(name).eid;
    const std::string to = NewName("l");
    const std::string to_dir = cross_links_ && Pick(2) == 0 ? RandomDir() : dir;
    e2e::mirror3::LinkOpts how;
    how.rof = model_.NamedInDirs(eid) > 1;
    const ClientReply reply = e2e::mirror3::Link(*client_, model_.files.at(eid).ei, model_.dirs.at(dir).ei, name,
                                                 model_.dirs.at(to_dir).ei, to, how);
    const int done = Classify("link", reply, e2e::mirror3::Result(reply, nullptr));
    if (done < 0) {
      model_.uncertain.insert({to_dir, to});
      model_.files.at(eid).uncertain = true;
    } else if (done > 0) {
      model_.dirs.at(to_dir).names[to] = NameM{eid, false};
      ++model_.files.at(eid).nlink;
    }
  }

  void SetXattr(const std::pair<std::string, std::string>& at) {
    const EntryInfo ei = model_.FileAt(at.first, at.second);
    FileM& f = model_.files.at(ei.entry_id);
    const std::string key = "user.k" + std::to_string(Pick(4));
    const std::string value = "v" + std::to_string(next_++);
    SetXAttrMsg req;
    req.ei = ei;
    req.name = key;
    req.value.assign(value.begin(), value.end());
    const ClientReply reply = client_->RequestInSession(req);
    const auto* r = reply.As<SetXAttrRespMsg>();
    const int done = Classify("xattr", reply, r != nullptr ? static_cast<int>(r->value()) : -1);
    if (done < 0) {
      f.uncertain = true;
      f.xattrs.emplace(key, "");  // the name is read back with the others
    } else if (done > 0) {
      f.xattrs[key] = value;
    }
  }

  void SetMode(const std::pair<std::string, std::string>& at) {
    const EntryInfo ei = model_.FileAt(at.first, at.second);
    FileM& f = model_.files.at(ei.entry_id);
    const uint32_t perm = 0600 | static_cast<uint32_t>(Pick(0100));
    SetAttrMsg req;
    req.valid_attrs = SetAttrMsg::kAttrMode;
    req.mode = 0100000 | perm;
    req.ei = ei;
    const ClientReply reply = client_->RequestInSession(req);
    const int done = Classify("mode", reply, e2e::mirror3::Result(reply, nullptr));
    if (done < 0) {
      f.uncertain = true;
    } else if (done > 0) {
      f.perm = perm;
    }
  }

  // A listing of one of the thread's directories, or a stat of one of its files, checked against
  // the model; no other thread changes them, so every answer must agree.
  void CheckRead() {
    ++window_reads_;
    std::string err;
    TestClient reader(cluster_.addr(1), cluster_.tcp_port(1));
    if (Pick(2) == 0) {
      const std::string id = RandomDir();
      const DirM& d = model_.dirs.at(id);
      const auto served = ServedListing(reader, d.ei, &err);
      if (!err.empty()) return Finding("window " + err);
      for (const auto& [name, n] : d.names) {
        if (model_.uncertain.count({id, name}) != 0) continue;
        const auto s = served.find(name);
        if (s == served.end() || s->second.eid != n.eid) Finding("window: " + id + "/" + name + " not served");
      }
      for (const auto& [name, n] : served) {
        if (d.names.count(name) == 0 && model_.uncertain.count({id, name}) == 0) {
          Finding("window: " + id + "/" + name + " served, not in the model");
        }
      }
      return;
    }
    const auto files = model_.FileNames();
    if (files.empty()) return;
    const auto& [dir, name] = files[Pick(files.size())];
    const EntryInfo ei = model_.FileAt(dir, name);
    const FileM& f = model_.files.at(ei.entry_id);
    StatData st;
    if (!ServedStat(reader, ei, &st, &err)) return Finding("window " + err);
    if (st.nlink != f.nlink || (st.mode & 07777) != f.perm) {
      Finding("window: " + dir + "/" + name + " served nlink=" + std::to_string(st.nlink) + " mode=" +
              std::to_string(st.mode & 07777) + ", model " + std::to_string(f.nlink) + "/" + std::to_string(f.perm));
    }
  }
  void Finding(const std::string& s) {
    if (findings_.size() < 20) findings_.push_back(s);
  }

  e2e::MdsCluster& cluster_;
  unsigned index_;
  std::mt19937 rng_;
  bool cross_links_;
  TestClient::Options copts_;
  std::unique_ptr<TestClient> client_;
  Model model_;
  std::vector<std::string> findings_;
  unsigned next_ = 0;
  std::atomic<unsigned> ops_{0};  // read by the main thread while the load runs
  unsigned unanswered_ = 0;
  unsigned window_reads_ = 0;
  std::map<std::string, std::array<unsigned, 3>> tally_;
  std::vector<std::string> refusals_;
};

struct Case {
  const char* name;
  uint32_t seed;
  unsigned threads;
  unsigned build_steps;  // per thread, half before the secondary goes, half while it is down
  unsigned load_steps;   // per thread, at most, while the job runs
  bool full;             // the secondary returns marked for a full resync, else dirty
  bool freeze_bursts;    // the secondary is stopped and continued in bursts during the job
  bool cross_links = false;  // hard links between directories too
  int freeze_ms = 200;       // each burst's stop
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class MdsResyncUnderLoadTest : public ::testing::TestWithParam<Case> {};

// The job figures of server 1's latest job started at or after `after`, ended or not.
bool LatestJob(e2e::MdsCluster& cluster, int64_t after, MdsResyncJobStats* out) {
  try {
    TestClient admin(cluster.addr(1), cluster.tcp_port(1));
    GetMdsResyncStatsMsg req;
    const ClientReply reply = admin.Request(req);
    if (const auto* r = reply.As<GetMdsResyncStatsRespMsg>()) {
      if (r->stats.start_time < after) return false;
      *out = r->stats;
      return true;
    }
  } catch (const std::exception&) {
    // Not listening.
  }
  return false;
}

TEST_P(MdsResyncUnderLoadTest, TheSecondaryEndsWithEveryAcknowledgedChange) {
  if (!e2e::MdsCluster::InNamespace()) GTEST_SKIP() << "runs inside scripts/netns-run (needs root)";
  const Case& c = GetParam();
  const e2e::Steps step;
  e2e::MdsCluster::Options options = e2e::mirror3::ClusterOptions(2, e2e::mirror3::SeedPair);
  options.server_args.push_back("osd_down_timeout_sec=1");
  options.server_args.push_back("nr_threads_treesync=2");
  options.mgr_setup = e2e::mirror3::NewDirsAt(1, 0);
  // The job is held open after the workers resume, and its tree streams go slowly, so that the
  // load meets the walk, the streams and the log replay.
  options.server_env[1] = {"ORVU_PAUSE_POINT=resync-job-running:3000", "ORVU_RESYNC_ENTRY_PAUSE_MS=3"};
  e2e::MdsCluster cluster(options);
  if (!cluster.Start()) {
    if (cluster.error().find("no user attributes") != std::string::npos) GTEST_SKIP() << cluster.error();
    FAIL() << cluster.error();
  }
  e2e::mirror3::FollowConsistencyReports(cluster);
  std::vector<std::unique_ptr<Worker>> workers;
  std::string error;
  for (unsigned i = 0; i < c.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(cluster, i, c.seed, c.cross_links));
    ASSERT_TRUE(workers.back()->MakeRoot(&error)) << error << cluster.Diagnostics(1);
  }
  const auto run_all = [&](unsigned steps, bool build, bool reads, const std::atomic<bool>* stop, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (auto& w : workers) {
      threads.emplace_back([&w, steps, build, reads, stop, deadline] { w->Run(steps, build, reads, stop, deadline); });
    }
    for (auto& t : threads) t.join();
  };
  run_all(c.build_steps / 2, true, false, nullptr, 30);
  step("half the tree built with both members");

  SetMdsState(cluster.mgr(), 2, 2, -1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  run_all(c.build_steps - c.build_steps / 2, true, false, nullptr, 30);
  size_t entries = 0;
  for (auto& w : workers) {
    for (const auto& [id, d] : w->model().dirs) entries += d.names.size();
  }
  step("tree built, " + std::to_string(entries) + " names");

  // The secondary returns needing a resync; the load starts once the job let the workers go.
  const std::string resumed = "Resume all workers...";
  const size_t jobs = e2e::Count(e2e::Slurp(cluster.log_path(1)), resumed);
  const int64_t t0 = static_cast<int64_t>(::time(nullptr));
  // The mark goes first: a server's first state publication after its start is forced, with the
  // consistency it downloaded a moment before, and a mark set after its start could be taken back
  // by it (the master then started an incremental resync where the case asked for a full one).
  SetMdsState(cluster.mgr(), 2, 2, c.full ? 3 : 1);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  SetMdsState(cluster.mgr(), 2, 0, -1);
  ASSERT_TRUE(e2e::mirror3::WaitLogged(cluster, 1, resumed, jobs + 1)) << cluster.Diagnostics(1);
  step("job running");

  const auto total_ops = [&workers] {
    unsigned n = 0;
    for (auto& w : workers) n += w->ops();
    return n;
  };
  const unsigned ops_before = total_ops();
  unsigned ops_in_job = 0;
  std::atomic<bool> stop{false};
  std::thread load([&] { run_all(c.load_steps, false, true, &stop, 40); });
  MdsResyncJobStats job;
  bool ended = false;
  unsigned bursts = 0;
  {
    e2e::FrozenProcess frozen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      if (c.freeze_bursts && bursts < 12) {
        frozen.Freeze(cluster.pid(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.freeze_ms));
        frozen.Thaw();
        ++bursts;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      ended = LatestJob(cluster, t0, &job) && job.end_time != 0 && job.state != MirrorResyncJob::kRefused;
      if (!ended) ops_in_job = total_ops() - ops_before;
    }
  }
  stop = true;
  load.join();
  unsigned ops = 0, unanswered = 0, reads = 0;
  for (auto& w : workers) {
    ops += w->ops();
    unanswered += w->unanswered();
    reads += w->window_reads();
  }
  step("first job ended=" + std::to_string(ended) + " state=" + std::to_string(job.state) + " after " +
       std::to_string(bursts) + " bursts; " + std::to_string(ops_in_job) + " changes seen while it ran, " +
       std::to_string(ops) + " in all, " + std::to_string(unanswered) +
       " unanswered, " + std::to_string(reads) + " window reads");
  {
    std::map<std::string, std::array<unsigned, 3>> all;
    for (auto& w : workers) {
      for (const auto& [kind, t] : w->tally()) {
        for (size_t k = 0; k < 3; ++k) all[kind][k] += t[k];
      }
    }
    std::string line = "done/refused/unanswered:";
    for (const auto& [kind, t] : all) {
      line += " " + kind + "=" + std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" + std::to_string(t[2]);
    }
    step(line);
    for (auto& w : workers) {
      for (const std::string& r : w->refusals()) step("refused: " + r);
    }
  }
  ASSERT_TRUE(ended) << "the job never ended under load\n" << cluster.Diagnostics(1);
  EXPECT_EQ(job.full_resync, c.full ? 1u : 0u);
  // Otherwise the case tested an idle resync.
  EXPECT_GE(ops_in_job, 20u) << "the load did not meet the job";
  for (auto& w : workers) {
    for (const std::string& f : w->findings()) ADD_FAILURE() << f;
  }

  // A job that ended with errors (a frozen secondary's stream timed out) is followed by the
  // master's next one; the pair must end with a clean one and the secondary clean at the mgr.
  if (job.state != MirrorResyncJob::kDone) {
    MdsResyncJobStats next;
    const std::string failed = e2e::mirror3::WaitForResyncDone(cluster, 1, job.start_time + 1, 3, &next);
    ASSERT_EQ(failed, "");
  }
  // A forward that failed after the job (a frozen secondary) marks the pair again, and its report
  // reaches the mgr a moment later: clean means clean for 3 s on end, after the last job ended.
  bool clean = false;
  for (int i = 0, steady = 0; i < 300 && !clean; ++i) {
    MdsResyncJobStats last;
    const bool now = e2e::mirror3::MdsConsistency(cluster.mgr(), 2) == 0 && LatestJob(cluster, t0, &last) &&
                     last.end_time != 0 && last.state == MirrorResyncJob::kDone;
    steady = now ? steady + 1 : 0;
    clean = steady >= 12;
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(clean) << "the secondary is not clean after the job\n" << cluster.Diagnostics(1);
  step("pair clean after " + std::to_string(e2e::Count(e2e::Slurp(cluster.log_path(1)), "Resync finished")) +
       " jobs in all");

  {
    TestClient reader(cluster.addr(1), cluster.tcp_port(1));
    for (unsigned i = 0; i < workers.size(); ++i) {
      const std::string diff = CompareServed(reader, workers[i]->model(), true);
      EXPECT_TRUE(diff.empty()) << "master, thread " << i << ":\n" << diff;
    }
  }
  step("the master serves the model");

  ASSERT_EQ(cluster.StopServer(1), 0) << cluster.Diagnostics(1);
  ASSERT_EQ(cluster.StopServer(2), 0) << cluster.Diagnostics(2);
  const std::string replica_diff = e2e::mirror3::ReplicaDiff(cluster, 1, 2);
  EXPECT_TRUE(replica_diff.empty()) << "the secondary's replica tree differs from the master's:\n" << replica_diff;
  step("replica trees compared");

  SetMdsState(cluster.mgr(), 1, 2, -1);
  e2e::mirror3::SwitchTo(cluster, 2, 1);
  ASSERT_TRUE(cluster.StartServer(2)) << cluster.error();
  ASSERT_TRUE(e2e::mirror3::WaitSettled(cluster, 2, MirroredSM())) << cluster.Diagnostics(2);
  {
    TestClient reader(cluster.addr(2), cluster.tcp_port(2));
    for (unsigned i = 0; i < workers.size(); ++i) {
      const std::string diff = CompareServed(reader, workers[i]->model(), false);
      EXPECT_TRUE(diff.empty()) << "new master, thread " << i << ":\n" << diff;
    }
  }
  step("the new master serves every acknowledged entry");
  EXPECT_EQ(cluster.StopAll(), 0);
  step("stopped");
}

INSTANTIATE_TEST_SUITE_P(
    Load, MdsResyncUnderLoadTest,
    ::testing::Values(Case{"FullSmallFast", 11, 3, 100, 200, true, false},
                      Case{"IncrementalMixed", 23, 4, 80, 150, false, false},
                      Case{"FullLargerFrozenBursts", 37, 2, 250, 200, true, true},
                      Case{"FullCrossDirLinks", 41, 3, 100, 200, true, false, true},
                      Case{"IncrementalLongFreezes", 53, 3, 80, 200, false, true, true, 2500}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace resync_under_load
