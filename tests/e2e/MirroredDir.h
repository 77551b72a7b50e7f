// A mirrored directory for the end-to-end tests of a mirror pair: made on the group's master by
// MkLocalDir from a registered metadata server's address, as the owner of a new directory's
// parent asks for it, so the master forwards it and both members hold the same inode. The
// servers' trees hold a plain root only; files of mirrored requests go into such a directory.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/EntryInfo.h"

namespace e2e {

class MdsCluster;

// Makes directory inode id (entry id, named name under the root) mirrored in group 1 on master
// through a connection from server from's address; its EntryInfo, or an empty one (entry_id
// empty) with *error set. id must be among the cluster's entry_ids, so its hash directories
// exist. A link id other than 0 makes it a directory of that bucket link.
EntryInfo MakeMirroredDir(MdsCluster& cluster, unsigned master, unsigned from, const std::string& id,
                          const std::string& name, std::string* error, uint64_t seqno = 40, uint32_t link = 0);

}  // namespace e2e
