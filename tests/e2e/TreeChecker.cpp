#include "tests/e2e/TreeChecker.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <shared_mutex>

#include "mds/kv/KvConstants.h"
#include "mds/kv/MetaKV.h"
#include "mds/kv/RecycleKv.h"
#include "common/net/message/StatData.h"
#include "mds/kv/StoreIntent.h"
#include "mds/storage/Dentry.h"
#include "mds/storage/DirInode.h"
#include "mds/storage/MetaStore.h"
#include "mds/storage/PersistFS.h"
#include "tests/support/FileSeeder.h"

namespace e2e {

namespace {

std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

bool Stat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

bool HasRecord(MetaKV& kv, const std::string& eid) {
  std::string v;
  for (kv::MdsCf cf : {kv::kCfDisposal, kv::kCfPendingDisposal, kv::kCfErrDisposal}) {
    if (kv.Get(cf, eid, &v) == OrvuErr::OK) return true;
  }
  recycle::RecycleKv rec;
  return kv.RecycleExist(eid, rec) == OrvuErr::OK;
}

// The link count stored in a file's separate record (the rof area's or the inode area's); false
// when there is none or it does not decode.
bool StoredLinks(const std::string& eid, bool rof, bool mirrored, uint32_t* nlink) {
  std::vector<char> buf(8192);
  PersistFS::Context ctx;
  ctx.mirrored = mirrored;
  ctx.buf = buf.data();
  ctx.buf_len = static_cast<uint32_t>(buf.size());
  const OrvuErr err = rof ? PersistFS::LoadFromRofInode(ctx, eid) : PersistFS::LoadFromInodeEid(ctx, eid);
  if (err != OrvuErr::OK) return false;
  Dentry record;
  if (record.DecodeToSelf(buf.data(), ctx.buf_len, nullptr, nullptr) != OrvuErr::OK) return false;
  *nlink = record.inode().stat.nlink;
  return true;
}

// A file whose stored count differs from its names: one unlink too many would dispose of data
// another name still reaches, or the data outlives its last name.
void CompareLinks(const std::map<std::string, uint32_t>& stored, const std::map<std::string, unsigned>& names,
                  std::vector<std::string>& findings) {
  for (const auto& [eid, nlink] : stored) {
    auto it = names.find(eid);
    const unsigned count = it != names.end() ? it->second : 0;
    if (count == 0 || nlink == count) continue;
    findings.push_back("file eid=" + eid + " stores link count " + std::to_string(nlink) + " but " +
                       std::to_string(count) + " names reach it");
  }
}

using Queue = std::deque<std::pair<std::string, std::string>>;  // (directory, the one naming it)

// node 0: every entry is held here. mirrored: the walk reads a mirror group's tree (node is then
// the group's id).
void WalkDir(testsupport::FileSeeder& seeder, uint32_t node, bool mirrored, const std::string& id,
             const std::string& namer, TreeCheck& out, Queue& queue) {
  DirRefOut ref = seeder.RefDir(id, mirrored);
  if (!ref.dir) {
    out.findings.push_back("directory " + id + " has a name but no readable inode");
    return;
  }
  std::string dentries;
  uint32_t wantFiles = 0;
  uint32_t wantDirs = 0;
  {
    std::shared_lock lock(ref.dir->lock());
    dentries = ref.dir->dentry_cache().dentries_path();
    wantFiles = ref.dir->disk_inode().nr_subfiles;
    wantDirs = ref.dir->disk_inode().nr_subdirs;
  }
  if (!namer.empty()) {
    StatData st;
    uint32_t parentMds = 0;
    std::string parent;
    ref.dir->Stat(st, &parentMds, &parent);
    if (parent != namer) {
      out.findings.push_back("directory " + id + " is named in " + namer + " but its parent pointer says " +
                             (parent.empty() ? std::string("<none>") : parent));
    }
  }
  auto remote = [node](uint32_t owner) { return node != 0 && owner != 0 && owner != node; };
  uint32_t files = 0;
  uint32_t subdirs = 0;
  std::set<ino_t> namedInodes;
  for (const std::string& name : Names(dentries)) {
    if (strcasecmp(name.c_str(), PersistFS::kEidDirName) == 0) continue;
    ++out.names;
    Dentry d(DirEntryType::kInvalid, name, std::string(), 0);
    const OrvuErr err = d.LoadFromDentryName(dentries, name);
    if (err != OrvuErr::OK) {
      out.findings.push_back("dentry " + dentries + "/" + name + " unreadable: " + OrvuErrToStr(err));
      continue;
    }
    struct stat st {};
    if (Stat(dentries + "/" + name, &st)) namedInodes.insert(st.st_ino);
    out.entries[{id, name}] = NameSeen{d.eid(), static_cast<int>(d.type()), d.owner(), d.IsMirrored()};
    if (d.type() == DirEntryType::kDirectory) {
      ++subdirs;
      if (remote(d.owner())) {
        if (!out.remote_dirs.emplace(d.eid(), std::make_pair(d.owner(), id)).second || out.dirs.count(d.eid()) != 0) {
          out.findings.push_back("directory " + d.eid() + " has a second name " + dentries + "/" + name);
        }
        continue;
      }
      if (!out.dirs.insert(d.eid()).second) {
        out.findings.push_back("directory " + d.eid() + " has a second name " + dentries + "/" + name);
        continue;
      }
      queue.emplace_back(d.eid(), id);
      continue;
    }
    ++files;
    out.files.insert(d.eid());
    ++out.file_names[d.eid()];
    // The count as the record this name leads to stores it; each record is read once.
    auto storedOnce = [&](bool rof) {
      if (out.stored_links.count(d.eid()) != 0) return;
      uint32_t nlink = 0;
      if (StoredLinks(d.eid(), rof, mirrored, &nlink)) out.stored_links[d.eid()] = nlink;
    };
    if (remote(d.owner())) {
      out.remote_files[d.eid()] = d.owner();
    } else if (d.rof()) {
      // A name that points at a rof inode of this server.
      struct stat rof {};
      if (!Stat(PersistFS::CalcRofInodePath(d.eid()), &rof)) {
        out.findings.push_back("file " + dentries + "/" + name + " eid=" + d.eid() + " lacks its rof inode");
      } else {
        storedOnce(true);
      }
    } else if (d.IsInlined()) {
      struct stat twin {};
      const bool hasTwin = Stat(PersistFS::CalcDentryEidPath(dentries, d.eid()), &twin) && twin.st_ino == st.st_ino;
      // One file with the rof inode, its record still the inlined one: a move to the rof area cut
      // before its save, which the server refuses as damaged.
      struct stat rof {};
      const bool isRof = !hasTwin && Stat(PersistFS::CalcRofInodePath(d.eid()), &rof) && rof.st_ino == st.st_ino;
      if (isRof) {
        out.findings.push_back("file " + dentries + "/" + name + " eid=" + d.eid() +
                               " says inlined, its inode is in the rof area");
      } else if (!hasTwin) {
        out.findings.push_back("file " + dentries + "/" + name + " eid=" + d.eid() + " lacks its entry-id twin");
      }
      // The name file and its twin are one file: the record read by name is the inode's.
      if (hasTwin && out.stored_links.count(d.eid()) == 0) out.stored_links[d.eid()] = d.inode().stat.nlink;
      if (isRof) storedOnce(true);
      // Two directories each holding the file's record would each dispose of its data.
      if (hasTwin) {
        auto [it, fresh] = out.inlined_in.emplace(d.eid(), id);
        if (!fresh && it->second != id) {
          out.findings.push_back("file eid=" + d.eid() + " is held inlined in two directories " + it->second + " and " +
                                 id);
        }
      }
    } else {
      struct stat inode {};
      if (!Stat(PersistFS::CalcInodePath(d.eid(), mirrored), &inode)) {
        out.findings.push_back("file " + dentries + "/" + name + " eid=" + d.eid() + " lacks its inode file");
      } else {
        storedOnce(false);
      }
    }
  }
  if (files != wantFiles || subdirs != wantDirs) {
    out.findings.push_back("directory " + id + " counts files=" + std::to_string(wantFiles) +
                           " dirs=" + std::to_string(wantDirs) + " but holds files=" + std::to_string(files) +
                           " dirs=" + std::to_string(subdirs));
  }
  // Every entry-id file is linked by a name of this directory.
  const std::string eidDir = dentries + "/" + PersistFS::kEidDirName;
  for (const std::string& eid : Names(eidDir)) {
    struct stat st {};
    if (!Stat(eidDir + "/" + eid, &st)) continue;
    if (namedInodes.count(st.st_ino) == 0 && !HasRecord(seeder.kv(), eid)) {
      out.findings.push_back("entry-id file " + eidDir + "/" + eid + " has no name and no record");
    }
  }
}

}  // namespace

TreeCheck CheckTree(testsupport::FileSeeder& seeder, const std::string& root_id) {
  TreeCheck out = CheckTreePart(seeder, 0, {{root_id, ""}}, {}, {});
  CompareLinks(out.stored_links, out.file_names, out.findings);
  return out;
}

TreeCheck CheckTreePart(testsupport::FileSeeder& seeder, uint32_t node,
                        const std::map<std::string, std::string>& starts, const std::set<std::string>& named_elsewhere,
                        const std::set<std::string>& expected, bool scan_areas, bool mirrored) {
  TreeCheck out;
  Queue queue;
  for (const auto& [id, namer] : starts) {
    out.dirs.insert(id);
    queue.emplace_back(id, namer);
  }
  while (!queue.empty()) {
    const auto [id, namer] = queue.front();
    queue.pop_front();
    WalkDir(seeder, node, mirrored, id, namer, out, queue);
  }
  if (!scan_areas) return out;
  for (const std::string& eid : expected) {
    struct stat st {};
    const bool rof = Stat(PersistFS::CalcRofInodePath(eid), &st);
    if (!rof && !Stat(PersistFS::CalcInodePath(eid, mirrored), &st)) {
      out.findings.push_back("file eid=" + eid + " named on another server has no inode here");
      continue;
    }
    // Its count, also where no name of this server leads to it.
    uint32_t nlink = 0;
    if (out.stored_links.count(eid) == 0 && StoredLinks(eid, rof, mirrored, &nlink)) out.stored_links[eid] = nlink;
  }
  auto named = [&](const std::string& eid) { return out.files.count(eid) != 0 || named_elsewhere.count(eid) != 0; };
  // Every inode file belongs to a named directory or file, or has a record.
  const std::string inodes = mirrored ? PersistFS::kMirroredInodesArea : PersistFS::kInodesArea;
  for (const std::string& h1 : Names(inodes)) {
    for (const std::string& h2 : Names(inodes + "/" + h1)) {
      for (const std::string& id : Names(inodes + "/" + h1 + "/" + h2)) {
        if (out.dirs.count(id) != 0 || named(id) || HasRecord(seeder.kv(), id)) continue;
        out.findings.push_back("inode file " + inodes + "/" + h1 + "/" + h2 + "/" + id +
                               " has no name and no record");
      }
    }
  }
  // Every rof inode belongs to a name or has a record.
  const std::string rofArea = PersistFS::kRofArea;
  for (const std::string& h1 : Names(rofArea)) {
    for (const std::string& h2 : Names(rofArea + "/" + h1)) {
      for (const std::string& id : Names(rofArea + "/" + h1 + "/" + h2)) {
        if (named(id) || HasRecord(seeder.kv(), id)) continue;
        out.findings.push_back("rof inode " + rofArea + "/" + h1 + "/" + h2 + "/" + id + " has no name and no record");
      }
    }
  }
  // A named directory's dentries directory exists; no dentries directory outlives its inode.
  const std::string dentriesArea = mirrored ? PersistFS::kMirroredDentriesArea : PersistFS::kDentriesArea;
  for (const std::string& h1 : Names(dentriesArea)) {
    for (const std::string& h2 : Names(dentriesArea + "/" + h1)) {
      for (const std::string& id : Names(dentriesArea + "/" + h1 + "/" + h2)) {
        if (out.dirs.count(id) == 0 && named_elsewhere.count(id) == 0) {
          out.findings.push_back("dentries directory " + dentriesArea + "/" + h1 + "/" + h2 + "/" + id +
                                 " belongs to no named directory");
        }
      }
    }
  }
  LocalKV::KeyValueList intents;
  if (kv::ListStoreIntents(seeder.kv(), 1000, intents) != OrvuErr::OK) out.findings.push_back("intents unreadable");
  for (const auto& [key, value] : intents) {
    // A restore whose far name may have come stands, by design, while the bin holds the file:
    // a repeated restore ends it.
    kv::StoreIntent in;
    std::string what;
    recycle::RecycleKv binned;
    if (kv::StoreIntent::Decode(value, in, &what) && in.op == kv::StoreIntent::Op::kRestore &&
        seeder.kv().RecycleExist(in.eid, binned) == OrvuErr::OK) {
      continue;
    }
    out.findings.push_back("intent left: " + key);
  }
  std::string key = kv::kRedoLogKeyWord;
  bool more = false;
  LocalKV::KeyValueList redo;
  (void)seeder.kv().GetBatch(kv::kCfRedoLog, 1000, key, more, redo, std::string());
  for (const auto& kv : redo) {
    // "rmdir:<parent id>:<directory id>". An rmdir whose far step failed is refused and keeps its
    // record, by design, until the redo pass takes it at 120 s of age (it keeps the name while
    // the inode stands): a record beside a name that still reaches its directory is that one.
    const std::string& k = kv.first;
    const size_t first = k.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : k.find(':', first + 1);
    bool standing = false;
    if (second != std::string::npos) {
      const std::string parent = k.substr(first + 1, second - first - 1);
      const std::string dir = k.substr(second + 1);
      for (auto it = out.entries.lower_bound({parent, std::string()});
           !standing && it != out.entries.end() && it->first.first == parent; ++it) {
        standing = it->second.eid == dir && it->second.type == static_cast<int>(DirEntryType::kDirectory);
      }
    }
    if (!standing) out.findings.push_back("rmdir redo record left: " + k);
  }
  return out;
}

SpreadCheck CheckSpreadTree(unsigned servers, const std::string& root_id,
                            const std::function<void(unsigned, const std::function<void(testsupport::FileSeeder&)>&)>& open,
                            const std::function<void(unsigned, testsupport::FileSeeder&)>& last_use) {
  SpreadLayout layout;
  for (unsigned n = 1; n <= servers; ++n) layout.parts.push_back(n);
  layout.starts[1][root_id] = "";
  // Every server makes a root of its own at its first start; only server 1's is the tree's.
  for (unsigned n = 2; n <= servers; ++n) layout.elsewhere[n].insert(root_id);
  return CheckSpreadTree(layout, open, last_use);
}

SpreadCheck CheckSpreadTree(const SpreadLayout& layout,
                            const std::function<void(unsigned, const std::function<void(testsupport::FileSeeder&)>&)>& open,
                            const std::function<void(unsigned, testsupport::FileSeeder&)>& last_use) {
  SpreadCheck all;
  const std::vector<unsigned>& ids = layout.parts;
  const unsigned top = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  auto known = [&](unsigned n) { return std::find(ids.begin(), ids.end(), n) != ids.end(); };
  auto label = [&](unsigned n) {
    return std::string(layout.mirrored.count(n) != 0 ? "group " : "server ") + std::to_string(n) + ": ";
  };
  std::vector<std::map<std::string, std::string>> starts(top + 1);
  std::vector<std::set<std::string>> elsewhere(top + 1);
  std::vector<std::set<std::string>> expected(top + 1);
  for (const auto& [n, dirs] : layout.starts) {
    if (n <= top) starts[n] = dirs;
  }
  for (const auto& [n, eids] : layout.elsewhere) {
    if (n <= top) elsewhere[n] = eids;
  }
  std::vector<TreeCheck> parts(top + 1);
  // Each pass walks the parts whose starting points grew from what the others named; the tree
  // is known once a pass adds none (bounded: each pass adds an id at least). A last pass walks
  // every part again and adds the area checks, which need all that the others name.
  std::vector<bool> walk(top + 1, true);
  bool last = false;
  for (unsigned pass = 0;; ++pass) {
    last = last || pass == 63;
    for (unsigned n : ids) {
      if (!last && !walk[n]) continue;
      open(n, [&](testsupport::FileSeeder& seeder) {
        parts[n] = CheckTreePart(seeder, n, starts[n], elsewhere[n], expected[n], last, layout.mirrored.count(n) != 0);
        if (last && last_use) last_use(n, seeder);
      });
    }
    if (last) break;
    std::fill(walk.begin(), walk.end(), false);
    bool grew = false;
    for (unsigned n : ids) {
      for (const auto& [id, at] : parts[n].remote_dirs) {
        if (!known(at.first)) continue;
        if (starts[at.first].emplace(id, at.second).second) walk[at.first] = grew = true;
      }
      for (const auto& [eid, owner] : parts[n].remote_files) {
        if (known(owner)) expected[owner].insert(eid);
      }
      for (unsigned m : ids) {
        if (m != n) elsewhere[m].insert(parts[n].files.begin(), parts[n].files.end());
      }
    }
    // Nothing new: every part once more, now with the area checks.
    last = !grew;
  }
  // A directory named from two parts, or named on one and reached on another.
  std::map<std::string, std::vector<std::string>> namers;
  for (unsigned n : ids) {
    for (const auto& [key, seen] : parts[n].entries) {
      if (seen.type == static_cast<int>(DirEntryType::kDirectory)) namers[seen.eid].push_back(key.first + "/" + key.second);
    }
  }
  for (unsigned n : ids) {
    const std::string on = label(n);
    for (const std::string& f : parts[n].findings) all.findings.push_back(on + f);
    for (const auto& [remote, owner] : parts[n].remote_dirs) {
      if (!known(owner.first)) all.findings.push_back(on + "directory " + remote + " names unknown server " + std::to_string(owner.first));
    }
    for (const std::string& id : parts[n].dirs) {
      all.dirs.insert(id);
      all.dir_owner[id] = n;
    }
    all.files.insert(parts[n].files.begin(), parts[n].files.end());
    all.entries.insert(parts[n].entries.begin(), parts[n].entries.end());
  }
  for (const auto& [id, names] : namers) {
    if (names.size() > 1) {
      std::string list;
      for (const std::string& name : names) list += " " + name;
      all.findings.push_back("directory " + id + " has " + std::to_string(names.size()) + " names:" + list);
    }
  }
  // Each part's file inodes against the names of every part.
  std::map<std::string, unsigned> names;
  for (unsigned n : ids) {
    for (const auto& [eid, count] : parts[n].file_names) names[eid] += count;
  }
  for (unsigned n : ids) {
    std::vector<std::string> wrong;
    CompareLinks(parts[n].stored_links, names, wrong);
    for (const std::string& f : wrong) all.findings.push_back(label(n) + f);
  }
  // An inlined file held by two parts: both would dispose of its data.
  std::map<std::string, unsigned> inlined;
  for (unsigned n : ids) {
    for (const auto& [eid, dir] : parts[n].inlined_in) {
      auto [it, fresh] = inlined.emplace(eid, n);
      if (!fresh) {
        all.findings.push_back("file eid=" + eid + " is held inlined on servers " + std::to_string(it->second) + " and " +
                               std::to_string(n));
      }
    }
  }
  return all;
}

}  // namespace e2e
