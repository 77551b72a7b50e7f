// The creation of one non-directory entry: the stripe pattern of the new file, made from the
// parent directory's or taken as given, then the dentry with its inlined inode through the
// metadata store. Shared by the file-creating requests; the caller holds the entry locks its
// request needs and a reference to the parent.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "common/toolkit/OrvuErr.h"

class DirInode;
class EntryInfo;
class StripePattern;
struct CreateFileInfo;
struct DiskFileInode;
struct MirroredTimestamps;

namespace FileOps {

// A null pattern asks the directory for a new one (numTargets, chunkSize and poolId 0 take the
// directory pattern's values). On success outEntryInfo and outInode describe the new file.
OrvuErr CreateFile(std::shared_ptr<DirInode>& dir, CreateFileInfo* info, const std::list<uint16_t>* preferredTargets,
                   unsigned numTargets, unsigned chunkSize, std::unique_ptr<StripePattern> pattern,
                   EntryInfo* outEntryInfo, DiskFileInode* outInode, uint16_t poolId);

// "(name={} eid={} uid={} gid={} mode={} mask={} times={} timens={}link.key={} link.id={}
// link.fsize={} s3_size={})"
std::string CreateFileInfoToStr(const CreateFileInfo& info);

// An entry id as this system makes them: upper-case hexadecimal, 1 to 32 characters.
bool IsValidEntryId(const std::string& id);

// The four times of a directory, as the mirror master forwards them.
MirroredTimestamps ReadTimestamps(DirInode& dir);
// The master's times applied on the secondary; a failure is logged and otherwise ignored.
void ApplyTimestamps(DirInode& dir, const MirroredTimestamps& times);

}  // namespace FileOps
