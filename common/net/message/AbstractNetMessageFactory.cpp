/*
 * Turns a received message into an object of its class. The buffer overload of CreateMessage
 * splits header from payload and hands both to the header overload, which gets an object from the
 * overload taking only a type, copies the header into it, checks the flags and decodes the
 * payload. A message that is refused comes back as an object of type 0, not as null, so callers
 * have to look at msg_type() before they use the content. CreateResponseMessage is a lookup of its
 * own, from a reply type to a new object, and does return null for a type without a row.
 */
#include "common/net/message/AbstractNetMessageFactory.h"

#include <algorithm>
#include <iterator>

#include "common/net/message/AnalysisMsgs.h"
#include "common/net/message/CapacityPoolMsgs.h"
#include "common/net/message/ClientStatsMsgs.h"
#include "common/net/message/ClusterMapRespMsgs.h"
#include "common/net/message/ConfigMsgs.h"
#include "common/net/message/EntryReadMsgs.h"
#include "common/net/message/FileHandleMsgs.h"
#include "common/net/message/GetMdsXAttrMsgs.h"
#include "common/net/message/GroupUpdateMsgs.h"
#include "common/net/message/ListDirFromOffsetMsg.h"
#include "common/net/message/LocateOwnerMDSMsgs.h"
#include "common/net/message/MapUpdateMsgs.h"
#include "common/net/message/MdsResyncMsgs.h"
#include "common/net/message/MkRespMsgs.h"
#include "common/net/message/MonitoringMsgs.h"
#include "common/net/message/OpCodes.h"
#include "common/net/message/OpenCloseMsgs.h"
#include "common/net/message/QueryWorkTimeMsgs.h"
#include "common/net/message/QuotaMsgs.h"
#include "common/net/message/QuotaRespMsgs.h"
#include "common/net/message/RecycleMdsOpMsgs.h"
#include "common/net/message/RecycleRespMsgs.h"
#include "common/net/message/RefreshEtagMsg.h"
#include "common/net/message/RenameMsg.h"
#include "common/net/message/TieringResyncMsgs.h"
#include "common/net/message/S3RespMsgs.h"
#include "common/net/message/SetProjectIDMsg.h"
#include "common/net/message/SimpleRespMsgs.h"
#include "common/net/message/DeleteDisposalEntriesMsg.h"
#include "common/net/message/SpecialRespMsg.h"
#include "common/net/message/StatMsg.h"
#include "common/net/message/QueryGcDeletedProgressMsg.h"
#include "common/net/message/StorageRespMsgs.h"
#include "common/net/message/SyncClientsStartedMsg.h"
#include "common/net/message/TieringRunMsgs.h"
#include "common/net/message/TieringStatsMsgs.h"
#include "common/net/message/s3link/BlockIOOpMsg.h"
#include "common/net/message/s3link/BucketLinkChunkOpMsg.h"
#include "common/net/message/s3link/BucketLinkFileOpMsg.h"
#include "common/net/message/s3link/BucketLinkOpMsg.h"
#include "common/net/message/s3link/LinkKvMsg.h"
#include "common/toolkit/Log.h"

namespace {

using Creator = std::unique_ptr<NetMessage> (*)();

// Gives every reply class a creator of the same signature, so that one table can hold them all. T
// must be default constructible and derive from NetMessage; the object is later deleted through
// the base pointer.
template <class T>
std::unique_ptr<NetMessage> Make() {
  return std::make_unique<T>();
}

// The creator is a plain function pointer, which lets the whole table be a compile-time constant
// with no set-up at program start.
struct ResponseRow {
  unsigned short type;
  Creator create;
};

// Reply type to class, ascending by type. Replies with payloads of their own join this table
// next to their classes.
constexpr ResponseRow kResponseRows[] = {
    {1014, &Make<RemoveNodeRespMsg>},
    {1022, &Make<GetNodeCapacityPoolsRespMsg>},
    {1024, &Make<MapOsdsRespMsg>},
    {1026, &Make<GetOsdMappingsRespMsg>},
    {1028, &Make<UnmapOsdRespMsg>},
    {1030, &Make<DebugRespMsg>},
    {1032, &Make<GetClientStatsRespMsg>},
    {1040, &Make<RegisterNodeRespMsg>},
    {1042, &Make<RegisterOsdRespMsg>},
    {1046, &Make<SetMirrorGroupRespMsg>},
    {1048, &Make<GetMirrorGroupsRespMsg>},
    {1050, &Make<GetOsdStatesRespMsg>},
    {1054, &Make<GetStatesAndMirrorGroupsRespMsg>},
    {1056, &Make<SetOsdConsistencyStatesRespMsg>},
    {1058, &Make<ChangeOsdConsistencyStatesRespMsg>},
    {1061, &Make<RemoveMirrorGroupRespMsg>},
    {1063, &Make<GetOsdConsistencyStatesRespMsg>},
    {1065, &Make<AddPoolRespMsg>},
    {1067, &Make<GetPoolRespMsg>},
    {1069, &Make<ModifyPoolRespMsg>},
    {1072, &Make<RemovePoolRespMsg>},
    {1074, &Make<MapZonesRespMsg>},
    {1076, &Make<GetZoneMappingsRespMsg>},
    {1078, &Make<SetStandbyGroupRespMsg>},
    {1080, &Make<GetStandbyGroupsRespMsg>},
    {1082, &Make<RemoveStandbyGroupRespMsg>},
    {1084, &Make<GetRealMirrorGroupsRespMsg>},
    {1089, &Make<ConfigRespMsg>},
    {1092, &Make<AddClientAccessRespMsg>},
    {1094, &Make<DeleteClientAccessRespMsg>},
    {1096, &Make<ListClientAccessMapRespMsg>},
    {1106, &Make<MirrorPongMsg>},
    {1108, &Make<AbortResyncingRespMsg>},
    {1110, &Make<CreateGroupsSnapshotRespMsg>},
    {1112, &Make<GetGroupsSnapshotRespMsg>},
    {1114, &Make<OsdBalanceRespMsg>},
    {1118, &Make<AddCliAccessRespMsg>},
    {1120, &Make<DeleteCliAccessRespMsg>},
    {1122, &Make<ListCliAccessMapRespMsg>},
    {1128, &Make<AddOsdRespMsg>},
    {1130, &Make<RmOsdRespMsg>},
    {1132, &Make<RegisterNewOsdRespMsg>},
    {1134, &Make<UnregisterOldOsdRespMsg>},
    {1136, &Make<DownOsdRespMsg>},
    {1138, &Make<UpOsdRespMsg>},
    {1144, &Make<GetLastpingpeerRespMsg>},
    {1146, &Make<GetS3InfoRespMsg>},
    {1152, &Make<S3BucketInfoRespMsg>},
    {1154, &Make<S3TieringInfoRespMsg>},
    {1156, &Make<SetDirTieringRespMsg>},
    {1158, &Make<S3FlushTieringCfgRespMsg>},
    {1160, &Make<FlushKVRespMsg>},
    {1164, &Make<GetOsdCapacityReportRespMsg>},
    {1166, &Make<ListTieringFileStatisticRespMsg>},
    {1168, &Make<S3RecoverTieringRespMsg>},
    {1170, &Make<ListS3TieringRecoverStatRespMsg>},
    {1179, &Make<GetCliAccessModeRespMsg>},
    {1181, &Make<SyncRedoLogRespMsg>},
    {1183, &Make<S3TieringStatRespMsg>},
    {1185, &Make<AbortTieringRespMsg>},
    {1187, &Make<SetFileS3InfoRespMsg>},
    {1189, &Make<DeleteBucketlinkKvRespMsg>},
    {1191, &Make<SetFileHotSizeRespMsg>},
    {1193, &Make<KvOpRespMsg>},
    {1195, &Make<S3BucketStateRespMsg>},
    {1197, &Make<CleanS3LinkRespMsg>},
    {1199, &Make<recycle::RecycleRespMsg>},
    {1201, &Make<recycle::RecycleMdsOpRespMsg>},
    {1205, &Make<recycle::RecycleDeleteFileRespMsg>},
    {1209, &Make<recycle::RecycleTaskOpRespMsg>},
    {1211, &Make<DelKVRespMsg>},
    {1213, &Make<SetECGroupRespMsg>},
    {1215, &Make<GetECGroupsRespMsg>},
    {1217, &Make<RemoveECGroupRespMsg>},
    {1219, &Make<SetOssPatternRespMsg>},
    {1223, &Make<QueryWorkTimeRespMsg>},
    {1227, &Make<LinkKvRespMsg>},
    {2002, &Make<MkDirRespMsg>},
    {2004, &Make<RmDirRespMsg>},
    {2006, &Make<MkFileRespMsg>},
    {2008, &Make<UnlinkFileRespMsg>},
    {2012, &Make<UnlinkLocalFileRespMsg>},
    {2016, &Make<StatRespMsg>},
    {2018, &Make<GetChunkFileAttribsRespMsg>},
    {2020, &Make<TruncFileRespMsg>},
    {2022, &Make<TruncLocalFileRespMsg>},
    {2024, &Make<RenameRespMsg>},
    {2026, &Make<SetAttrRespMsg>},
    {2030, &Make<ListDirFromOffsetRespMsg>},
    {2032, &Make<StatOsdPathRespMsg>},
    {2034, &Make<SetLocalAttrRespMsg>},
    {2036, &Make<LocateOwnerMDSRespMsg>},
    {2038, &Make<MkLocalDirRespMsg>},
    {2040, &Make<RmLocalDirRespMsg>},
    {2042, &Make<MovingFileInsertRespMsg>},
    {2044, &Make<MovingDirInsertRespMsg>},
    {2046, &Make<GetEntryInfoRespMsg>},
    {2048, &Make<SetDirPatternRespMsg>},
    {2050, &Make<SetDentryRespMsg>},
    {2052, &Make<GetHighResStatsRespMsg>},
    {2054, &Make<MkFileWithPatternRespMsg>},
    {2056, &Make<RefreshEntryInfoRespMsg>},
    {2058, &Make<RmDirEntryRespMsg>},
    {2060, &Make<LookupIntentRespMsg>},
    {2062, &Make<MovingDentryInsertRespMsg>},
    {2064, &Make<RmRofFileInodeRespMsg>},
    {2070, &Make<MakeFileSystemRespMsg>},
    {2072, &Make<HardlinkRespMsg>},
    {2076, &Make<SetQuotaRespMsg>},
    {2078, &Make<SetExceededQuotaRespMsg>},
    {2080, &Make<RequestExceededQuotaRespMsg>},
    {2082, &Make<UpdateDirParentRespMsg>},
    {2084, &Make<ResyncLocalFileRespMsg>},
    {2088, &Make<OssResyncStartedRespMsg>},
    {2090, &Make<ListChunkDirIncrementalRespMsg>},
    {2092, &Make<RmChunkPathsRespMsg>},
    {2094, &Make<GetOssResyncStatsRespMsg>},
    {2096, &Make<SetLastMirrorCommOverrideRespMsg>},
    {2098, &Make<GetQuotaInfoRespMsg>},
    {2100, &Make<SetOsdInfoRespMsg>},
    {2106, &Make<RemoveXAttrRespMsg>},
    {2108, &Make<SetXAttrRespMsg>},
    {2110, &Make<GetDefaultQuotaRespMsg>},
    {2112, &Make<SetDefaultQuotaRespMsg>},
    {2114, &Make<ResyncSessionStoreRespMsg>},
    {2116, &Make<ResyncRawInodesRespMsg>},
    {2118, &Make<GetMdsResyncStatsRespMsg>},
    {2120, &Make<ListProjectQuotaInfoRespMsg>},
    {2122, &Make<AddProjectQuotaInfoRespMsg>},
    {2124, &Make<DeleteProjectQuotaInfoRespMsg>},
    {2126, &Make<GetProjectQuotaDataRespMsg>},
    {2128, &Make<ListQosInfoRespMsg>},
    {2130, &Make<AddQosInfoRespMsg>},
    {2132, &Make<DeleteQosInfoRespMsg>},
    {2136, &Make<GetAnalysisInfoRespMsg>},
    {2138, &Make<TieringCheckCleanRespMsg>},
    {2142, &Make<UpdateInodeDiskDataRespMsg>},
    {2144, &Make<ResyncKVRespMsg>},
    {2150, &Make<ResyncKVLogRespMsg>},
    {2152, &Make<GetMdsXAttrRespMsg>},
    {2156, &Make<RepairDatabaseRespMsg>},
    {2158, &Make<SetOsdBlockRespMsg>},
    {2160, &Make<ResyncProjectQuotaDataRespMsg>},
    {2164, &Make<DeleteDisposalEntriesRespMsg>},
    {2170, &Make<GetS3TieringStatsRespMsg>},
    {2172, &Make<BatchStatRespMsg>},
    {2174, &Make<SetProjectIDRespMsg>},
    {2176, &Make<SetLocalProjectIDRespMsg>},
    {2180, &Make<GetS3TieringResyncDataRespMsg>},
    {2182, &Make<MigrateFileRespMsg>},
    {2184, &Make<s3link::BucketLinkOpRespMsg>},
    {2186, &Make<BlockIOOpRespMsg>},
    {2188, &Make<s3link::BucketLinkChunkOpRespMsg>},
    {2190, &Make<s3link::BucketLinkFileOpRespMsg>},
    {2192, &Make<ListLogAuditInfoRespMsg>},
    {2198, &Make<ReMkFileFromRecyclingRespMsg>},
    {2200, &Make<SetLastECCommOverrideRespMsg>},
    {2202, &Make<GetOssECResyncStatsRespMsg>},
    {2204, &Make<GetECRedoStatusRespMsg>},
    {2206, &Make<ECRedoPrepareDataRespMsg>},
    {3002, &Make<OpenFileRespMsg>},
    {3004, &Make<CloseFileRespMsg>},
    {3008, &Make<CloseChunkRespMsg>},
    {3010, &Make<WriteChunkRespMsg>},
    {3014, &Make<FSyncLocalFileRespMsg>},
    {3026, &Make<FLockEntryRespMsg>},
    {3028, &Make<FLockRangeRespMsg>},
    {3030, &Make<FLockAppendRespMsg>},
    {3032, &Make<AckNotifyRespMsg>},
    {3034, &Make<BumpFileVersionRespMsg>},
    {3038, &Make<SyncClientsStartedRespMsg>},
    {3040, &Make<CleanupRespMsg>},
    {3045, &Make<FlockSyncRespMsg>},
    {3049, &Make<RefreshEtagRespMsg>},
    {4009, &Make<SpecialRespMsg>},
    {6010, &Make<GetSlaDataRespMsg>},
    {7118, &Make<SetRootNodeIDRespMsg>},
    {9004, &Make<MigrateChunkFileRespMsg>},
    {9006, &Make<MigrateLocalFileRespMsg>},
    {9202, &Make<QueryGcDeletedProgressRespMsg>},
};

// The binary search below relies on this order, so a misplaced row stops the build instead of
// making some types impossible to find. Equal neighbours pass, since only a smaller type after a
// larger one fails the test; of two rows with one type the lookup would take the first.
static_assert(std::is_sorted(std::begin(kResponseRows), std::end(kResponseRows),
                             [](const ResponseRow& a, const ResponseRow& b) { return a.type < b.type; }));

}  // namespace

// Each call makes a fresh, default-constructed object that the caller owns. No header or payload
// is applied to it here.
std::unique_ptr<NetMessage> AbstractNetMessageFactory::CreateResponseMessage(unsigned short type) {
  // Finds the first row whose type is not below the wanted one, which need not be an exact match:
  // 1022 stops at its own row, 1023 stops at the row of 1024, and 9203 runs past the last row,
  // 9202.
  auto it = std::lower_bound(std::begin(kResponseRows), std::end(kResponseRows), type,
                             [](const ResponseRow& row, unsigned short t) { return row.type < t; });
  // The end test has to come first, because the end position must not be dereferenced. The second
  // test turns away the gaps, such as 1023 landing on 1024.
  if (it == std::end(kResponseRows) || it->type != type) return nullptr;
  return it->create();
}

// Takes one whole message, header first. The payload is passed on as a pointer into buf, not as a
// copy, so buf must stay valid at least until the call returns.
std::unique_ptr<NetMessage> AbstractNetMessageFactory::CreateMessage(const char* buf, size_t len) {
  NetMessageHeader header = NetMessageHeader::Parse(buf, len);
  // A message that is only a header gets a null payload and length 0, so a DecodePayload has to go
  // by the length before it reads.
  const char* payload = len > kMsgHeaderLen ? buf + kMsgHeaderLen : nullptr;
  // The lengths are unsigned, so without the comparison a buffer shorter than the header would
  // wrap round to a huge payload length. With kMsgHeaderLen + 5 bytes the payload length is 5.
  size_t payloadLen = len > kMsgHeaderLen ? len - kMsgHeaderLen : 0;
  // The header is a local of this call; passing its address is fine because the other overload
  // copies it into the message.
  return CreateMessage(&header, payload, payloadLen);
}

// Checks run from cheap to costly: known type, feature flags, message flags, then the payload. The
// first that fails ends the work, so DecodePayload runs only for a message whose flags were all
// accepted. The result is never null.
std::unique_ptr<NetMessage> AbstractNetMessageFactory::CreateMessage(const NetMessageHeader* header,
                                                                     const char* payload, size_t len) {
  std::unique_ptr<NetMessage> msg = CreateMessage(header->msg_type);
  if (msg == nullptr) msg = std::make_unique<SimpleMsg>(0);
  // Also catches a type-0 object that the type overload returned itself. This exit comes before
  // the header is copied, so the object carries nothing of what was received, unlike the refusals
  // further down.
  if (msg->msg_type() == 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received an invalid msg={}", OpCodes::ToStr(header->msg_type));
    return msg;
  }
  // Replaces the header the object was constructed with. It is done before decoding, so a
  // DecodePayload that consults its own header finds the received values.
  msg->header() = *header;
  // Any bit outside the class's mask refuses the message, even if other bits are known: with mask
  // 0x1 and flags 0x3, 0x2 is left over. A sender may set fewer features than the mask allows.
  if ((header->feature_flags & ~msg->GetFeatureMask()) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a incompatible msg={} flags={:#x}",
             OpCodes::ToStr(header->msg_type), header->feature_flags);
    // The header copy above put the received type into the object, so it has to be overwritten for
    // the caller to see the refusal. The same holds for the two exits below.
    msg->set_msg_type(0);
    return msg;
  }
  // Mirroring flags are accepted only for classes that support mirroring. For the others the
  // allowed set is 0, so a single set flag is enough to refuse the message.
  uint8_t allowedFlags = msg->IsSupportMirroring() ? kMsgFlagsMirrorMask : 0;
  if ((header->msg_flags & ~allowedFlags) != 0) {
    ORVU_LOG(LogTopic::kGeneral, kLogWarn, "Received a invalid msg={} flags={:#x}", OpCodes::ToStr(header->msg_type),
             header->msg_flags);
    msg->set_msg_type(0);
    return msg;
  }
  // A decoder that fails part way may already have filled some fields, so after this exit the
  // content of the object must not be used; type 0 tells the caller so.
  if (!msg->DecodePayload(payload, len)) {
    ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Failed to decode msg={} payload={}", OpCodes::ToStr(header->msg_type), len);
    msg->set_msg_type(0);
    return msg;
  }
  return msg;
}
