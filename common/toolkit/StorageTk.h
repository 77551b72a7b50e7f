// Static toolkit for a node's data directory: directory chains and trees, the two-level hash
// directories, filtered directory reading, storage-server chunk paths, capacity with operator
// overrides, mount lookup, and the directory's own files (lock, PID file, "format", id and name
// files, probe files). Every file name is joined to its directory through Path. The only shared
// state is the process-wide id counter.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/toolkit/OrvuErr.h"

struct PathInfo;
#include "common/toolkit/Path.h"

// One entry of a mount table; mountPoint has the table's octal escapes decoded.
struct Mount {
  std::string device;
  std::string mountPoint;
  std::string type;
};

class StorageTk {
 public:
  using FormatMap = std::map<std::string, std::string>;

  static constexpr const char* kFormatFileName = "format";
  static constexpr const char* kLockFileName = "lock";
  static constexpr const char* kOsdNameFileName = "osdname";
  static constexpr const char* kSessionsFileName = "sessions";
  static constexpr const char* kDiskCheckFileName = "diskcheck";
  static constexpr const char* kDetectDummyFileName = ".detector_dummy";
  static constexpr const char* kFreeSpaceOverrideFileName = "free_space.override";
  static constexpr const char* kFreeInodesOverrideFileName = "free_inodes.override";
  static constexpr const char* kFsidsDirName = "#fSiDs#";
  static constexpr uint32_t kDefaultDirMode = 0755;
  // Id of the default storage pool, answered when a pool-id file cannot be read.
  static constexpr uint16_t kDefaultPoolId = 1;

  // High 32 bits: seconds of the current time base; low 32 bits: a sequence number. Take values
  // with fetch_add(1); every value taken is unique within the process.
  static std::atomic<uint64_t> idCounter;
  // Moves the counter's time base up to nowSecs (low half 0) when it lags behind; never lowers it,
  // so a value taken concurrently stays distinct from every other.
  static void RaiseIdCounterTimeBase(uint64_t nowSecs);
  // A new entry id from the next counter value: "%X" of its low half, the node number as "%.4X"
  // cut to five characters, "%X" of its high half. The osd-name file takes the same form.
  static std::string GenerateEntryID(uint32_t nodeNum);

  // ---- directories ----

  // Creates every element (all but the last with excludeLastElement) as a directory with mode
  // (null: 0755). An existing element must be a directory; an existing last element never gains
  // permission bits (its bits are narrowed to the mode, never widened).
  static bool CreatePathOnDisk(const Path& path, bool excludeLastElement, const uint32_t* mode = nullptr);
  // The same relative to an open directory; here every existing element is narrowed that way.
  static bool CreatePathOnDisk(int dirFd, const Path& path, bool excludeLastElement,
                               const uint32_t* mode = nullptr);
  // Creates root/"%X"(0..count1-1)/"%X"(0..count2-1) unless the last one exists already.
  // Throws InvalidConfigException "Unable to create subdir: <path>".
  static void InitHashPaths(const Path& root, int count1, int count2);
  // The hash path of an id: "%X/%X/<id>" of the high and low 16 bits of SuperFastHash(id), each
  // modulo its count (every caller passes 128 and 128, the counts given to InitHashPaths). Stored
  // trees depend on it, so it never changes. A zero count is taken as 1.
  static std::string GetBaseHashPath(const std::string& id, uint64_t highMod, uint64_t lowMod);
  // Removes the tree depth-first without following symbolic links; false on the first failure.
  static bool RmDirRec(const std::string& path);
  // The same for name (one component) beneath the open directory parent; a file or link in its
  // place goes as itself. 0 or an errno (EINVAL for a name that is not one component).
  static int RmTreeAt(int parent, const std::string& name);
  static bool RenameDirRec(const std::string& from, const std::string& to);
  // Removes the directories of a chain deepest first, keeping the first keepDepth levels.
  static bool RmDirsRec(std::vector<std::string>::const_iterator name, std::string prefix, uint32_t depth,
                        uint32_t maxDepth, uint32_t keepDepth);
  static bool RmDirsFromDisk(const Path& path, uint32_t keepDepth);

  // Next entry other than ".", ".." and "#fSiDs#"; null at the end (errno 0) or on error.
  static struct dirent* ReaddirFiltered(DIR* dir);
  static struct dirent* ReaddirFilteredEx(DIR* dir, bool filterDots, bool filterFsids);
  // Appends every name but "." and ".."; DontExist when the directory cannot be opened.
  static OrvuErr ReadDirFiltered(const char* dir, std::list<std::string>* names);

  // POSIX dirname / basename of a copy of the text.
  static std::string GetPathDirname(const std::string& path);
  static std::string GetPathBasename(const std::string& path);

  // ---- chunk paths of a storage server ----

  // Appends the four directory levels built from the file's path information (numeric id and
  // recorded parent entry id) to chunkDir, and sets chunkFilePath to chunkDir + "/" + entryId.
  static void GetChunkDirChunkFilePath(uint32_t pathInfoId, const std::string& parentEntryId,
                                       const std::string& entryId, Path& chunkDir, std::string& chunkFilePath);
  // The relative path of a file's chunk files: "%X" of the uid recorded at the file's creation,
  // two levels from the time part of the creating directory's id, that id, and the entry id.
  // Always five components; empty ids leave empty components.
  static std::string GetFileChunkPath(uint32_t origUid, const std::string& origPeid, const std::string& eid);
  // The same from a file's path information. Defined beside PathInfo in the message library,
  // which this toolkit cannot include.
  static std::string GetFileChunkPath(const PathInfo* pathInfo, std::string eid);
  // The S3 key of a tiered file: "ec/" and its chunk path. Defined beside PathInfo too.
  static std::string GenTieringS3Key(const PathInfo* pathInfo, std::string eid);
  // Reads the numeric id, the parent entry id and the entry id back from a five-level chunk path.
  static void ParseChunkFilePath(const std::string& chunkPath, uint32_t& pathInfoId, std::string& parentEntryId,
                                 std::string& entryId);

  // ---- capacity and mounts ----

  static bool OssCapacity(const std::string& path, uint64_t* totalBytes);
  static bool StatOsdPath(const std::string& path, int64_t* totalBytes, int64_t* freeBytes, int64_t* totalInodes,
                          int64_t* freeInodes);
  static bool StatOsdPath(const Path& path, bool excludeLastElement, int64_t* totalBytes, int64_t* freeBytes,
                          int64_t* totalInodes, int64_t* freeInodes);
  // Replaces the values by the first line of "free_space.override" / "free_inodes.override".
  static bool StatOsdPathOverride(const std::string& dir, int64_t* freeBytes, int64_t* freeInodes);
  static std::pair<bool, Mount> FindLongestMountedPrefix(const std::string& path, std::istream& mounts);
  static std::pair<bool, Mount> FindMountForPath(const std::string& path);

  // ---- lock and PID file (messages go to standard error) ----

  static int WorkingDirLock(const std::string& dir);
  static int WorkingDirUnlock(int fd);
  static int CreateAndLockPIDFile(const std::string& path, bool writePid);
  static bool UpdLockedPIDFile(int fd);
  static int UnlockPIDFile(int fd) { return WorkingDirUnlock(fd); }

  // ---- "format" file ----

  static bool WriteFormat(const std::string& dir, int version, const FormatMap* keys);
  static bool CreateOsdFormatFile(const std::string& dir, int version, const FormatMap* keys);
  static bool IsOssFormatFileExists(const std::string& dir);
  // Throws InvalidConfigException when the file is empty, has no version or one out of range.
  static void LoadOssFormatFile(const std::string& dir, int minVersion, int maxVersion, int& version,
                                FormatMap& keys);
  static FormatMap LoadAndUpdOssFormatFile(const std::string& dir, int minVersion, int maxVersion);

  // ---- id and name files ----

  // DontExist, NoDataAvailable, InvalidArgument or OK with the value (0 unless OK).
  template <typename T>
  static std::pair<OrvuErr, T> ReadNumFromFile(const std::string& dir, const std::string& fileName);
  static void ReadNodeIDFile(const std::string& dir, const std::string& fileName, uint32_t* outId);
  static void ReadOsdIDFile(const std::string& dir, const std::string& fileName, uint16_t* outId);
  static uint16_t ReadZoneIDFile(const std::string& dir, const std::string& fileName);
  static uint16_t ReadPoolIdFile(const std::string& dir, const std::string& fileName);
  // Writes the id when the file is missing, else requires the stored id to match; throws
  // InvalidConfigException otherwise.
  static void CreateNodeIDFile(const std::string& dir, const std::string& fileName, uint32_t id);
  static void ReadOsdNameFile(const std::string& dir, std::string* outName);
  static void ReadOrCreateOsdNameFile(const std::string& dir, uint32_t nodeNum, std::string* outName);

  // ---- probes ----

  static bool IsSessionFileExists(const std::string& dir);
  static bool CreateDiskCheckFile(const std::string& dir);
  static bool CreateDetectDummyFile(const std::string& dir);
  // Direct-I/O round trip through ".detector_dummy"; 0 or the failing step's error number.
  static int DetectFileSystem(const std::string& dir, void* buf, size_t size);
};

extern template std::pair<OrvuErr, uint16_t> StorageTk::ReadNumFromFile<uint16_t>(const std::string&,
                                                                                 const std::string&);
extern template std::pair<OrvuErr, uint32_t> StorageTk::ReadNumFromFile<uint32_t>(const std::string&,
                                                                                 const std::string&);
