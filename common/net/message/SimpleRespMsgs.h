// Replies whose payload is one of the plain families: each is its family with its own type.
// Their payload layouts are those of SimpleMsg.h.
#pragma once

#include <cstdint>
#include <string>

#include "common/net/message/SimpleMsg.h"

// SimpleIntMsg replies
class RemoveNodeRespMsg : public SimpleIntMsg {
 public:
  // Being static, the constant can be handed to the base constructor below, before the object
  // itself exists.
  static constexpr uint16_t kMsgType = 1014;
  // A reply built without a value carries 0. On the receiving side that 0 is a placeholder,
  // overwritten when SimpleIntMsg::Encode runs with a decoding context.
  explicit RemoveNodeRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UnmapOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1028;
  // explicit stops a bare integer from turning into this reply implicitly, which matters where so
  // many classes take a single uint32_t.
  explicit UnmapOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Answers SetOsdConsistencyStatesMsg with one result for the whole request. The request may list
// several ids, but no per-id result fits in this payload.
class SetOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  // Must equal SetOsdConsistencyStatesMsg::kRespMsgType. The number is written in both classes and
  // nothing here compares them, so change them together.
  static constexpr uint16_t kMsgType = 1056;
  explicit SetOsdConsistencyStatesRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Same payload as SetOsdConsistencyStatesRespMsg; the type number, 1058 against 1056, is what
// tells the two apart on the wire.
class ChangeOsdConsistencyStatesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1058;
  explicit ChangeOsdConsistencyStatesRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ModifyPoolRespMsg : public SimpleIntMsg {
 public:
  // Odd, so parity does not separate replies from requests: SetOssPatternMsg is 1218 with reply
  // 1219, while SetDentryMsg is 2049 with reply 2050.
  static constexpr uint16_t kMsgType = 1069;
  explicit ModifyPoolRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Not interchangeable with AddCliAccessRespMsg (1118). Both take a uint32_t, so using the wrong
// one still compiles and sends the wrong type number.
class AddClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1092;
  explicit AddClientAccessRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// The same care applies here: DeleteCliAccessRespMsg is a different reply with type 1120.
class DeleteClientAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1094;
  explicit DeleteClientAccessRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Lacks the RespMsg ending of its neighbours but is built the same way, a u32 value under its own
// type.
class MirrorPongMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1106;
  explicit MirrorPongMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class AbortResyncingRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1108;
  // A negative argument wraps modulo 2^32, so -1 is carried as 4294967295. value() returns it
  // unsigned, and a check for less than zero would never hold.
  explicit AbortResyncingRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class CreateGroupsSnapshotRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1110;
  // With kCompatFlagLeadingWord set, the payload is 8 bytes, the compat word and then the value;
  // otherwise it is the 4 bytes of the value.
  explicit CreateGroupsSnapshotRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// The encoding base is instantiated for SimpleIntMsg, not for this class. An Encode declared here
// would merely hide the inherited one and not be used for the payload; a reply with more fields
// has to derive from NetMessageEncDec itself, as SetProjectIDRespMsg does.
class OsdBalanceRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1114;
  explicit OsdBalanceRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Type 1118, distinct from AddClientAccessRespMsg (1092) despite the near-identical name and equal
// payload.
class AddCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1118;
  explicit AddCliAccessRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Type 1120; its near namesake DeleteClientAccessRespMsg is 1094.
class DeleteCliAccessRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1120;
  explicit DeleteCliAccessRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class AddOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1128;
  explicit AddOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RmOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1130;
  explicit RmOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Carries a u32, while RegisterOsdRespMsg (1042) carries a u16. Decoding one as the other would
// read the wrong number of bytes.
class RegisterNewOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1132;
  explicit RegisterNewOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UnregisterOldOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1134;
  explicit UnregisterOldOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class DownOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1136;
  // The argument can be left out and the result stored later with set_value(), so a reply may be
  // built before its result is known.
  explicit DownOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UpOsdRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1138;
  // A wider integer keeps just its low 32 bits: 4294967297 arrives as 1.
  explicit UpOsdRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetDirTieringRespMsg : public SimpleIntMsg {
 public:
  // Give a copied class a fresh number. Two classes with the same kMsgType compile without
  // complaint, because each constant lives in its own class scope.
  static constexpr uint16_t kMsgType = 1156;
  explicit SetDirTieringRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class S3FlushTieringCfgRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1158;
  explicit S3FlushTieringCfgRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// One of several replies with KV in the name that share this payload; DelKVRespMsg is 1211 and
// KvOpRespMsg is 1193.
class FlushKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1160;
  explicit FlushKVRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class S3RecoverTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1168;
  explicit S3RecoverTieringRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class GetCliAccessModeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1179;
  explicit GetCliAccessModeRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SyncRedoLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1181;
  explicit SyncRedoLogRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class AbortTieringRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1185;
  explicit AbortTieringRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetFileS3InfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1187;
  explicit SetFileS3InfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class DeleteBucketlinkKvRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1189;
  explicit DeleteBucketlinkKvRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetFileHotSizeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1191;
  explicit SetFileHotSizeRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class KvOpRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1193;
  explicit KvOpRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class S3BucketStateRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1195;
  explicit S3BucketStateRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class CleanS3LinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1197;
  explicit CleanS3LinkRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class DelKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 1211;
  explicit DelKVRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Answers SetOssPatternMsg. The reply holds a plain u32 and no pattern, so nothing in it depends
// on the lifetime of the pattern the sender pointed at.
class SetOssPatternRespMsg : public SimpleIntMsg {
 public:
  // Has to match SetOssPatternMsg::kRespMsgType.
  static constexpr uint16_t kMsgType = 1219;
  explicit SetOssPatternRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RmDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2004;
  explicit RmDirRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UnlinkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2008;
  explicit UnlinkFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Separate from UnlinkFileRespMsg: 2012 here, 2008 there, with the same u32 payload.
class UnlinkLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2012;
  explicit UnlinkLocalFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class TruncFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2020;
  explicit TruncFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Adds a feature mask to the plain integer reply; the payload stays that of SimpleIntMsg.
class RenameRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2024;
  explicit RenameRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
  // Bit 0 is the one feature bit in the mask. The inherited Encode tests no feature flag, so the
  // payload is one u32 value whether the bit is set or not. Removing the override would fall back
  // to the inherited mask.
  uint16_t GetFeatureMask() const override { return 1; }
};
// Not the reply to SetLocalAttrMsg, which names 2034 as its reply type.
class SetAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2026;
  explicit SetAttrRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Easily confused with RmDirRespMsg (2004) and RmDirEntryRespMsg (2058), which have the same form
// but other numbers.
class RmLocalDirRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2040;
  explicit RmLocalDirRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class MovingDirInsertRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2044;
  explicit MovingDirInsertRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Answers SetDirPatternMsg. The request travels inside the mirrored frame, but this reply derives
// from SimpleIntMsg and so has no such frame around its value.
class SetDirPatternRespMsg : public SimpleIntMsg {
 public:
  // Paired with SetDirPatternMsg::kRespMsgType, so the two must change together.
  static constexpr uint16_t kMsgType = 2048;
  explicit SetDirPatternRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Answers SetDentryMsg with a single result and does not echo parent, name or linkid; the caller
// has to keep those from its own request.
class SetDentryRespMsg : public SimpleIntMsg {
 public:
  // Paired with SetDentryMsg::kRespMsgType.
  static constexpr uint16_t kMsgType = 2050;
  explicit SetDentryRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RefreshEntryInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2056;
  explicit RefreshEntryInfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RmDirEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2058;
  explicit RmDirEntryRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RmRofFileInodeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2064;
  explicit RmRofFileInodeRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class MakeFileSystemRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2070;
  explicit MakeFileSystemRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class MovingDentryInsertRespMsg : public SimpleIntMsg {
 public:
  // Out of numeric order, after 2070. The order of the classes has no effect on behaviour, but a
  // search by number should not rely on it.
  static constexpr uint16_t kMsgType = 2062;
  explicit MovingDentryInsertRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class HardlinkRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2072;
  explicit HardlinkRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Three quota replies share this form and differ by number: 2076 here, 2078 for
// SetExceededQuotaRespMsg and 2112 for SetDefaultQuotaRespMsg.
class SetQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2076;
  explicit SetQuotaRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetExceededQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2078;
  explicit SetExceededQuotaRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UpdateDirParentRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2082;
  explicit UpdateDirParentRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ResyncLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2084;
  explicit ResyncLocalFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class OssResyncStartedRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2088;
  explicit OssResyncStartedRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Has a counterpart in SetLastECCommOverrideRespMsg, type 2200.
class SetLastMirrorCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2096;
  explicit SetLastMirrorCommOverrideRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetOsdInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2100;
  explicit SetOsdInfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RemoveXAttrRespMsg : public SimpleIntMsg {
 public:
  // The remove reply has the lower number of the pair; SetXAttrRespMsg follows with 2108.
  static constexpr uint16_t kMsgType = 2106;
  explicit RemoveXAttrRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetXAttrRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2108;
  explicit SetXAttrRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetDefaultQuotaRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2112;
  explicit SetDefaultQuotaRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ResyncSessionStoreRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2114;
  explicit ResyncSessionStoreRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ResyncRawInodesRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2116;
  explicit ResyncRawInodesRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class DeleteProjectQuotaInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2124;
  explicit DeleteProjectQuotaInfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class AddQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2130;
  explicit AddQosInfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class DeleteQosInfoRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2132;
  explicit DeleteQosInfoRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class UpdateInodeDiskDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2142;
  explicit UpdateInodeDiskDataRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ResyncKVRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2144;
  explicit ResyncKVRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Type 2150, not to be taken for ResyncKVRespMsg, which is 2144.
class ResyncKVLogRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2150;
  explicit ResyncKVLogRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class RepairDatabaseRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2156;
  explicit RepairDatabaseRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetOsdBlockRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2158;
  explicit SetOsdBlockRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ResyncProjectQuotaDataRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2160;
  explicit ResyncProjectQuotaDataRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Answers SetLocalProjectIDMsg with one result. SetProjectIDRespMsg (2174) is a different layout,
// with two results and an optional EntryInfo, and cannot be read through this class.
class SetLocalProjectIDRespMsg : public SimpleIntMsg {
 public:
  // Paired with SetLocalProjectIDMsg::kRespMsgType.
  static constexpr uint16_t kMsgType = 2176;
  explicit SetLocalProjectIDRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Distinct from MigrateChunkFileRespMsg (9004) and MigrateLocalFileRespMsg (9006), which have the
// same payload.
class MigrateFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2182;
  explicit MigrateFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class ReMkFileFromRecyclingRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2198;
  explicit ReMkFileFromRecyclingRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetLastECCommOverrideRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 2200;
  explicit SetLastECCommOverrideRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// The entry, range and append lock replies have equal payloads, so a receiver has to tell them
// apart by type: 3026, 3028 and 3030.
class FLockEntryRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3026;
  explicit FLockEntryRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class FLockRangeRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3028;
  explicit FLockRangeRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class FLockAppendRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3030;
  explicit FLockAppendRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// The reply of both lock-state sync requests (3043, 3044).
class FlockSyncRespMsg : public SimpleIntMsg {
 public:
  // One number serves two requests, so the type alone does not say which of them is being
  // answered. It also stands out of numeric order, between 3030 and 3032.
  static constexpr uint16_t kMsgType = 3045;
  explicit FlockSyncRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class AckNotifyRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3032;
  explicit AckNotifyRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class BumpFileVersionRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 3034;
  explicit BumpFileVersionRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class SetRootNodeIDRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 7118;
  explicit SetRootNodeIDRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
class MigrateChunkFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 9004;
  explicit MigrateChunkFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};
// Adds no data of its own; the value is reached through the inherited value() and set_value().
class MigrateLocalFileRespMsg : public SimpleIntMsg {
 public:
  static constexpr uint16_t kMsgType = 9006;
  explicit MigrateLocalFileRespMsg(uint32_t value = 0) : SimpleIntMsg(kMsgType, value) {}
};

// SimpleInt64Msg replies
class GetLastpingpeerRespMsg : public SimpleInt64Msg {
 public:
  // Replies are grouped by payload family before number, which is why 1144 comes after 9006.
  static constexpr uint16_t kMsgType = 1144;
  // The value takes 8 bytes on the wire, so storing value() in a uint32_t loses the upper half:
  // 4294967303 would become 7.
  explicit GetLastpingpeerRespMsg(uint64_t value = 0) : SimpleInt64Msg(kMsgType, value) {}
};
class WriteChunkRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kMsgType = 3010;
  // A negative int64_t keeps its bit pattern, so -1 is carried as 18446744073709551615. A receiver
  // expecting signed values must cast value() back to int64_t before comparing with zero.
  explicit WriteChunkRespMsg(uint64_t value = 0) : SimpleInt64Msg(kMsgType, value) {}
};
// Moving this reply to SimpleIntMsg would shrink its value from 8 bytes to 4 and break peers that
// still read a u64.
class FSyncLocalFileRespMsg : public SimpleInt64Msg {
 public:
  static constexpr uint16_t kMsgType = 3014;
  explicit FSyncLocalFileRespMsg(uint64_t value = 0) : SimpleInt64Msg(kMsgType, value) {}
};

// SimpleUInt16Msg replies
class RegisterOsdRespMsg : public SimpleUInt16Msg {
 public:
  static constexpr uint16_t kMsgType = 1042;
  // Larger integers are cut to 16 bits: 65536 becomes 0, the same as the default, and 70000
  // becomes 4464.
  explicit RegisterOsdRespMsg(uint16_t value = 0) : SimpleUInt16Msg(kMsgType, value) {}
};

// SimpleStringMsg replies
class DebugRespMsg : public SimpleStringMsg {
 public:
  // The one string reply in this group; its text has no padding after it because MsgStringField
  // encodes with alignment 1.
  static constexpr uint16_t kMsgType = 1030;
  // The string is moved into the message, which then owns it, so the caller's buffer need not
  // survive until the send. After a decode value() points into the receive buffer instead, and
  // text needed longer must be copied out. Copying the message does not extend that buffer's
  // lifetime.
  explicit DebugRespMsg(std::string value = {}) : SimpleStringMsg(kMsgType, std::move(value)) {}
};
