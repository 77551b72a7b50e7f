// The named crash points between the durable steps of the store's multi-step changes, for
// kill-and-restart tests (kv::KillPoint arms one through ORVU_KILL_POINT; other builds compile
// them to nothing). Each names what is already durable when it fires.
#pragma once

namespace storekill {

// Unlink of a file's last name.
inline constexpr const char* kUnlinkRecordSaved = "unlink_record_saved";  // record + intent, name kept
inline constexpr const char* kUnlinkNameRemoved = "unlink_name_removed";  // name gone, twin kept
inline constexpr const char* kUnlinkEntryRemoved = "unlink_entry_removed";  // name and twin gone, count not saved
inline constexpr const char* kUnlinkCountSaved = "unlink_count_saved";  // count saved, inode file and intent kept
// The last name of an open file (or one into a recycle bin) gone and its intent too.
inline constexpr const char* kUnlinkIntentDropped = "unlink_intent_dropped";

// rmdir of a directory held here.
inline constexpr const char* kRmdirRecordSaved = "rmdir_record_saved";  // redo record, nothing else
inline constexpr const char* kRmdirInodeRemoved = "rmdir_inode_removed";  // inode gone, dentries dir kept
inline constexpr const char* kRmdirDirRemoved = "rmdir_dir_removed";  // inode and dentries dir gone, name kept
inline constexpr const char* kRmdirNameRemoved = "rmdir_name_removed";  // name gone, count not saved

// A damaged directory set aside whole (its name or its inode damaged).
inline constexpr const char* kDamagedDisposalsSaved = "damaged_disposals_saved";  // files' disposal records, nothing moved
inline constexpr const char* kDamagedDirMoved = "damaged_dir_moved";  // the deepest directory moved, the rest and the name kept

// mkdir of a directory whose inode is held here.
inline constexpr const char* kMkDirDentriesMade = "mkdir_dentries_made";  // dentries folders, no inode file
inline constexpr const char* kMkDirInodeMade = "mkdir_inode_made";  // intent and inode, no name
inline constexpr const char* kMkDirNameMade = "mkdir_name_made";    // name and count, intent kept
// A new directory inode file (here or for another server's name): its record under the temporary
// name, nothing under its id.
inline constexpr const char* kInodeRecordMade = "inode_record_made";
// The same file moved under its id, whole; nothing left under the temporary name.
inline constexpr const char* kInodeRecordPlaced = "inode_record_placed";

// A new record file (a name's entry-id file, a rof name's temporary file) created, its record not
// written yet: nothing links it to a name.
inline constexpr const char* kRecordFileCreated = "record_file_created";

// Creation of a file's name.
inline constexpr const char* kCreateTwinMade = "create_twin_made";    // intent and entry-id file, no name
inline constexpr const char* kCreateNameMade = "create_name_made";    // name, count not saved
// Creation of a directory's name (mkdir, or a moved directory's insert).
inline constexpr const char* kDirRecordMade = "dir_record_made";  // intent and entry-id file, no name
// Creation of a name of a rof inode (a hard link in another directory, a restored name).
inline constexpr const char* kRofRecordMade = "rof_record_made";  // intent and temporary record, no name

// A name beside others: a hard link made, or one of several names removed.
inline constexpr const char* kLinkNameMade = "link_name_made";        // new name, link count not saved
inline constexpr const char* kUnlinkNameDropped = "unlink_name_dropped";  // name gone, link count not saved

// A file moved to another directory of this server.
inline constexpr const char* kMoveTargetMade = "move_target_made";        // target name, source kept
inline constexpr const char* kMoveSourceRemoved = "move_source_removed";  // source gone, intent kept

// A hard link in another directory of this server.
inline constexpr const char* kLinkRofMade = "link_rof_made";        // inode in the rof area, no new name
// Any move of an inode to the rof area (a hard link in another directory, an open file's move):
// the file moved there, its record still the inlined one.
inline constexpr const char* kRofRecordMoved = "rof_record_moved";
inline constexpr const char* kLinkDentryMade = "link_dentry_made";  // new name, link count not saved
// A name of a rof inode held here goes.
inline constexpr const char* kUnlinkRofNameRemoved = "unlink_rof_name_removed";  // name gone, count not lowered
// The last link of a rof inode held here goes.
inline constexpr const char* kUnlinkRofRecordSaved = "unlink_rof_record_saved";  // record, rof inode kept
// The same while the file is open: the pending record, the rof inode kept.
inline constexpr const char* kUnlinkRofBusyRecorded = "unlink_rof_busy_recorded";
// The same into a recycle bin: the inode moved to the inode tree, no bin record yet.
inline constexpr const char* kUnlinkRofBinMoved = "unlink_rof_bin_moved";
// Either of the two: the inode moved to the inode tree, its record still the rof one.
inline constexpr const char* kRofInodeLeftArea = "rof_inode_left_area";

// A restore from the bin: the file's name is back, its inode file and bin record not yet gone.
inline constexpr const char* kRestoreNameMade = "restore_name_made";
// The same, the store just back from making the name: the handler's own steps after it not run.
inline constexpr const char* kRestoreNameLinked = "restore_name_linked";

// rename over an existing file's name.
inline constexpr const char* kRenameOverDone = "rename_over_done";  // renamed, old file not unlinked
// Over a name of a rof inode held here: renamed, the count lowered, intent kept.
inline constexpr const char* kRenameOverFell = "rename_over_fell";

// A moved name inserted over an existing file's name (a move to another directory).
inline constexpr const char* kInsertOverNameRemoved = "insert_over_name_removed";  // intent, old name gone, no new
inline constexpr const char* kInsertOverNameMade = "insert_over_name_made";  // new name, old file not unlinked

}  // namespace storekill
