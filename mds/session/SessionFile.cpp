#include "mds/session/SessionFile.h"

#include <fmt/format.h>

#include <utility>

std::string RenameOpenedInfo::ToStr() const {
  return fmt::format("(renamed={} support={} new_owner_id={} new_peid={} new_sfid={})", renamed, support,
                     new_owner_id, new_peid, new_sfid);
}

SessionFile::SessionFile(std::shared_ptr<EntryInfo> entry, std::shared_ptr<DirInode> dir,
                         std::shared_ptr<FileInode> inode, uint32_t accessFlags, uint32_t shareAccess,
                         bool rofSupport)
    : ei(std::move(entry)), dptr(std::move(dir)), fptr(std::move(inode)), af(accessFlags), sa(shareAccess) {
  rof.support = rofSupport;
}

SessionFile::SessionFile() { rof.support = true; }

std::string SessionFile::ToStr() const {
  return fmt::format("(id={:x} af={} sa={} sac={} rof={} fptr={} dptr={})", id, af, sa, sac, rof.ToStr(),
                     static_cast<const void*>(fptr.get()), static_cast<const void*>(dptr.get()));
}
