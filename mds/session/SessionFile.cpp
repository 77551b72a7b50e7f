/*
 * Re-opens the inodes behind a session file and reads or writes its record. The record holds no
 * inode references, so a decoded file has none until Reopen gets them through SessionFileOps. One
 * template lists the fields for both directions, and the format bits select the optional ones.
 */
#include "mds/session/SessionFile.h"

#include <fmt/format.h>

#include <utility>

#include "common/toolkit/Log.h"
#include "mds/session/SessionFileOps.h"

std::string RenameOpenedInfo::ToStr() const {
  return fmt::format("(renamed={} support={} new_owner_id={} new_peid={} new_sfid={})", renamed, support,
                     new_owner_id, new_peid, new_sfid);
}

uint32_t SessionFileFormatOfVersion(uint32_t version) {
  switch (version) {
    case 1:
      return kSessionFileFmtShareAccess;
    case 2:
      return kSessionFileFmtShareAccess | kSessionFileFmtShareCleaned;
    case 3:
      return kSessionFileFmtNewest;
    default:
      // Version 0 or 4 ends up here: no optional field is read, and those fields keep their
      // constructor defaults.
      return kSessionFileFmtBase;
  }
}

SessionFile::SessionFile(EntryInfo entry, std::shared_ptr<DirInode> dir, std::shared_ptr<FileInode> inode,
                         uint32_t accessFlags, uint32_t shareAccess, bool rofSupport)
    : ei(std::move(entry)), dptr(std::move(dir)), fptr(std::move(inode)), af(accessFlags), sa(shareAccess) {
  rof.support = rofSupport;
}

// A record without the rename fields leaves this true in the decoded file.
SessionFile::SessionFile() { rof.support = true; }

std::string SessionFile::ToStr() const {
  return fmt::format("(id={:x} eid={} af={} sa={} sac={} rof={} fptr={} dptr={})", id, ei.entry_id, af, sa, sac,
                     rof.ToStr(), static_cast<const void*>(fptr.get()), static_cast<const void*>(dptr.get()));
}

OrvuErr SessionFile::Reopen(SessionFileOps& ops, bool allowSecondLookup) {
  SessionFileOps::OpenContext ctx;
  // Points at the file's own entry, not at a copy.
  ctx.entry = &ei;
  ctx.accessFlags = af;
  ctx.shareAccess = sa;
  ctx.allowSecondLookup = allowSecondLookup;
  OrvuErr err = ops.OpenFile(ctx);
  if (err != OrvuErr::OK) return err;
  // Reached only after a successful open, so a failed one keeps the old references. dptr becomes
  // empty when the inode was found without its parent.
  dptr = std::move(ctx.dir);
  fptr = std::move(ctx.inode);
  return OrvuErr::OK;
}

bool SessionFile::RelinkFileHandle(SessionFileOps& ops) {
  OrvuErr err = Reopen(ops, !ei.IsInlined());
  if (err != OrvuErr::OK) {
    ORVU_LOG(LogTopic::kSessions, kLogWarn, "Failed to relink file peid={} eid={} fname={} err={}",
             ei.parent_entry_id, ei.entry_id, ei.file_name, OrvuErrToStr(err));
    return false;
  }
  ORVU_LOG(LogTopic::kSessions, kLogInfo, "Relinked file peid={} eid={} fname={}", ei.parent_entry_id, ei.entry_id,
           ei.file_name);
  return true;
}

namespace {

template <class This, class Ctx>
void RecordFields(uint32_t format, This obj, Ctx& ctx) {
  // The order of these statements is the order of the fields in the record, so moving one makes
  // existing images unreadable. Format 3 (version 2) handles sa and sac after af and skips the
  // rename fields.
  ctx % obj->af;
  if (format & kSessionFileFmtShareAccess) ctx % obj->sa;
  if (format & kSessionFileFmtShareCleaned) ctx % obj->sac;
  ctx % obj->id % obj->ei % obj->remove_pending;
  if (format & kSessionFileFmtRenameInfo) {
    ctx % obj->rof.renamed % obj->rof.support % obj->rof.new_owner_id % encdec::Str(obj->rof.new_peid, 1) %
        obj->rof.new_sfid % encdec::Str(obj->rof.new_aux, 1);
  }
  ORVU_LOG(LogTopic::kSessions, kLogCtx, "Handled id={:x} ei={}", obj->id, obj->ei.str());
}

}  // namespace

void SessionFile::EncodeFmt(uint32_t format, const SessionFile* obj, Encoder& enc) {
  RecordFields(format, obj, enc);
}

void SessionFile::EncodeFmt(uint32_t format, SessionFile* obj, Decoder& dec) { RecordFields(format, obj, dec); }
