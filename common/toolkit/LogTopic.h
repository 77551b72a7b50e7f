// Topics and levels of the process log.
#pragma once

enum class LogTopic : int {
  kGeneral = 0,
  kStates = 1,
  kMirroring = 2,
  kWorkqueues = 3,
  kPool = 4,
  kCapacity = 5,
  kCommunication = 6,
  kSessions = 7,
  kEventLogger = 8,
  kKv = 9,
  kStandby = 10,
  kS3 = 11,
  kQuota = 12,
  kDatabase = 13,
  kQos = 14,
  kEtcd = 15,
  kMigrate = 16,
  kDisk = 17,
  kRecycle = 18,
  kIoWarn = 19,   // failed-request lines, text starts "IOWARN "
  kIoTimeo = 20,  // slow-operation lines, text starts "IOTIMEO "
  kEc = 21,
  kUnknown = 23,  // outside the level table: never written
};

enum LogLevel : int {
  kLogFatal = 0,
  kLogErr = 1,
  kLogWarn = 2,
  kLogInfo = 3,
  kLogDbg = 4,
  kLogCtx = 5,
};

// Printed level names, indexed by level 0..5.
extern const char* const LogLevelStr[6];

struct LogTopicName {
  const char* name;
  int id;
};
