// Offline consistency check of a stopped server's plain (not mirrored) metadata tree, for the
// kill-and-restart tests: walks every directory reachable from the root and the inode area, and
// reads the database's intents and records. It only reads. Each finding is one line naming what
// is wrong and where. The seeder must be open over the tree (it is the working directory then).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {
class FileSeeder;
}

namespace e2e {

// One name as the walk read it.
struct NameSeen {
  std::string eid;
  int type = 0;          // DirEntryType
  uint32_t owner = 0;    // the server holding the entry's inode (a mirror group's id when mirrored)
  bool mirrored = false;
};

struct TreeCheck {
  std::vector<std::string> findings;
  std::set<std::string> files;  // entry ids of the files reachable by a name
  std::set<std::string> dirs;   // ids of the directories reachable by a name (the root too)
  std::map<std::string, std::string> inlined_in;  // entry id of an inlined file -> its directory
  size_t names = 0;
  // Every name of a directory the walk reached: (directory id, name) -> what it names.
  std::map<std::pair<std::string, std::string>, NameSeen> entries;
  // Directories and files whose inodes another server holds: id -> that server, and for a
  // directory the directory that names it.
  std::map<std::string, std::pair<uint32_t, std::string>> remote_dirs;
  std::map<std::string, uint32_t> remote_files;
  // Names of files, on this server, by entry id (those whose inodes other servers hold too).
  std::map<std::string, unsigned> file_names;
  // The link count each file inode of this server stores, by entry id (read where a name or
  // another server's name leads to it).
  std::map<std::string, uint32_t> stored_links;
};

// `root_id`: the root directory's id. Leftover intents and rmdir redo records count as findings
// (start-up must have settled them; not the record of a refused rmdir beside the name it kept,
// which waits for the redo pass's age), and so does a file whose stored link count is not the
// number of names that reach it.
TreeCheck CheckTree(testsupport::FileSeeder& seeder, const std::string& root_id);

// One server's part of a tree spread over several: `node` is the server's id; `starts` the
// directories of this server to walk from, each with the directory that names it ("" for the
// root); `named_elsewhere` the entry ids of files named on other servers whose inodes may be
// here; `expected` those of them whose inodes must be here. Each walked directory's parent
// pointer must name the directory that names it. Names of entries held by another server are
// returned in remote_dirs and remote_files, not followed. With scan_areas false only the walk
// runs: the checks of the whole hash areas (every inode, rof inode and dentries directory owned by
// a name), the intents and the redo records are left out, for a pass whose part is not final.
// With mirrored the part is a mirror group's tree as one member holds it ("replica"): node is
// the group's id, the directories and inodes are the mirrored ones.
TreeCheck CheckTreePart(testsupport::FileSeeder& seeder, uint32_t node,
                        const std::map<std::string, std::string>& starts, const std::set<std::string>& named_elsewhere,
                        const std::set<std::string>& expected, bool scan_areas = true, bool mirrored = false);

// The whole tree of `servers` servers (node ids 1..servers, server 1 holding the root), each
// opened in turn with `open` (one at a time) until every server's part is known: each directory
// reached by exactly one name from the root, its parent pointer agreeing, no directory cut off
// (a loop included), each file's stored link count equal to its names on all servers, and each
// server's own checks. Findings name the server. The passes that
// learn the tree only walk; a last pass over every server adds the area checks (one scan of each
// server's hash areas, which take far longer than the walk) and, when given, calls last_use
// with each server's seeder still open.
struct SpreadCheck {
  std::vector<std::string> findings;
  std::map<std::pair<std::string, std::string>, NameSeen> entries;
  std::set<std::string> dirs;
  std::set<std::string> files;
  std::map<std::string, uint32_t> dir_owner;  // reached directories -> the server holding them
};
SpreadCheck CheckSpreadTree(unsigned servers, const std::string& root_id,
                            const std::function<void(unsigned n, const std::function<void(testsupport::FileSeeder&)>&)>& open,
                            const std::function<void(unsigned n, testsupport::FileSeeder&)>& last_use = nullptr);

// The same over parts named by the entries' owners: a server's plain tree, or a mirror group's
// tree (its id in mirrored; open then gives one member's store). starts: the directories each part
// is walked from, each with the directory that names it ("" for none); elsewhere: ids each part
// may hold that another part names (a server's own root, for one).
struct SpreadLayout {
  std::vector<unsigned> parts;
  std::set<unsigned> mirrored;
  std::map<unsigned, std::map<std::string, std::string>> starts;
  std::map<unsigned, std::set<std::string>> elsewhere;
};
SpreadCheck CheckSpreadTree(const SpreadLayout& layout,
                            const std::function<void(unsigned n, const std::function<void(testsupport::FileSeeder&)>&)>& open,
                            const std::function<void(unsigned n, testsupport::FileSeeder&)>& last_use = nullptr);

}  // namespace e2e
