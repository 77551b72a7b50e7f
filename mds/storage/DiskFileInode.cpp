/*
 * Decides whether two file-inode records hold the same content, leaving at the first difference.
 */
#include "mds/storage/DiskFileInode.h"

#include "common/net/message/StripePattern.h"

bool DiskFileInode::operator==(const DiskFileInode& other) const {
  if (feature_flags != other.feature_flags) return false;
  const StatData& a = stat;
  const StatData& b = other.stat;
  if (a.flags != b.flags || a.size != b.size || a.btime != b.btime || a.ctime != b.ctime || a.nlink != b.nlink ||
      a.mode != b.mode || a.uid != b.uid || a.gid != b.gid || a.mtime != b.mtime || a.atime != b.atime ||
      a.stat_aux != b.stat_aux || a.target_blocks != b.target_blocks) {
    return false;
  }
  if (eid != other.eid) return false;
  // Copies share one pattern object, but records decoded separately do not, so the patterns are
  // compared by content and not by pointer. Two records without a pattern count as equal here.
  if (pattern || other.pattern) {
    if (!pattern || !pattern->IsStripeEntryEquals(other.pattern)) return false;
  }
  return orig_parent_uid == other.orig_parent_uid && orig_peid == other.orig_peid && tiering_id == other.tiering_id &&
         project_id == other.project_id && s3link_id == other.s3link_id && hot_size == other.hot_size &&
         s3_key == other.s3_key && s3_size == other.s3_size;
}
